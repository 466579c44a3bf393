#include "reports/preview/occupancypreview.h"

#include "reports/export/occupancyexport.h"

#include <QPageLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPrinter>
#include <QScopeGuard>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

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

// Text from the room's top, wrapped to its width (a path too long for a line breaks where it must,
// never past the page's edge); its height.
double drawWrapped(QPainter &p, const QRectF &room, const QString &text)
{
    QTextOption wrap(Qt::AlignLeft | Qt::AlignVCenter);
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const double height = p.boundingRect(QRectF(room.left(), room.top(), room.width(), 1e6), text, wrap).height();
    p.drawText(QRectF(room.left(), room.top(), room.width(), height), text, wrap);
    return height;
}

// The band at a page's foot that names the damaged tables on every page holding a slot of one.
double damageBand(QPainter &p, double mm, const OccupancyTable &table)
{
    if (table.damagedNote.isEmpty())
        return 0;
    QFont font = p.font();
    font.setPointSizeF(8);
    font.setBold(false);
    return QFontMetricsF(font, p.device()).height() * 2.2 + mm;
}

void paintDamageLine(QPainter &p, const QRectF &page, double mm, const OccupancyTable &table)
{
    const double band = damageBand(p, mm, table);
    if (band <= 0)
        return;
    p.save();
    QFont font = p.font();
    font.setPointSizeF(8);
    font.setBold(false);
    p.setFont(font);
    p.setPen(QColor(0xa0, 0x40, 0x00));
    const QRectF room(0, page.height() - band + mm, page.width(), band - mm);
    const QFontMetricsF fm(font, p.device());
    // Two lines at most: a long list of tables is cut, the note under the table has it whole.
    QString text = table.damagedNote;
    if (fm.boundingRect(room, Qt::TextWordWrap, text).height() > room.height())
        text = fm.elidedText(text, Qt::ElideRight, room.width() * 1.9);
    p.drawText(room, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
    p.restore();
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

    // The figures' range: the highest peak or capacity.
    qint64 top = 0, highestCapacity = 0;
    bool anyCapacity = false, anyGap = false, anyDamaged = false;
    for (const OccupancySlot &s : rows) {
        anyDamaged = anyDamaged || s.damaged;
        top = std::max({top, s.peak.value_or(0), s.capacity.value_or(0)});
        highestCapacity = std::max(highestCapacity, s.capacity.value_or(0));
        anyCapacity = anyCapacity || s.capacity;
        anyGap = anyGap || (!s.peak && !s.damaged);
    }
    top = std::max<qint64>(top, 1);
    const qint64 step = niceStep(top, 5);
    top = (top + step - 1) / step * step;
    if (anyCapacity && highestCapacity == top)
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
        const double y = yOf(*rows[i].capacity);
        p.drawLine(QPointF(plot.left() + width * double(i), y), QPointF(plot.left() + width * double(j), y));
        i = j;
    }
    p.setPen(QPen(Qt::black, 0.25 * mm));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());

    // The rows' labels: as many as fit side by side, one that would touch the last drawn (the
    // first, moved in from the edge) left out.
    if (!rows.empty()) {
        const double labelWidth = fm.horizontalAdvance(slotLabel(rows.front(), hours)) + 3 * mm;
        const size_t fit = std::max<size_t>(1, size_t(plot.width() / labelWidth));
        const size_t every = std::max<size_t>(1, (rows.size() + fit - 1) / fit);
        double drawnTo = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < rows.size(); i += every) {
            const double x = plot.left() + width * (double(i) + 0.5);
            const double left = std::clamp(x - labelWidth / 2, area.left(), area.right() - labelWidth);
            if (left < drawnTo)
                continue;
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
        p.drawText(QPointF(x + 7 * mm, baseline), texts.capacity);
    }
    p.restore();
}

