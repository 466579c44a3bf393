#pragma once
// A program run to its end in a process of its own, with its own peak resident memory (wait4's
// ru_maxrss, which counts that child alone, not its parent nor earlier children) and its time.

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

namespace testsupport {

struct ChildRun {
    int exitCode = -1;    // -1: it did not start or did not end normally
    long peakKb = 0;
    double seconds = 0;
};

inline ChildRun runChild(const QString &program, const QStringList &args)
{
    std::vector<QByteArray> bytes{QFile::encodeName(program)};
    for (const QString &a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    ChildRun out;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return out;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return out;
    out.seconds = double(timer.nsecsElapsed()) / 1e9;
    out.peakKb = usage.ru_maxrss;
    if (WIFEXITED(status))
        out.exitCode = WEXITSTATUS(status);
    return out;
}

} // namespace testsupport
