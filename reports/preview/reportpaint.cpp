/*
 * Paints report pages in layout units on any QPainter: paintPage walks a page's placed bands,
 * drawing the title, table rows, total and chart slices, then a footer with the date and page
 * number. paintChart draws a horizontal bar chart whose label column and scale come from all rows,
 * so that slices on different pages line up. printReport lays the report out for the printer's
 * paper and scales each page from layout units to printer dots.
 */
#include "reports/preview/reportpaint.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPrinter>

#include <algorithm>
#include <cmath>

namespace reports::paint {
namespace {

// Points to layout units (96 per inch).
QFont arial(double points, bool bold = false)
{
    QFont f(QStringLiteral("Arial"));
    f.setStyleHint(QFont::SansSerif);
    // 96 layout units per inch against 72 points per inch: 10 pt gives 13.33, rounded to 13
    // pixels.
    f.setPixelSize(int(std::lround(points * 96.0 / 72.0)));
    f.setBold(bold);
    return f;
}

const QColor kGrey(224, 224, 224);

void drawWrapped(QPainter &p, const QFont &font, const QRectF &box, const QString &text, int align)
{
    p.setFont(font);
    p.drawText(box, align | Qt::TextWordWrap, text);
}

void drawLine(QPainter &p, double y)
{
    p.drawLine(QPointF(kNameLeft, y), QPointF(kValueLeft + kValueWidth, y));
}

void drawRow(QPainter &p, const QFont &font, double y, double height, const QString &name, const QString &value)
{
    p.setFont(font);
    const QFontMetricsF m(font);
    p.drawText(QRectF(kNameLeft, y, kNameWidth, height), Qt::AlignLeft | Qt::AlignVCenter,
               m.elidedText(name, Qt::ElideRight, kNameWidth));
    p.drawText(QRectF(kValueLeft, y, kValueWidth, height), Qt::AlignRight | Qt::AlignVCenter, value);
}

// A step of 1, 2 or 5 times a power of ten that cuts the range into about five parts.
double niceStep(double range)
{
    // For a range of 137: raw 27.4, power 10; 10 and 20 fall short, so the step is 50. raw is at
    // least 1, so a zero range still gives a step of 1.
    const double raw = std::max(range / 5, 1.0);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10 * power;
}

} // namespace

QFont titleFont() { return arial(11, true); }
QFont memoFont() { return arial(8); }
QFont textFont() { return arial(10); }
QFont boldFont() { return arial(10, true); }

double wrappedHeight(const QFont &font, double width, const QString &text)
{
    const QFontMetricsF m(font);
    return m.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text).height();
}

