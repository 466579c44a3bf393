#pragma once
// A report as it leaves the program: an Excel workbook or a CSV file holding the heading lines
// the printed page shows (the title, the period, the filters), then one line per row of
// Report.dbf (its label and its value as a number) and the total where the printed report has
// one. Both are written through files::WholeFileWriter: the chosen name gets the whole file or
// keeps what it had.
//
//     const reports::exporting::Sheet sheet = reports::exporting::sheetOf(doc.text, doc.rows);
//     reports::exporting::Failure why;
//     if (!reports::exporting::write(path, *reports::exporting::formatOf(path), sheet, ';', &why))
//         show(reports::exporting::refusal(texts, path, why));

#include "platform/files/wholefile.h"
#include "reports/document/reportrows.h"
#include "reports/engine/run.h"
#include "reports/engine/texts.h"

#include <QByteArray>
#include <QColor>
#include <QDate>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace reports::exporting {

enum class Format { Pdf, Xlsx, Csv };

// The form a file name's extension gives (without regard to case); nothing for any other.
std::optional<Format> formatOf(const QString &path);
// ".pdf", ".xlsx", ".csv".
QString extensionOf(Format format);

struct Sheet {
    // What the rows' labels are: text, or the days ("DD.MM.YYYY") or months ("MM.YYYY") that
    // the workbook writes as dates and the CSV file as ISO 8601.
    enum class Labels { Text, Days, Months };
    QString name;              // the report's title
    QStringList heading;       // the title, then the filter lines as printed (empty ones kept)
    QString nameHeading, valueHeading;
    std::vector<Row> rows;     // Report.dbf in table order
    bool totalLine = false;    // the printed report has a total line
    QString totalCaption;
    Labels labels = Labels::Text;
    // Each label is "SITE: " and then the split's own (split by site): the workbook keeps it as
    // text, the CSV file gives its date as ISO 8601 after the site's name.
    bool siteNamed = false;
    qint64 total() const { return totalOf(rows); }   // the printed page's rule
    // The date of a row's label (the first of its month for Months); none for a text label, a
    // site's, or one that is not a date of that form.
    std::optional<QDate> labelDate(const QString &label) const;
    // The label as the CSV file writes it: a day as 2026-12-10, a month as 2026-12, also after a
    // site's name ("north: 2026-12"); any other as it is.
    QString csvLabel(const QString &label) const;
};
Sheet sheetOf(const PreviewText &text, const std::vector<Row> &rows);

// The file name offered for the report: its title and period, with the characters a file name
// cannot hold on the usual systems turned into '_'.
QString proposedFileName(const PreviewText &text, Format format);

// The separator the spreadsheets of the interface's language expect: ';' where the decimal
// separator is a comma (Russian), ',' otherwise (English).
QChar csvSeparator(const QLocale &locale);

// The CSV file's bytes: UTF-8 with a byte-order mark, lines ended by CR LF, fields quoted as
// RFC 4180 says where they hold the separator, a quote or a line break, values as integers;
// a day's label as 2026-12-10 and a month's as 2026-12, which every spreadsheet reads as dates
// (Sheet::csvLabel).
QByteArray csvBytes(const Sheet &sheet, QChar separator);

// Why a file was not written: the system's error number and reason, the path it refused.
using Failure = files::WriteFailure;

// The bytes of a file that a writer can only write to a path (the workbook's library, a PDF
// printer): make writes it as the given file in a private folder of the system's temporary
// folder, which it may use for its own files too; the file is read back whole and the folder
// removed. Empty, with why naming the temporary folder, when the folder refused; make's own
// failure (its return) is passed on as it is.
QByteArray bytesThroughTemporaryFile(const QString &fileName,
                                     const std::function<std::optional<Failure>(const QString &file)> &make,
                                     Failure *why);

// Removes the private folders of the system's temporary folder that makers killed or crashed
// before their end left (each maker holds its own while it lasts: one in use stays). Returns
// their names.
QStringList removeLeftWorkFolders();

// The same, the file made in the private folder then copied to path a piece at a time through the
// project's writer, never held whole in memory: path gets all of it or keeps what it had.
bool writeThroughTemporaryFile(const QString &path, const QString &fileName,
                               const std::function<std::optional<Failure>(const QString &file)> &make, Failure *why);

// The whole file, through the project's writer: path gets all of bytes or keeps what it had.
bool writeBytes(const QString &path, const QByteArray &bytes, Failure *why);
bool writeCsv(const QString &path, const Sheet &sheet, QChar separator, Failure *why);
// The workbook: one sheet named after the report, the heading lines, the table (the headings in
// bold, the values as numbers, the total in bold, days and months as dates in the printed
// page's form) with columns as wide as their texts, and a bar chart of the rows beside the table
// (none for a report without rows). Printed, the table and the chart fill one landscape A4 page.
bool writeXlsx(const QString &path, const Sheet &sheet, Failure *why);
// The workbook's bytes, as writeXlsx writes them; empty with why filled on failure.
QByteArray xlsxBytes(const Sheet &sheet, Failure *why);
// Xlsx or Csv by format; Pdf is painted by the preview's painter, not here.
bool write(const QString &path, Format format, const Sheet &sheet, QChar separator, Failure *why);

// The message of a refusal to write path: the report not saved, the reason in the program's
// words, the file or folder refused and what to do.
QString refusal(const EngineTexts &texts, const QString &path, const Failure &why);

} // namespace reports::exporting
