// The summation of a year-long door report through SQL, against one plain read of the same bytes.
//
// A year of day tables (365 x 11,520 rows: 10 controllers x 2 doors, one row per door every
// 150 s, downloaded every half hour controller after controller); for every day table, 20 door
// entries and two counter passes, one query each, in the text the report engine builds.
//
//     bench_sql [directory]    (default /tmp/ovimetra-bench-sql; made once, reused afterwards)

#include "bench/yeartables.h"
#include "platform/db/sql.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <vector>

using namespace benchyear;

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

    const QStringList paths = yearPaths(dir, first);
    letSettle(paths);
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
