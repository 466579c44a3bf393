#include "reports/preview/occupancypreview.h"

#include "common/widgets/application.h"
#include "platform/clock/clock.h"
#include "reports/document/occupancydamage.h"
#include "reports/export/occupancyexport.h"

#include <QApplication>
#include <QPageLayout>
#include <QProgressDialog>
#include <QPainter>
#include <QPainterPath>
#include <QPrinter>
#include <QScopeGuard>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace reports {

namespace {

const OccupancyReport *shown = nullptr;

// A step of 1, 2 or 5 times a power of ten that cuts 0..top into at most lines parts.
qint64 niceStep(qint64 top, int lines)
{
    qint64 step = 1;
    for (;;) {
        for (const qint64 m : {1, 2, 5}) {
            if (top <= step * m * lines)
                return step * m;
        }
        step *= 10;
    }
}

// Text broken into lines of at most width (a path too long for a line breaks where it must,
// never past the page's edge), measured on the painter's device.
QStringList linesOf(const QString &text, const QFont &font, const QPaintDevice *device, double width)
{
    QStringList out;
    if (text.isEmpty())
        return out;
    QTextLayout layout(text, font, device);
    QTextOption wrap(Qt::AlignLeft);
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

QString slotLabel(const OccupancySlot &s, bool hours)
{
    return s.start.toString(hours ? QStringLiteral("dd.MM HH:00") : QStringLiteral("dd.MM.yyyy"));
}

} // namespace

QString occupancyFileName(const OccupancyReport &report, exporting::Format format)
{
    PreviewText text;
    const QDate first = report.result().from.date();
    const QDate last = report.result().to > report.result().from ? report.result().to.addSecs(-60).date() : first;
    const QString day = QStringLiteral("yyyy-MM-dd");
    // The definition's name after the title without the heading's colon, which a file name
    // cannot hold.
    text.title = report.table.name.isEmpty() ? report.texts().title : report.texts().title + u' ' + report.table.name;
    text.periodName = first == last ? first.toString(day) : first.toString(day) + u'_' + last.toString(day);
    return exporting::proposedFileName(text, format);
}

void paintOccupancyChart(QPainter &p, const QRectF &area, double mm, const OccupancyHall &hall,
                         const OccupancyTexts &texts, const QString &atCapacity)
{
    p.save();
    const auto &rows = hall.slotRows;
    const bool hours = rows.size() > 1 && rows[0].start.secsTo(rows[1].start) == 3600;
    QFont font = p.font();
    font.setPointSizeF(10);
    font.setBold(true);
    p.setFont(font);
    const QFontMetricsF bold(font, p.device());
    const QString heading = hallLabel(hall);
    p.setPen(Qt::black);
    p.drawText(QRectF(area.left(), area.top(), area.width(), bold.height()), Qt::AlignLeft | Qt::AlignVCenter, heading);
    font.setBold(false);
    font.setPointSizeF(8);
    p.setFont(font);
    const QFontMetricsF fm(font, p.device());

    // The figures' range: the highest peak or capacity; a capacity far above the counts (a
    // placeholder of millions) would flatten them, so the scale then follows the counts and
    // the capacity is a line along the top, named with its figure.
    qint64 peakTop = 0, highestCapacity = 0;
    bool anyCapacity = false, anyGap = false, anyDamaged = false;
    for (const OccupancySlot &s : rows) {
        anyDamaged = anyDamaged || s.damaged;
        peakTop = std::max(peakTop, s.peak.value_or(0));
        highestCapacity = std::max({highestCapacity, s.capacity.value_or(0), s.capacityHighest.value_or(0)});
        anyCapacity = anyCapacity || s.capacity;
        anyGap = anyGap || (!s.peak && !s.damaged);
    }
    const bool capacityAbove = capacityOffScale(peakTop, highestCapacity);
    qint64 top = std::max<qint64>(capacityAbove ? peakTop : std::max(peakTop, highestCapacity), 1);
    const qint64 step = niceStep(top, 5);
    top = (top + step - 1) / step * step;
    if (anyCapacity && !capacityAbove && highestCapacity == top)
        top += step;   // the capacity's line clear of the frame

    const double axis = fm.horizontalAdvance(QString::number(top)) + 2 * mm;
    const double legend = fm.height() * 1.4;
    const QRectF plot(area.left() + axis, area.top() + bold.height() + legend, area.width() - axis - 2 * mm,
                      area.height() - bold.height() - legend - fm.height() * 1.6);
    if (plot.width() <= 0 || plot.height() <= 0) {
        p.restore();
        return;
    }
    const auto yOf = [&](qint64 v) { return plot.bottom() - plot.height() * double(v) / double(top); };

    // Grid and figures.
    p.setPen(QPen(QColor(0xc8, 0xc8, 0xc8), 0.2 * mm));
    for (qint64 v = 0; v <= top; v += step) {
        const double y = yOf(v);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.save();
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), y - fm.height() / 2, axis - mm, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(v));
        p.restore();
    }

    // The peaks: a bar per slot, darker where a minute was full (the report's rule); a peak of 0
    // a thin bar on the axis; a slot without data hatched across the plot, no bar.
    const QColor peakColour(0x2f, 0x6f, 0xb5), fullColour(0xb0, 0x30, 0x30), lineColour(0x20, 0x20, 0x20);
    const QBrush gapBrush(QColor(0xb8, 0xb8, 0xb8), Qt::BDiagPattern);
    // A slot of a damaged table: its minutes count as without data, but it is no quiet hall.
    const QBrush damagedBrush(QColor(0xd0, 0x70, 0x20), Qt::DiagCrossPattern);
    const double width = rows.empty() ? 0 : plot.width() / double(rows.size());
    const double gap = width > 3 * mm ? width * 0.2 : 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const OccupancySlot &s = rows[i];
        const double left = plot.left() + width * double(i);
        if (!s.peak) {
            p.fillRect(QRectF(left, plot.top(), width, plot.height()), s.damaged ? damagedBrush : gapBrush);
            continue;
        }
        const bool full = s.atOrAbove && *s.atOrAbove > 0;
        const double height = std::max(plot.bottom() - yOf(*s.peak), 0.6 * mm);
        const QRectF bar(left + gap / 2, plot.bottom() - height, std::max(width - gap, 0.3 * mm), height);
        p.fillRect(bar, full ? fullColour : peakColour);
    }
    // A slot with data between slots without (a hall open for one event) also gets a mark at its
    // peak, over the hatching beside it, seen however narrow its bar is among thousands.
    p.save();
    p.setPen(Qt::NoPen);
    for (size_t i = 0; rows.size() > 1 && i < rows.size(); ++i) {
        const OccupancySlot &s = rows[i];
        if (!s.peak || (i > 0 && rows[i - 1].peak) || (i + 1 < rows.size() && rows[i + 1].peak))
            continue;
        const double r = std::max(1.5 * mm, width * 0.3);
        const double height = std::max(plot.bottom() - yOf(*s.peak), 0.6 * mm);
        p.setBrush(s.atOrAbove && *s.atOrAbove > 0 ? fullColour : peakColour);
        p.drawEllipse(QPointF(plot.left() + width * (double(i) + 0.5), plot.bottom() - height), r, r);
    }
    p.restore();

    // The capacity each slot recorded as a line over it, dark over either colour of bar; joined
    // where the next slot's is the same.
    p.setPen(QPen(lineColour, 0.6 * mm, Qt::DashLine));
    for (size_t i = 0; i < rows.size();) {
        if (!rows[i].capacity) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < rows.size() && rows[j].capacity == rows[i].capacity)
            ++j;
        const double y = std::max(yOf(*rows[i].capacity), plot.top());
        p.drawLine(QPointF(plot.left() + width * double(i), y), QPointF(plot.left() + width * double(j), y));
        i = j;
    }
    p.setPen(QPen(Qt::black, 0.25 * mm));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());

    // The rows' labels: every so many slots, as far apart as none touches the next (the
    // first and the last moved in from the chart's edges).
    if (!rows.empty()) {
        const double labelWidth = fm.horizontalAdvance(slotLabel(rows.front(), hours)) + 3 * mm;
        const auto leftOf = [&](size_t i) {
            const double x = plot.left() + width * (double(i) + 0.5);
            return std::clamp(x - labelWidth / 2, area.left(), area.right() - labelWidth);
        };
        size_t every = std::max<size_t>(1, size_t(std::ceil(labelWidth / std::max(width, 1e-9))));
        while (every < rows.size() && leftOf(every) < leftOf(0) + labelWidth)
            ++every;
        every = labelEvery(every, hours);   // on whole hours of a day, whole days or weeks
        double drawnTo = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < rows.size(); i += every) {
            const double left = leftOf(i);
            if (left < drawnTo)
                continue;   // the last, moved in over the one before
            p.drawText(QRectF(left, plot.bottom() + 0.5 * mm, labelWidth, fm.height()), Qt::AlignCenter,
                       slotLabel(rows[i], hours));
            drawnTo = left + labelWidth;
        }
    }

    // The legend over the plot: the peaks' colours, the capacity's line.
    double x = plot.left();
    const double y = area.top() + bold.height() + legend / 2;
    const double baseline = y + fm.ascent() / 2 - fm.descent() / 2;
    const auto box = [&](const QBrush &colour, const QString &caption) {
        p.fillRect(QRectF(x, y - 1.5 * mm, 3 * mm, 3 * mm), colour);
        p.drawText(QPointF(x + 4 * mm, baseline), caption);
        x += 4 * mm + fm.horizontalAdvance(caption) + 6 * mm;
    };
    p.setPen(Qt::black);
    box(peakColour, texts.peak);
    if (anyGap)
        box(gapBrush, texts.noData);
    if (anyDamaged)
        box(damagedBrush, texts.damagedSlot);
    if (anyCapacity) {
        box(fullColour, atCapacity);
        p.setPen(QPen(lineColour, 0.6 * mm, Qt::DashLine));
        p.drawLine(QPointF(x, y), QPointF(x + 6 * mm, y));
        p.setPen(Qt::black);
        p.drawText(QPointF(x + 7 * mm, baseline),
                   capacityAbove && !texts.capacityAbove.isEmpty() ? QString(texts.capacityAbove).arg(highestCapacity) : texts.capacity);
    }
    p.restore();
}

