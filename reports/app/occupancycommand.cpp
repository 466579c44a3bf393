#include "reports/app/occupancycommand.h"

#include "common/functions.h"
#include "platform/clock/clock.h"
#include "reports/app/commandline.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"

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
    t.none = QStringLiteral("-");
    return t;
}

OccupancyCommandOutcome runOccupancyCommand(const Report &definition, const QString &databaseDir,
                                            const common::InterfaceTexts &texts, const EngineTexts &runTexts,
                                            const QString &output, exporting::Format format)
{
    QString problem;
    const std::optional<OccupancyRun> run = occupancyRunOf(definition, &problem);
    if (!run)
        return {exitcode::NotBuilt, problem};
    const OccupancyResult result = runOccupancy(databaseDir, *run, clock_seam::now());
    if (result.end != OccupancyResult::End::Completed)
        return {exitcode::NotBuilt, result.message};
    const OccupancyTable table = occupancyTable(result, *run, occupancyTexts(texts));
    exporting::Failure why;
    if (!exporting::writeOccupancy(output, format, table, exporting::csvSeparator(common::interfaceLocale()), &why))
        return {exitcode::NotWritten, exporting::refusal(runTexts, output, why)};
    // Tables that add nothing are said, as the other reports' memo says them; the file is written.
    if (!result.unreadable.isEmpty())
        return {exitcode::Written, QString(texts[tx::oc11]).arg(result.unreadable.join(QStringLiteral(", ")))};
    return {exitcode::Written, QString()};
}

} // namespace reports
