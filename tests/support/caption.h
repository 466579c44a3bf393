#pragma once
// Captions as they are drawn: the "&" that marks a caption's Alt letter is not ("&&" is one "&").

#include <QRegularExpression>
#include <QString>

namespace testsupport {

inline QString withoutMark(QString caption)
{
    return caption.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
}

} // namespace testsupport
