// The summation of a year-long door report through SQL, against one plain read of the same bytes.
//
// A year of day tables (365 x 11,520 rows: 10 controllers x 2 doors, one row per door every
// 150 s, downloaded every half hour controller after controller); for every day table, 20 door
// entries and two counter passes, one query each, in the text the report engine builds. Then a
// time split: the same over one month with 24 ranges, one query per range.
// Each report runs 5 times from cold caches and 5 times with its aggregates kept.
//
//     bench_sql [directory]    (default /tmp/ovimetra-bench-sql; made once, reused afterwards)

#include "yeartables.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "platform/db/sqlvtab.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace benchyear;

namespace {

// Processor time of this thread, the kernel's share included: on a machine shared with other
// work the wall clock also counts the waits for a processor.
double cpuNow()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Times {
    double wall = 0;
    double cpu = 0;
};

Times plainReadTimed(const QStringList &paths, qint64 &bytes)
{
    const double cpu = cpuNow();
    const double wall = plainRead(paths, bytes);
    return {wall, cpuNow() - cpu};
}

constexpr int kRuns = 5;

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// The report engine's text: door entry "NN:D: name >" counting in, one time condition.
QString sumText(int pass, const QString &table, int controller, int door, const QString &times)
{
    return QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM ").arg(pass) + table + QStringLiteral(" WHERE NUM_COUNT='")
           + two(controller) + QStringLiteral("' AND NUM_DOOR='") + QString::number(door)
           + (pass == 1 ? QStringLiteral("' AND DIRECTION=0") : QStringLiteral("' AND DIRECTION=1"))
           + QStringLiteral(" AND (") + times + QStringLiteral(") ");
}

QString rangeCondition(const QString &from, const QString &to)
{
    return QStringLiteral(" (EVENT_TIME >= '") + from + QStringLiteral(":00") + QStringLiteral("' AND EVENT_TIME <= '")
           + to + QStringLiteral(":59") + QStringLiteral("') ");
}

struct Run {
    double seconds = 0;      // the whole report: texts built and run
    double cpu = 0;          // its processor time
    double firstQueries = 0; // the first query of each table: the file read and scanned
    double textBuilding = 0; // the texts alone
    qint64 textChars = 0;
    qint64 queries = 0;
    qint64 total = 0;
    int failed = 0;
    db::SumCounters counters;
};

// One run of a report over tables: every table, door entry, time condition and counter pass.
Run runReport(const QString &dir, const QStringList &tables, const QStringList &times)
{
    Run r;
    db::Database base(dir);
    db::Query q(base);
    const double cpu = cpuNow();
    QElapsedTimer timer;
    timer.start();
    for (const QString &table : tables) {
        const QString quoted = u'\'' + table + u'\'';
        bool first = true;
        for (int c = 1; c <= kControllers; ++c) {
            for (int door = 1; door <= 2; ++door) {
                for (const QString &t : times) {
                    for (int pass = 1; pass <= 2; ++pass) {
                        const qint64 before = timer.nsecsElapsed();
                        q.setSql(sumText(pass, quoted, c, door, t));
                        try {
                            q.open();
                            r.total += q.fieldByName(QStringLiteral("SUMMA")).asInteger();
                        } catch (const db::DbError &e) {
                            if (r.failed++ < 5)
                                std::fprintf(stderr, "%s\n", qPrintable(e.message()));
                        }
                        q.close();
                        if (first)
                            r.firstQueries += double(timer.nsecsElapsed() - before) / 1e9;
                        first = false;
                        ++r.queries;
                    }
                }
            }
        }
    }
    r.seconds = double(timer.nsecsElapsed()) / 1e9;
    r.cpu = cpuNow() - cpu;
    r.counters = base.sumCounters();
    // the engine's own share: the same texts built and dropped
    timer.restart();
    qint64 length = 0;
    for (const QString &table : tables) {
        const QString quoted = u'\'' + table + u'\'';
        for (int c = 1; c <= kControllers; ++c)
            for (int door = 1; door <= 2; ++door)
                for (const QString &t : times)
                    for (int pass = 1; pass <= 2; ++pass)
                        length += sumText(pass, quoted, c, door, t).size();
    }
    r.textBuilding = double(timer.nsecsElapsed()) / 1e9;
    r.textChars = length;
    return r;
}

void forgetEverything()
{
    db::setSumCacheLimit(0);
    db::setSumCacheLimit(qint64(64) << 20);
    db::sqlvtab::setCacheLimit(0);
    db::sqlvtab::setCacheLimit(qint64(16) << 20);
}

// Runs a report kRuns times from cold caches and kRuns times again with its aggregates kept,
// prints the figures; false when a sum was wrong.
bool measure(const char *title, const QString &dir, const QStringList &tables, const QStringList &times,
             qint64 expected, int rowsPerTable)
{
    QStringList paths;
    for (const QString &t : tables)
        paths << QDir(dir).filePath(t);
    qint64 bytes = 0;
    plainReadTimed(paths, bytes); // brings the files into the page cache
    std::vector<double> floors, floorsCpu;
    for (int i = 0; i < kRuns; ++i) {
        const Times t = plainReadTimed(paths, bytes);
        floors.push_back(t.wall);
        floorsCpu.push_back(t.cpu);
    }
    const Spread floor = spread(floors), floorCpu = spread(floorsCpu);

    std::vector<double> cold, warm, coldCpu, warmCpu, perTable, perQuery, texts;
    Run last;
    bool right = true;
    for (int i = 0; i < 2 * kRuns; ++i) {
        if (i < kRuns)
            forgetEverything();
        const Run r = runReport(dir, tables, times);
        right = right && r.total == expected && r.failed == 0;
        (i < kRuns ? cold : warm).push_back(r.seconds);
        (i < kRuns ? coldCpu : warmCpu).push_back(r.cpu);
        texts.push_back(r.textBuilding);
        if (i < kRuns) {
            perTable.push_back(r.firstQueries / double(tables.size()));
            perQuery.push_back((r.seconds - r.firstQueries) / double(r.queries - tables.size()));
            last = r;
        }
    }
    const Spread c = spread(cold), w = spread(warm), t = spread(perTable), q = spread(perQuery), b = spread(texts);
    const Spread cc = spread(coldCpu), wc = spread(warmCpu);
    std::printf("\n%s: %lld tables, %lld queries, sum %lld (expected %lld)%s\n", title,
                static_cast<long long>(tables.size()), static_cast<long long>(last.queries),
                static_cast<long long>(last.total), static_cast<long long>(expected), right ? "" : "  MISMATCH");
    std::printf("  plain read of the same bytes: %.1f MB in %.1f ms (median %.1f ms)\n", bytes / 1e6, floor.min * 1e3,
                floor.median * 1e3);
    std::printf("  report, cold: %.1f ms (median %.1f ms): ratio to the plain read %.1fx (median %.1fx)\n",
                c.min * 1e3, c.median * 1e3, c.min / floor.min, c.median / floor.median);
    std::printf("  report, aggregates kept: %.1f ms (median %.1f ms): ratio %.1fx (median %.1fx)\n", w.min * 1e3,
                w.median * 1e3, w.min / floor.min, w.median / floor.median);
    std::printf("  in processor time: plain read %.1f ms (median %.1f); report cold %.1f ms (median %.1f): ratio %.1fx "
                "(median %.1fx); aggregates kept %.1f ms (median %.1f): ratio %.1fx (median %.1fx)\n",
                floorCpu.min * 1e3, floorCpu.median * 1e3, cc.min * 1e3, cc.median * 1e3, cc.min / floorCpu.min,
                cc.median / floorCpu.median, wc.min * 1e3, wc.median * 1e3, wc.min / floorCpu.min,
                wc.median / floorCpu.median);
    std::printf("  per table (read + scan): %.0f us (median %.0f); per other query: %.2f us (median %.2f); "
                "the texts alone: %.1f ms (median %.1f)\n",
                t.min * 1e6, t.median * 1e6, q.min * 1e6, q.median * 1e6, b.min * 1e3, b.median * 1e3);
    const db::SumCounters &k = last.counters;
    std::printf("  counters of a cold run: answered %lld, prepared by SQLite %lld (goal 0), scans %lld and sorts %lld "
                "for %lld tables (goal: one per table and shape), rows decoded per table %.2f (goal 1)\n",
                static_cast<long long>(k.answered), static_cast<long long>(k.handedOn),
                static_cast<long long>(k.scans), static_cast<long long>(k.sortedBuilds),
                static_cast<long long>(tables.size()), double(k.rowsDecoded) / double(rowsPerTable) / double(tables.size()));
    return right;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ovimetra-bench-sql");
    QDir().mkpath(dir);
    const QDate first(2025, 1, 1);
    const int rows = kDownloads * kControllers * 2 * kRowsPerDoorPerDownload;

    QElapsedTimer gen;
    gen.start();
    const std::vector<qint64> daySums = makeYear(dir, first);
    std::printf("year of day tables: %d tables x %d rows in %s (made in %.1f s)\n", kDays, rows, qPrintable(dir),
                gen.elapsed() / 1000.0);

    letSettle(yearPaths(dir, first));

    qint64 daySum = 0;
    for (qint64 s : daySums)
        daySum += s;

    QStringList year;
    for (int i = 0; i < kDays; ++i)
        year << tables::dayTableName(first.addDays(i));
    bool right = measure("year-long door report", dir, year, {rangeCondition("00:00", "23:59")}, daySum * kDays, rows);

    // A time split: 24 ranges, one query each, over the days of one month.
    QStringList month = year.mid(0, 31);
    QStringList hours;
    for (int h = 0; h < 24; ++h)
        hours << rangeCondition(two(h) + ":00", two(h) + ":59");
    // the ranges cover the day without overlap
    right = measure("time split, 24 ranges over one month", dir, month, hours, daySum * 31, rows) && right;
    std::printf("\ngoal: the year report within 5x of the plain read\n");
    return right ? 0 : 1;
}
