// The report engine over a year of day tables (the same year as bench_sql), with Report.dbf
// written: the year-long door report split by its 20 door entries (14,600 queries), and one
// month split into 24 time ranges (29,760 queries). Each is timed through the engine and, for
// the same texts, through the SQL layer alone, and set against one plain read of the day tables
// it reads. Goal: the engine adds at most 20% to the SQL layer's own figure.
//
//     bench_report [directory] [runs]   (default /tmp/ovimetra-bench-report, 5 runs; the year
//                                        is made there once and reused)

#include "timing.h"
#include "yeartables.h"
#include "platform/db/sql.h"
#include "reports/engine/run.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace benchtiming;
using namespace benchyear;

namespace {

// The texts through the SQL layer alone, on the same kind of connection.
qint64 runTexts(db::Database &base, const QStringList &texts)
{
    qint64 total = 0;
    db::Query q(base);
    for (const QString &sql : texts) {
        q.setSql(sql);
        q.open();
        total += q.fieldByName(QStringLiteral("SUMMA")).asInteger();
        q.close();
    }
    return total;
}

bool measure(const char *what, const QString &dir, const reports::RunDescription &d, int runs, double floor,
             const std::function<bool(const reports::RunResult &)> &check)
{
    reports::ReportEngine engine(dir);
    engine.recordQueries(true);
    const reports::RunResult first = engine.run(d);   // also warms the caches
    const QStringList texts = engine.queries();
    engine.recordQueries(false);
    if (first.end != reports::RunResult::End::Completed || !check(first)) {
        std::printf("%s: MISMATCH (%s)\n", what, qPrintable(first.message));
        return false;
    }
    db::Database base(dir, db::Access::ReadAndSum);
    runTexts(base, texts);
    // taken in turns, so that a change of the machine's load falls on both alike
    std::vector<double> runTimes, sqlTimes;
    for (int i = 0; i < runs; ++i) {
        runTimes.push_back(seconds([&] { engine.run(d); }));
        sqlTimes.push_back(seconds([&] { runTexts(base, texts); }));
    }
    const Figure run = figure(runTimes);
    const Figure sql = figure(sqlTimes);

    std::printf("%s: %lld queries, %d rows written\n", what, static_cast<long long>(texts.size()), first.written);
    std::printf("  engine     %8.3f s (median %8.3f s)  ratio to the plain read %7.1fx (median %7.1fx)\n", run.min,
                run.median, run.min / floor, run.median / floor);
    std::printf("  SQL alone  %8.3f s (median %8.3f s)  ratio to the plain read %7.1fx (median %7.1fx)\n", sql.min,
                sql.median, sql.min / floor, sql.median / floor);
    std::printf("  the engine adds %.1f%% to the SQL layer (median %.1f%%; aim: at most 20%%)\n",
                (run.min / sql.min - 1) * 100, (run.median / sql.median - 1) * 100);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ovimetra-bench-report");
    const int runs = std::max(5, argc > 2 ? std::atoi(argv[2]) : 5);
    QDir().mkpath(dir);
    const QDate first(2025, 1, 1);
    const std::vector<qint64> daySums = makeYear(dir, first);
    const QStringList paths = yearPaths(dir, first);
    letSettle(paths);

    qint64 bytes = 0;
    plainRead(paths, bytes);   // into the page cache
    const Figure yearFloor = timed(runs, [&] { plainRead(paths, bytes); });
    const QStringList january = paths.mid(0, 31);
    qint64 monthBytes = 0;
    const Figure monthFloor = timed(runs, [&] { plainRead(january, monthBytes); });
    std::printf("plain read: the year %.1f MB in %.3f s, January %.1f MB in %.4f s (minimum of %d)\n", bytes / 1e6,
                yearFloor.min, monthBytes / 1e6, monthFloor.min, runs);

    reports::RunDescription year;
    year.type = 1;
    year.firstMonth = first;
    year.lastMonth = QDate(2025, 12, 1);
    for (int c = 1; c <= kControllers; ++c) {
        for (int door = 1; door <= 2; ++door)
            year.doorArea << two(c) + u':' + QString::number(door) + QStringLiteral(": Дверь >");
    }
    year.split = reports::Split::DoorArea;
    const bool yearOk = measure("year-long door report by door", dir, year, runs, yearFloor.min,
                                [&](const reports::RunResult &r) {
                                    for (size_t i = 0; i < r.rows.size(); ++i) {
                                        if (r.rows[i].value != (daySums[i * 2] + daySums[i * 2 + 1]) * kDays)
                                            return false;
                                    }
                                    return r.rows.size() == size_t(kControllers * 2);
                                });

    reports::RunDescription month = year;
    month.lastMonth = first;
    month.split = reports::Split::Time;
    for (int h = 0; h < 24; ++h)
        month.times << two(h) + QStringLiteral(":00-") + two(h) + QStringLiteral(":59");
    const bool monthOk = measure("January by 24 time ranges", dir, month, runs, monthFloor.min,
                                 [&](const reports::RunResult &r) {
                                     qint64 total = 0;
                                     for (const reports::Row &row : r.rows)
                                         total += row.value;
                                     qint64 expected = 0;
                                     for (qint64 s : daySums)
                                         expected += s * 31;
                                     return r.rows.size() == 24 && total == expected;
                                 });
    return yearOk && monthOk ? 0 : 1;
}
