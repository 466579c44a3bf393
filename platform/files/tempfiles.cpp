/*
 * Recognises the temporary files writers leave beside their targets, and removes those whose
 * writer is gone. An exclusive flock is the sign of a live writer: holdTemporary takes it at
 * creation, and removeStaleTemporaries tries it without waiting. A file is removed only when the
 * lock is won and the name still refers to the opened file. temporaryTarget parses both name
 * forms, and the caller's filter sees each target before any file is opened.
 */
#include "platform/files/tempfiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool allOf(QStringView s, bool (*pred)(QChar))
{
    // An empty part never counts as all digits, so names with doubled dots are rejected.
    if (s.isEmpty())
        return false;
    for (QChar c : s) {
        if (!pred(c))
            return false;
    }
    return true;
}

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isLowerHex(QChar c) { return isDigit(c) || (c >= u'a' && c <= u'f'); }

} // namespace

bool holdTemporary(int fd, const QString &path)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno != EWOULDBLOCK;
    // A cleaner may have found the file between its creation and the lock, and removed it.
    struct stat byFd {}, byName {};
    return ::fstat(fd, &byFd) == 0 && ::lstat(QFile::encodeName(path).constData(), &byName) == 0
           && sameFile(byFd, byName);
}

QString temporaryTarget(const QString &fileName)
{
    // ".tmp" and "..tmp" hold no name to slice.
    if (fileName.size() < 6 || !fileName.startsWith(u'.') || !fileName.endsWith(QLatin1String(".tmp")))
        return QString();
    // For ".a.ini.0a1b2c.tmp" (17 characters), core is "a.ini.0a1b2c", last is 5, and the six-hex
    // tail yields "a.ini".
    const QStringView core = QStringView(fileName).sliced(1, fileName.size() - 5);
    const qsizetype last = core.lastIndexOf(u'.');
    // No dot, or a dot at the very start, would leave an empty target.
    if (last <= 0)
        return QString();
    const QStringView tail = core.sliced(last + 1);
    if (tail.size() == 6 && allOf(tail, isLowerHex))
        return core.left(last).toString();
    // For ".a.12.3.tmp", core is "a.12.3", last 4, before 1, and both parts are digits, giving
    // "a". A six-digit tail is read as the hex form first: ".a.12.123456.tmp" gives "a.12".
    const qsizetype before = core.left(last).lastIndexOf(u'.');
    if (before > 0 && allOf(tail, isDigit) && allOf(core.sliced(before + 1, last - before - 1), isDigit))
        return core.left(before).toString();
    return QString();
}

QStringList removeStaleTemporaries(const QString &dir, const std::function<bool(const QString &target)> &isOurs)
{
    QStringList removed;
    if (dir.isEmpty())
        return removed;
    const QDir d(dir);
    // NoSymLinks and O_NOFOLLOW together keep links out, even when an entry turns into one after
    // listing.
    for (const QString &name : d.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks)) {
        const QString target = temporaryTarget(name);
        if (target.isEmpty() || !isOurs(target))
            continue;
        const QByteArray path = QFile::encodeName(d.filePath(name));
        // O_NONBLOCK keeps the open from waiting if the entry has become a FIFO, which the S_ISREG
        // check then rejects.
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat byFd {}, byName {};
        // Held by a live writer, or a file system that cannot tell: kept.
        if (::fstat(fd, &byFd) == 0 && S_ISREG(byFd.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::lstat(path.constData(), &byName) == 0 && sameFile(byFd, byName) && ::unlink(path.constData()) == 0)
            removed << name;
        ::close(fd);
    }
    return removed;
}

} // namespace files
