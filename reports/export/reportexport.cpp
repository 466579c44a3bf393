#include "reports/export/reportexport.h"

#include "reports/export/workbook.h"

#include "common/refusal.h"
#include "platform/files/wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reports::exporting {

std::optional<Format> formatOf(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("pdf"))
        return Format::Pdf;
    if (suffix == QLatin1String("xlsx"))
        return Format::Xlsx;
    if (suffix == QLatin1String("csv"))
        return Format::Csv;
    return std::nullopt;
}

QString extensionOf(Format format)
{
    switch (format) {
    case Format::Pdf: return QStringLiteral(".pdf");
    case Format::Xlsx: return QStringLiteral(".xlsx");
    case Format::Csv: return QStringLiteral(".csv");
    }
    return {};
}

Sheet sheetOf(const PreviewText &text, const std::vector<Row> &rows)
{
    Sheet s;
    s.name = text.title;
    s.heading << text.title << text.memo;
    s.nameHeading = text.nameHeading;
    s.valueHeading = text.valueHeading;
    s.rows = rows;
    s.totalLine = text.totalBand;
    s.totalCaption = text.totalCaption;
    s.labels = text.split == Split::Day     ? Sheet::Labels::Days
               : text.split == Split::Month ? Sheet::Labels::Months
                                            : Sheet::Labels::Text;
    s.siteNamed = text.siteNamed;
    return s;
}

