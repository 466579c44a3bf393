// The hall occupancy report of a year by hour for 50 halls (438,000 table lines) written as the
// command line's PDF, against the preview's own painting of the same pages (the preview
// widget's pages, the floor). Least of 5 runs with the median beside it; the peak memory of a
// child process that only writes the PDF (aim: under 200 MB).
// Usage: bench_occupancy_pdf [directory]  (the year generated there once, reused afterwards)
//        bench_occupancy_pdf --pdf-only DIRECTORY FILE   (the child: one PDF, its peak memory)

#include "reports/app/occupancycommand.h"
#include "reports/app/texts.h"
#include "reports/preview/occupancypreview.h"
#include "timing.h"
#include "yearoccupancy.h"

#include <QApplication>
#include <QFile>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>


namespace {

reports::OccupancyRun yearByHour()
{
    reports::OccupancyRun run;
    run.name = "Year";
    run.period = reports::Period::FixedMonths;
    run.firstMonth = QDate(2025, 1, 1);
    run.lastMonth = QDate(2025, 12, 1);
    run.slot = reports::Slot::Hour;
    return run;
}

reports::OccupancyReport report(const QString &dir)
{
    const common::InterfaceTexts texts(reports::reportLanguageKeys());
    const reports::OccupancyRun run = yearByHour();
    return {reports::occupancyTable(reports::runOccupancy(dir, run, QDateTime(QDate(2026, 1, 10), QTime(12, 0))), run,
                                    reports::occupancyTexts(texts)),
            texts[reports::tx::oc15]};
}

// The process's own peak resident memory (VmHWM: unlike getrusage's, not carried over from the
// parent across fork and exec).
long peakKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() == 4 && args[1] == "--pdf-only") {
        const reports::OccupancyReport r = report(args[2]);
        const long before = peakKb();
        reports::exporting::Failure why;
        if (!reports::writeOccupancyPdf(args[3], r, &why))
            return 1;
        std::printf("%ld %ld\n", before, peakKb());
        return 0;
    }
    const QString dir = args.size() > 1 ? args[1] : QDir::temp().filePath(QStringLiteral("ovimetra-bench-occupancy"));
    QDir().mkpath(dir);
    benchyear::generate(dir);
    const reports::OccupancyReport r = report(dir);
    QTemporaryDir out;
    const QString pdf = out.filePath("year.pdf");

    std::vector<double> painted, written, ratio;
    int pages = 0;
    for (int i = 0; i < 5; ++i) {
        painted.push_back(benchtiming::seconds([&] {
            QPrinter printer(QPrinter::HighResolution);
            reports::setOccupancyPage(printer);
            QPrintPreviewWidget preview(&printer);
            QObject::connect(&preview, &QPrintPreviewWidget::paintRequested, [&](QPrinter *p) { reports::printOccupancy(*p, r); });
            preview.updatePreview();
            pages = preview.pageCount();
        }));
        written.push_back(benchtiming::seconds([&] {
            reports::exporting::Failure why;
            if (!reports::writeOccupancyPdf(pdf, r, &why))
                qFatal("the PDF was not written: %s", qPrintable(why.reason));
        }));
        ratio.push_back(written.back() / painted.back());
    }
    // The PDF's own peak memory, in a process that does nothing else.
    QProcess child;
    child.start(args[0], {"--pdf-only", dir, out.filePath("child.pdf")});
    child.waitForFinished(-1);
    const QStringList peak = QString::fromLatin1(child.readAllStandardOutput()).split(u' ');
    const benchtiming::Figure p = benchtiming::figure(painted), w = benchtiming::figure(written), q = benchtiming::figure(ratio);
    std::printf("a year by hour, %d halls: %zu table lines, %d pages, PDF %lld bytes\n", benchyear::kHalls, r.table.rowCount(),
                pages, static_cast<long long>(QFileInfo(pdf).size()));
    std::printf("the preview's painting: %.2f s (min of 5), median %.2f s\n", p.min, p.median);
    std::printf("the PDF of --run: %.2f s (min of 5), median %.2f s (%.2f ms a page)\n", w.min, w.median, 1000 * w.min / std::max(pages, 1));
    std::printf("ratio to the preview's painting: %.2fx (min of 5), median %.2fx\n", q.min, q.median);
    if (peak.size() == 2)
        std::printf("peak memory of writing the PDF alone: %.0f MB (%.0f MB before it, the report's figures) (aim: under 200 MB) %s\n",
                    peak[1].toDouble() / 1024, peak[0].toDouble() / 1024, peak[1].toDouble() / 1024 < 200 ? "OK" : "OVER AIM");
    return 0;
}
