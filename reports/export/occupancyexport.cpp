#include "reports/export/occupancyexport.h"

#include "reports/document/occupancydamage.h"
#include "reports/export/workbook.h"

#include <QDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstring>

namespace reports::exporting {

namespace {

using Column = OccupancyTable::Column;

// A row's figures, an empty figure as an empty text.
QStringList csvFields(const OccupancyTable &table, size_t i)
{
    QStringList f = table.row(i);
    const OccupancySlot s = table.slotOf(i);
    f[Column::SlotColumn] = s.start.toString(table.result->hourly ? QStringLiteral("yyyy-MM-dd HH:mm") : QStringLiteral("yyyy-MM-dd"));
    for (const int c : {Column::Capacity, Column::Peak, Column::PeakAt, Column::Lowest, Column::AtOrAbove})
        if (f[c] == table.texts.none)
            f[c].clear();
    return f;
}

} // namespace

bool occupancyCsvLines(const OccupancyTable &table, QChar separator, const std::function<bool(QByteArrayView)> &put)
{
    const auto field = [separator](const QString &f) {
        if (!f.contains(separator) && !f.contains(u'"') && !f.contains(u'\r') && !f.contains(u'\n'))
            return f;
        return u'"' + QString(f).replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    };
    const auto line = [&](const QStringList &fields) {
        QStringList quoted;
        for (const QString &f : fields)
            quoted << field(f);
        return put((quoted.join(separator) + QStringLiteral("\r\n")).toUtf8());
    };
    if (!put("\xEF\xBB\xBF"))
        return false;
    for (const QString &h : table.heading)
        if (!line({h}))
            return false;
    for (const QString &n : table.notes)
        if (!line({n}))
            return false;
    if (!put("\r\n") || !line(table.columns))
        return false;
    for (size_t i = 0, n = table.rowCount(); i < n; ++i)
        if (!line(csvFields(table, i)))
            return false;
    return true;
}

QByteArray occupancyCsv(const OccupancyTable &table, QChar separator)
{
    QByteArray out;
    occupancyCsvLines(table, separator, [&out](QByteArrayView bytes) {
        out.append(bytes);
        return true;
    });
    return out;
}

namespace {

lxw_datetime cellOf(const QDateTime &t)
{
    return lxw_datetime{t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute(), 0};
}

// Text of a print header or footer: its ampersands doubled, which would start a field.
QString headerText(const QString &text)
{
    return QString(text).replace(u'&', QStringLiteral("&&"));
}

// The print header and footer every page of a sheet carries, as the printed pages do: the title
// bold, the period and the source under it; the date and time printed and "page N of M". Fields
// of the spreadsheet program: &P the page, &N the pages, &D and &T the date and time printed.
void setPageFurniture(lxw_worksheet *sheet, const OccupancyTable &table)
{
    QStringList lines = table.heading;
    const auto headerOf = [&lines] {
        QString h = QStringLiteral("&L&8&B") + headerText(lines.value(0)) + QStringLiteral("&B");
        for (qsizetype i = 1; i < lines.size(); ++i)
            h += u'\n' + headerText(lines[i]);
        return h;
    };
    // At most 255 characters: the longest line (a folder's path) cut in its middle.
    for (QString h = headerOf(); h.size() > LXW_HEADER_FOOTER_MAX; h = headerOf()) {
        qsizetype longest = 0;
        for (qsizetype i = 1; i < lines.size(); ++i)
            if (lines[i].size() > lines[longest].size())
                longest = i;
        QString &l = lines[longest];
        const qsizetype cut = h.size() - LXW_HEADER_FOOTER_MAX + 1;
        if (l.size() <= cut + 2) {
            l = l.left(std::max<qsizetype>(0, l.size() - cut - 1)) + u'\u2026';
            continue;
        }
        const qsizetype keep = l.size() - cut - 1;
        l = l.left(keep / 2) + u'\u2026' + l.right(keep - keep / 2);
    }
    lxw_header_footer_options margin{};
    margin.margin = 0.25;
    worksheet_set_header_opt(sheet, headerOf().toUtf8().constData(), &margin);
    const QString printed = table.texts.printed.isEmpty() ? QStringLiteral("%1") : headerText(table.texts.printed);
    const QString page = table.texts.pageOf.isEmpty() ? QStringLiteral("%1 / %2") : headerText(table.texts.pageOf);
    const QString footer = QStringLiteral("&L&8") + QString(printed).arg(QStringLiteral("&D &T")) + QStringLiteral("&R&8")
                           + QString(page).arg(QStringLiteral("&P"), QStringLiteral("&N"));
    worksheet_set_footer_opt(sheet, footer.left(LXW_HEADER_FOOTER_MAX).toUtf8().constData(), &margin);
}

// A step of 1, 2 or 5 times a power of ten that cuts 0..top into at most lines parts.
qint64 niceStep(qint64 top, int lines)
{
    qint64 step = 1;
    for (;;) {
        for (const qint64 m : {1, 2, 5})
            if (top <= step * m * lines)
                return step * m;
        step *= 10;
    }
}

// Where a hall's chart sets its scale: from 0 to its counts' nice top where its capacity is far
// above them (which then is drawn along that top, named with its figure); none: as the
// spreadsheet program chooses.
struct HallScale {
    std::optional<qint64> top;
    qint64 capacity = 0;     // the highest recorded
    bool damaged = false;    // a damaged table's slot among its slots
    bool anyCapacity = false, anyFull = false;
};

HallScale hallScale(const OccupancyHall &hall)
{
    HallScale out;
    qint64 peak = 0;
    for (const OccupancySlot &s : hall.slotRows) {
        peak = std::max(peak, s.peak.value_or(0));
        out.capacity = std::max({out.capacity, s.capacity.value_or(0), s.capacityHighest.value_or(0)});
        out.damaged = out.damaged || s.damaged;
        out.anyCapacity = out.anyCapacity || s.capacity.has_value();
        out.anyFull = out.anyFull || (s.peak && s.atOrAbove && *s.atOrAbove > 0);
    }
    if (capacityOffScale(peak, out.capacity)) {
        const qint64 step = niceStep(peak, 5);
        out.top = (peak + step - 1) / step * step;
        if (*out.top == peak)
            *out.top += step;   // the capacity's line above the highest count
    }
    return out;
}

// The workbook into path, whose folder is the writer's own for its temporary files: the table on
// its sheet, written row by row; the charts on a sheet of their own, two to a printed page.
std::optional<Failure> writeOccupancyWorkbook(const OccupancyTable &table, const QString &path, size_t rowsPerSheet)
{
    const auto fail = [](int err, const QString &reason) {
        return std::optional<Failure>(Failure{err, reason, QDir::tempPath()});
    };
    const auto &halls = table.result ? table.result->halls : std::vector<OccupancyHall>();
    // Whole halls to a table sheet, each under the same heading lines, empty line and column
    // headings; the notes under the last one's table, or on a sheet of their own where they do
    // not fit under it.
    const size_t headRows = size_t(table.heading.size()) + 2;
    const size_t noteRows = table.notes.isEmpty() ? 0 : size_t(table.notes.size()) + 1;
    const size_t dataRows = rowsPerSheet > headRows ? rowsPerSheet - headRows : 0;
    std::vector<size_t> sheetStarts{0};   // each sheet's first hall
    std::vector<size_t> sheetOfHall(halls.size());
    size_t used = 0;
    for (size_t h = 0; h < halls.size(); ++h) {
        const size_t n = table.firstRowOf(h + 1) - table.firstRowOf(h);
        if (n > dataRows) {
            // Refused before anything is written: no hall's rows cut or spread over sheets.
            const QString words = table.texts.sheetLimit.isEmpty()
                                      ? QStringLiteral("a hall's %1 rows do not fit on a sheet of %2 rows: choose a shorter period, a coarser step or CSV")
                                      : table.texts.sheetLimit;
            return Failure{0, words.arg(n).arg(rowsPerSheet), QString()};
        }
        if (used + n > dataRows) {
            sheetStarts.push_back(h);
            used = 0;
        }
        used += n;
        sheetOfHall[h] = sheetStarts.size() - 1;
    }
    const bool notesAlone = noteRows > 0 && headRows + used + noteRows > rowsPerSheet;
    if (notesAlone)
        sheetStarts.push_back(halls.size());
    sheetStarts.push_back(halls.size());
    const size_t sheetCount = sheetStarts.size() - 1;

    const QString firstName = sheetName(table.title);
    std::vector<QByteArray> names{firstName.toUtf8()};
    for (size_t k = 2; k <= sheetCount; ++k) {
        const QString suffix = QStringLiteral(" (%1)").arg(k);
        QString stem = firstName.left(31 - suffix.size());
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
        names.push_back(sheetName(stem.trimmed() + suffix).toUtf8());
    }
    const QByteArray &name = names.front();
    Failure why;
    const std::optional<WorkbookStart> start = startWorkbook(path, name, &why, true);
    if (!start)
        return why;
    lxw_workbook *book = start->book;
    std::vector<lxw_worksheet *> sheets{start->sheet};
    for (size_t k = 1; k < sheetCount; ++k)
        sheets.push_back(workbook_add_worksheet(book, names[k].constData()));
    lxw_format *bold = start->bold;
    lxw_format *number = start->number;
    QString chartsName = sheetName(table.texts.charts.isEmpty() ? QStringLiteral("Charts") : table.texts.charts);
    if (std::find(names.begin(), names.end(), chartsName.toUtf8()) != names.end())
        chartsName = sheetName(chartsName.left(29) + QStringLiteral(" 2"));
    lxw_worksheet *chartSheet = workbook_add_worksheet(book, chartsName.toUtf8().constData());
    if (std::find(sheets.begin(), sheets.end(), nullptr) != sheets.end() || !chartSheet) {
        workbook_close(book);
        return fail(EINVAL, QString::fromUtf8(lxw_strerror(LXW_ERROR_SHEETNAME_ALREADY_USED)));
    }
    // The first write a sheet refused (past its rows, say): the export fails, never a workbook
    // with rows missing.
    lxw_error refused = LXW_NO_ERROR;
    const auto check = [&refused](lxw_error e) {
        if (e != LXW_NO_ERROR && refused == LXW_NO_ERROR)
            refused = e;
    };
    const bool hourly = table.result && table.result->hourly;
    lxw_format *slotFormat = workbook_add_format(book);
    format_set_num_format(slotFormat, hourly ? "dd.mm.yyyy hh:mm" : "dd.mm.yyyy");
    lxw_format *timeFormat = workbook_add_format(book);
    format_set_num_format(timeFormat, "hh:mm");
    // A value with words after it in its format, so it stays a figure: a slot whose minutes met
    // several capacities has the lowest as its value (the charts' line) shown with the highest
    // beside it; a time the clock passed twice, its offset.
    std::map<QString, lxw_format *> formats;
    const auto formatWith = [&](const QString &numberFormat, const QString &after) {
        lxw_format *&f = formats[numberFormat + after];
        if (!f) {
            f = workbook_add_format(book);
            format_set_num_format(f, (numberFormat + u'"' + after + u'"').toUtf8().constData());
        }
        return f;
    };

    lxw_row_t row = 0;
    const lxw_row_t headings = lxw_row_t(table.heading.size()) + 1;
    // The table's columns and one of the peaks of slots with a full minute, the chart's marks.
    QStringList columns = table.columns;
    columns << table.texts.atCapacity;
    const lxw_col_t markColumn = lxw_col_t(table.columns.size());
    // The charts' categories as text in a hidden column: over date cells a spreadsheet makes a
    // day axis, which would pile a day's hours on one point.
    const lxw_col_t labelColumn = markColumn + 1;
    // A slot of a damaged table, its own series on the chart (0, at the axis); a capacity far
    // above the counts, cut to the chart's top.
    const lxw_col_t damagedColumn = labelColumn + 1, aboveColumn = labelColumn + 2;
    std::vector<qsizetype> widths(size_t(columns.size()), 8);
    for (qsizetype c = 0; c < columns.size(); ++c)
        widths[size_t(c)] = std::max(widths[size_t(c)], columns[c].size());
    widths[Column::SlotColumn] = std::max<qsizetype>(widths[Column::SlotColumn], hourly ? 16 : 10);
    for (const OccupancyHall &h : halls)
        widths[Column::Hall] = std::max(widths[Column::Hall], hallLabel(h).size());
    widths[Column::Capacity] = std::max<qsizetype>(widths[Column::Capacity], 9);
    // Printed: landscape, as wide as a page, the column headings on every page; the hidden
    // helper columns are not printed.
    lxw_worksheet *ws = nullptr;
    const auto setUpSheet = [&](lxw_worksheet *sheet) {
        ws = sheet;
        worksheet_set_landscape(ws);
        worksheet_set_paper(ws, 9);
        worksheet_fit_to_pages(ws, 1, 0);
        worksheet_set_margins(ws, 0.5, 0.5, 0.9, 0.6);
        setPageFurniture(ws, table);
        row = 0;
        for (qsizetype i = 0; i < table.heading.size(); ++i, ++row)
            check(worksheet_write_string(ws, row, 0, table.heading[i].toUtf8().constData(), i == 0 ? start->title : nullptr));
        ++row;
        // Row by row, the columns are set before the first row.
        for (size_t c = 0; c < widths.size(); ++c)
            worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), std::min(60.0, double(widths[c]) * 1.1 + 2), nullptr);
        lxw_row_col_options hidden{};
        hidden.hidden = 1;
        worksheet_set_column_opt(ws, markColumn, aboveColumn, LXW_DEF_COL_WIDTH, nullptr, &hidden);
        worksheet_repeat_rows(ws, headings, headings);
        for (qsizetype c = 0; c < columns.size(); ++c)
            check(worksheet_write_string(ws, row, lxw_col_t(c), columns[c].toUtf8().constData(), bold));
        ++row;
    };
    const lxw_row_t first = headings + 1;
    // A hall's slots read once for its scale, one hall at a time: a streamed run's figures are
    // never in memory whole.
    std::vector<HallScale> scales;
    for (size_t h = 0; h < halls.size(); ++h)
        scales.push_back(hallScale(table.hallWithSlots(h)));
    const size_t slotsPerHall = halls.empty() ? 0 : halls.front().rows();
    // Labels few enough to stand apart on the chart's axis, in short forms.
    const size_t labels = hourly ? 6 : 8;
    const size_t every = labelEvery(std::max<size_t>(1, (slotsPerHall + labels - 1) / labels), hourly);
    const auto figure = [&](lxw_col_t c, const auto &v) {
        if (v)
            check(worksheet_write_number(ws, row, c, double(*v), number));
    };
    const size_t rows = table.rowCount();
    size_t sheet = 0;
    setUpSheet(sheets.front());
    for (size_t i = 0; i < rows && refused == LXW_NO_ERROR; ++i, ++row) {
        if (const size_t h = table.hallIndexOf(i); sheetOfHall[h] != sheet && table.firstRowOf(h) == i)
            setUpSheet(sheets[sheet = sheetOfHall[h]]);
        const OccupancySlot s = table.slotOf(i);
        check(worksheet_write_string(ws, row, Column::Hall, hallLabel(table.hallOf(i)).toUtf8().constData(), nullptr));
        lxw_datetime at = cellOf(s.start);
        check(worksheet_write_datetime(ws, row, Column::SlotColumn, &at, slotFormat));
        if (s.capacity && s.capacityHighest && *s.capacityHighest != *s.capacity)
            check(worksheet_write_number(ws, row, Column::Capacity, double(*s.capacity),
                                         formatWith(QStringLiteral("0"), u'\u2013' + QString::number(*s.capacityHighest))));
        else
            figure(Column::Capacity, s.capacity);
        figure(Column::Peak, s.peak);
        if (s.peak) {
            lxw_datetime t{0, 0, 0, s.peakAt.time().hour(), s.peakAt.time().minute(), 0};
            check(worksheet_write_datetime(ws, row, Column::PeakAt, &t,
                                           s.peakOffset ? formatWith(QStringLiteral("hh:mm"), offsetText(s.peakOffset)) : timeFormat));
        }
        figure(Column::Lowest, s.lowest);
        figure(Column::AtOrAbove, s.atOrAbove);
        check(worksheet_write_number(ws, row, Column::WithoutData, s.withoutData, number));
        check(worksheet_write_number(ws, row, Column::CapacityUnknown, s.capacityUnknown, number));
        if (s.peak && s.atOrAbove && *s.atOrAbove > 0)
            check(worksheet_write_number(ws, row, markColumn, double(*s.peak), number));
        // Every so many slots a label, the others empty: a spreadsheet program prints every
        // label of a text axis, side by side. Text, which no spreadsheet takes for a date.
        const size_t inHall = i % std::max<size_t>(slotsPerHall, 1);
        const HallScale &scale = scales[i / std::max<size_t>(slotsPerHall, 1)];
        if (inHall % every == 0) {
            const QString label = s.start.toString(hourly ? QStringLiteral("dd.MM HH:00") : QStringLiteral("dd.MM.yy"));
            check(worksheet_write_string(ws, row, labelColumn, label.toUtf8().constData(), nullptr));
        }
        if (s.damaged)
            check(worksheet_write_number(ws, row, damagedColumn, 0, number));
        if (scale.top && s.capacity)
            check(worksheet_write_number(ws, row, aboveColumn, double(std::min(*s.capacity, *scale.top)), number));
    }
    // The notes under the table, a cell each.
    if (notesAlone)
        setUpSheet(sheets.back());
    lxw_row_t notes = row + 1;
    for (const QString &n : table.notes)
        check(worksheet_write_string(ws, notes++, 0, n.toUtf8().constData(), nullptr));
    if (refused != LXW_NO_ERROR) {
        workbook_close(book);
        return Failure{0, QString::fromUtf8(lxw_strerror(refused)), QString()};
    }

