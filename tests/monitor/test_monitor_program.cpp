// The real MonitorOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "platform/ini/inifile.h"
#include "support/tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using testsupport::readAll;
using testsupport::writeAll;

namespace {

// A child process started with fork and exec (QProcess's own spawning is not followed by
// ThreadSanitizer).
class Child {
public:
    ~Child()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool start(const QString &program, const QStringList &environment)
    {
        const QByteArray path = QFile::encodeName(program);
        std::vector<QByteArray> envBytes;
        for (const QString &e : environment)
            envBytes.push_back(e.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(path.constData()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(path.constData(), argv, envp.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // True when the process ended within the time; then exitCode() holds its status.
    bool waitForExit(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!exited_ && t.elapsed() < ms) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                normal_ = WIFEXITED(status);
                code_ = normal_ ? WEXITSTATUS(status) : -1;
                break;
            }
            QThread::msleep(10);
        }
        return exited_;
    }
    bool running() { return !waitForExit(0); }
    bool normalExit() const { return normal_; }
    int exitCode() const { return code_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false, normal_ = false;
    int code_ = -1;
};

class MonitorProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(QFile::copy(OVI_MONITOR_BINARY, dir.filePath("MonitorOvimetra")));
        QFile::setPermissions(dir.filePath("MonitorOvimetra"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.filePath("Languages"));
        for (const char *name : {"Rus_mnt.ini", "Eng_mnt.ini"})
            ASSERT_TRUE(QFile::copy(QString(OVI_MONITOR_LANGUAGES "/") + name, dir.filePath(QString("Languages/") + name)));
        // Port 1 refuses at once: the network thread reports and retries, nothing else.
        writeAll(dir.filePath("config_mnt.ini"), "[MAIN]\r\nPORT=1\r\n");
    }

    void launch(Child &p)
    {
        QStringList env;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            if (e.startsWith("TSAN_OPTIONS="))
                env.append(e + " suppressions=" OVI_TSAN_CHILD_SUPPRESSIONS);
            else if (!e.startsWith("QT_QPA_PLATFORM=") && !e.startsWith("XDG_RUNTIME_DIR="))
                env.append(e);
        }
        env << "QT_QPA_PLATFORM=offscreen" << "XDG_RUNTIME_DIR=" + runtime.path();
        ASSERT_TRUE(p.start(dir.filePath("MonitorOvimetra"), env));
    }

    // Start-up has read its settings once the last default is in the file.
    bool waitUntilStarted()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            if (readAll(dir.filePath("config_mnt.ini")).contains("TOPMONITOR"))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QString placement() const
    {
        return ini::IniFile(dir.filePath("config_mnt.ini")).readString("FORMS", "MAIN", "");
    }

    QTemporaryDir dir, runtime;
};

} // namespace

TEST_F(MonitorProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        writeAll(dir.filePath("config_mnt.ini"), "[MAIN]\r\nPORT=1\r\n[RUNS]\r\n05=1\r\n");
        Child p;
        launch(p);
        ASSERT_TRUE(waitUntilStarted());
        QThread::msleep(300);
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(10000));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_FALSE(placement().isEmpty()) << "the orderly shut-down wrote the position";
        EXPECT_EQ(ini::IniFile(dir.filePath("config_mnt.ini")).readString("RUNS", "05", ""), "1");
    }
}

TEST_F(MonitorProgramTest, SecondCopyEndsAtOnce)
{
    Child first;
    launch(first);
    ASSERT_TRUE(waitUntilStarted());

    Child second;
    launch(second);
    ASSERT_TRUE(second.waitForExit(5000));
    EXPECT_TRUE(second.normalExit());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(MonitorProgramTest, WithoutLanguageFilesTheMessageWaitsAndTheProgramEnds)
{
    QDir(dir.filePath("Languages")).removeRecursively();
    Child p;
    launch(p);
    ASSERT_TRUE(waitUntilStarted());
    QThread::msleep(300);
    EXPECT_TRUE(p.running()) << "the message box waits for the user";
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(10000));
    EXPECT_TRUE(p.normalExit());
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(readAll(dir.filePath("config_mnt.ini")).contains("FORMS"));
}
