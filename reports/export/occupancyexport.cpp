#include "reports/export/occupancyexport.h"

#include "reports/export/workbook.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPageSize>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTextDocument>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reports::exporting {

namespace {

// The peak's and the capacity's columns of occupancyTable.
constexpr int kCapacityColumn = 2;
constexpr int kPeakColumn = 3;

bool wholeNumber(const QString &text, double *value)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (ok && value)
        *value = double(v);
    return ok;
}

} // namespace

QByteArray occupancyCsv(const OccupancyTable &table, QChar separator)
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
        return quoted.join(separator) + QStringLiteral("\r\n");
    };
    QString out;
    for (const QString &h : table.heading)
        out += line({h});
    out += QStringLiteral("\r\n");
    out += line(table.columns);
    for (const QStringList &r : table.rows)
        out += line(r);
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}

namespace {

// The workbook into path, whose folder is the writer's own for its temporary files.
std::optional<Failure> writeOccupancyWorkbook(const OccupancyTable &table, const QString &path)
{
    const auto fail = [](int err, const QString &reason) {
        return std::optional<Failure>(Failure{err, reason, QDir::tempPath()});
    };
    const QByteArray name = sheetName(table.title).toUtf8();
    Failure why;
    const std::optional<WorkbookStart> start = startWorkbook(path, name, &why);
    if (!start)
        return why;
    lxw_workbook *book = start->book;
    lxw_worksheet *ws = start->sheet;
    lxw_format *titleFormat = start->title;
    lxw_format *bold = start->bold;
    lxw_format *number = start->number;

    lxw_row_t row = 0;
    for (qsizetype i = 0; i < table.heading.size(); ++i, ++row)
        worksheet_write_string(ws, row, 0, table.heading[i].toUtf8().constData(), i == 0 ? titleFormat : nullptr);
    ++row;
    const lxw_row_t headings = row;
    std::vector<qsizetype> widths(size_t(table.columns.size()), 8);
    for (qsizetype c = 0; c < table.columns.size(); ++c) {
        worksheet_write_string(ws, row, lxw_col_t(c), table.columns[c].toUtf8().constData(), bold);
        widths[size_t(c)] = std::max(widths[size_t(c)], table.columns[c].size());
    }
    ++row;
    const lxw_row_t first = row;
    bool anyCapacity = false;
    for (const QStringList &r : table.rows) {
        for (qsizetype c = 0; c < r.size(); ++c) {
            double v = 0;
            if (c >= kCapacityColumn && wholeNumber(r[c], &v)) {
                worksheet_write_number(ws, row, lxw_col_t(c), v, number);
                anyCapacity = anyCapacity || c == kCapacityColumn;
            } else {
                worksheet_write_string(ws, row, lxw_col_t(c), r[c].toUtf8().constData(), nullptr);
            }
            if (c < qsizetype(widths.size()))
                widths[size_t(c)] = std::max(widths[size_t(c)], r[c].size());
        }
        ++row;
    }
    for (size_t c = 0; c < widths.size(); ++c)
        worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), std::min(60.0, double(widths[c]) * 1.1 + 2), nullptr);
    if (!table.rows.empty()) {
        // The peaks per slot and the capacity, each as a line.
        const lxw_row_t last = row - 1;
        lxw_chart *chart = workbook_add_chart(book, LXW_CHART_LINE);
        lxw_chart_series *peaks = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(peaks, name.constData(), first, 1, last, 1);
        chart_series_set_values(peaks, name.constData(), first, kPeakColumn, last, kPeakColumn);
        chart_series_set_name(peaks, table.columns.value(kPeakColumn).toUtf8().constData());
        if (anyCapacity) {
            lxw_chart_series *capacity = chart_add_series(chart, nullptr, nullptr);
            chart_series_set_categories(capacity, name.constData(), first, 1, last, 1);
            chart_series_set_values(capacity, name.constData(), first, kCapacityColumn, last, kCapacityColumn);
            chart_series_set_name(capacity, table.columns.value(kCapacityColumn).toUtf8().constData());
        }
        chart_title_off(chart);
        lxw_chart_options place{};
        place.x_scale = 2;
        worksheet_insert_chart_opt(ws, headings, lxw_col_t(table.columns.size() + 1), chart, &place);
    }
    if (const lxw_error e = workbook_close(book); e != LXW_NO_ERROR) {
        const int err = e == LXW_ERROR_MEMORY_MALLOC_FAILED ? ENOMEM : errno;
        return fail(err, QString::fromUtf8(lxw_strerror(e)));
    }
    return std::nullopt;
}

} // namespace

QByteArray occupancyXlsx(const OccupancyTable &table, Failure *why)
{
    return bytesThroughTemporaryFile(
        QStringLiteral("report.xlsx"), [&table](const QString &file) { return writeOccupancyWorkbook(table, file); },
        why);
}

QByteArray occupancyPdf(const OccupancyTable &table)
{
    QString html = QStringLiteral("<h3>%1</h3>").arg(table.heading.value(0).toHtmlEscaped());
    for (qsizetype i = 1; i < table.heading.size(); ++i)
        html += QStringLiteral("<p>%1</p>").arg(table.heading[i].toHtmlEscaped());
    html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\"><tr>");
    for (const QString &c : table.columns)
        html += QStringLiteral("<th>%1</th>").arg(c.toHtmlEscaped());
    html += QStringLiteral("</tr>");
    for (const QStringList &r : table.rows) {
        html += QStringLiteral("<tr>");
        for (qsizetype c = 0; c < r.size(); ++c)
            html += (c >= kCapacityColumn ? QStringLiteral("<td align=\"right\">%1</td>") : QStringLiteral("<td>%1</td>"))
                        .arg(r[c].toHtmlEscaped());
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("</table>");
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter pdf(&buffer);
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setTitle(table.title);
        QTextDocument doc;
        doc.setHtml(html);
        doc.print(&pdf);
    }
    return bytes;
}

bool writeOccupancy(const QString &path, Format format, const OccupancyTable &table, QChar separator, Failure *why)
{
    switch (format) {
    case Format::Csv: return writeBytes(path, occupancyCsv(table, separator), why);
    case Format::Xlsx: {
        const QByteArray bytes = occupancyXlsx(table, why);
        return !bytes.isEmpty() && writeBytes(path, bytes, why);
    }
    case Format::Pdf: return writeBytes(path, occupancyPdf(table), why);
    }
    return false;
}

} // namespace reports::exporting
