/*
 * Builds the ReportFileError values that reading and writing the report file raise, each message
 * taken from the message texts and naming the file.
 */
#include "reports/app/reportmarkup.h"

#include "reports/engine/texts.h"

#include <QXmlStreamReader>

namespace reports {

// The message is kept as a QString for message(), and is also given to runtime_error as a
// std::string for what().
ReportFileError::ReportFileError(const QString &message)
    : std::runtime_error(message.toStdString()), message_(message)
{
}

ReportFileError unreadable(const QString &path, const QString &why)
{
    return ReportFileError(messageTexts()(QStringLiteral("er50")).arg(path, why));
}

ReportFileError damaged(const QString &path, const QXmlStreamReader &xml)
{
    // The path, the reader's line, its column and its error string fill the text's placeholders in
    // that order.
    return ReportFileError(
        messageTexts()(QStringLiteral("er51"))
            .arg(path)
            .arg(xml.lineNumber())
            .arg(xml.columnNumber())
            .arg(xml.errorString()));
}

} // namespace reports