namespace {

// The day or month of a date label of the form labels gives.
std::optional<QDate> dateOf(Sheet::Labels labels, const QString &label)
{
    QDate date;
    if (labels == Sheet::Labels::Days && label.size() == 10)
        date = QDate::fromString(label, QStringLiteral("dd.MM.yyyy"));
    else if (labels == Sheet::Labels::Months && label.size() == 7)
        date = QDate::fromString(label, QStringLiteral("MM.yyyy"));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

std::optional<QDate> Sheet::labelDate(const QString &label) const
{
    if (siteNamed)
        return std::nullopt;
    return dateOf(labels, label);
}

QString Sheet::csvLabel(const QString &label) const
{
    if (labels == Labels::Text)
        return label;
    // a site's row: "SITE: " before the date, which ends the label
    qsizetype at = 0;
    if (siteNamed) {
        const qsizetype size = labels == Labels::Months ? 7 : 10;
        at = label.size() - size;
        if (at < 2 || QStringView(label).mid(at - 2, 2) != QLatin1String(": "))
            return label;
    }
    const std::optional<QDate> date = dateOf(labels, label.mid(at));
    if (!date)
        return label;
    return label.left(at) + (labels == Labels::Months ? date->toString(QStringLiteral("yyyy-MM")) : date->toString(Qt::ISODate));
}

namespace {

// Characters no file name may hold on Linux, Windows or macOS, control characters among them.
QString fileNamePart(QString s)
{
    for (QChar &c : s) {
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = u'_';
    }
    s = s.simplified();
    while (s.startsWith(u'.'))
        s.remove(0, 1);
    return s;
}

} // namespace

QString proposedFileName(const PreviewText &text, Format format)
{
    QString name = fileNamePart(text.title);
    const QString period = fileNamePart(text.periodName);
    if (!period.isEmpty())
        name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + period;
    if (name.isEmpty())
        name = QStringLiteral("report");
    return name + extensionOf(format);
}

QChar csvSeparator(const QLocale &locale)
{
    return locale.decimalPoint() == QStringLiteral(",") ? u';' : u',';
}

QByteArray csvBytes(const Sheet &sheet, QChar separator)
{
    const auto field = [separator](const QString &f) {
        if (!f.contains(separator) && !f.contains(u'"') && !f.contains(u'\r') && !f.contains(u'\n'))
            return f;
        return u'"' + QString(f).replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    };
    QString out;
    const auto line = [&out](const QString &l) { out += l + QStringLiteral("\r\n"); };
    for (const QString &h : sheet.heading)
        line(field(h));
    line(QString());
    line(field(sheet.nameHeading) + separator + field(sheet.valueHeading));
    for (const Row &r : sheet.rows) {
        // ISO 8601: the one form of a date that no spreadsheet reads as another day.
        line(field(sheet.csvLabel(r.label)) + separator + QString::number(r.value));
    }
    if (sheet.totalLine)
        line(field(sheet.totalCaption) + separator + QString::number(sheet.total()));
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}

bool writeBytes(const QString &path, const QByteArray &bytes, Failure *why)
{
    return files::writeWholeFile(path, bytes, why);
}

namespace {

// make's file in a private folder of the system's temporary folder (work), opened to be read
// whole (made). False, with why filled, on a failure: the temporary folder's (a full /tmp), named
// as such, or make's own as it is.
bool madeInTemporaryFolder(QTemporaryDir &work, QFile &made, const QString &fileName,
                           const std::function<std::optional<Failure>(const QString &file)> &make, Failure *why)
{
    const auto fail = [why](int err, const QString &reason) {
        if (why)
            *why = Failure{err, reason, QDir::tempPath()};
        return false;
    };
    if (!work.isValid())
        return fail(errno, work.errorString());
    const QString file = work.filePath(fileName);
    if (const std::optional<Failure> failed = make(file)) {
        if (why)
            *why = *failed;
        return false;
    }
    made.setFileName(file);
    if (!made.open(QIODevice::ReadOnly))
        return fail(errno, made.errorString());
    if (made.size() == 0)
        return fail(EIO, made.errorString());
    return true;
}

QString temporaryPattern()
{
    return QDir::temp().filePath(QStringLiteral("ovimetra-export-XXXXXX"));
}

// The private folder, held (an exclusive flock on the folder) from its making until it is removed,
// so that removeLeftWorkFolders knows one whose maker died from one in use.
class WorkFolder {
public:
    WorkFolder()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            dir.emplace(temporaryPattern());
            if (!dir->isValid() || hold())
                return;
            // taken by a cleaner in the moment before the lock: another one
            release();
        }
        dir.emplace(temporaryPattern());
    }
    ~WorkFolder() { release(); }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    std::optional<QTemporaryDir> dir;

private:
    bool hold()
    {
        const QByteArray path = QFile::encodeName(dir->path());
        fd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return errno != EWOULDBLOCK;   // a file system without flock: the folder is ours all the same
        // still the folder made, not removed by a cleaner before the lock
        struct stat held {}, named {};
        return ::fstat(fd_, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev
               && held.st_ino == named.st_ino;
    }
    void release()
    {
        dir.reset();
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }
    int fd_ = -1;
};

} // namespace

QStringList removeLeftWorkFolders()
{
    static const QRegularExpression name(QStringLiteral("^ovimetra-export-[A-Za-z0-9]{6}$"));
    QStringList removed;
    const QDir temp = QDir::temp();
    const QFileInfoList folders =
        temp.entryInfoList({QStringLiteral("ovimetra-export-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &f : folders) {
        if (!name.match(f.fileName()).hasMatch() || f.ownerId() != ::getuid())
            continue;
        const int fd = ::open(QFile::encodeName(f.absoluteFilePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // nobody holds it: its maker is gone
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && QDir(f.absoluteFilePath()).removeRecursively())
            removed << f.fileName();
        ::close(fd);
    }
    return removed;
}

QByteArray bytesThroughTemporaryFile(const QString &fileName,
                                     const std::function<std::optional<Failure>(const QString &file)> &make,
                                     Failure *why)
{
    WorkFolder work;
    QFile made;
    if (!madeInTemporaryFolder(*work.dir, made, fileName, make, why))
        return {};
    QByteArray bytes = made.readAll();
    if (bytes.isEmpty() && why)
        *why = Failure{EIO, made.errorString(), QDir::tempPath()};
    return bytes;
}

bool writeThroughTemporaryFile(const QString &path, const QString &fileName,
                               const std::function<std::optional<Failure>(const QString &file)> &make, Failure *why)
{
    WorkFolder work;
    QFile made;
    if (!madeInTemporaryFolder(*work.dir, made, fileName, make, why))
        return false;
    files::WholeFileWriter w(path);
    bool written = w.open();
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 n; written && (n = made.read(piece.data(), piece.size())) != 0;) {
        if (n < 0) {
            if (why)
                *why = Failure{EIO, made.errorString(), QDir::tempPath()};
            return false;
        }
        written = w.write(QByteArrayView(piece.constData(), n));
    }
    if (written && w.commit())
        return true;
    if (why)
        *why = Failure{w.systemError(), w.errorString(), w.refused().isEmpty() ? path : w.refused()};
    return false;
}

// A sheet name Excel takes: at most 31 characters, none of []:*?/\, no apostrophe at either end.
QString sheetName(const QString &title)
{
    QString s;
    for (const QChar c : title)
        s += QStringLiteral("[]:*?/\\").contains(c) || c.unicode() < 0x20 ? u'_' : c;
    s = s.trimmed();
    while (s.startsWith(u'\''))
        s.remove(0, 1);
    if (s.size() > 31)
        s.truncate(31);
    if (s.size() > 0 && s.back().isHighSurrogate())
        s.chop(1);
    while (s.endsWith(u'\''))
        s.chop(1);
    return s.isEmpty() ? QStringLiteral("Report") : s;
}

namespace {


// A column's width in Excel's characters for its texts: a little over the longest, within limits.
double columnWidth(const QStringList &texts, double least, double most)
{
    qsizetype longest = 0;
    for (const QString &t : texts)
        longest = std::max(longest, t.size());
    return std::clamp(double(longest) * 1.1 + 2, least, most);
}

// A row's label: a date cell in the printed page's form where it is a day or a month, else text.
void writeLabel(lxw_worksheet *ws, lxw_row_t row, const Sheet &sheet, const QString &label, lxw_format *dateFormat)
{
    if (const std::optional<QDate> date = sheet.labelDate(label)) {
        lxw_datetime cell{date->year(), date->month(), date->day(), 0, 0, 0};
        worksheet_write_datetime(ws, row, 0, &cell, dateFormat);
    } else {
        worksheet_write_string(ws, row, 0, label.toUtf8().constData(), nullptr);
    }
}

// The printed sheet: the table and the chart beside it on one landscape A4 page, with the margins
// of the program's own printed report; lastRow and lastColumn: the last the table or the chart covers.
void setPrintedPage(lxw_worksheet *ws, lxw_row_t lastRow, lxw_col_t lastColumn)
{
    constexpr uint8_t kA4 = 9;
    worksheet_set_paper(ws, kA4);
    worksheet_set_landscape(ws);
    worksheet_set_margins(ws, 15 / 25.4, 10 / 25.4, 5 / 25.4, 10 / 25.4);
    worksheet_print_area(ws, 0, 0, lastRow, lastColumn);
    worksheet_fit_to_pages(ws, 1, 1);
}

} // namespace

// The library writes a file of its own, its working files beside it in the private temporary
// folder; a failure there is that folder's (a full /tmp), named as such.
std::optional<WorkbookStart> startWorkbook(const QString &path, const QByteArray &sheetTitle, Failure *why, bool rowByRow)
{
    const QByteArray file = QFile::encodeName(path);
    QByteArray tmpdir = QFile::encodeName(QFileInfo(path).path());
    lxw_workbook_options options{};
    options.tmpdir = tmpdir.data();
    options.constant_memory = rowByRow ? LXW_TRUE : LXW_FALSE;
    WorkbookStart w;
    w.book = workbook_new_opt(file.constData(), &options);
    if (!w.book) {
        if (why)
            *why = Failure{ENOMEM, QString::fromLocal8Bit(std::strerror(ENOMEM)), QDir::tempPath()};
        return std::nullopt;
    }
    w.sheet = workbook_add_worksheet(w.book, sheetTitle.constData());
    w.title = workbook_add_format(w.book);
    format_set_bold(w.title);
    format_set_font_size(w.title, 12);
    w.bold = workbook_add_format(w.book);
    format_set_bold(w.bold);
    w.number = workbook_add_format(w.book);
    format_set_num_format(w.number, "0");
    return w;
}

namespace {

// The workbook into path, whose folder is the writer's own for its temporary files.
std::optional<Failure> writeWorkbook(const Sheet &sheet, const QString &path)
{
    const auto fail = [](int err, const QString &reason) {
        return std::optional<Failure>(Failure{err, reason, QDir::tempPath()});
    };
    const QByteArray name = sheetName(sheet.name).toUtf8();
    Failure why;
    const std::optional<WorkbookStart> start = startWorkbook(path, name, &why);
    if (!start)
        return why;
    lxw_workbook *book = start->book;
    lxw_worksheet *ws = start->sheet;
    lxw_format *titleFormat = start->title;
    lxw_format *bold = start->bold;
    lxw_format *number = start->number;
    lxw_format *boldNumber = workbook_add_format(book);
    format_set_bold(boldNumber);
    format_set_num_format(boldNumber, "0");
    lxw_format *dateFormat = workbook_add_format(book);
    format_set_num_format(dateFormat, sheet.labels == Sheet::Labels::Months ? "mm.yyyy" : "dd.mm.yyyy");

    lxw_row_t row = 0;
    for (qsizetype i = 0; i < sheet.heading.size(); ++i, ++row) {
        if (!sheet.heading[i].isEmpty())
            worksheet_write_string(ws, row, 0, sheet.heading[i].toUtf8().constData(), i == 0 ? titleFormat : nullptr);
    }
    ++row;   // a line between the heading and the table
    const lxw_row_t headings = row;
    worksheet_write_string(ws, row, 0, sheet.nameHeading.toUtf8().constData(), bold);
    worksheet_write_string(ws, row, 1, sheet.valueHeading.toUtf8().constData(), bold);
    ++row;
    const lxw_row_t first = row;
    QStringList labels{sheet.nameHeading}, values{sheet.valueHeading};
    for (const Row &r : sheet.rows) {
        writeLabel(ws, row, sheet, r.label, dateFormat);
        worksheet_write_number(ws, row, 1, double(r.value), number);
        labels << r.label;
        values << QString::number(r.value);
        ++row;
    }
    const lxw_row_t last = row - 1;
    if (sheet.totalLine) {
        worksheet_write_string(ws, row, 0, sheet.totalCaption.toUtf8().constData(), bold);
        worksheet_write_number(ws, row, 1, double(sheet.total()), boldNumber);
        labels << sheet.totalCaption;
        values << QString::number(sheet.total());
    }
    worksheet_set_column(ws, 0, 0, columnWidth(labels, 12, 80), nullptr);
    worksheet_set_column(ws, 1, 1, columnWidth(values, 10, 30), nullptr);

    // The table's last cell, then the chart's: the printed page's extent.
    lxw_row_t lastPrinted = sheet.totalLine ? row : row - 1;
    lxw_col_t lastColumn = 1;
    if (!sheet.rows.empty()) {
        lxw_chart *chart = workbook_add_chart(book, LXW_CHART_BAR);
        lxw_chart_series *series = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(series, name.constData(), first, 0, last, 0);
        chart_series_set_values(series, name.constData(), first, 1, last, 1);
        chart_series_set_labels(series);
        // One colour per bar, as printed.
        std::vector<lxw_chart_fill> fills(sheet.rows.size());
        std::vector<lxw_chart_point> points(sheet.rows.size());
        std::vector<lxw_chart_point *> pointList;
        for (size_t i = 0; i < sheet.rows.size(); ++i) {
            fills[i].color = barColour(i).rgb() & 0xFFFFFF;
            points[i].fill = &fills[i];
            pointList.push_back(&points[i]);
        }
        pointList.push_back(nullptr);
        chart_series_set_points(series, pointList.data());
        chart_series_set_name(series, sheet.valueHeading.toUtf8().constData());
        chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
        chart_title_off(chart);
        // The first row at the top, as printed (a bar chart's categories are its y axis), the
        // values' axis kept at the bottom.
        chart_axis_set_reverse(chart->y_axis);
        chart_axis_set_crossing_max(chart->y_axis);
        lxw_chart_options place{};
        place.x_scale = 1.5;
        // 20 pixels a bar as printed, and room for the axis; the default chart is 288 high.
        place.y_scale = std::max(1.0, (20.0 * double(sheet.rows.size()) + 60) / 288.0);
        if (sheet.labels != Sheet::Labels::Text)
            chart_axis_set_num_format(chart->y_axis, sheet.labels == Sheet::Labels::Months ? "mm.yyyy" : "dd.mm.yyyy");
        constexpr lxw_col_t chartColumn = 3;
        worksheet_insert_chart_opt(ws, headings, chartColumn, chart, &place);
        // The chart is 480 by 288 pixels scaled; a row is 20 pixels high, a default column 64 wide.
        lastPrinted = std::max(lastPrinted, headings + lxw_row_t(std::ceil(288 * place.y_scale / 20)));
        lastColumn = chartColumn + lxw_col_t(std::ceil(480 * place.x_scale / 64));
    }
    setPrintedPage(ws, lastPrinted, lastColumn);
    if (const lxw_error e = workbook_close(book); e != LXW_NO_ERROR) {
        const int err = e == LXW_ERROR_MEMORY_MALLOC_FAILED ? ENOMEM : errno;
        return fail(err, QString::fromUtf8(lxw_strerror(e)));
    }
    return std::nullopt;
}

} // namespace

QByteArray xlsxBytes(const Sheet &sheet, Failure *why)
{
    return bytesThroughTemporaryFile(
        QStringLiteral("report.xlsx"), [&sheet](const QString &file) { return writeWorkbook(sheet, file); }, why);
}

bool writeXlsx(const QString &path, const Sheet &sheet, Failure *why)
{
    const QByteArray bytes = xlsxBytes(sheet, why);
    if (bytes.isEmpty())
        return false;
    return writeBytes(path, bytes, why);
}

bool writeCsv(const QString &path, const Sheet &sheet, QChar separator, Failure *why)
{
    return writeBytes(path, csvBytes(sheet, separator), why);
}

bool write(const QString &path, Format format, const Sheet &sheet, QChar separator, Failure *why)
{
    switch (format) {
    case Format::Xlsx: return writeXlsx(path, sheet, why);
    case Format::Csv: return writeCsv(path, sheet, separator, why);
    case Format::Pdf: break;
    }
    if (why)
        *why = Failure{EINVAL, QString::fromLocal8Bit(std::strerror(EINVAL)), path};
    return false;
}

QString refusal(const EngineTexts &texts, const QString &path, const Failure &why)
{
    common::RefusalTexts words = texts.refusalTexts();
    words.rightsAdvice = texts(QStringLiteral("xp5"));
    words.spaceAdvice = texts(QStringLiteral("xp6"));
    words.readOnlyAdvice = texts(QStringLiteral("xp7"));
    // A folder of the user's choice: choosing another one is the advice, whoever's group it is.
    words.memberAdvice.clear();
    // A refused path other than the file is its folder, also one that does not exist.
    if (why.path != path && !QFileInfo(why.path).isFile())
        words.file = words.folder;
    QString message = texts(QStringLiteral("xp4")).arg(path);
    const QString detail = common::RefusalDetail(words, why.systemError, why.reason, why.path);
    message += detail.isEmpty() ? QStringLiteral(".") : detail;
    if (why.systemError == ENOENT)
        message += u' ' + texts(QStringLiteral("xp9"));
    return message;
}

} // namespace reports::exporting
