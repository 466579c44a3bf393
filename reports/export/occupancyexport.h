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
// and a line chart per hall beside it over that hall's slots: the peaks (a gap where a slot has
// no data), the capacity where the hall has one, the peaks of slots with a full minute marked.
QByteArray occupancyXlsx(const OccupancyTable &table, Failure *why);
// The workbook's peak line and marks, as 0xRRGGBB.
inline constexpr unsigned kWorkbookPeakColour = 0x4F81BD;
// Xlsx or Csv by format, through writeBytes; Pdf is painted by the preview's painter, not here.
bool writeOccupancy(const QString &path, Format format, const OccupancyTable &table, QChar separator, Failure *why);

} // namespace reports::exporting
