// A report of 1,000 rows (a year split by day for three doors) from Report.dbf to its PDF:
// reading the table, laying out the pages and painting them with the chart, against the floor of
// writing the same PDF bytes to a file. Goal: well under 2 seconds.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPrinter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const int rows = 1000;
    // Report.dbf is created empty here; the inner block then appends the rows, and the table
    // object ends with that block, before any run opens the same file.
    tables::ensureReportTable(dir.path());
    {
        db::Table t = db::Table::open(dir.path(), "Report.dbf");
        // Each row's label names door i%3+1 (1 to 3) and number i/3 (0 to 333); its value is
        // (i*7919)%5000, so i=1 gives 2919, always from 0 to 4999.
        for (int i = 0; i < rows; ++i)
            t.appendRow({db::Value(QString("01 %1 > %2").arg(i % 3 + 1).arg(i / 3)), db::Value(qint64((i * 7919) % 5000))});
    }
    reports::PreviewText text;
    text.title = QStringLiteral("Прохождение дверей (№1)");
    text.memo = {QStringLiteral("Период с: 01.2024 по: 12.2024")};
    text.totalBand = true;
    text.totalCaption = QStringLiteral("Итого");
    text.nameHeading = QStringLiteral("Наименование");
    text.valueHeading = QStringLiteral("Значение");
    text.dateText = QStringLiteral("Дата отчета: ");
    text.pageText = QStringLiteral("Страница: ");
    // One chart row takes 20 units: 1000*20+30 = 20030, and the band adds 35 for 20065.
    text.chartHeight = rows * 20 + 30;
    text.chartBandHeight = text.chartHeight + 35;

    std::vector<double> report, floor;
    qint64 bytes = 0;
    int pages = 0;
    for (int run = 0; run < 5; ++run) {
        const QString file = dir.filePath(QString("report%1.pdf").arg(run));
        QElapsedTimer t;
        t.start();
        // The timed span covers reading the table, so each run loads the document afresh rather
        // than reusing one.
        const reports::ReportDocument doc = reports::loadReportDocument(dir.path(), text, "cannot open");
        reports::paint::printReportPdf(file, doc);
        report.push_back(t.nsecsElapsed() / 1e9);
        // The page count comes from a separate layout taken after the clock is read, so it adds
        // nothing to the report's time.
        pages = int(reports::layoutReport(doc).size());

        QFile in(file);
        in.open(QIODevice::ReadOnly);
        const QByteArray pdf = in.readAll();
        bytes = pdf.size();
        QFile out(dir.filePath("copy.pdf"));
        // The floor times opening, writing and closing the PDF just made, byte for byte.
        t.restart();
        out.open(QIODevice::WriteOnly);
        out.write(pdf);
        out.close();
        floor.push_back(t.nsecsElapsed() / 1e9);
    }
    auto minOf = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    // The vector is taken by value, so sorting leaves the originals as they were; with 5 runs v[2]
    // is the third smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("preview of %d rows: %d pages, %lld PDF bytes\n", rows, pages, static_cast<long long>(bytes));
    // Share of the 2 s goal: a minimum of 0.5 s prints 25%.
    std::printf("  report to PDF: min %.3f s, median %.3f s (goal < 2 s: %.0f%% of it)\n", minOf(report), median(report),
                100 * minOf(report) / 2.0);
    std::printf("  floor, writing the same bytes: min %.4f s; ratio min %.0fx, median %.0fx\n", minOf(floor),
                minOf(report) / minOf(floor), median(report) / median(floor));
    return 0;
}
