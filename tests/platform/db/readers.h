#pragma once
// Independent readers and writers of .dbf files, run as processes: Debian's python3-dbfread,
// python3-dbf and pgdbf (installed by scripts/setup).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace dbtest {

// Debian's interpreter: the packages live in its dist-packages, not in a private Python.
inline const char *python() { return "/usr/bin/python3"; }

inline QString run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    if (exitCode)
        *exitCode = p.exitCode();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (p.exitCode() != 0 && !exitCode)
        ADD_FAILURE() << program.toStdString() << " failed: " << err.toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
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
