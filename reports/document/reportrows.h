#pragma once
// A run's report as the printed page and the exported files alike show it: the run's texts and
// the rows of Report.dbf, with the rules both keep (the total line's value, a bar's colour).
//
//     const reports::ReportDocument doc = reports::loadReportDocument(databaseDir, result.preview, openError);
//     doc.total();                 // the total line, printed or exported
//     reports::barColour(i);       // bar i of the chart, printed or in the workbook

#include "reports/engine/run.h"

#include <QColor>
#include <QString>

#include <vector>

namespace reports {

// The total line's value: the sum of the rows.
inline qint64 totalOf(const std::vector<Row> &rows)
{
    qint64 sum = 0;
    for (const Row &r : rows)
        sum += r.value;
    return sum;
}

// The colour of the chart's bar i.
inline QColor barColour(size_t i)
{
    return QColor::fromHsv(int((i * 47) % 360), 190, 235);
}

struct ReportDocument {
    PreviewText text;
    std::vector<Row> rows;   // Report.dbf in table order
    qint64 total() const { return totalOf(rows); }
};

// Reads Report.dbf of the database directory. A table that cannot be opened or read throws
// std::runtime_error with openError (the reason is not part of the message).
ReportDocument loadReportDocument(const QString &databaseDir, const PreviewText &text, const QString &openError);

} // namespace reports
