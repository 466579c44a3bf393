#pragma once
// The hall occupancy report as it leaves the program: its heading lines, table and notes
// (reports/engine/occupancy.h, occupancyTable) as a CSV file or a workbook with a chart per hall.
// Written through the project's one checked writer, as the other reports are.

#include "reports/engine/occupancy.h"
#include "reports/export/reportexport.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace reports::exporting {

// UTF-8 with a byte-order mark, CR LF, fields quoted where they need it: the heading lines and the
// notes, then the table; figures as digits, an empty figure empty, slots as ISO dates
// (2026-12-09, 2026-12-09 14:00).
QByteArray occupancyCsv(const OccupancyTable &table, QChar separator);
// The same a line at a time (the first with the byte-order mark), as made; false when put refused.
bool occupancyCsvLines(const OccupancyTable &table, QChar separator, const std::function<bool(QByteArrayView)> &put);
// The workbook's bytes; empty with why filled on failure. The table with its slots as date cells,
// "first reached at" as a time cell and an empty figure as an empty cell, the notes under it,
// and a line chart per hall on a sheet of charts over that hall's slots, titled with the hall,
// the report and its period: the peaks (a gap where a slot has no data), the capacity where the
// hall has one (cut to the chart's top, named with its figure, where it is far above the counts),
// the peaks of slots with a full minute marked, the slots of damaged tables a series of their own;
// the axis labelled every so many slots, in short forms. Every printed page of both sheets
// carries the title, the period and the source in its header, the date and time printed and
// "page N of M" in its footer. A table longer than a sheet's rows goes on over further table
// sheets of whole halls ("Name (2)", ...); a hall longer than a sheet alone is refused, nothing written.
inline constexpr size_t kSheetRows = 1048576;
QByteArray occupancyXlsx(const OccupancyTable &table, Failure *why, size_t rowsPerSheet = kSheetRows);
// The workbook's peak line and marks, as 0xRRGGBB.
inline constexpr unsigned kWorkbookPeakColour = 0x4F81BD;
// The marks of a damaged table's slots, as 0xRRGGBB.
inline constexpr unsigned kWorkbookDamagedColour = 0xD07020;
// Xlsx or Csv by format, through writeBytes; Pdf is painted by the preview's painter, not here.
bool writeOccupancy(const QString &path, Format format, const OccupancyTable &table, QChar separator, Failure *why,
                    size_t rowsPerSheet = kSheetRows);

} // namespace reports::exporting
