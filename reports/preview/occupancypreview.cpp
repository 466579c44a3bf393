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

// The geometry's start: the fonts, the bands and each column as wide as its heading's widest word.
TableGeometry tableGeometryStart(const QFont &base, const QPaintDevice *device, double mm, const OccupancyTable &table)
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
    return g;
}

// Each column widened to the table's lines [from, to); measured: a text's width, measured once.
void measureLines(TableGeometry &g, const QPaintDevice *device, double mm, const OccupancyTable &table, size_t from,
                  size_t to, std::map<QString, double> &measured)
{
    const QFontMetricsF fm(g.font, device);
    const qsizetype columns = qsizetype(g.widths.size());
    for (size_t i = from; i < to; ++i) {
        const QStringList row = table.row(i);
        for (qsizetype c = 0; c < columns && c < row.size(); ++c) {
            auto [at, fresh] = measured.try_emplace(row[c], 0);
            if (fresh)
                at->second = fm.horizontalAdvance(row[c]) + 2 * g.pad + mm;
            g.widths[size_t(c)] = std::max(g.widths[size_t(c)], at->second);
        }
    }
}

// The widths narrowed alike when the page is too narrow; the headings' band as their words wrap.
void tableGeometryEnd(TableGeometry &g, const QPaintDevice *device, double mm, double pageWidth, const OccupancyTable &table)
{
    const QFontMetricsF fb(g.bold, device);
    double total = 0;
    for (double w : g.widths)
        total += w;
    if (total > pageWidth)
        for (double &w : g.widths)
            w *= pageWidth / total;
    g.headingHeight = g.rowHeight;
    for (qsizetype c = 0; c < table.columns.size(); ++c) {
        const QRectF room(0, 0, g.widths[size_t(c)] - 2 * g.pad, 1e6);
        g.headingHeight = std::max(g.headingHeight, fb.boundingRect(room, Qt::TextWordWrap | Qt::AlignCenter, table.columns[c]).height() + 1.2 * mm);
    }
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
    // pages 0: not yet known while the preview lays the pages out.
    p.drawText(foot, Qt::AlignRight | Qt::AlignVCenter,
               QString(texts.pageOf).arg(number).arg(pages > 0 ? QString::number(pages) : QStringLiteral("…")));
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

// The pages of a report on a device, laid out a step at a time: the charts' pages at once (two
// halls a page), then the table's column widths measured over its lines, then its pages and
// the notes after its last line. Only each page's lines and notes are kept, never the page
// painted, so a report of years of hours takes little memory and the first pages can be
// painted while the rest are laid out.
class OccupancyLayout {
public:
    OccupancyLayout(const OccupancyReport &report, const QFont &base, const QPaintDevice *device, const QRectF &page,
                    double mm)
        : report_(report), table_(report.table), device_(device), page_(page), mm_(mm), damage_(report.table),
          f_(furnitureOf(base, device, mm, page, report.table)), g_(tableGeometryStart(base, device, mm, report.table))
    {
        const auto &halls = report.result().halls;
        for (size_t i = 0; i < halls.size(); i += 2) {
            PlannedPage c;
            c.kind = PlannedPage::Charts;
            c.first = i;
            c.last = std::min(i + 2, halls.size());
            std::set<size_t> shown;
            for (size_t k = c.first; k < c.last && damage_.any(); ++k)
                damage_.addHall(table_.hallWithSlots(k), shown);
            c.damage = damageLines(shown, false);
            // A year's damaged tables with their reasons would leave no room for the charts: their
            // files alone then, the reasons in the note under the table.
            if (double(c.damage.size()) * f_.line > (f_.bottom - f_.top) / 3)
                c.damage = damageLines(shown, true);
            pages_.push_back(std::move(c));
        }
    }

    bool complete() const { return stage_ == Stage::Done; }
    size_t pages() const { return pages_.size(); }
    // The table's lines are measured and its pages planned this many at a time.
    static constexpr size_t kLinesPerStep = 4096, kPagesPerStep = 512;

    void step()
    {
        const size_t rowCount = table_.rowCount();
        switch (stage_) {
        case Stage::Widths: {
            const size_t to = std::min(rowCount, next_ + kLinesPerStep);
            measureLines(g_, device_, mm_, table_, next_, to, measured_);
            next_ = to;
            if (next_ >= rowCount) {
                measured_.clear();
                tableGeometryEnd(g_, device_, mm_, page_.width(), table_);
                tableTop_ = f_.top + g_.headingHeight;
                next_ = 0;
                stage_ = Stage::Rows;
            }
            break;
        }
        case Stage::Rows:
            // At least one page of the table, however few its lines.
            for (size_t k = 0; k < kPagesPerStep; ++k) {
                planRows();
                if (next_ >= rowCount) {
                    stage_ = Stage::Notes;
                    break;
                }
            }
            break;
        case Stage::Notes:
            planNotes();
            stage_ = Stage::Done;
            break;
        case Stage::Done: break;
        }
    }

    // One page (index from 0); pages 0 while their number is not known yet.
    void paint(QPainter &p, size_t index, int pages, const QDateTime &printed) const
    {
        const PlannedPage &planned = pages_[index];
        paintFurniture(p, f_, page_, report_.texts(), planned, int(index) + 1, pages, printed);
        const double band = planned.damage.isEmpty() ? 0 : double(planned.damage.size()) * f_.line + mm_;
        switch (planned.kind) {
        case PlannedPage::Charts: {
            const double half = (f_.bottom - band - f_.top) / 2;
            for (size_t k = planned.first; k < planned.last; ++k) {
                const QRectF area(0, f_.top + half * double(k - planned.first) + mm_, page_.width(), half - 3 * mm_);
                paintOccupancyChart(p, area, mm_, table_.hallWithSlots(k), report_.texts(), report_.atCapacity);
            }
            break;
        }
        case PlannedPage::Rows: {
            // Painted line by line: a period of many slots gives tens of thousands of lines, which
            // a laid-out document would take minutes to set.
            p.save();
            p.setPen(QPen(Qt::black, 0.15 * mm_));
            double y = f_.top;
            paintTableLine(p, g_, y, table_.columns, true);
            y += g_.headingHeight;
            for (size_t r = planned.first; r < planned.last; ++r, y += g_.rowHeight)
                paintTableLine(p, g_, y, table_.row(r), false);
            p.restore();
            break;
        }
        case PlannedPage::Notes: break;
        }
        p.save();
        p.setFont(f_.text);
        p.setPen(Qt::black);
        const QFontMetricsF fm(f_.text, p.device());
        for (const auto &[y, line] : planned.notes)
            p.drawText(QPointF(0, y + fm.ascent()), line);
        p.restore();
    }

private:
    enum class Stage { Widths, Rows, Notes, Done };

    QStringList damageLines(const std::set<size_t> &shown, bool brief) const
    {
        return linesOf(damage_.note(shown, brief), f_.text, device_, page_.width());
    }

    size_t fit(size_t from, double band) const
    {
        const size_t n = size_t(std::max(0.0, std::floor((f_.bottom - band - tableTop_) / g_.rowHeight)));
        return std::min(table_.rowCount(), from + std::max<size_t>(n, 1));
    }

    std::set<size_t> shownOf(size_t from, size_t to) const
    {
        std::set<size_t> shown;
        for (size_t r = from; r < to && damage_.any(); ++r)
            damage_.add(table_.hallOf(r), table_.slotOf(r), shown);
        return shown;
    }

    // The table's lines from next_ that fit a page.
    void planRows()
    {
        PlannedPage r;
        r.kind = PlannedPage::Rows;
        r.first = next_;
        r.last = fit(next_, 0);
        if (damage_.any()) {
            // The note for these lines, then as many lines as leave it room: fewer lines name
            // no more tables, so the note of those fits where the first did.
            QStringList note = damageLines(shownOf(r.first, r.last), false);
            if (!note.isEmpty()) {
                r.last = fit(next_, double(note.size()) * f_.line + mm_);
                note = damageLines(shownOf(r.first, r.last), false);
            }
            r.damage = note;
        }
        next_ = r.last;
        pages_.push_back(std::move(r));
    }

    // The notes under the table, line by line, onto pages of their own where they run on.
    void planNotes()
    {
        PlannedPage *at = &pages_.back();
        double y = tableTop_ + double(at->last - at->first) * g_.rowHeight + mm_;
        double limit = f_.bottom - (at->damage.isEmpty() ? 0 : double(at->damage.size()) * f_.line + mm_);
        for (const QString &note : table_.notes) {
            for (const QString &l : linesOf(note, f_.text, device_, page_.width())) {
                if (y + f_.line > limit) {
                    PlannedPage n;
                    n.kind = PlannedPage::Notes;
                    pages_.push_back(std::move(n));
                    at = &pages_.back();
                    y = f_.top;
                    limit = f_.bottom;
                }
                at->notes.emplace_back(y, l);
                y += f_.line;
            }
            y += mm_;
        }
    }

    const OccupancyReport &report_;
    const OccupancyTable &table_;
    const QPaintDevice *device_;
    QRectF page_;
    double mm_;
    OccupancyDamage damage_;
    Furniture f_;
    TableGeometry g_;
    double tableTop_ = 0;
    Stage stage_ = Stage::Widths;
    size_t next_ = 0;                          // the next table line to measure or to place
    std::map<QString, double> measured_;       // while the widths are measured
    std::vector<PlannedPage> pages_;
};

// Every page on the printer; laying: told after each step of the layout, false stops there.
bool printPages(QPrinter &printer, const OccupancyReport &report, const QDateTime &printedAt, const PageProgress &progress,
                const std::function<bool()> &laying = {})
{
    const QDateTime printed = printedAt.isValid() ? printedAt : clock_seam::now();
    QPainter p;
    if (!p.begin(&printer))
        return false;
    const QRectF page(QPointF(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size());
    const double mm = printer.resolution() / 25.4;
    OccupancyLayout layout(report, p.font(), p.device(), page, mm);
    while (!layout.complete()) {
        layout.step();
        if (laying && !laying())
            return false;
    }
    const size_t pages = layout.pages();
    for (size_t n = 0; n < pages; ++n) {
        if (progress && !progress(int(n) + 1, int(pages)))
            return false;
        if (n > 0)
            printer.newPage();
        layout.paint(p, n, int(pages), printed);
    }
    return true;
}

} // namespace

bool printOccupancy(QPrinter &printer, const OccupancyReport &report, const QDateTime &printedAt, const PageProgress &progress)
{
    return printPages(printer, report, printedAt, progress);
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

// The printer's pages with a progress window after half a second: the window shows how far the
// printing is and its Cancel stops it; SIGTERM stops it too, so that the program can end.
void printWithProgress(QPrinter &printer, const OccupancyReport &report)
{
    QProgressDialog progress(report.table.title, QProgressDialog::tr("Cancel"), 0, 1, QApplication::activeWindow());
    progress.setObjectName(QStringLiteral("occupancyProgress"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(500);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    const auto going = [&progress] { return !progress.wasCanceled() && !common::Application::terminationRequested(); };
    printPages(printer, report, {}, [&](int page, int pages) {
        if (progress.maximum() != pages)
            progress.setMaximum(pages);
        progress.setValue(page - 1);   // a modal progress window answers events here
        return going();
    }, [&] {
        // The layout of a long report takes seconds before its first page: the window answers meanwhile.
        if (progress.maximum() != 0) {
            progress.setRange(0, 0);
            progress.setValue(0);   // starts the half second before the window shows
        }
        QCoreApplication::processEvents();
        return going();
    });
    // Ended by a signal: the preview closes too once its printing has returned, so that the
    // program's last window can close.
    if (common::Application::terminationRequested())
        QTimer::singleShot(0, qApp, [] { TReportView::ClosePreview(); });
}

// The preview's pages: laid out on the printer's paper at its resolution as they are looked at,
// and painted as printing paints them, dated when the preview opened.
class OccupancyPages : public PageSource {
public:
    explicit OccupancyPages(const OccupancyReport &report) : printer_(QPrinter::HighResolution)
    {
        setOccupancyPage(printer_);
        const double dpi = printer_.resolution();
        paper_ = printer_.pageLayout().fullRectPixels(int(dpi)).size();
        const QRect paint = printer_.pageLayout().paintRectPixels(int(dpi));
        origin_ = paint.topLeft();
        layout_ = std::make_unique<OccupancyLayout>(report, QFont(), &printer_, QRectF(QPointF(0, 0), paint.size()), dpi / 25.4);
        printed_ = clock_seam::now();
    }
    QSizeF paperSize() const override { return paper_; }
    QPointF paintOrigin() const override { return origin_; }
    double resolution() const override { return printer_.resolution(); }
    int pagesKnown() const override { return int(layout_->pages()); }
    bool complete() const override { return layout_->complete(); }
    void layOutMore() override { layout_->step(); }
    void paintPage(QPainter &p, int index) override
    {
        layout_->paint(p, size_t(index), layout_->complete() ? int(layout_->pages()) : 0, printed_);
    }

private:
    QPrinter printer_;   // the paper's measure
    QSizeF paper_;
    QPointF origin_;
    QDateTime printed_;
    std::unique_ptr<OccupancyLayout> layout_;
};

} // namespace

void previewOccupancy(const OccupancyReport &report, const ExportSettings &settings, QWidget *parent)
{
    shown = &report;
    const auto ended = qScopeGuard([&report] {
        if (shown == &report)
            shown = nullptr;
    });
    OccupancyPages pages(report);
    showPreview({report.table.title, setOccupancyPage, [&report](QPrinter &printer) { printWithProgress(printer, report); },
                 settings.texts(QStringLiteral("xp1")),
                 [&report, &settings](QWidget *window) {
                     exportFile([&report](exporting::Format f) { return occupancyFileName(report, f); },
                                [&report, &settings](const QString &path, exporting::Format f, exporting::Failure *why) {
                                    return exporting::writeOccupancy(path, f, report.table, settings.separator, why);
                                },
                                settings, window);
                 },
                 PreviewPages::Help::Occupancy, &pages},
                parent);
}

const OccupancyReport *shownOccupancy()
{
    return shown;
}

} // namespace reports
