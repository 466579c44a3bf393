#include "common/refusal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A name from the system's list of users or groups, or the number where it has none; reentrant,
// since a refusal may be told on a worker thread while the window tells another.
template <class Entry, class Id>
QString nameOf(Id id, int (*lookUp)(Id, Entry *, char *, size_t, Entry **), char *Entry::*name)
{
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry {}, *found = nullptr;
        const int err = lookUp(id, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return err == 0 && found && found->*name ? QString::fromLocal8Bit(found->*name) : QString::number(id);
    }
}

QString userName(uid_t uid)
{
    return nameOf<struct passwd, uid_t>(uid, ::getpwuid_r, &passwd::pw_name);
}

QString groupName(gid_t gid)
{
    return nameOf<struct group, gid_t>(gid, ::getgrgid_r, &group::gr_name);
}

// Whether this process has gid among its groups: those it was given at login, not those a user
// was added to since.
bool inGroup(gid_t gid)
{
    if (::getegid() == gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The group of path's folder (path itself when it is a folder) where this user is outside it and
// it has what was refused: read, write and search on the folder, and read and write on the file,
// which is the folder's group's. Joining it then mends the refusal; otherwise the group's rights
// are what to mend. The owner of the folder or file has rights of its own, and root is refused
// by no group's rights.
std::optional<gid_t> groupToJoin(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    const bool isFolder = info.isDir();
    struct stat folder {};
    const uid_t uid = ::geteuid();
    if (::stat(QFile::encodeName(isFolder ? info.absoluteFilePath() : info.absolutePath()).constData(), &folder) != 0
        || uid == 0 || uid == folder.st_uid || inGroup(folder.st_gid) || (folder.st_mode & S_IRWXG) != S_IRWXG)
        return std::nullopt;
    constexpr mode_t readWrite = S_IRGRP | S_IWGRP;
    // A file the user cannot even look at (a folder closed to others) is taken as the group's.
    if (struct stat file {}; !isFolder && ::stat(QFile::encodeName(path).constData(), &file) == 0
                             && (file.st_uid == uid || file.st_gid != folder.st_gid || (file.st_mode & readWrite) != readWrite))
        return std::nullopt;
    return folder.st_gid;
}

} // namespace

QString RefusalAdvice(const RefusalTexts &texts, int systemError, const QString &path)
{
    if (RightsRefused(systemError)) {
        if (!texts.memberAdvice.isEmpty())
            if (const std::optional<gid_t> group = groupToJoin(path)) {
                const QString user = userName(::geteuid()), name = groupName(*group);
                return QString(texts.memberAdvice)
                    .arg(user, name, QStringLiteral("sudo usermod -aG ") + name + u' ' + user);
            }
        return texts.rightsAdvice;
    }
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

QString LockRefusalAdvice(const RefusalTexts &texts, const QString &path, int systemError)
{
    if (RightsRefused(systemError))
        if (const std::optional<files::LockFileRights> rights = files::lockFileRefusing(path))
            return LockFileAdvice(texts, path, *rights);
    return RefusalAdvice(texts, systemError, path);
}

int FolderWriteError(const QString &dir)
{
    // The effective ids, as an open or a rename is checked.
    return ::faccessat(AT_FDCWD, QFile::encodeName(dir).constData(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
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
    if (const QString advice = RefusalAdvice(texts, systemError, path); !advice.isEmpty())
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