    // A chart per hall over its own slots, two to a landscape page (a chart 288 pixels high in
    // 16 rows of 20, a page 32 rows), each whole on its page. Its width, 720 pixels, leaves
    // near a third of the page's width spare: a spreadsheet program without the workbook's font
    // measures the columns wider (by 30% with DejaVu Sans) and would carry the chart's right
    // side onto a page of its own.
    constexpr lxw_row_t kChartRows = 16, kPageRows = 2 * kChartRows;
    worksheet_set_landscape(chartSheet);
    worksheet_set_paper(chartSheet, 9);
    worksheet_set_margins(chartSheet, 0.4, 0.4, 0.75, 0.5);
    setPageFurniture(chartSheet, table);
    std::vector<lxw_row_t> breaks;
    for (size_t h = 2; h < halls.size() && breaks.size() < 1023; h += 2)
        breaks.push_back(lxw_row_t(h / 2) * kPageRows);
    breaks.push_back(0);
    if (breaks.size() > 1)
        worksheet_set_h_pagebreaks(chartSheet, breaks.data());
    for (size_t h = 0; h < halls.size(); ++h) {
        const OccupancyHall &hall = halls[h];
        // each hall's own rows: sites on other clocks have months of other lengths
        if (hall.rows() == 0)
            continue;
        // its own rows on the sheet it stands on
        const QByteArray &on = names[sheetOfHall[h]];
        const lxw_row_t top = first + lxw_row_t(table.firstRowOf(h) - table.firstRowOf(sheetStarts[sheetOfHall[h]]));
        const lxw_row_t bottom = top + lxw_row_t(hall.rows()) - 1;
        lxw_chart *chart = workbook_add_chart(book, LXW_CHART_LINE);
        // The hall, the report and its period: a chart printed alone says what it is.
        const QByteArray title = QStringList{hallLabel(hall), table.title, table.heading.value(1)}.join(QStringLiteral(" \u00b7 ")).toUtf8();
        chart_title_set_name(chart, title.constData());
        lxw_chart_font titleFont{};
        titleFont.size = 10;
        titleFont.bold = LXW_EXPLICIT_FALSE;
        chart_title_set_name_font(chart, &titleFont);
        const HallScale &scale = scales[h];
        chart_show_blanks_as(chart, LXW_CHART_BLANKS_AS_GAP);
        chart_show_hidden_data(chart);
        // The value axis from 0, whatever the lowest peak.
        chart_axis_set_min(chart->y_axis, 0);
        if (scale.top)
            chart_axis_set_max(chart->y_axis, double(*scale.top));
        // Every category's label drawn where it has one: they stand every so many slots apart.
        chart_axis_set_interval_unit(chart->x_axis, 1);
        const auto series = [&](lxw_col_t column, const QString &caption) {
            lxw_chart_series *s = chart_add_series(chart, nullptr, nullptr);
            chart_series_set_categories(s, on.constData(), top, labelColumn, bottom, labelColumn);
            chart_series_set_values(s, on.constData(), top, column, bottom, column);
            chart_series_set_name(s, caption.toUtf8().constData());
            return s;
        };
        // The peaks with a mark on each: a slot with data between slots without is a point of
        // its own, which a line alone would not draw. Their colour given (the first series' usual
        // one), so that every program draws them alike.
        lxw_chart_series *peaks = series(Column::Peak, table.columns.value(Column::Peak));
        lxw_chart_line peakLine{};
        peakLine.color = kWorkbookPeakColour;
        chart_series_set_line(peaks, &peakLine);
        chart_series_set_marker_type(peaks, LXW_CHART_MARKER_CIRCLE);
        chart_series_set_marker_size(peaks, 3);
        lxw_chart_fill peakFill{};
        peakFill.color = kWorkbookPeakColour;
        chart_series_set_marker_fill(peaks, &peakFill);
        chart_series_set_marker_line(peaks, &peakLine);
        const bool anyCapacity = scale.anyCapacity, anyFull = scale.anyFull;
        if (anyCapacity) {
            lxw_chart_series *capacity =
                scale.top ? series(aboveColumn, QString(table.texts.capacityAbove.isEmpty() ? QStringLiteral("%1") : table.texts.capacityAbove).arg(scale.capacity))
                          : series(Column::Capacity, table.columns.value(Column::Capacity));
            lxw_chart_line dashed{};
            dashed.color = 0x202020;
            dashed.dash_type = LXW_CHART_LINE_DASH_DASH;
            chart_series_set_line(capacity, &dashed);
            // Marked too: a capacity met only in a lone slot is a point a line alone would not draw.
            chart_series_set_marker_type(capacity, LXW_CHART_MARKER_DIAMOND);
            chart_series_set_marker_size(capacity, 4);
            lxw_chart_fill dark{};
            dark.color = dashed.color;
            chart_series_set_marker_fill(capacity, &dark);
            lxw_chart_line solid{};
            solid.color = dashed.color;
            chart_series_set_marker_line(capacity, &solid);
        }
        if (anyFull) {
            lxw_chart_series *marks = series(markColumn, table.texts.atCapacity);
            lxw_chart_line none{};
            none.none = 1;
            chart_series_set_line(marks, &none);
            chart_series_set_marker_type(marks, LXW_CHART_MARKER_CIRCLE);
            lxw_chart_fill red{};
            red.color = 0xB03030;
            chart_series_set_marker_fill(marks, &red);
        }
        if (scale.damaged) {
            // A slot of a damaged table is no slot without data: a mark of its own at the axis.
            lxw_chart_series *damaged = series(damagedColumn, table.texts.damagedSlot);
            lxw_chart_line none{};
            none.none = 1;
            chart_series_set_line(damaged, &none);
            chart_series_set_marker_type(damaged, LXW_CHART_MARKER_SQUARE);
            chart_series_set_marker_size(damaged, 6);
            lxw_chart_fill orange{};
            orange.color = kWorkbookDamagedColour;
            chart_series_set_marker_fill(damaged, &orange);
            lxw_chart_line edge{};
            edge.color = kWorkbookDamagedColour;
            chart_series_set_marker_line(damaged, &edge);
        }
        // Off the rows' edges: a chart touching the page break shows a line of itself on the page before.
        lxw_chart_options place{};
        place.x_scale = 1.5;
        place.y_offset = 16;
        worksheet_insert_chart_opt(chartSheet, lxw_row_t(h) * kChartRows, 0, chart, &place);
    }
    if (const lxw_error e = workbook_close(book); e != LXW_NO_ERROR) {
        const int err = e == LXW_ERROR_MEMORY_MALLOC_FAILED ? ENOMEM : errno;
        return fail(err, QString::fromUtf8(lxw_strerror(e)));
    }
    return std::nullopt;
}

} // namespace