void paintOccupancyTable(QPainter &p, const QRectF &page, double mm, const OccupancyTable &table,
                         const std::function<void()> &newPage)
{
    // Painted row by row: a period of many slots gives tens of thousands of lines, which a
    // laid-out document would take minutes to set.
    p.save();
    QFont font = p.font();
    font.setPointSizeF(8);
    font.setBold(false);
    QFont bold = font;
    bold.setBold(true);
    QFont title = font;
    title.setPointSizeF(11);
    title.setBold(true);
    const QFontMetricsF fm(font, p.device()), fb(bold, p.device()), ft(title, p.device());
    // pad: each side of a text, with room for the rounding of its measure.
    const double pad = 1.2 * mm, rowHeight = fm.height() + 1.2 * mm;

    // Each column as wide as its widest figure or the widest word of its heading (headings wrap
    // at their words), narrowed alike only when the page is too narrow.
    const qsizetype columns = table.columns.size();
    std::vector<double> widths(size_t(columns), 0);
    for (qsizetype c = 0; c < columns; ++c)
        for (const QString &word : table.columns[c].split(u' ', Qt::SkipEmptyParts))
            widths[size_t(c)] = std::max(widths[size_t(c)], fb.horizontalAdvance(word) + 2 * pad + 3 * mm);
    std::map<QString, double> measured;   // a text's width, measured once
    const size_t rowCount = table.rowCount();
    for (size_t i = 0; i < rowCount; ++i) {
        const QStringList row = table.row(i);
        for (qsizetype c = 0; c < columns && c < row.size(); ++c) {
            auto [at, fresh] = measured.try_emplace(row[c], 0);
            if (fresh)
                at->second = fm.horizontalAdvance(row[c]) + 2 * pad + mm;
            widths[size_t(c)] = std::max(widths[size_t(c)], at->second);
        }
    }
    double total = 0;
    for (double w : widths)
        total += w;
    if (total > page.width()) {
        for (double &w : widths)
            w *= page.width() / total;
        total = page.width();
    }
    // The headings' band: as tall as the heading of most lines.
    double headingHeight = rowHeight;
    for (qsizetype c = 0; c < columns; ++c) {
        const QRectF room(0, 0, widths[size_t(c)] - 2 * pad, 10 * page.height());
        headingHeight = std::max(headingHeight, fb.boundingRect(room, Qt::TextWordWrap | Qt::AlignCenter, table.columns[c]).height() + 1.2 * mm);
    }
    const auto line = [&](double y, const QStringList &cells, bool heading) {
        double x = 0;
        p.setFont(heading ? bold : font);
        const QFontMetricsF &metrics = heading ? fb : fm;
        for (qsizetype c = 0; c < columns; ++c) {
            const QRectF cell(x, y, widths[size_t(c)], heading ? headingHeight : rowHeight);
            if (heading)
                p.fillRect(cell, QColor(0xe8, 0xe8, 0xe8));
            p.drawRect(cell);
            if (heading) {
                p.drawText(cell.adjusted(pad, 0, -pad, 0), Qt::AlignCenter | Qt::TextWordWrap, cells.value(c));
            } else {
                const QString text = metrics.elidedText(cells.value(c), Qt::ElideRight, cell.width() - 2 * pad);
                p.drawText(cell.adjusted(pad, 0, -pad, 0), (c >= 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, text);
            }
            x += widths[size_t(c)];
        }
    };

    p.setPen(QPen(Qt::black, 0.15 * mm));
    const double band = damageBand(p, mm, table);
    size_t next = 0;
    do {
        newPage();
        double y = 0;
        // The title and the period on every page, so a page printed alone says what it is.
        {
            for (qsizetype i = 0; i < table.heading.size(); ++i) {
                const QFontMetricsF &metrics = i == 0 ? ft : fm;
                p.setFont(i == 0 ? title : font);
                y += drawWrapped(p, QRectF(0, y, page.width(), page.height()), table.heading[i]) + metrics.height() * 0.3;
            }
            y += mm;
        }
        line(y, table.columns, true);
        y += headingHeight;
        bool damaged = false;
        for (; next < rowCount && y + rowHeight <= page.height() - band; ++next, y += rowHeight) {
            line(y, table.row(next), false);
            damaged = damaged || table.slotOf(next).damaged;
        }
        if (damaged)
            paintDamageLine(p, page, mm, table);
        if (next < rowCount)
            continue;
        // The notes under the table, each wrapped to the page's width; on a page of their own
        // when they do not fit under it.
        p.setFont(font);
        y += mm;
        for (const QString &note : table.notes) {
            const QRectF room(0, 0, page.width(), page.height());
            const double height = p.boundingRect(room, Qt::TextWordWrap | Qt::AlignLeft, note).height();
            if (y + height > page.height() && y > 0) {
                newPage();
                y = 0;
            }
            p.drawText(QRectF(0, y, page.width(), height), Qt::TextWordWrap | Qt::AlignLeft, note);
            y += height + mm;
        }
    } while (next < rowCount);
    p.restore();
}

void setOccupancyPage(QPrinter &printer)
{
    printer.setFullPage(false);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(12, 10, 12, 10),
                                      QPageLayout::Millimeter));
}

void printOccupancy(QPrinter &printer, const OccupancyReport &report)
{
    QPainter p;
    if (!p.begin(&printer))
        return;
    const QRectF page(QPointF(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size());
    const double mm = printer.resolution() / 25.4;
    bool first = true;
    const auto newPage = [&] {
        if (!std::exchange(first, false))
            printer.newPage();
    };

    const auto &halls = report.result().halls;
    for (size_t i = 0; i < halls.size(); i += 2) {
        newPage();
        QFont font = p.font();
        font.setPointSizeF(12);
        font.setBold(true);
        p.setFont(font);
        const double title = drawWrapped(p, page, report.table.heading.join(QStringLiteral("   ")))
                             + QFontMetricsF(font, &printer).height() * 0.2;
        const double band = damageBand(p, mm, report.table);
        const double half = (page.height() - title - band) / 2;
        bool damaged = false;
        for (size_t k = 0; k < 2 && i + k < halls.size(); ++k) {
            const QRectF area(0, title + half * double(k) + 2 * mm, page.width(), half - 4 * mm);
            paintOccupancyChart(p, area, mm, halls[i + k], report.texts(), report.atCapacity);
            const auto &rows = halls[i + k].slotRows;
            damaged = damaged || std::any_of(rows.begin(), rows.end(), [](const OccupancySlot &s) { return s.damaged; });
        }
        if (damaged)
            paintDamageLine(p, page, mm, report.table);
    }

    paintOccupancyTable(p, page, mm, report.table, newPage);
}

void printOccupancyPdf(const QString &path, const OccupancyReport &report)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    printer.setDocName(report.table.title);
    setOccupancyPage(printer);
    printOccupancy(printer, report);
}

void previewOccupancy(const OccupancyReport &report, const ExportSettings &settings, QWidget *parent)
{
    shown = &report;
    const auto ended = qScopeGuard([&report] {
        if (shown == &report)
            shown = nullptr;
    });
    showPreview({report.table.title, setOccupancyPage, [&report](QPrinter &printer) { printOccupancy(printer, report); },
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
