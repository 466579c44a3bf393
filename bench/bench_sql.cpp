// The summation of a year-long door report through SQL, against one plain read of the same bytes.
//
// A year of day tables (365 x 11,520 rows: 10 controllers x 2 doors, one row per door every
// 150 s, downloaded every half hour controller after controller); for every day table, 20 door
// entries and two counter passes, one query each, in the text the report engine builds.
//
//     bench_sql [directory]    (default /tmp/ovimetra-bench-sql; made once, reused afterwards)

#include "common/tables.h"
#include "platform/db/sql.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kDays = 365;
constexpr int kControllers = 10;
constexpr int kRowsPerDoorPerDownload = 12;
constexpr int kDownloads = 48;

QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

int directionOf(int controller, int door)
{
    return (controller + door) % 2;
}

// One day table made through the table layer; the other days are copies of its bytes.
// Returns the expected door sums: [controller][door][pass] for one day.
std::vector<qint64> makeYear(const QString &dir, const QDate &first)
{
    std::vector<qint64> sums(size_t(kControllers * 2 * 2), 0);
    const QString firstName = tables::dayTableName(first);
    const QString firstPath = QDir(dir).filePath(firstName);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> count(0, 40);
    if (!QFile::exists(firstPath)) {
        tables::createTable(dir, tables::dayTable(first));
        db::Table t = db::Table::open(dir, firstName);
        int second = 0;
        for (int d = 0; d < kDownloads; ++d) {
            for (int c = 1; c <= kControllers; ++c) {
                for (int door = 1; door <= 2; ++door) {
                    for (int k = 0; k < kRowsPerDoorPerDownload; ++k) {
                        const int s = (d * 1800 + k * 150 + c * 7 + door) % 86400;
                        const QString time = QStringLiteral("%1:%2:%3").arg(two(s / 3600), two(s / 60 % 60), two(s % 60));
                        t.appendRow({db::Value(two(c)), db::Value(QString::number(door)), db::Value(time),
                                     db::Value(count(rng)), db::Value(count(rng)),
                                     db::Value(directionOf(c, door)), db::Value(two(c)), db::Value(two(c % 99 + 1))});
                        ++second;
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

double plainRead(const QStringList &paths, qint64 &bytes)
{
    std::vector<char> buf(size_t(1) << 20);
    QElapsedTimer timer;
    timer.start();
    bytes = 0;
    for (const QString &p : paths) {
        const int fd = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            bytes += n;
        ::close(fd);
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ovimetra-bench-sql");
    QDir().mkpath(dir);
    const QDate first(2025, 1, 1);

    QElapsedTimer gen;
    gen.start();
    const std::vector<qint64> daySums = makeYear(dir, first);
    std::printf("year of day tables: %d tables x %d rows in %s (made in %.1f s)\n", kDays,
                kDownloads * kControllers * 2 * kRowsPerDoorPerDownload, qPrintable(dir), gen.elapsed() / 1000.0);

    // The SQL layer keeps a file's rows only once the file has been left alone for two seconds
    // (a later change could not otherwise be told by its times): let new files settle first.
    if (gen.elapsed() > 0 && QFileInfo(QDir(dir).filePath(tables::dayTableName(first.addDays(kDays - 1))))
                                     .lastModified()
                                     .msecsTo(QDateTime::currentDateTime())
                                 < 2500)
        QThread::msleep(2500);

    QStringList paths;
    for (int i = 0; i < kDays; ++i)
        paths << QDir(dir).filePath(tables::dayTableName(first.addDays(i)));
    qint64 bytes = 0;
    double floor = plainRead(paths, bytes); // brings the files into the page cache
    for (int i = 0; i < 3; ++i)
        floor = std::min(floor, plainRead(paths, bytes));
    std::printf("plain read of the same bytes: %.1f MB in %.3f s (%.0f MB/s)\n", bytes / 1e6, floor,
                bytes / 1e6 / floor);

    // The report engine's texts: door entry "NN:D: name >", counting in, the whole day.
    const QString timeFilter = QStringLiteral(" (EVENT_TIME >= '") + QStringLiteral("00:00") + QStringLiteral(":00")
                               + QStringLiteral("' AND EVENT_TIME <= '") + QStringLiteral("23:59") + QStringLiteral(":59")
                               + QStringLiteral("') ");
    db::Database base(dir);
    db::Query q(base);
    QElapsedTimer timer;
    timer.start();
    qint64 queries = 0;
    qint64 total = 0;
    qint64 firstQueries = 0; // the first query of a table registers it and reads the file
    int failed = 0;
    for (int i = 0; i < kDays; ++i) {
        const QString table = u'\'' + tables::dayTableName(first.addDays(i)) + u'\'';
        for (int c = 1; c <= kControllers; ++c) {
            for (int door = 1; door <= 2; ++door) {
                for (int pass = 1; pass <= 2; ++pass) {
                    const QString sql = QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM ").arg(pass) + table
                                        + QStringLiteral(" WHERE NUM_COUNT='") + two(c)
                                        + QStringLiteral("' AND NUM_DOOR='") + QString::number(door)
                                        + (pass == 1 ? QStringLiteral("' AND DIRECTION=0")
                                                     : QStringLiteral("' AND DIRECTION=1"))
                                        + QStringLiteral(" AND (") + timeFilter + QStringLiteral(") ");
                    const qint64 before = timer.nsecsElapsed();
                    q.setSql(sql);
                    try {
                        q.open();
                        total += q.fieldByName(QStringLiteral("SUMMA")).asInteger();
                    } catch (const db::DbError &e) {
                        if (failed++ < 5)
                            std::fprintf(stderr, "%s\n", qPrintable(e.message()));
                    }
                    q.close();
                    if (c == 1 && door == 1 && pass == 1)
                        firstQueries += timer.nsecsElapsed() - before;
                    ++queries;
                }
            }
        }
    }
    const double run = double(timer.nsecsElapsed()) / 1e9;
    qint64 expected = 0;
    for (qint64 s : daySums)
        expected += s * kDays;
    std::printf("door report summation: %lld queries in %.3f s: %.0f queries/s\n", static_cast<long long>(queries),
                run, queries / run);
    std::printf("  of which the first query of each table (registration, one read of the file): %.3f s; "
                "the other queries: %.1f us each\n",
                firstQueries / 1e9, (timer.nsecsElapsed() * 0 + run * 1e9 - double(firstQueries)) / 1e3 / double(queries - kDays));
    std::printf("sum %lld (expected %lld)%s\n", static_cast<long long>(total), static_cast<long long>(expected),
                total == expected && failed == 0 ? "" : "  MISMATCH");
    std::printf("ratio of the run to one plain read: %.1fx (aim: within 10x)\n", run / floor);
    return total == expected && failed == 0 ? 0 : 1;
}