void paintChart(QPainter &p, const QRectF &area, const std::vector<Row> &rows, int first, int count)
{
    if (count < 0)
        count = int(rows.size()) - first;
    p.save();
    p.fillRect(area, Qt::white);
    const QFont labelFont = memoFont();
    const QFontMetricsF m(labelFont);

    // The label column and the scale are the whole chart's, so that its slices line up.
    double labelWidth = 0;
    // Starting both bounds at 0 keeps zero on the axis, so bars grow from a zero line.
    qint64 low = 0, high = 0;
    for (const Row &r : rows) {
        labelWidth = std::max(labelWidth, m.horizontalAdvance(r.label) + kLabelGap);
        low = std::min(low, r.value);
        high = std::max(high, r.value);
    }
    labelWidth = std::min(labelWidth, area.width() * 0.45);
    const double step = niceStep(double(high - low));
    // With values from -30 to 137, the step is 50, the axis runs from -50 to 150.
    const double axisLow = std::floor(double(low) / step) * step;
    // At least one step wide, so xOf never divides by zero when every value is zero.
    const double axisHigh = std::max(std::ceil(double(high) / step) * step, axisLow + step);

    // Since paintPage places the area kChartTop into the band, the plot's top falls kChartFirstBar
    // into the band; 50 units on the right are kept for the value marks and 30 below for the axis
    // values.
    const QRectF plot(area.left() + labelWidth, area.top() + layout::kChartFirstBar - kChartTop,
                      area.width() - labelWidth - 50, area.height() - 30);
    auto xOf = [&](double v) { return plot.left() + (v - axisLow) / (axisHigh - axisLow) * plot.width(); };

    // Grid and the bottom axis with its values.
    p.setFont(labelFont);
    p.setPen(QPen(QColor(200, 200, 200), 0.5));
    // The half step of slack keeps the last grid line despite rounding in the repeated additions.
    for (double v = axisLow; v <= axisHigh + step / 2; v += step) {
        const double x = xOf(v);
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        p.setPen(Qt::black);
        p.drawText(QRectF(x - 40, plot.bottom() + 2, 80, 14), Qt::AlignHCenter | Qt::AlignTop,
                   QString::number(qint64(v)));
        p.setPen(QPen(QColor(200, 200, 200), 0.5));
    }
    p.setPen(QPen(Qt::black, 0.8));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(QPointF(xOf(0), plot.top()), QPointF(xOf(0), plot.bottom()));

    for (int k = 0; k < count; ++k) {
        const size_t i = size_t(first + k);
        const Row &r = rows[i];
        const double top = plot.top() + layout::kChartBarPitch * double(k);
        // Labels in full, right-aligned to the plot; the longest start at the chart's left edge,
        // and one wider than the column is drawn smaller.
        p.setFont(labelFont);
        p.setPen(Qt::black);
        const double room = labelWidth - kLabelGap;
        const double wide = m.horizontalAdvance(r.label);
        if (wide > room) {
            // The text is drawn at its natural width in a scaled frame; the box height is divided
            // by the factor so it stays one bar pitch tall after scaling.
            const double factor = room / wide;
            p.save();
            p.translate(area.left(), top);
            p.scale(factor, factor);
            p.drawText(QRectF(0, 0, wide, layout::kChartBarPitch / factor), Qt::AlignLeft | Qt::AlignVCenter, r.label);
            p.restore();
        } else {
            p.drawText(QRectF(area.left(), top, room, layout::kChartBarPitch), Qt::AlignRight | Qt::AlignVCenter, r.label);
        }

        // The colour is chosen by the row's index in the whole list, so a bar keeps its colour in
        // whichever slice it lands.
        const QColor colour = barColour(i);
        const double x0 = xOf(0), x1 = xOf(double(r.value));
        // The bar is 12 units high, inset 4 into its 20-unit slot, and extends left of zero for
        // negative values.
        const QRectF bar(std::min(x0, x1), top + 4, std::abs(x1 - x0), 12);
        p.fillRect(bar, colour);
        p.setPen(QPen(colour.darker(150), 0.5));
        p.drawRect(bar);

        // The value's mark at the end of the bar.
        const double end = r.value < 0 ? bar.left() : bar.right();
        const double dir = r.value < 0 ? -1 : 1;
        p.setPen(QPen(Qt::black, 0.5));
        // A 6-unit tick points away from the bar's end, with the value box just past it on the
        // same side.
        p.drawLine(QPointF(end, top + 10), QPointF(end + dir * 6, top + 10));
        p.setFont(labelFont);
        const QString text = QString::number(r.value);
        const double tw = m.horizontalAdvance(text) + 4;
        const QRectF mark(dir > 0 ? end + 7 : end - 7 - tw, top + 3, tw, 14);
        p.fillRect(mark, QColor(255, 255, 225));
        p.drawRect(mark);
        p.drawText(mark, Qt::AlignCenter, text);
    }
    p.restore();
}

