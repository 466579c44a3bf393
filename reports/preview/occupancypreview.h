#pragma once
// The hall occupancy report's preview: for each hall a chart of the peaks per slot with the
// capacity as a line, then the report's table (the lines of occupancyTable), in the program's
// preview window: printed, saved as PDF through printing, exported to a workbook or a CSV file
// as the other reports are.
//
//     reports::previewOccupancy({table, result, texts}, exportSettings, master);

#include "reports/engine/occupancy.h"
#include "reports/preview/reportview.h"

#include <functional>

class QPainter;
class QPrinter;

namespace reports {

struct OccupancyReport {
    OccupancyTable table;     // with the halls' slots the charts show
    QString atCapacity;       // the chart's legend of a peak at or above the capacity
    const OccupancyResult &result() const { return *table.result; }
    const OccupancyTexts &texts() const { return table.texts; }
};

// The file name offered for an export: the title and the period's days.
QString occupancyFileName(const OccupancyReport &report, exporting::Format format);

// One hall's chart into area of the painter's device (mm: the device's pixels per millimetre):
// a bar per slot's peak, red where a minute was full, a peak of 0 as a line on the axis, a slot
// without data hatched, the capacity recorded in each slot as a dashed line over it.
void paintOccupancyChart(QPainter &p, const QRectF &area, double mm, const OccupancyHall &hall,
                         const OccupancyTexts &texts, const QString &atCapacity);
// Every page: two charts a page, then the table and its notes; the preview's and the command
// line's PDF alike. Each page carries the report's title, period and source at its top, the
// date and time printed and "page N of M" at its foot, and over that the damaged tables whose
// slots it shows (the note as long as they need). printed: the clock's time when invalid.
// progress: told before each page (its number from 1, the pages); false stops there (false returned).
using PageProgress = std::function<bool(int page, int pages)>;
bool printOccupancy(QPrinter &printer, const OccupancyReport &report, const QDateTime &printed = {},
                    const PageProgress &progress = {});
// The pages as a PDF file at path, on the preview's paper.
void printOccupancyPdf(const QString &path, const OccupancyReport &report, const QDateTime &printed = {});
// A4 landscape, as the table's eight columns need.
void setOccupancyPage(QPrinter &printer);

// Shows the preview until the user closes it (or a newer preview replaces it).
void previewOccupancy(const OccupancyReport &report, const ExportSettings &settings, QWidget *parent);
// The report of the occupancy preview that is open; nullptr when none is.
const OccupancyReport *shownOccupancy();

} // namespace reports
