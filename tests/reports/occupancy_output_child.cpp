// The occupancy report made as --run makes it, in a process of its own so that its peak memory
// is its own: the engine over a folder's tables, the table, then one output (or none: the
// engine's figures alone), or the preview: its window opened, the last page asked for as soon as
// the first is shown, closed once that is; OUTPUT then gets the seconds from the figures to the
// first page and to the last, the pages, and the seconds of painting the first page's two charts
// alone. The figures are streamed, as --run streams them.
// Usage: occupancy_output_child none|pdf|xlsx|csv|preview DIRECTORY OUTPUT FIRST-MONTH LAST-MONTH
//        (months as yyyy-MM; every hall of the folder, by hour)

#include "reports/app/occupancycommand.h"
#include "reports/app/texts.h"
#include "reports/engine/foldersource.h"
#include "reports/export/occupancyexport.h"
#include "reports/preview/occupancypreview.h"
#include "reports/preview/pagedview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

int preview(const reports::OccupancyReport &report, const QString &output)
{
    QElapsedTimer clock;
    clock.start();
    double first = -1, last = -1;
    int pages = 0;
    QTimer::singleShot(0, [&] {
        reports::PagedView *view = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (!view)
                view = w->findChild<reports::PagedView *>();
        if (!view) {
            reports::TReportView::ClosePreview();
            return;
        }
        const auto painted = [&, view](int index) {
            if (first < 0) {
                first = double(clock.nsecsElapsed()) / 1e9;
                view->lastPage();
            }
            if (last < 0 && view->complete() && index == view->pagesKnown() - 1) {
                last = double(clock.nsecsElapsed()) / 1e9;
                pages = view->pagesKnown();
                QTimer::singleShot(0, [] { reports::TReportView::ClosePreview(); });
            }
        };
        QObject::connect(view, &reports::PagedView::pagePainted, view, painted);
        if (view->firstPainted() >= 0)
            painted(view->firstPainted());
    });
    reports::previewOccupancy(report, reports::ExportSettings{}, nullptr);
    // The floor: the first page's two charts alone, on a page as large as the preview's.
    QElapsedTimer charts;
    charts.start();
    {
        QImage image(900, 636, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        const double mm = 900 / 297.0;
        for (size_t k = 0; k < std::min<size_t>(2, report.result().halls.size()); ++k)
            reports::paintOccupancyChart(p, QRectF(0, 40 + 290 * double(k), 900, 280), mm, report.table.hallWithSlots(k),
                                         report.texts(), report.atCapacity);
    }
    const double floor = double(charts.nsecsElapsed()) / 1e9;
    QFile out(output);
    if (first < 0 || last < 0 || !out.open(QIODevice::WriteOnly))
        return 5;
    out.write(QStringLiteral("%1 %2 %3 %4\n").arg(first).arg(last).arg(pages).arg(floor).toLatin1());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 6)
        return 2;
    reports::OccupancyRun run;
    run.name = QStringLiteral("Memory");
    run.period = reports::Period::FixedMonths;
    run.firstMonth = QDate::fromString(args[4], QStringLiteral("yyyy-MM"));
    run.lastMonth = QDate::fromString(args[5], QStringLiteral("yyyy-MM"));
    run.slot = reports::Slot::Hour;
    const common::InterfaceTexts texts(reports::reportLanguageKeys());
    const QDateTime now(run.lastMonth.addMonths(2), QTime(12, 0));
    reports::FolderSource folder(args[2]);
    reports::OccupancyResult result = reports::runOccupancyStreamed(folder, run, now);
    if (result.end != reports::OccupancyResult::End::Completed)
        return 3;
    const reports::OccupancyReport report{reports::occupancyTable(std::move(result), run, reports::occupancyTexts(texts)),
                                          texts[reports::tx::oc15]};
    if (args[1] == "preview")
        return preview(report, args[3]);
    reports::exporting::Failure why;
    bool written = true;
    if (args[1] == "pdf")
        written = reports::writeOccupancyPdf(args[3], report, &why);
    else if (args[1] == "xlsx")
        written = reports::exporting::writeOccupancy(args[3], reports::exporting::Format::Xlsx, report.table, u';', &why);
    else if (args[1] == "csv")
        written = reports::exporting::writeOccupancy(args[3], reports::exporting::Format::Csv, report.table, u';', &why);
    if (!written) {
        std::fprintf(stderr, "%s\n", qPrintable(why.reason));
        return 4;
    }
    return 0;
}
