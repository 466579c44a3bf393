#pragma once
// The hall occupancy report as it leaves the program: its heading lines and table (reports/engine/
// occupancy.h, occupancyTable) as a CSV file, a workbook with a chart of the peaks per slot and
// the capacity as a line, or a printed page (PDF). Written through the project's one checked
// writer, as the other reports are.

#include "reports/engine/occupancy.h"
#include "reports/export/reportexport.h"

#include <QByteArray>

namespace reports::exporting {

// UTF-8 with a byte-order mark, CR LF, fields quoted where they need it; figures as digits.
QByteArray occupancyCsv(const OccupancyTable &table, QChar separator);
// The workbook's bytes; empty with why filled on failure.
QByteArray occupancyXlsx(const OccupancyTable &table, Failure *why);
// The page's bytes as PDF (A4, the table in the document's font); needs a Gui application.
QByteArray occupancyPdf(const OccupancyTable &table);
// By format, through writeBytes.
bool writeOccupancy(const QString &path, Format format, const OccupancyTable &table, QChar separator, Failure *why);

} // namespace reports::exporting
