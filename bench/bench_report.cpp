// The report engine over a year of day tables (the same year as bench_sql), with Report.dbf
// written, for the masters' splits: each run in a fresh engine with every cache of the program
// emptied, the files in the page cache, set against one plain read of the day tables it covers.
// BEFORE sums every text through SQL one by one (the engine's reference path), AFTER reads each
// day table once; both are taken in turns in the same run and must give the same rows. Goal:
// AFTER at most 10x the plain read, and the year by hour under 200 MB of peak memory. Then each
// case in a fresh process of its own, as every ReportOvimetra --run is, its first run timed (the
// one reading; nothing of the program run before it in that process). Goal: January by 24 hours
// at most 5x the plain read of its 31 tables that way too.
//
//     bench_report [directory] [runs] [only]   (default /tmp/ovimetra-bench-report, 5 runs; the
//                                               year is made there once and reused; only: run
//                                               just the cases whose name holds this text)
//     bench_report --peak <directory> <door|hall>   (one year-by-hour run; prints its peak memory)
//     bench_report --repeat <directory> <case> <n>  (the one-reading run of a case n times, to profile)
//     bench_report --fresh <directory> [runs] [only] (only the fresh-process figures)
//     bench_report --first <directory> <case>        (one fresh process: its first run; prints its time)
//     bench_report --walk <directory> [runs]         (January's tables read and summed on one thread,
//                                               in CPU time against their plain read: the row walk alone)

#include "timing.h"
#include "yeartables.h"
#include "platform/db/sql.h"
#include "platform/db/sqlvtab.h"
#include "reports/engine/querytext.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace benchtiming;
using namespace benchyear;

namespace {

const QDate kFirst(2025, 1, 1);

void emptyCaches()
{
    db::setSumCacheLimit(0);
    db::setSumCacheLimit(qint64(64) << 20);
    db::sqlvtab::setCacheLimit(0);
    db::sqlvtab::setCacheLimit(qint64(16) << 20);
}

reports::RunDescription yearOf(int type)
{
    reports::RunDescription d;
    d.type = type;
    d.firstMonth = kFirst;
    d.lastMonth = QDate(2025, 12, 1);
    for (int c = 1; c <= kControllers; ++c) {
        if (type == 1) {
            for (int door = 1; door <= 2; ++door)
                d.doorArea << two(c) + u':' + QString::number(door) + QStringLiteral(": Дверь >");
        } else {
            d.doorArea << two(c) + QStringLiteral(": Зал >");
        }
    }
    return d;
}

reports::RunDescription byHour(reports::RunDescription d)
{
    d.split = reports::Split::Time;
    for (int h = 0; h < 24; ++h)
        d.times << two(h) + QStringLiteral(":00-") + two(h) + QStringLiteral(":59");
    return d;
}

// Report.dbf keeps the rows of every run before, marked deleted, until the server packs it:
// packed before each run, so that a run finds the one report of the run before, whatever ran
// earlier in this benchmark or in the ones before it on this directory.
void packReport(const QString &dir)
{
    const QString name = tables::report().fileName;
    if (db::Table::find(dir, name).isEmpty())
        return;
    db::OpenOptions exclusive;
    exclusive.exclusive = true;
    db::Table::open(dir, name, exclusive).pack();
}

// A run's time, and of it the time from the start of Report.dbf's sync to the run's end.
std::vector<reports::Row> runOnce(const QString &dir, const reports::RunDescription &d, bool oneReading,
                                  double *secs = nullptr, double *syncSecs = nullptr)
{
    packReport(dir);
    emptyCaches();
    std::vector<reports::Row> rows;
    QElapsedTimer clock;
    std::atomic<qint64> syncAt{-1};
    const QString report = tables::report().fileName;
    db::Table::setSyncHook([&](const QString &name) {
        if (name.compare(report, Qt::CaseInsensitive) == 0)
            syncAt = clock.nsecsElapsed();
        return 0;
    });
    clock.start();
    {
        reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
        engine.setOneReading(oneReading);
        const reports::RunResult r = engine.run(d);
        if (r.end == reports::RunResult::End::Completed)
            rows = r.rows;
    }
    const qint64 end = clock.nsecsElapsed();
    db::Table::setSyncHook({});
    if (secs)
        *secs = double(end) / 1e9;
    if (syncSecs)
        *syncSecs = syncAt < 0 ? 0 : double(end - syncAt) / 1e9;
    return rows;
}

bool sameRows(const std::vector<reports::Row> &a, const std::vector<reports::Row> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               return x.label == y.label && x.value == y.value;
           });
}

struct Line {
    const char *what;
    Figure before, after, sync;
    double floor;
};

int peak(const QString &dir, const QString &kind)
{
    const reports::RunDescription d = byHour(yearOf(kind == QLatin1String("hall") ? 2 : 1));
    const std::vector<reports::Row> rows = runOnce(dir, d, true);
    // VmHWM, not getrusage: that counts the pages of the parent this process was forked from
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            std::printf("%s\n", line.mid(6).trimmed().split(' ').front().constData()); // KiB
    }
    return rows.size() == 24 ? 0 : 1;
}

