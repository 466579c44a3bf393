#pragma once
// A year of day tables for the benchmarks of the report's sums: 365 x 11,520 rows (10 controllers
// x 2 doors, one row per door every 150 s, downloaded every half hour controller after
// controller), made once in a directory and reused; and one plain read of files, the floor.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "rawfiles.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

namespace benchyear {

constexpr int kDays = 365;
constexpr int kControllers = 10;
constexpr int kRowsPerDoorPerDownload = 12;
constexpr int kDownloads = 48;

inline QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

inline int directionOf(int controller, int door)
{
    return (controller + door) % 2;
}

// One day table made through the table layer; the other days are copies of its bytes.
// Returns the expected door sums: [controller][door][pass] for one day.
inline std::vector<qint64> makeYear(const QString &dir, const QDate &first)
{
    std::vector<qint64> sums(size_t(kControllers * 2 * 2), 0);
    const QString firstName = tables::dayTableName(first);
    const QString firstPath = QDir(dir).filePath(firstName);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> count(0, 40);
    if (!QFile::exists(firstPath)) {
        tables::createTable(dir, tables::dayTable(first));
        db::Table t = db::Table::open(dir, firstName);
        for (int d = 0; d < kDownloads; ++d) {
            for (int c = 1; c <= kControllers; ++c) {
                for (int door = 1; door <= 2; ++door) {
                    for (int k = 0; k < kRowsPerDoorPerDownload; ++k) {
                        const int s = (d * 1800 + k * 150 + c * 7 + door) % 86400;
                        const QString time = QStringLiteral("%1:%2:%3").arg(two(s / 3600), two(s / 60 % 60), two(s % 60));
                        t.appendRow({db::Value(two(c)), db::Value(QString::number(door)), db::Value(time),
                                     db::Value(count(rng)), db::Value(count(rng)),
                                     db::Value(directionOf(c, door)), db::Value(two(c)), db::Value(two(c % 99 + 1))});
                    }
                }
            }
        }
    }
    for (int i = 1; i < kDays; ++i) {
        const QString p = QDir(dir).filePath(tables::dayTableName(first.addDays(i)));
        if (!QFile::exists(p))
            QFile::copy(firstPath, p);
    }
    // the expected sums, read back through the table layer
    db::Table t = db::Table::open(dir, firstName);
    for (db::Cursor cur(t); cur.next();) {
        if (cur.deleted())
            continue;
        const int c = int(cur.value(0).toInteger());
        const int door = int(cur.value(1).toInteger());
        const int dirn = int(cur.value(5).toInteger());
        // door "in": COUNT_1 where DIRECTION 0, COUNT_2 where DIRECTION 1
        const size_t base = size_t(((c - 1) * 2 + (door - 1)) * 2);
        if (dirn == 0)
            sums[base] += cur.value(3).toInteger();
        else
            sums[base + 1] += cur.value(4).toInteger();
    }
    return sums;
}

inline double plainRead(const QStringList &paths, qint64 &bytes)
{
    QElapsedTimer timer;
    timer.start();
    bytes = benchraw::readFiles(paths);
    return double(timer.nsecsElapsed()) / 1e9;
}

inline QStringList yearPaths(const QString &dir, const QDate &first)
{
    QStringList paths;
    for (int i = 0; i < kDays; ++i)
        paths << QDir(dir).filePath(tables::dayTableName(first.addDays(i)));
    return paths;
}

// The SQL layer keeps a file's rows only once the file has been left alone for two seconds
// (a later change could not otherwise be told by its times): let new files settle first.
inline void letSettle(const QStringList &paths)
{
    qint64 youngest = 1 << 30;
    for (const QString &p : paths)
        youngest = std::min(youngest, QFileInfo(p).lastModified().msecsTo(QDateTime::currentDateTime()));
    if (youngest < 2500)
        QThread::msleep(ulong(2500 - youngest));
}

} // namespace benchyear
