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

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kDays = 365;
constexpr int kHalls = 50;
const QDate kFirstDay(2025, 1, 1);

// The layer makes each empty table; the rows and the count are put in place in one go (the
// generator is not what is measured).
void generate(const QString &dir)
{
    QFile spArea(QDir(dir).filePath("Sp_area.dbf"));
    if (!spArea.exists()) {
        const std::vector<db::FieldDef> fields = tables::spArea().fields;   // with CAPACITY
        db::Table::create(dir, "Sp_area.dbf", fields);
        db::Table t = db::Table::open(dir, "Sp_area");
        for (int h = 1; h <= kHalls; ++h)
            t.append({{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')))},
                      {t.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Hall %1").arg(h))},
                      {t.fieldIndex("LOCK"), db::Value(false)},
                      {t.fieldIndex("CAPACITY"), db::Value(100 + h)}});
    }
    for (int d = 0; d < kDays; ++d) {
        const QDate date = kFirstDay.addDays(d);
        const QString name = tables::occupancyTableName(date);
        if (!db::Table::find(dir, name).isEmpty())
            continue;
        tables::ensureOccupancyTable(dir, date);
        db::Header h;
        {
            const db::Table t = db::Table::open(dir, name);
            h = t.header();
        }
        QByteArray rows;
        rows.reserve(kHalls * 1440 * h.recordLength + 1);
        for (int m = 0; m < 1440; ++m) {
            const QByteArray time = QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
            for (int hall = 1; hall <= kHalls; ++hall) {
                const int n = (m * 7 + hall * 13 + d * 3) % 160;
                rows += ' ';
                rows += QByteArray::number(hall).rightJustified(2, '0');
                rows += time;
                rows += QByteArray::number(n - 2).rightJustified(8, ' ');
                rows += QByteArray::number(n + 3).rightJustified(8, ' ');
                rows += QByteArray::number(n).rightJustified(8, ' ');
            }
        }
        benchraw::fillTable(QDir(dir).filePath(name), h.headerLength, rows, kHalls * 1440);
    }
}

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
    generate(dir);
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
            slotRows = res.halls.size() * (res.halls.empty() ? 0 : res.halls[0].slotRows.size());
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