void setOccupancyPage(QPrinter &printer)
{
    printer.setFullPage(false);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(12, 10, 12, 10),
                                      QPageLayout::Millimeter));
}

namespace {

// The table's columns and bands as laid out on the device: each column as wide as its widest
// figure or the widest word of its heading (headings wrap at their words), narrowed alike only
// when the page is too narrow.
struct TableGeometry {
    QFont font, bold;
    double pad = 0, rowHeight = 0, headingHeight = 0;
    std::vector<double> widths;
};

TableGeometry tableGeometry(const QFont &base, const QPaintDevice *device, double mm, double pageWidth,
                            const OccupancyTable &table)
{
    TableGeometry g;
    g.font = base;
    g.font.setPointSizeF(8);
    g.font.setBold(false);
    g.bold = g.font;
    g.bold.setBold(true);
    const QFontMetricsF fm(g.font, device), fb(g.bold, device);
    // pad: each side of a text, with room for the rounding of its measure.
    g.pad = 1.2 * mm;
    g.rowHeight = fm.height() + 1.2 * mm;
    const qsizetype columns = table.columns.size();
    g.widths.assign(size_t(columns), 0);
    for (qsizetype c = 0; c < columns; ++c)
        for (const QString &word : table.columns[c].split(u' ', Qt::SkipEmptyParts))
            g.widths[size_t(c)] = std::max(g.widths[size_t(c)], fb.horizontalAdvance(word) + 2 * g.pad + 3 * mm);
    std::map<QString, double> measured;   // a text's width, measured once
    for (size_t i = 0, n = table.rowCount(); i < n; ++i) {
        const QStringList row = table.row(i);
        for (qsizetype c = 0; c < columns && c < row.size(); ++c) {
            auto [at, fresh] = measured.try_emplace(row[c], 0);
            if (fresh)
                at->second = fm.horizontalAdvance(row[c]) + 2 * g.pad + mm;
            g.widths[size_t(c)] = std::max(g.widths[size_t(c)], at->second);
        }
    }
    double total = 0;
    for (double w : g.widths)
        total += w;
    if (total > pageWidth)
        for (double &w : g.widths)
            w *= pageWidth / total;
    g.headingHeight = g.rowHeight;
    for (qsizetype c = 0; c < columns; ++c) {
        const QRectF room(0, 0, g.widths[size_t(c)] - 2 * g.pad, 1e6);
        g.headingHeight = std::max(g.headingHeight, fb.boundingRect(room, Qt::TextWordWrap | Qt::AlignCenter, table.columns[c]).height() + 1.2 * mm);
    }
    return g;
}

void paintTableLine(QPainter &p, const TableGeometry &g, double y, const QStringList &cells, bool heading)
{
    p.setFont(heading ? g.bold : g.font);
    const QFontMetricsF metrics(heading ? g.bold : g.font, p.device());
    double x = 0;
    for (size_t c = 0; c < g.widths.size(); ++c) {
        const QRectF cell(x, y, g.widths[c], heading ? g.headingHeight : g.rowHeight);
        if (heading)
            p.fillRect(cell, QColor(0xe8, 0xe8, 0xe8));
        p.drawRect(cell);
        if (heading) {
            p.drawText(cell.adjusted(g.pad, 0, -g.pad, 0), Qt::AlignCenter | Qt::TextWordWrap, cells.value(qsizetype(c)));
        } else {
            const QString text = metrics.elidedText(cells.value(qsizetype(c)), Qt::ElideRight, cell.width() - 2 * g.pad);
            p.drawText(cell.adjusted(g.pad, 0, -g.pad, 0), (c >= 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, text);
        }
        x += g.widths[c];
    }
}

// One printed page: two halls' charts or a run of the table's lines, the notes that follow the
// table, and at its foot the damaged tables of the slots it shows.
struct PlannedPage {
    enum Kind { Charts, Rows, Notes } kind = Rows;
    size_t first = 0, last = 0;               // Charts: halls; Rows: table lines [first, last)
    std::vector<std::pair<double, QString>> notes;   // lines of the notes and their tops
    QStringList damage;                       // the damage note's lines
};

struct Furniture {
    QFont title, text;
    QStringList titleLines, headingLines;     // the title; the period and the source
    double top = 0;                           // the body's top: under the heading
    double bottom = 0;                        // the body's foot: over the page's foot line
    double line = 0;                          // a line of text's pitch
};

Furniture furnitureOf(const QFont &base, const QPaintDevice *device, double mm, const QRectF &page, const OccupancyTable &table)
{
    Furniture f;
    f.title = base;
    f.title.setPointSizeF(11);
    f.title.setBold(true);
    f.text = base;
    f.text.setPointSizeF(8);
    f.text.setBold(false);
    const QFontMetricsF ft(f.title, device), fm(f.text, device);
    f.line = fm.lineSpacing();
    f.titleLines = linesOf(table.heading.value(0), f.title, device, page.width());
    for (qsizetype i = 1; i < table.heading.size(); ++i)
        f.headingLines << linesOf(table.heading[i], f.text, device, page.width());
    f.top = double(f.titleLines.size()) * ft.lineSpacing() + double(f.headingLines.size()) * f.line + 2 * mm;
    f.bottom = page.height() - fm.height() - mm;
    return f;
}

// The heading at the page's top, the print date and "page N of M" at its foot, the damage
// note over the foot line: a page printed alone says what it is, whose it is and when.
void paintFurniture(QPainter &p, const Furniture &f, const QRectF &page, const OccupancyTexts &texts,
                    const PlannedPage &planned, int number, int pages, const QDateTime &printed)
{
    p.save();
    p.setPen(Qt::black);
    double y = 0;
    p.setFont(f.title);
    const QFontMetricsF ft(f.title, p.device()), fm(f.text, p.device());
    for (const QString &l : f.titleLines) {
        p.drawText(QPointF(0, y + ft.ascent()), l);
        y += ft.lineSpacing();
    }
    p.setFont(f.text);
    for (const QString &l : f.headingLines) {
        p.drawText(QPointF(0, y + fm.ascent()), l);
        y += f.line;
    }
    const QRectF foot(0, page.height() - fm.height(), page.width(), fm.height());
    p.drawText(foot, Qt::AlignLeft | Qt::AlignVCenter, QString(texts.printed).arg(printed.toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
    p.drawText(foot, Qt::AlignRight | Qt::AlignVCenter, QString(texts.pageOf).arg(number).arg(pages));
    if (!planned.damage.isEmpty()) {
        p.setPen(QColor(0xa0, 0x40, 0x00));
        double at = f.bottom - double(planned.damage.size()) * f.line;
        for (const QString &l : planned.damage) {
            p.drawText(QPointF(0, at + fm.ascent()), l);
            at += f.line;
        }
    }
    p.restore();
}

// Every page in order: the charts two to a page, the table's lines as many as fit under their
// headings, the notes after the last line; the damage note of each page as long as its list.
std::vector<PlannedPage> planPages(const OccupancyReport &report, const Furniture &f, const TableGeometry &g,
                                   const QPaintDevice *device, double mm, const QRectF &page)
{
    std::vector<PlannedPage> pages;
    const OccupancyTable &table = report.table;
    const OccupancyDamage damage(table);
    const double body = f.bottom - f.top;
    const auto damageLines = [&](const std::set<size_t> &shown, bool brief) {
        return linesOf(damage.note(shown, brief), f.text, device, page.width());
    };
    const auto &halls = report.result().halls;
    for (size_t i = 0; i < halls.size(); i += 2) {
        PlannedPage c;
        c.kind = PlannedPage::Charts;
        c.first = i;
        c.last = std::min(i + 2, halls.size());
        std::set<size_t> shown;
        for (size_t k = c.first; k < c.last && damage.any(); ++k)
            damage.addHall(table.hallWithSlots(k), shown);
        c.damage = damageLines(shown, false);
        // A year's damaged tables with their reasons would leave no room for the charts: their
        // files alone then, the reasons in the note under the table.
        if (double(c.damage.size()) * f.line > body / 3)
            c.damage = damageLines(shown, true);
        pages.push_back(std::move(c));
    }

    const size_t rowCount = table.rowCount();
    const double tableTop = f.top + g.headingHeight;
    const auto fit = [&](size_t from, double band) {
        const size_t n = size_t(std::max(0.0, std::floor((f.bottom - band - tableTop) / g.rowHeight)));
        return std::min(rowCount, from + std::max<size_t>(n, 1));
    };
    const auto shownOf = [&](size_t from, size_t to) {
        std::set<size_t> shown;
        for (size_t r = from; r < to && damage.any(); ++r)
            damage.add(table.hallOf(r), table.slotOf(r), shown);
        return shown;
    };
    size_t next = 0;
    do {
        PlannedPage r;
        r.kind = PlannedPage::Rows;
        r.first = next;
        r.last = fit(next, 0);
        if (damage.any()) {
            // The note for these lines, then as many lines as leave it room: fewer lines name
            // no more tables, so the note of those fits where the first did.
            QStringList note = damageLines(shownOf(r.first, r.last), false);
            if (!note.isEmpty()) {
                r.last = fit(next, double(note.size()) * f.line + mm);
                note = damageLines(shownOf(r.first, r.last), false);
            }
            r.damage = note;
        }
        next = r.last;
        pages.push_back(std::move(r));
    } while (next < rowCount);

    // The notes under the table, line by line, onto pages of their own where they run on.
    PlannedPage *at = &pages.back();
    double y = tableTop + double(at->last - at->first) * g.rowHeight + mm;
    double limit = f.bottom - (at->damage.isEmpty() ? 0 : double(at->damage.size()) * f.line + mm);
    for (const QString &note : table.notes) {
        for (const QString &l : linesOf(note, f.text, device, page.width())) {
            if (y + f.line > limit) {
                PlannedPage n;
                n.kind = PlannedPage::Notes;
                pages.push_back(std::move(n));
                at = &pages.back();
                y = f.top;
                limit = f.bottom;
            }
            at->notes.emplace_back(y, l);
            y += f.line;
        }
        y += mm;
    }
    return pages;
}

} // namespace

bool printOccupancy(QPrinter &printer, const OccupancyReport &report, const QDateTime &printedAt, const PageProgress &progress)
{
    const QDateTime printed = printedAt.isValid() ? printedAt : clock_seam::now();
    QPainter p;
    if (!p.begin(&printer))
        return false;
    const QRectF page(QPointF(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size());
    const double mm = printer.resolution() / 25.4;
    const Furniture f = furnitureOf(p.font(), p.device(), mm, page, report.table);
    const TableGeometry g = tableGeometry(p.font(), p.device(), mm, page.width(), report.table);
    const std::vector<PlannedPage> pages = planPages(report, f, g, p.device(), mm, page);
    for (size_t n = 0; n < pages.size(); ++n) {
        if (progress && !progress(int(n) + 1, int(pages.size())))
            return false;
        if (n > 0)
            printer.newPage();
        const PlannedPage &planned = pages[n];
        paintFurniture(p, f, page, report.texts(), planned, int(n) + 1, int(pages.size()), printed);
        const double band = planned.damage.isEmpty() ? 0 : double(planned.damage.size()) * f.line + mm;
        switch (planned.kind) {
        case PlannedPage::Charts: {
            const double half = (f.bottom - band - f.top) / 2;
            for (size_t k = planned.first; k < planned.last; ++k) {
                const QRectF area(0, f.top + half * double(k - planned.first) + mm, page.width(), half - 3 * mm);
                paintOccupancyChart(p, area, mm, report.table.hallWithSlots(k), report.texts(), report.atCapacity);
            }
            break;
        }
        case PlannedPage::Rows: {
            // Painted line by line: a period of many slots gives tens of thousands of lines, which
            // a laid-out document would take minutes to set.
            p.save();
            p.setPen(QPen(Qt::black, 0.15 * mm));
            double y = f.top;
            paintTableLine(p, g, y, report.table.columns, true);
            y += g.headingHeight;
            for (size_t r = planned.first; r < planned.last; ++r, y += g.rowHeight)
                paintTableLine(p, g, y, report.table.row(r), false);
            p.restore();
            break;
        }
        case PlannedPage::Notes: break;
        }
        p.save();
        p.setFont(f.text);
        p.setPen(Qt::black);
        const QFontMetricsF fm(f.text, p.device());
        for (const auto &[y, line] : planned.notes)
            p.drawText(QPointF(0, y + fm.ascent()), line);
        p.restore();
    }
    return true;
}

void printOccupancyPdf(const QString &path, const OccupancyReport &report, const QDateTime &printed)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setDocName(report.table.title);
    setOccupancyPage(printer);
    printOccupancy(printer, report, printed);
}

namespace {

// The pages for the preview or the printer with a progress window after half a second: the
// window shows how far the painting is and its Cancel stops it (the pages so far are shown or
// printed); SIGTERM stops it too, so that the program can end.
void paintWithProgress(QPrinter &printer, const OccupancyReport &report)
{
    QProgressDialog progress(report.table.title, QProgressDialog::tr("Cancel"), 0, 1, QApplication::activeWindow());
    progress.setObjectName(QStringLiteral("occupancyProgress"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(500);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    printOccupancy(printer, report, {}, [&progress](int page, int pages) {
        if (progress.maximum() != pages)
            progress.setMaximum(pages);
        progress.setValue(page - 1);   // a modal progress window answers events here
        return !progress.wasCanceled() && !common::Application::terminationRequested();
    });
    // Ended by a signal: the preview closes too once its painting has returned, so that the
    // program's last window can close.
    if (common::Application::terminationRequested())
        QTimer::singleShot(0, qApp, [] { TReportView::ClosePreview(); });
}

} // namespace

void previewOccupancy(const OccupancyReport &report, const ExportSettings &settings, QWidget *parent)
{
    shown = &report;
    const auto ended = qScopeGuard([&report] {
        if (shown == &report)
            shown = nullptr;
    });
    showPreview({report.table.title, setOccupancyPage, [&report](QPrinter &printer) { paintWithProgress(printer, report); },
                 settings.texts(QStringLiteral("xp1")),
                 [&report, &settings](QWidget *window) {
                     exportFile([&report](exporting::Format f) { return occupancyFileName(report, f); },
                                [&report, &settings](const QString &path, exporting::Format f, exporting::Failure *why) {
                                    return exporting::writeOccupancy(path, f, report.table, settings.separator, why);
                                },
                                settings, window);
                 },
                 PreviewPages::Help::Occupancy},
                parent);
}

const OccupancyReport *shownOccupancy()
{
    return shown;
}

} // namespace reports
