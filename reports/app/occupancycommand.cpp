/*
 * Runs a saved hall occupancy definition from the command line and writes it to a file. Each step
 * that can fail maps to its own exit code. runOccupancyCommand turns the definition into a run and
 * streams the engine over the source at the clock's time. It then builds the table with the texts
 * from occupancyTexts, adds an optional source line to the heading, and writes the file. A PDF
 * goes through writeOccupancyPdf and every other format through exporting::writeOccupancy. Each
 * failure returns at once with its message, so only a file that was fully written ends with
 * Written or Damaged.
 */
#include "reports/app/occupancycommand.h"

#include "common/functions.h"
#include "platform/clock/clock.h"
#include "reports/app/commandline.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"
#include "reports/preview/occupancypreview.h"

namespace reports {

OccupancyTexts occupancyTexts(const common::InterfaceTexts &texts)
{
    OccupancyTexts t;
    t.title = texts[tx::oc1];
    t.period = texts[tx::oc2];
    t.hall = texts[tx::oc3];
    t.slot = texts[tx::oc4];
    t.capacity = texts[tx::oc5];
    t.peak = texts[tx::oc6];
    t.peakAt = texts[tx::oc7];
    t.lowest = texts[tx::oc8];
    t.atOrAbove = texts[tx::oc9];
    t.withoutData = texts[tx::oc10];
    t.capacityUnknown = texts[tx::oc16];
    // The only entry not taken from the interface texts: a plain dash.
    t.none = QStringLiteral("-");
    t.noData = texts[tx::oc17];
    t.atCapacity = texts[tx::oc15];
    t.damaged = texts[tx::oc18];
    t.damagedShort = texts[tx::oc19];
    t.damagedLong = texts[tx::oc20];
    t.damagedRecordLength = texts[tx::oc21];
    t.damagedUnreadable = texts[tx::oc22];
    t.unknownNote = texts[tx::oc23];
    t.charts = texts[tx::oc24];
    t.damagedField = texts[tx::oc25];
    t.damagedSlot = texts[tx::oc26];
    t.pageOf = texts[tx::oc27];
    // the other reports' words for the day a report is printed
    t.printed = texts[tx::vp29] + QStringLiteral(": %1");
    t.capacityAbove = texts[tx::oc28];
    t.reasonShortFile = texts[tx::oc29];
    t.reasonHeaderLength = texts[tx::oc30];
    t.reasonRecordLength = texts[tx::oc31];
    t.reasonNoWidth = texts[tx::oc32];
    t.reasonFieldsLonger = texts[tx::oc33];
    t.reasonNoFields = texts[tx::oc34];
    t.reasonNotOccupancy = texts[tx::oc35];
    t.reasonCannotOpen = texts[tx::oc36];
    t.reasonCannotLock = texts[tx::oc37];
    t.reasonUnknown = texts[tx::oc38];
    t.sheetLimit = texts[tx::oc39];
    return t;
}

OccupancyCommandOutcome runOccupancyCommand(const Report &definition, ReportSource &source,
                                            const common::InterfaceTexts &texts, const EngineTexts &runTexts,
                                            const QString &output, exporting::Format format,
                                            const OccupancyCommandRun &how)
{
    QString problem;
    // When the definition cannot make a run, problem holds the reason and the command ends with
    // NotBuilt.
    const std::optional<OccupancyRun> run = occupancyRunOf(definition, &problem);
    if (!run)
        return {exitcode::NotBuilt, problem};
    OccupancyResult result = runOccupancyStreamed(source, *run, clock_seam::now(), how.poll);
    // Any end other than Completed returns the engine's message and writes nothing; a poll that
    // cancels the run is one such end. The exit code is Database when source.sites() holds,
    // otherwise NotBuilt.
    if (result.end != OccupancyResult::End::Completed)
        return {source.sites() ? exitcode::Database : exitcode::NotBuilt, result.message};
    // Read before result is moved into occupancyTable on the next line.
    const bool damaged = !result.damaged.empty();
    OccupancyReport report{occupancyTable(std::move(result), *run, occupancyTexts(texts)), texts[tx::oc15]};
    if (how.sourceLine)
        report.table.heading << how.sourceLine(source);
    exporting::Failure why;
    const bool written =
        format == exporting::Format::Pdf
            ? writeOccupancyPdf(output, report, &why)
            : exporting::writeOccupancy(output, format, report.table, exporting::csvSeparator(common::interfaceLocale()), &why);
    if (!written)
        return {exitcode::NotWritten, exporting::refusal(runTexts, output, why)};
    // The file is written and says which tables it left out; the exit code says it too.
    if (damaged)
        return {exitcode::Damaged, report.table.notes.front()};
    return {exitcode::Written, QString()};
}

bool writeOccupancyPdf(const QString &path, const OccupancyReport &report, exporting::Failure *why)
{
    // The PDF is written to a temporary file named report.pdf and moved into place by the checked
    // writer. The painting step itself never reports a failure.
    return exporting::writeThroughTemporaryFile(
        path, QStringLiteral("report.pdf"),
        [&report](const QString &file) {
            printOccupancyPdf(file, report);
            return std::optional<exporting::Failure>();
        },
        why);
}

} // namespace reports
