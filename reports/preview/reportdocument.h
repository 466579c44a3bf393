#pragma once
// The printable report of a run, apart from its painting: the layout of the document
// (reports/document/reportrows.h: the run's texts and the rows of Report.dbf) on its pages.
//
//     reports::ReportDocument doc = reports::loadReportDocument(databaseDir, result.preview, openError);
//     for (const reports::ReportPage &page : reports::layoutReport(doc)) ...   // bands per page
//     reports::printReport(printer, doc);                                       // paints every page
//
// All sizes are the report's layout units, 96 per inch: an A4 page is 794 wide, a band 700.

#include "reports/document/reportrows.h"
#include "reports/engine/run.h"

#include <QPageLayout>
#include <QString>
#include <QStringList>

#include <vector>

namespace reports {

namespace layout {
constexpr double kPageWidth = 793.7;     // A4 portrait, 210 x 297 mm
constexpr double kPageHeight = 1122.5;
constexpr double kLeft = 56.7;           // margins: 15 mm left, 5 mm top, 10 mm bottom
constexpr double kTop = 18.9;
constexpr double kBottom = 37.8;
constexpr double kBandWidth = 700;
constexpr double kTitleMinHeight = 54;
constexpr double kHeadingsHeight = 23;
constexpr double kDetailHeight = 17;
constexpr double kTotalHeight = 28;
constexpr double kFooterHeight = 29;
constexpr double kChartFirstBar = 12;   // inside the chart band: where the first bar's slot starts
constexpr double kChartBarPitch = 20;   // one slot per row
// A slice of a chart split over pages holds at least this many bars, unless the chart has fewer.
constexpr int kChartLeastBars = 3;
// The height on a page that the bands above the footer may fill.
constexpr double kBodyHeight = kPageHeight - kTop - kBottom - kFooterHeight;
constexpr double kRight = 37.8;          // 10 mm
// How far the bands' controls reach to the right (the title's right edge): the room the report
// needs between the side margins.
constexpr double kContentWidth = 696;
// Room for a few rows below the title: a page with less between its margins is drawn smaller.
constexpr double kLeastBodyHeight = 200;

// The paper the report is printed on, in layout units: its size and margins as the printer
// has them (the report's own, A4 portrait, until the user chooses others).
struct Page {
    double width = kPageWidth, height = kPageHeight;
    double left = kLeft, top = kTop, right = kRight, bottom = kBottom;

    // The report is drawn at this scale: 1, or smaller where the paper between its margins is
    // too narrow for the bands or too short for a few rows, so that nothing is cut off.
    double scale() const;
    // In the report's units at scale(): the height the bands above the footer may fill, and
    // the width of the footer (the band's, or less on a narrow page).
    double bodyHeight() const;
    double footerWidth() const;
};
// The report's designed page: A4 portrait, margins 15 mm left, 5 mm top, 10 mm right and bottom.
QPageLayout reportPageLayout();
Page pageOf(const QPageLayout &pageLayout);
} // namespace layout

struct PlacedBand {
    enum Kind { Title, Headings, Detail, Total, Chart } kind;
    double y = 0;        // from the top of the page's body
    double height = 0;   // on this page
    int row = -1;        // Detail: the row printed; Chart: the slice's first bar
    int bars = 0;        // Chart: the bars of the slice, drawn with their own value axis
};

struct ReportPage {
    std::vector<PlacedBand> bands;
};

// The title band's height: the wrapped title and filter lines, at least kTitleMinHeight.
double titleBandHeight(const ReportDocument &doc);
// The height of a chart band, or of a slice of it, holding bars bars.
double chartSliceHeight(const ReportDocument &doc, int bars);
// The pages of the report on the paper: title and headings once at the top, one detail band per row, the
// total line when enabled, then the chart band (on a new page when it does not fit what is
// left; taller than a page, in slices of whole bars, each with its value axis, the bars spread
// evenly so that no slice is left with one or two). There is always at least one page.
std::vector<ReportPage> layoutReport(const ReportDocument &doc, const layout::Page &page = layout::Page());

} // namespace reports
