// The hall occupancy report over a year of the minute record: 50 halls, every minute of 365 days
// (72,000 rows a table, 26,280,000 in all), by day, against a plain read of the same bytes from
// the page cache (the floor). Least of 5 runs with the median beside it; the peak memory of the
// process after the runs, and before them.
// Usage: bench_occupancy_report [directory]  (generated there once, reused afterwards)

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "reports/engine/occupancy.h"
#include "rawfiles.h"
#include "timing.h"
#include "yearoccupancy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using benchyear::kDays;
using benchyear::kFirstDay;
using benchyear::kHalls;

long peakKb()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::temp().filePath(QStringLiteral("ovimetra-bench-occupancy"));
    QDir().mkpath(dir);
    benchyear::generate(dir);
    QStringList paths;
    for (int d = 0; d < kDays; ++d)
        paths << QDir(dir).filePath(tables::occupancyTableName(kFirstDay.addDays(d)));
    benchraw::readFiles(paths); // warm the page cache

    reports::OccupancyRun run;
    run.period = reports::Period::FixedMonths;
    run.firstMonth = QDate(2025, 1, 1);
    run.lastMonth = QDate(2025, 12, 1);
    run.slot = reports::Slot::Day;
    const QDateTime now(QDate(2026, 1, 10), QTime(12, 0));
    const long before = peakKb();
    std::vector<double> plain, report, ratio;
    qint64 bytes = 0, rows = 0;
    size_t slotRows = 0;
    for (int r = 0; r < 5; ++r) {
        plain.push_back(benchtiming::seconds([&] { bytes = benchraw::readFiles(paths); }));
        report.push_back(benchtiming::seconds([&] {
            const reports::OccupancyResult res = reports::runOccupancy(dir, run, now);
            rows = res.rowsRead;
            slotRows = 0;
            for (const reports::OccupancyHall &h : res.halls)
                slotRows += h.slotRows.size();
        }));
        ratio.push_back(report.back() / plain.back());
    }
    const benchtiming::Figure p = benchtiming::figure(plain), rep = benchtiming::figure(report), q = benchtiming::figure(ratio);
    std::printf("occupancy tables in %s: %d days, %d halls\n", qPrintable(dir), kDays, kHalls);
    std::printf("plain read: %lld bytes in %.3f s (min of 5), median %.3f s\n", static_cast<long long>(bytes), p.min, p.median);
    std::printf("report by day: %lld rows, %zu hall-days in %.3f s (min of 5), median %.3f s (%.1f million rows/s)\n",
                static_cast<long long>(rows), slotRows, rep.min, rep.median, rows / rep.min / 1e6);
    std::printf("ratio to the plain read: %.2fx (min of 5), median %.2fx (aim: within 10x) %s\n", q.min, q.median,
                q.min <= 10.0 ? "OK" : "SLOWER THAN AIM");
    std::printf("peak memory: %ld KiB before the runs, %ld KiB after\n", before, peakKb());
    return 0;
}
