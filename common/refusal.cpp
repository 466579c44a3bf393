#include "common/refusal.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <grp.h>
#include <pwd.h>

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

namespace {

QString userName(uid_t uid)
{
    const struct passwd *pw = ::getpwuid(uid);
    return pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const struct group *gr = ::getgrgid(gid);
    return gr && gr->gr_name ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

// "0600 (rw-------)"
QString rightsText(mode_t mode)
{
    QString letters;
    for (int shift = 6; shift >= 0; shift -= 3) {
        letters += (mode >> shift) & 4 ? u'r' : u'-';
        letters += (mode >> shift) & 2 ? u'w' : u'-';
        letters += (mode >> shift) & 1 ? u'x' : u'-';
    }
    return QStringLiteral("%1 (%2)").arg(uint(mode & 07777), 4, 8, QLatin1Char('0')).arg(letters);
}

// A path as one word of the shell.
QString shellWord(const QString &path)
{
    return u'\'' + QString(path).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

} // namespace

QString LockFileAdvice(const RefusalTexts &texts, const QString &path, const files::LockFileRights &rights)
{
    const QString file = shellWord(QDir::cleanPath(path));
    QString command = QStringLiteral("chmod %1 ").arg(uint(rights.wanted & 0777), 3, 8, QLatin1Char('0')) + file;
    if (rights.group != rights.folderGroup)
        command = QStringLiteral("chgrp ") + groupName(rights.folderGroup) + u' ' + file + QStringLiteral(" && ") + command;
    return QString(texts.lockFileAdvice)
        .arg(userName(rights.owner), groupName(rights.group), rightsText(rights.mode), command);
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
