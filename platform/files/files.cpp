#include "platform/files/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace files {

QString findNoCase(const QString &dir, const QString &name)
{
    const QDir d(dir);
    if (QFileInfo::exists(d.filePath(name)))
        return name;
    const QStringList entries = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        if (e.compare(name, Qt::CaseInsensitive) == 0)
            return e;
    }
    return QString();
}

QString resolveNoCase(const QString &dir, const QString &name)
{
    const QString found = findNoCase(dir, name);
    return QDir(dir).filePath(found.isEmpty() ? name : found);
}

QStringList filesEndingWith(const QString &dir, const QString &suffix)
{
    QStringList out;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &fi : entries) {
        if (fi.fileName().endsWith(suffix, Qt::CaseInsensitive) && fi.fileName().size() >= suffix.size())
            out << fi.fileName();
    }
    return out;
}

bool Identity::settledAt(qint64 nowNs) const
{
    constexpr qint64 kSettleNs = qint64(2) * 1000000000;
    return mtimeNs < nowNs - kSettleNs && ctimeNs < nowNs - kSettleNs;
}

namespace {

bool identityOf(const struct stat &st, Identity &out)
{
    if (!S_ISREG(st.st_mode))
        return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

} // namespace

bool identity(const QString &path, Identity &out)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && identityOf(st, out);
}

bool identity(int fd, Identity &out)
{
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && identityOf(st, out);
}

bool mayReplace(const QString &path)
{
    if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0)
        return true;
    const int err = errno;
    if (err != EACCES && err != EROFS)
        return true;
    errno = err;
    return false;
}

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The access ACL of the file at path as the system stores it; empty when it has none (or its
// file system has no ACLs). False with errno set when it cannot be read.
bool readAcl(const QByteArray &path, QByteArray &acl)
{
    acl.clear();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ssize_t size = ::getxattr(path.constData(), kAccessAcl, nullptr, 0);
        if (size < 0)
            return errno == ENODATA || errno == EOPNOTSUPP;
        acl.resize(qsizetype(size));
        const ssize_t n = ::getxattr(path.constData(), kAccessAcl, acl.data(), size_t(acl.size()));
        if (n >= 0) {
            acl.resize(qsizetype(n));
            return true;
        }
        if (errno != ERANGE)   // ERANGE: it grew meanwhile
            return errno == ENODATA || errno == EOPNOTSUPP;
    }
    errno = ERANGE;
    return false;
}

} // namespace

bool keepAccess(int fd, const QString &oldPath)
{
    const QByteArray path = QFile::encodeName(oldPath);
    struct stat old {}, now {};
    if (::stat(path.constData(), &old) != 0)
        return true;
    if (!mayReplace(oldPath))
        return false;
    QByteArray acl;
    if (!readAcl(path, acl) || ::fstat(fd, &now) != 0)
        return false;
    // Each apart, so that a group given is kept when the owner cannot be; refusals are no failure.
    if (now.st_uid != old.st_uid && ::fchown(fd, old.st_uid, gid_t(-1)) != 0) {
    }
    if (now.st_gid != old.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
    }
    // One the new file took from the folder's default ACL goes when the old file had none.
    if (acl.isEmpty() && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return false;
    // After the owner and group, whose change clears the set-id bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        return false;
    // After the mode, which with an ACL sets its mask: the group bits of an ACL are the mask, not
    // the owning group's own entry, and only the whole ACL gives each entry what it had.
    return acl.isEmpty() || ::fsetxattr(fd, kAccessAcl, acl.constData(), size_t(acl.size()), 0) == 0;
}

} // namespace files
