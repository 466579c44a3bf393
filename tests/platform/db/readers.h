#pragma once
// Independent readers and writers of .dbf files, run as processes: Debian's python3-dbfread,
// python3-dbf and pgdbf (installed by scripts/setup).

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace dbtest {

// Debian's interpreter: the packages live in its dist-packages, not in a private Python.
inline const char *python() { return "/usr/bin/python3"; }

// fork and exec rather than QProcess: ThreadSanitizer follows fork, not Qt's clone.
inline QString run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    std::vector<QByteArray> argBytes{QFile::encodeName(program)};
    for (const QString &a : args)
        argBytes.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QTemporaryFile err;
    if (!err.open()) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err.handle(), 2);
        ::close(out[0]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    QByteArray output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            output.append(buf, n);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode)
        *exitCode = code;
    if (code != 0 && !exitCode)
        ADD_FAILURE() << program.toStdString() << " failed: " << err.readAll().toStdString();
    return QString::fromUtf8(output);
}

// Rows that dbfread sees, one line each: values joined by '|', None as "NULL", dates ISO,
// booleans True/False, floats with repr. Deleted rows are left out, as dbfread does.
inline QStringList dbfreadRows(const QString &path)
{
    const QString script = QStringLiteral(
        "import sys, dbfread\n"
        "t = dbfread.DBF(sys.argv[1], encoding='cp1251', char_decode_errors='strict')\n"
        "for r in t:\n"
        "    print('|'.join('NULL' if v is None else (v.isoformat() if hasattr(v, 'isoformat') else str(v)).replace('\\r', '\\\\r').replace('\\n', '\\\\n') for v in r.values()))\n");
    return run(QString::fromLatin1(python()), {QStringLiteral("-c"), script, path})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Rows that pgdbf puts into its COPY block, tab-separated, NULL as \N.
inline QStringList pgdbfRows(const QString &path)
{
    const QString out = run(QStringLiteral("pgdbf"), {QStringLiteral("-s"), QStringLiteral("cp1251"), path});
    QStringList rows;
    bool inCopy = false;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("\\COPY"))) {
            inCopy = true;
        } else if (line == QLatin1String("\\.")) {
            inCopy = false;
        } else if (inCopy) {
            rows << line;
        }
    }
    return rows;
}

inline QString runPython(const QString &script, const QStringList &args = {}, int *exitCode = nullptr)
{
    return run(QString::fromLatin1(python()), QStringList{QStringLiteral("-c"), script} + args, exitCode);
}

} // namespace dbtest
