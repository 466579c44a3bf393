#pragma once
// Starting a real program binary from a temporary program directory (the program directory is
// the directory of the executable), under the offscreen platform. The including test defines
// OVI_TSAN_CHILD_SUPPRESSIONS.

#include "platform/ini/inifile.h"
#include "support/tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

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
    bool start(const QString &program, const QStringList &environment, const QStringList &arguments = {})
    {
        const QByteArray path = QFile::encodeName(program);
        std::vector<QByteArray> argBytes{path};
        for (const QString &a : arguments)
            argBytes.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &a : argBytes)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<QByteArray> envBytes;
        for (const QString &e : environment)
            envBytes.push_back(e.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(path.constData(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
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

// A temporary program directory holding a copy of the binary and its language files, and a
// runtime directory of its own.
class ProgramFixture : public ::testing::Test {
protected:
    // Copies the binary in as name and the language files into Languages.
    void installProgram(const char *binary, const QString &name, const QString &languages,
                        std::initializer_list<const char *> languageFiles)
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(runtime.isValid());
        programName = name;
        ASSERT_TRUE(QFile::copy(binary, dir.filePath(name)));
        QFile::setPermissions(dir.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.filePath("Languages"));
        for (const char *file : languageFiles)
            ASSERT_TRUE(QFile::copy(languages + u'/' + file, dir.filePath(QString("Languages/") + file)));
    }

    // Starts the program with this process's environment, the offscreen platform, the runtime
    // directory and the extra variables ("NAME=value"), which replace any of the same name.
    void launch(Child &p, const QStringList &extra = {})
    {
        QStringList replaced{"QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR="};
        for (const QString &e : extra)
            replaced << e.left(e.indexOf(u'=') + 1);
        QStringList env;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            if (e.startsWith("TSAN_OPTIONS="))
                env.append(e + " suppressions=" OVI_TSAN_CHILD_SUPPRESSIONS);
            else if (std::none_of(replaced.begin(), replaced.end(), [&e](const QString &r) { return e.startsWith(r); }))
                env.append(e);
        }
        env << "QT_QPA_PLATFORM=offscreen" << "XDG_RUNTIME_DIR=" + runtime.path() << extra;
        ASSERT_TRUE(p.start(dir.filePath(programName), env));
    }

    // True once the file in the program directory holds the text (within 60 s: a start that writes
    // a settings file of megabytes under ThreadSanitizer on a loaded machine takes its time).
    bool waitForText(const QString &file, const QByteArray &text) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            if (readAll(dir.filePath(file)).contains(text))
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    // The checks every program passes; start launches a copy, started waits for its start-up.
    using Start = std::function<void(Child &)>;
    using Started = std::function<bool()>;

    // A second copy ends at once with status 0 while the first runs on.
    void checkSecondCopyEndsAtOnce(const Start &start, const Started &started)
    {
        Child first;
        start(first);
        ASSERT_TRUE(started());

        Child second;
        start(second);
        ASSERT_TRUE(second.waitForExit(5000));
        EXPECT_TRUE(second.normalExit());
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(first.running());

        first.signal(SIGTERM);
        ASSERT_TRUE(first.waitForExit(10000));
        EXPECT_EQ(first.exitCode(), 0);
    }

    // Without language files the program's box waits for the user; a signal ends the program in
    // order with a failure (it never started), and no window placement is written to the
    // settings file.
    void checkMissingLanguageBoxWaits(const Start &start, const Started &started, const QString &configFile)
    {
        QDir(dir.filePath("Languages")).removeRecursively();
        Child p;
        start(p);
        ASSERT_TRUE(started());
        QThread::msleep(300);
        EXPECT_TRUE(p.running()) << "the message box waits for the user";
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForExit(10000));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_FALSE(readAll(dir.filePath(configFile)).contains("FORMS"));
    }

    // The window placement the program saved in its settings file.
    QString placementIn(const QString &configFile) const
    {
        return ini::IniFile(dir.filePath(configFile)).readString("FORMS", "MAIN", "");
    }

    QTemporaryDir dir, runtime;
    QString programName;
};

} // namespace testsupport
