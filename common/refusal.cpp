#include "common/refusal.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace common {

bool RightsRefused(int systemError)
{
    return systemError == EACCES || systemError == EPERM;
}

bool FolderRefuses(int systemError)
{
    return RightsRefused(systemError) || systemError == EROFS || systemError == ENOSPC || systemError == EDQUOT;
}

QString RefusalReason(const RefusalTexts &texts, int systemError, const QString &systemReason)
{
    switch (systemError) {
    case EACCES:
    case EPERM:
        return texts.accessDenied;
    case EROFS:
        return texts.readOnly;
    case ENOSPC:
    case EDQUOT:
        return texts.noSpace;
    case ENOENT:
        return texts.notFound;
    case EWOULDBLOCK:
        return texts.inUse;
    default:
        return systemReason;
    }
}

QString RefusalAdvice(const RefusalTexts &texts, int systemError)
{
    if (RightsRefused(systemError))
        return texts.rightsAdvice;
    if (systemError == ENOSPC || systemError == EDQUOT)
        return texts.spaceAdvice;
    if (systemError == EROFS)
        return texts.readOnlyAdvice;
    return {};
}

QString RefusedPlace(const RefusalTexts &texts, const QString &path)
{
    const QFileInfo info(path);
    return QString(info.isDir() ? texts.folder : texts.file).arg(QDir::toNativeSeparators(QDir::cleanPath(path)));
}

db::DbError WithFullPath(const db::DbError &e, const QString &dir)
{
    db::DbError full = e;
    if (full.refused().isEmpty() && !e.object().isEmpty() && !QFileInfo(e.object()).isAbsolute())
        full.setRefused(QDir(dir).filePath(e.object()));
    return full;
}

QString RefusalDetail(const RefusalTexts &texts, int systemError, const QString &systemReason, const QString &path)
{
    const QString reason = RefusalReason(texts, systemError, systemReason);
    if (reason.isEmpty())
        return {};
    QString detail = QStringLiteral(": ") + reason;
    if (!path.isEmpty())
        detail += QStringLiteral(" (") + RefusedPlace(texts, path) + u')';
    detail += u'.';
    if (const QString advice = RefusalAdvice(texts, systemError); !advice.isEmpty())
        detail += u' ' + advice;
    return detail;
}

QString RefusalDetail(const RefusalTexts &texts, const db::DbError &e, const QString &dir)
{
    QString path = e.refused();
    if (path.isEmpty() && !e.object().isEmpty())
        path = QFileInfo(e.object()).isAbsolute() ? e.object() : QDir(dir).filePath(e.object());
    const QString own = texts.damaged.isEmpty() ? e.reason() : texts.damaged;
    return RefusalDetail(texts, e.systemError(), e.systemError() != 0 ? e.systemReason() : own, path);
}

} // namespace common