void paintPage(QPainter &p, const ReportDocument &doc, const ReportPage &page, int pageNumber, const QDate &date,
               const layout::Page &paper)
{
    const PreviewText &t = doc.text;
    p.setPen(QPen(Qt::black, 0.5));
    for (const PlacedBand &b : page.bands) {
        switch (b.kind) {
        case PlacedBand::Title: {
            const double title = wrappedHeight(titleFont(), kTitleWidth, t.title);
            drawWrapped(p, titleFont(), QRectF(kTitleLeft, b.y + kTitleTop, kTitleWidth, title), t.title,
                        Qt::AlignHCenter | Qt::AlignTop);
            // The memo starts 4 units under the title, matching the height titleBandHeight
            // reserves.
            drawWrapped(p, memoFont(), QRectF(kMemoLeft, b.y + kTitleTop + title + 4, kMemoWidth, b.height), t.memo.join(u'\n'),
                        Qt::AlignLeft | Qt::AlignTop);
            break;
        }
        case PlacedBand::Headings:
            // The grey fill stops one unit short of the band so the rule drawn at its bottom stays
            // visible.
            p.fillRect(QRectF(kNameLeft, b.y, kValueLeft + kValueWidth - kNameLeft, b.height - 1), kGrey);
            drawRow(p, boldFont(), b.y, b.height, t.nameHeading, t.valueHeading);
            drawLine(p, b.y + b.height - 1);
            break;
        case PlacedBand::Detail: {
            const Row &r = doc.rows[size_t(b.row)];
            drawRow(p, textFont(), b.y, b.height, r.label, QString::number(r.value));
            drawLine(p, b.y + b.height);
            break;
        }
        case PlacedBand::Total:
            // The total row is inset 4 units top and bottom inside its band.
            p.fillRect(QRectF(kNameLeft, b.y + 4, kValueLeft + kValueWidth - kNameLeft, b.height - 8), kGrey);
            drawRow(p, boldFont(), b.y + 4, b.height - 8, t.totalCaption, QString::number(doc.total()));
            break;
        case PlacedBand::Chart: {
            // Each slice a chart of its own bars with its axis; the labels start at the table's
            // left edge.
            const double height = t.chartHeight - layout::kChartBarPitch * (double(doc.rows.size()) - b.bars);
            paintChart(p, QRectF(kNameLeft, b.y + kChartTop, kChartLeft + kChartWidth - kNameLeft, height), doc.rows,
                       b.row, b.bars);
            break;
        }
        }
    }
    p.setFont(textFont());
    p.setPen(Qt::black);
    // The footer sits directly under the body, in the height that bodyHeight leaves out.
    const QRectF footer(0, paper.bodyHeight(), paper.footerWidth(), layout::kFooterHeight);
    // The date in the form of the report's own dates, whatever the language: one form on a page.
    p.drawText(footer.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
               t.dateText + date.toString(QStringLiteral("dd.MM.yyyy")));
    p.drawText(footer, Qt::AlignRight | Qt::AlignVCenter, t.pageText + QString::number(pageNumber));
}

void setReportPage(QPrinter &printer)
{
    printer.setFullPage(false);
    printer.setPageLayout(layout::reportPageLayout());
}

void printReport(QPrinter &printer, const ReportDocument &doc, const QDate &date)
{
    // The paper as the user set it up (size, orientation, margins): the pages are laid out for it.
    const layout::Page paper = layout::pageOf(printer.pageLayout());
    const std::vector<ReportPage> pages = layoutReport(doc, paper);
    QPainter p;
    // If the printer cannot be opened, nothing is printed.
    if (!p.begin(&printer))
        return;
    // Layout units to printer dots: a 1200 dpi printer gives 12.5.
    const double scale = printer.resolution() / 96.0;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            printer.newPage();
        p.save();
        // The save and restore around each page keep the transforms from building up from page to
        // page.
        p.scale(scale, scale);
        // The printer's origin is at the margins unless it prints on the whole paper.
        if (printer.fullPage())
            p.translate(paper.left, paper.top);
        // Shrinks the report on paper too small for it, so that nothing is cut off.
        p.scale(paper.scale(), paper.scale());
        paintPage(p, doc, pages[i], int(i) + 1, date, paper);
        p.restore();
    }
    p.end();
}

void printReportPdf(const QString &path, const ReportDocument &doc, const QDate &date)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setDocName(doc.text.title);
    setReportPage(printer);
    printReport(printer, doc, date);
}

} // namespace reports::paint
