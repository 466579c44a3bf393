#pragma once
// Starting a real program binary from a temporary program directory (the program directory is
// the directory of the executable), under the offscreen platform. The including test defines
// OVI_TSAN_CHILD_SUPPRESSIONS.

#include "platform/ini/inifile.h"
#include "support/asuser.h"
#include "support/pump.h"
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
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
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
    // as: run as that user (the test runs as root), its ids taken before the program starts.
    bool start(const QString &program, const QStringList &environment, const QStringList &arguments = {},
               const SiteUser *as = nullptr)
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
        const QByteArray errors = QFile::encodeName(errorFile_);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!errors.isEmpty()) {
                const int fd = ::open(errors.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::dup2(fd, 2) < 0)
                    ::_exit(125);
            }
            if (as && (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
                ::_exit(126);
            if (as)
                ::umask(as->umask);
            ::execve(path.constData(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }
    // The program's error output goes to this file (made anew) from the next start on.
    void setErrorFile(const QString &path) { errorFile_ = path; }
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
    QString errorFile_;
    pid_t pid_ = -1;
    bool exited_ = false, normal_ = false;
    int code_ = -1;
};

// Counts the replacements of one file of a directory from its construction on: every write of
// the programs' settings makes a new file beside the old one and moves it into its place
// (files::writeWholeFile). The new files are watched too: the kernel merges an unread event into
// the one before it when both are alike, and a creation between two moves keeps them apart.
class Replacements {
public:
    Replacements(const QString &dir, const QString &name) : name_(QFile::encodeName(name))
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, QFile::encodeName(dir).constData(), IN_MOVED_TO | IN_CREATE) < 0)
            ADD_FAILURE() << "no watch on " << dir.toStdString();
    }
    ~Replacements()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Replacements(const Replacements &) = delete;
    Replacements &operator=(const Replacements &) = delete;

    // The replacements seen until now.
    int count()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while (fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name)
                    ++count_;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    QByteArray name_;
    int count_ = 0;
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
    // directory, a start-state file of its own (see startState) and the extra variables
    // ("NAME=value"), which replace any of the same name.
    void launch(Child &p, const QStringList &extra = {}) { launchFrom(p, dir.path(), extra); }

    // The same with the copy in another program directory, run as another user when as is given.
    void launchFrom(Child &p, const QString &programDir, const QStringList &extra, const SiteUser *as = nullptr)
    {
        const QString state = runtime.filePath(QStringLiteral("start-state-%1").arg(++launches_));
        QStringList own{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.path(), "OVIMETRA_START_STATE=" + state};
        for (const QString &e : extra)
            own.removeIf([&e](const QString &o) { return o.left(o.indexOf(u'=') + 1) == e.left(e.indexOf(u'=') + 1); });
        own << extra;
        const auto given = [&own](const QString &e) {
            return std::any_of(own.begin(), own.end(), [&e](const QString &o) { return e.startsWith(o.left(o.indexOf(u'=') + 1)); });
        };
        QStringList env;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            if (e.startsWith("TSAN_OPTIONS="))
                env.append(e + " suppressions=" OVI_TSAN_CHILD_SUPPRESSIONS);
            else if (!given(e))
                env.append(e);
        }
        env << own;
        ASSERT_TRUE(p.start(QDir(programDir).filePath(programName), env, {}, as));
        for (const QString &o : own) {
            if (o.startsWith("OVIMETRA_START_STATE="))
                startStates_[p.pid()] = o.mid(o.indexOf(u'=') + 1);
        }
    }

    // What the program reported of its start ("up\n", or "failed\n" and the message of the box
    // that ends it), once it did; empty when it ended without a report.
    QString startState(Child &p) const
    {
        const QString file = startStates_.at(p.pid());
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(file) && p.running() && t.elapsed() < eventLimitMs)
            QThread::msleep(20);
        return QString::fromUtf8(readAll(file));
    }

    // True once the file in the program directory holds the text.
    bool waitForText(const QString &file, const QByteArray &text) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < eventLimitMs) {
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
        ASSERT_TRUE(second.waitForExit(eventLimitMs));
        EXPECT_TRUE(second.normalExit());
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(first.running());

        first.signal(SIGTERM);
        ASSERT_TRUE(first.waitForExit(eventLimitMs));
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
        ASSERT_TRUE(p.waitForExit(eventLimitMs));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_FALSE(readAll(dir.filePath(configFile)).contains("FORMS"));
    }

    // A start writes the keys its settings file lacks (lastKey the last of them) in one replacement
    // of the file, and a start that finds nothing missing leaves the file as it is.
    void checkStartsWriteTheirSettingsOnce(const Start &start, const QString &configFile, const QByteArray &lastKey)
    {
        for (const bool first : {true, false}) {
            SCOPED_TRACE(first ? "keys missing" : "nothing missing");
            const QByteArray before = readAll(dir.filePath(configFile));
            ASSERT_EQ(before.contains(lastKey), !first);
            Replacements replaced(dir.path(), configFile);
            Child p;
            start(p);
            ASSERT_EQ(startState(p), "up\n");
            EXPECT_EQ(replaced.count(), first ? 1 : 0);
            if (first)
                EXPECT_TRUE(readAll(dir.filePath(configFile)).contains(lastKey));
            else
                EXPECT_EQ(readAll(dir.filePath(configFile)), before);
            p.signal(SIGTERM);
            ASSERT_TRUE(p.waitForExit(eventLimitMs));
        }
    }

    // The window placement the program saved in its settings file.
    QString placementIn(const QString &configFile) const
    {
        return ini::IniFile(dir.filePath(configFile)).readString("FORMS", "MAIN", "");
    }

    QTemporaryDir dir, runtime;
    QString programName;

private:
    int launches_ = 0;
    std::map<pid_t, QString> startStates_;
};

} // namespace testsupport