struct Case {
    const char *what;
    reports::RunDescription d;
    bool month;
};

std::vector<Case> casesOf()
{
    std::vector<Case> cases;
    for (int type : {1, 2}) {
        const bool doors = type == 1;
        reports::RunDescription y = yearOf(type);
        y.split = reports::Split::DoorArea;
        cases.push_back({doors ? "door master, year by door" : "hall master, year by hall", y, false});
        y.split = reports::Split::Month;
        cases.push_back({doors ? "door master, year by month" : "hall master, year by month", y, false});
        y.split = reports::Split::Weekday;
        y.weekdays = QStringList{"1", "2", "3", "4", "5", "6", "7"};
        cases.push_back({doors ? "door master, year by weekday" : "hall master, year by weekday", y, false});
        cases.push_back({doors ? "door master, year by 24 hours" : "hall master, year by 24 hours",
                         byHour(yearOf(type)), false});
        reports::RunDescription jan = byHour(yearOf(type));
        jan.lastMonth = kFirst;
        cases.push_back({doors ? "door master, January by 24 hours" : "hall master, January by 24 hours", jan, true});
    }
    return cases;
}

// The one-reading run of the first case named, many times over: something to profile.
int repeat(const QString &dir, const QString &only, int times)
{
    for (const Case &c : casesOf()) {
        if (!QString::fromUtf8(c.what).contains(only))
            continue;
        for (int i = 0; i < times; ++i)
            runOnce(dir, c.d, true);
        return 0;
    }
    return 1;
}

// CPU seconds of this thread so far: the load of other processes does not count.
double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The one reading of January's tables on this thread alone, for the door and the hall master's
// keys and 24 hours, in CPU time against the plain read of the same files.
int walk(const QString &dir, int runs)
{
    const QStringList january = yearPaths(dir, kFirst).mid(0, 31);
    std::vector<db::sqlsums::Ranges> ranges;
    for (int h = 0; h < 24; ++h)
        ranges.push_back(*db::sqlsums::Ranges::of(reports::querytext::rangeCondition(two(h) + QStringLiteral(":00-") + two(h) + QStringLiteral(":59"))));
    std::vector<const db::sqlsums::Ranges *> asked;
    for (const auto &r : ranges)
        asked.push_back(&r);
    std::vector<double> floor;
    for (int i = 0; i < runs; ++i) {
        const double t0 = threadCpu();
        qint64 bytes = 0;
        plainRead(january, bytes);
        floor.push_back(threadCpu() - t0);
    }
    const Figure f = figure(floor);
    std::printf("plain read of January, CPU: %.4f s (median %.4f s)\n", f.min, f.median);
    for (int type : {1, 2}) {
        QStringList keys, sums{QStringLiteral("COUNT_1"), QStringLiteral("COUNT_2")};
        for (int pass = 1; pass <= 2; ++pass) {
            for (const QString &k : reports::querytext::keyOf(type, type == 1 ? QStringLiteral("01:1: Дверь >") : QStringLiteral("01: Зал >"), pass).fields) {
                if (!keys.contains(k))
                    keys << k;
            }
        }
        std::vector<double> secs;
        qint64 rows = 0;
        for (int i = 0; i < runs; ++i) {
            const double t0 = threadCpu();
            rows = 0;
            for (const QString &p : january) {
                int grouping = -1;
                const auto t = db::sqlsums::TableSums::readGrouped(p, keys, QStringLiteral("EVENT_TIME"), asked, sums, grouping);
                if (!t || grouping < 0)
                    return 1;
                rows += t->rowsDecoded();
            }
            secs.push_back(threadCpu() - t0);
        }
        const Figure w = figure(secs);
        std::printf("%s keys, one thread, CPU: %.4f s (median %.4f s) %5.1fx (median %5.1fx), %.1f ns a row\n",
                    type == 1 ? "door" : "hall", w.min, w.median, w.min / f.min, w.median / f.min, w.min * 1e9 / double(rows));
    }
    return 0;
}

// The first run of the first case named in this process, with nothing of the program run before
// it (Report.dbf was packed by the parent): prints its time in seconds.
int first(const QString &dir, const QString &only)
{
    for (const Case &c : casesOf()) {
        if (!QString::fromUtf8(c.what).contains(only))
            continue;
        QElapsedTimer clock;
        clock.start();
        reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
        const reports::RunResult r = engine.run(c.d);
        const qint64 end = clock.nsecsElapsed();
        std::printf("%.6f\n", double(end) / 1e9);
        return r.end == reports::RunResult::End::Completed ? 0 : 1;
    }
    return 1;
}

