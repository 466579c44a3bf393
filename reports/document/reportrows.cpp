/*
 * Reads the NAME and VALUE fields of Report.dbf into a ReportDocument, skipping deleted records,
 * and turns any failure to open or read into one runtime_error carrying the caller's text.
 */
#include "reports/document/reportrows.h"

#include "platform/db/dbf.h"

#include <stdexcept>

namespace reports {

ReportDocument loadReportDocument(const QString &databaseDir, const PreviewText &text, const QString &openError)
{
    ReportDocument doc;
    doc.text = text;
    try {
        const db::Table table = db::Table::open(databaseDir, QStringLiteral("Report.dbf"));
        const int name = table.fieldIndex(QStringLiteral("NAME"));
        const int value = table.fieldIndex(QStringLiteral("VALUE"));
        // A missing field is thrown into the catch below, so it ends with the same openError
        // message as a failed open.
        if (name < 0 || value < 0)
            throw std::runtime_error("fields missing");
        for (db::Cursor c(table); c.next();) {
            if (!c.deleted())
                doc.rows.push_back(Row{c.value(name).text().trimmed(), c.value(value).toInteger()});
        }
    } catch (const std::exception &) {
        throw std::runtime_error(openError.toStdString());
    }
    return doc;
}

} // namespace reports
