// The occupancy report made as --run makes it, in a process of its own so that its peak memory
// is its own: the engine over a folder's tables, the table, then one output (or none: the
// engine's figures alone). The figures are streamed, as --run streams them.
// Usage: occupancy_output_child none|pdf|xlsx|csv DIRECTORY OUTPUT FIRST-MONTH LAST-MONTH
//        (months as yyyy-MM; every hall of the folder, by hour)

#include "reports/app/occupancycommand.h"
#include "reports/app/texts.h"
#include "reports/engine/foldersource.h"
#include "reports/export/occupancyexport.h"
#include "reports/preview/occupancypreview.h"

#include <QApplication>

#include <cstdio>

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
