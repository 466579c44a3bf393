#pragma once
// Painting the report's pages in layout units (96 per inch) on any paint device: the printer of
// the preview, a PDF in tests, an image. Fonts are sized in layout units so that the painter's
// one scale maps text and lines alike.

#include "reports/preview/reportdocument.h"

#include <QDate>
#include <QFont>

class QPainter;
class QPrinter;
class QRectF;

namespace reports::paint {

constexpr double kTitleLeft = 8, kTitleTop = 2, kTitleWidth = 688;
constexpr double kMemoLeft = 24, kMemoWidth = 651;
constexpr double kNameLeft = 25, kNameWidth = 500, kValueLeft = 525, kValueWidth = 150;
constexpr double kChartLeft = 5, kChartTop = 2, kChartWidth = 689;
constexpr double kLabelGap = 4;   // between a chart label and its bar

QFont titleFont();   // Arial 11 pt bold
QFont memoFont();    // Arial 8 pt
QFont textFont();    // Arial 10 pt
QFont boldFont();    // Arial 10 pt bold

// Height of text wrapped at word boundaries to width.
double wrappedHeight(const QFont &font, double width, const QString &text);

// One page: its bands, then the footer with the date and the page number at the foot of the
// paper's body.
void paintPage(QPainter &p, const ReportDocument &doc, const ReportPage &page, int pageNumber, const QDate &date,
               const layout::Page &paper = layout::Page());
// The horizontal bar chart of count rows from first (all rows by default) in the rectangle, with
// the whole chart's label column and scale: the first row at the top, one colour per bar, the
// value at the end of each bar, labels in full on the left, the value axis at the bottom.
void paintChart(QPainter &p, const QRectF &area, const std::vector<Row> &rows, int first = 0, int count = -1);

// Gives the printer the report's page: A4 portrait with the report's margins.
void setReportPage(QPrinter &printer);
// Every page on the printer, dated today, on the paper, orientation and margins the printer has.
void printReport(QPrinter &printer, const ReportDocument &doc, const QDate &date = QDate::currentDate());
// Every page as the PDF file path, on the report's page (setReportPage), dated date, the report's
// title as the document's name.
void printReportPdf(const QString &path, const ReportDocument &doc, const QDate &date = QDate::currentDate());

} // namespace reports::paint