// Each case in fresh processes, runs of them, against the plain read of its tables; false when
// a run fails or January by 24 hours is above 5x.
bool fresh(const QString &dir, int runs, const QString &only, double yearFloor, double monthFloor)
{
    bool ok = true;
    for (const Case &c : casesOf()) {
        if (!QString::fromUtf8(c.what).contains(only))
            continue;
        std::vector<double> secs;
        for (int i = 0; i < runs; ++i) {
            packReport(dir);
            QProcess p;
            p.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--first"), dir, QString::fromUtf8(c.what)});
            p.waitForFinished(-1);
            if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
                std::printf("%s: a fresh run failed\n", c.what);
                ok = false;
                break;
            }
            secs.push_back(p.readAllStandardOutput().trimmed().toDouble());
        }
        if (secs.size() != size_t(runs))
            continue;
        const Figure f = figure(secs);
        const double floor = c.month ? monthFloor : yearFloor;
        std::printf("%-34s FRESH PROCESS %7.4f s (median %7.4f) %6.1fx (median %6.1fx)\n", c.what, f.min, f.median,
                    f.min / floor, f.median / floor);
        std::fflush(stdout);
        if (c.month && f.min / floor > 5)
            ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
        return peak(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--repeat") == 0)
        return repeat(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    if (argc >= 3 && std::strcmp(argv[1], "--walk") == 0)
        return walk(QString::fromLocal8Bit(argv[2]), std::max(5, argc > 3 ? std::atoi(argv[3]) : 5));
    if (argc == 4 && std::strcmp(argv[1], "--first") == 0)
        return first(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    const bool freshOnly = argc > 1 && std::strcmp(argv[1], "--fresh") == 0;
    if (freshOnly) {
        --argc;
        ++argv;
    }
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ovimetra-bench-report");
    const int runs = std::max(5, argc > 2 ? std::atoi(argv[2]) : 5);
    const QString only = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    QDir().mkpath(dir);
    makeYear(dir, kFirst);
    const QStringList paths = yearPaths(dir, kFirst);
    letSettle(paths);

    qint64 bytes = 0;
    plainRead(paths, bytes);   // into the page cache
    const Figure yearFloor = timed(runs, [&] { plainRead(paths, bytes); });
    const QStringList january = paths.mid(0, 31);
    qint64 monthBytes = 0;
    const Figure monthFloor = timed(runs, [&] { plainRead(january, monthBytes); });
    std::printf("plain read: the year %.1f MB in %.4f s (median %.4f s), January %.1f MB in %.4f s (median %.4f s), "
                "minimum of %d\n",
                bytes / 1e6, yearFloor.min, yearFloor.median, monthBytes / 1e6, monthFloor.min, monthFloor.median, runs);

    const std::vector<Case> cases = casesOf();
    if (freshOnly)
        return fresh(dir, runs, only, yearFloor.min, monthFloor.min) ? 0 : 1;

    bool ok = true;
    std::vector<Line> lines;
    for (const Case &c : cases) {
        if (!QString::fromUtf8(c.what).contains(only))
            continue;
        const std::vector<reports::Row> reference = runOnce(dir, c.d, false);
        if (reference.empty() || !sameRows(reference, runOnce(dir, c.d, true))) {
            std::printf("%s: MISMATCH between the two paths\n", c.what);
            ok = false;
            continue;
        }
        // taken in turns, so that a change of the machine's load falls on both alike
        std::vector<double> before, after, sync;
        for (int i = 0; i < runs; ++i) {
            double s = 0, synced = 0;
            runOnce(dir, c.d, false, &s);
            before.push_back(s);
            runOnce(dir, c.d, true, &s, &synced);
            after.push_back(s);
            sync.push_back(synced);
        }
        lines.push_back({c.what, figure(before), figure(after), figure(sync), c.month ? monthFloor.min : yearFloor.min});
        const Line &l = lines.back();
        std::printf("%-34s BEFORE %7.3f s (median %7.3f) %7.1fx (median %7.1fx)   AFTER %7.4f s (median %7.4f) "
                    "%6.1fx (median %6.1fx), of it Report.dbf's sync %.4f s (median %.4f)\n",
                    l.what, l.before.min, l.before.median, l.before.min / l.floor, l.before.median / l.floor,
                    l.after.min, l.after.median, l.after.min / l.floor, l.after.median / l.floor, l.sync.min,
                    l.sync.median);
        std::fflush(stdout);
        if (l.after.min / l.floor > 10)
            ok = false;
    }

    for (const char *kind : {"door", "hall"}) {
        if (!only.isEmpty() && !QStringLiteral("peak memory").contains(only))
            continue;
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak"), dir, QString::fromLatin1(kind)});
        p.waitForFinished(-1);
        const qint64 kib = p.readAllStandardOutput().trimmed().toLongLong();
        std::printf("peak memory of the %s master's year by 24 hours (fresh process): %.1f MB (aim: under 200 MB)\n",
                    kind, kib * 1024 / 1e6);
        if (p.exitCode() != 0 || kib * 1024 >= qint64(200) * 1000 * 1000)
            ok = false;
    }
    if (!fresh(dir, runs, only, yearFloor.min, monthFloor.min))
        ok = false;
    return ok ? 0 : 1;
}
