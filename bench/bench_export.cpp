// The export of the year door report (365 day tables, 20 doors both ways: 40 rows) to an Excel
// workbook (and, for comparison, to a CSV file), from Report.dbf as the preview reads it to the
// file on disk, set against the report's own run by the engine over the same year. Goal: the
// export costs less than the run (a ratio under 1).
//
//     bench_export [directory] [runs]   (default /tmp/ovimetra-bench-report, 5 runs; the year of
//                                        bench_report, made there once and reused)

#include "timing.h"
#include "yeartables.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "reports/export/reportexport.h"
#include "reports/preview/reportdocument.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace benchtiming;
using namespace benchyear;

int main(int argc, char **argv)
{
    // The report's document measures its texts: the fonts need an application, no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ovimetra-bench-report");
    const int runs = std::max(5, argc > 2 ? std::atoi(argv[2]) : 5);
    QDir().mkpath(dir);
    const QDate first(2025, 1, 1);
    makeYear(dir, first);
    letSettle(yearPaths(dir, first));

    reports::RunDescription year;
    year.type = 1;
    year.name = QStringLiteral("Двери за год");
    year.firstMonth = first;
    year.lastMonth = QDate(2025, 12, 1);
    for (int c = 1; c <= kControllers; ++c) {
        for (int door = 1; door <= 2; ++door) {
            for (const char *way : {" >", " <"})
                year.doorArea << two(c) + u':' + QString::number(door) + QStringLiteral(": Дверь") + QLatin1String(way);
        }
    }
    year.split = reports::Split::DoorArea;

    reports::ReportEngine engine(dir, std::make_unique<reports::FolderSource>(dir));
    reports::RunResult result = engine.run(year);   // also warms the caches
    engine.releaseResultTable();
    if (result.end != reports::RunResult::End::Completed || result.rows.size() != 40) {
        std::printf("year door report: MISMATCH (%s)\n", qPrintable(result.message));
        return 1;
    }
    const QString xlsx = QDir(dir).filePath(QStringLiteral("year.xlsx"));
    const QString csv = QDir(dir).filePath(QStringLiteral("year.csv"));
    namespace ex = reports::exporting;
    const auto exportTo = [&](const QString &path, ex::Format format) {
        const reports::ReportDocument doc = reports::loadReportDocument(dir, result.preview, QStringLiteral("no table"));
        ex::Failure why;
        if (!ex::write(path, format, ex::sheetOf(doc.text, doc.rows), u';', &why)) {
            std::printf("export failed: %s\n", qPrintable(why.reason));
            std::exit(1);
        }
    };
    exportTo(xlsx, ex::Format::Xlsx);

    // Taken in turns, so that a change of the machine's load falls on all alike.
    std::vector<double> runTimes, xlsxTimes, csvTimes;
    for (int i = 0; i < runs; ++i) {
        runTimes.push_back(seconds([&] {
            result = engine.run(year);
            engine.releaseResultTable();
        }));
        xlsxTimes.push_back(seconds([&] { exportTo(xlsx, ex::Format::Xlsx); }));
        csvTimes.push_back(seconds([&] { exportTo(csv, ex::Format::Csv); }));
    }
    const Figure run = figure(runTimes), book = figure(xlsxTimes), text = figure(csvTimes);
    std::printf("year door report: 365 day tables, %zu rows (minimum of %d runs, median beside)\n", result.rows.size(),
                runs);
    std::printf("  report run      %8.4f s (median %8.4f s)\n", run.min, run.median);
    std::printf("  export to xlsx  %8.4f s (median %8.4f s)  ratio to the run %.4f (median %.4f; aim: under 1)\n",
                book.min, book.median, book.min / run.min, book.median / run.median);
    std::printf("  export to csv   %8.4f s (median %8.4f s)  ratio to the run %.4f (median %.4f)\n", text.min,
                text.median, text.min / run.min, text.median / run.median);
    return book.min < run.min ? 0 : 1;
}
