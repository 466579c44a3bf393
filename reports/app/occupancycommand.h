#pragma once
// A saved hall occupancy definition run from the command line and written as FILE (.pdf, .xlsx,
// .csv): the engine on the minute record at the clock's time, the table in the interface
// language, the file through the checked writer.

#include "common/language.h"
#include "reports/engine/occupancy.h"
#include "reports/export/reportexport.h"

namespace reports {

struct OccupancyCommandOutcome {
    int code = 0;         // an exit code of commandline.h
    QString message;      // the line for standard error; empty when none
};

// The texts of the report's table in the interface's language.
OccupancyTexts occupancyTexts(const common::InterfaceTexts &texts);

OccupancyCommandOutcome runOccupancyCommand(const Report &definition, const QString &databaseDir,
                                            const common::InterfaceTexts &texts, const EngineTexts &runTexts,
                                            const QString &output, exporting::Format format);

} // namespace reports