QByteArray occupancyXlsx(const OccupancyTable &table, Failure *why, size_t rowsPerSheet)
{
    return bytesThroughTemporaryFile(
        QStringLiteral("report.xlsx"), [&](const QString &file) { return writeOccupancyWorkbook(table, file, rowsPerSheet); },
        why);
}

bool writeOccupancy(const QString &path, Format format, const OccupancyTable &table, QChar separator, Failure *why,
                    size_t rowsPerSheet)
{
    switch (format) {
    case Format::Csv: {
        // Line by line: a year of hours never stands whole in memory.
        files::WholeFileWriter w(path);
        if (w.open() && occupancyCsvLines(table, separator, [&w](QByteArrayView bytes) { return w.write(bytes); }) && w.commit())
            return true;
        if (why)
            *why = Failure{w.systemError(), w.errorString(), w.refused().isEmpty() ? path : w.refused()};
        return false;
    }
    case Format::Xlsx:
        return writeThroughTemporaryFile(
            path, QStringLiteral("report.xlsx"), [&](const QString &file) { return writeOccupancyWorkbook(table, file, rowsPerSheet); }, why);
    case Format::Pdf: break;
    }
    if (why)
        *why = Failure{EINVAL, QString::fromLocal8Bit(std::strerror(EINVAL)), path};
    return false;
}

} // namespace reports::exporting
