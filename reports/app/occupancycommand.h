#pragma once
// A saved hall occupancy definition run from the command line and written as FILE (.pdf, .xlsx,
// .csv): the engine on the minute record at the clock's time, the table in the interface
// language, the PDF painted as the preview prints it, the file through the checked writer. A
// file written over damaged tables of the record says so, and so does the exit code (Damaged).

#include "common/language.h"
#include "reports/engine/occupancy.h"
#include "reports/export/reportexport.h"
#include "reports/preview/occupancypreview.h"

namespace reports {

struct OccupancyCommandOutcome {
    int code = 0;         // an exit code of commandline.h
    QString message;      // the line for standard error; empty when none
};

// The texts of the report's table in the interface's language.
OccupancyTexts occupancyTexts(const common::InterfaceTexts &texts);

// The preview's pages as a PDF file at path, through the checked writer.
bool writeOccupancyPdf(const QString &path, const OccupancyReport &report, exporting::Failure *why);

struct OccupancyCommandRun {
    Poll poll;            // true: the run ends (Cancelled), nothing written
    // Where the rows come from, made once they are read (a lagging standby's time in it): the
    // heading's last line; none: no such line.
    std::function<QString(const ReportSource &)> sourceLine;
};

// The halls and minutes from source (the database folder or the chain); a fault of the chain
// is the database's exit code.
OccupancyCommandOutcome runOccupancyCommand(const Report &definition, ReportSource &source,
                                            const common::InterfaceTexts &texts, const EngineTexts &runTexts,
                                            const QString &output, exporting::Format format,
                                            const OccupancyCommandRun &how = {});

} // namespace reports
