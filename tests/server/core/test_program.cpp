// The real ServerOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "common/tables.h"
#include "platform/text/cp1251.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"
#include "platform/ini/inifile.h"
#include "support/tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using testsupport::readAll;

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

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(QFile::copy(OVI_SERVER_BINARY, dir.filePath("ServerOvimetra")));
        QFile::setPermissions(dir.filePath("ServerOvimetra"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.filePath("Languages"));
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            ASSERT_TRUE(QFile::copy(QString(OVI_SERVER_LANGUAGES "/") + name, dir.filePath(QString("Languages/") + name)));
        // A database with empty directory tables, reached through an alias file of its own.
        QDir().mkpath(dir.filePath("db"));
        for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
            tables::createTable(dir.filePath("db"), *l);
        ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Ovimetra", dir.filePath("db"));
        freshSettings();
    }

    // A first start, except that the monitor service is left not listening: a port outside
    // 0..65535 is refused without a message, so parallel runs never meet on port 1024.
    void freshSettings()
    {
        QFile::remove(dir.filePath("config_srv.ini"));
        ini::IniFile(dir.filePath("config_srv.ini")).writeString("MAIN", "PORT", "70000");
    }

    void launch(Child &p)
    {
        QStringList env;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            if (e.startsWith("TSAN_OPTIONS="))
                env.append(e + " suppressions=" OVI_TSAN_CHILD_SUPPRESSIONS);
            else if (!e.startsWith("QT_QPA_PLATFORM=") && !e.startsWith("XDG_RUNTIME_DIR=") && !e.startsWith("OVIMETRA_ALIASES="))
                env.append(e);
        }
        env << "QT_QPA_PLATFORM=offscreen" << "XDG_RUNTIME_DIR=" + runtime.path()
            << "OVIMETRA_ALIASES=" + dir.filePath("aliases.ini");
        ASSERT_TRUE(p.start(dir.filePath("ServerOvimetra"), env));
    }

    // Start-up is complete once the last key of the first start is in the settings file.
    bool waitUntilStarted(const QByteArray &lastKey = "DEBUG_COUNTERS")
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 15000) {
            if (readAll(dir.filePath("config_srv.ini")).contains(lastKey))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QString placement() const
    {
        return ini::IniFile(dir.filePath("config_srv.ini")).readString("FORMS", "MAIN", "");
    }

    QTemporaryDir dir, runtime;
};

} // namespace

TEST_F(ProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        freshSettings();
        Child p;
        launch(p);
        ASSERT_TRUE(waitUntilStarted());
        QThread::msleep(200);
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(10000));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(placement(), "290;92;398;739") << "the orderly shut-down wrote the placement";
    }
}

TEST_F(ProgramTest, SecondCopyEndsAtOnce)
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

TEST_F(ProgramTest, WithoutLanguageFilesTheBoxWaitsAndASignalEndsIt)
{
    QDir(dir.filePath("Languages")).removeRecursively();
    Child p;
    launch(p);
    ASSERT_TRUE(waitUntilStarted("RUNNING"));
    QThread::msleep(300);
    EXPECT_TRUE(p.running()) << "the message box waits for the user";
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(10000));
    EXPECT_TRUE(p.normalExit());
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(readAll(dir.filePath("config_srv.ini")).contains("FORMS"));
}

TEST_F(ProgramTest, PollsSimulatedControllersOnTheSampleDatabase)
{
    sample::createSampleDatabase(dir.filePath("sample"));
    ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Demo", dir.filePath("sample"));
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    ini::IniFile config(dir.filePath("config_srv.ini"));
    config.writeString("DATABASE", "ALIAS", "Demo");
    config.writeString("MAIN", "RUNNING", "YES");
    config.writeString("MAIN", "GETCOUNTS", "YES");
    config.writeString("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    config.writeString("SERIAL", "COM3", line.devicePath());

    Child p;
    launch(p);
    ASSERT_TRUE(waitUntilStarted());
    QElapsedTimer t;
    t.start();
    QString log;
    while (t.elapsed() < 20000 && !log.contains("Ovimetra[02]>Счетчики получены.")) {
        QThread::msleep(50);
        log = text::fromCp1251(readAll(dir.filePath("connect.log")));
    }
    EXPECT_TRUE(log.contains("СЕРВЕР ЗАПУЩЕН."));
    EXPECT_TRUE(log.contains("Задание на установку даты/времени."));
    EXPECT_TRUE(log.contains("Ovimetra[01]>Счетчики получены."));
    EXPECT_TRUE(log.contains("Ovimetra[02]>Счетчики получены."));
    EXPECT_GE(line.selectCount("01", 0x20), 1) << "clocks set at Start";

    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(text::fromCp1251(readAll(dir.filePath("connect.log"))).contains("СЕРВЕР ОСТАНОВЛЕН."))
        << "a signal stops the server before the program ends";
}
