// The summation of a year-long door report through SQL, against one plain read of the same bytes.
//
// A year of day tables (365 x 11,520 rows: 10 controllers x 2 doors, one row per door every
// 150 s, downloaded every half hour controller after controller); for every day table, 20 door
// entries and two counter passes, one query each, in the text the report engine builds. Then a
// time split: the same over one month with 24 ranges, one query per range.
// Each report runs 5 times from cold caches and 5 times with its aggregates kept.
//
//     bench_sql [directory]    (default /tmp/ovimetra-bench-sql; made once, reused afterwards)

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

Times plainRead(const QStringList &paths, qint64 &bytes)
{
    std::vector<char> buf(size_t(1) << 20);
    const double cpu = cpuNow();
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
    return {double(timer.nsecsElapsed()) / 1e9, cpuNow() - cpu};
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
    plainRead(paths, bytes); // brings the files into the page cache
    std::vector<double> floors, floorsCpu;
    for (int i = 0; i < kRuns; ++i) {
        const Times t = plainRead(paths, bytes);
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

    // The SQL layer keeps a file's rows only once the file has been left alone for two seconds
    // (a later change could not otherwise be told by its times): let new files settle first.
    if (gen.elapsed() > 0 && QFileInfo(QDir(dir).filePath(tables::dayTableName(first.addDays(kDays - 1))))
                                     .lastModified()
                                     .msecsTo(QDateTime::currentDateTime())
                                 < 2500)
        QThread::msleep(2500);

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
