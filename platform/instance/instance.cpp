/*
 * Keeps one copy of a program running by taking an exclusive, non-blocking flock() on a lock file
 * named after the program. The constructor only fixes the path. acquire() opens and locks the file
 * and keeps the descriptor in fd_, so the lock lasts until the destructor closes it or the process
 * ends.
 */
#include "platform/instance/instance.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace instance {

QString lockDirectory()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // An unset or missing runtime directory falls back to the cache directory, or to the temp
    // directory when Qt reports none; mkpath creates the fallback if it is absent.
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime);
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        cache = QDir::tempPath();
    QDir().mkpath(cache);
    return cache;
}

SingleInstance::SingleInstance(const QString &name)
    : path_(QDir(lockDirectory()).filePath(name + QStringLiteral(".lock")))
{
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Acquire SingleInstance::acquire()
{
    if (fd_ >= 0)
        return Acquire::Held;
    error_.clear();
    auto failed = [this](int error) {
        error_ = QStringLiteral("cannot lock %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(error)));
        return Acquire::Failed;
    };
    const QByteArray p = QFile::encodeName(path_);
    const int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // Only a lock held elsewhere means another copy; any other failure is not one.
        return error == EWOULDBLOCK ? Acquire::OtherCopy : failed(error);
    }
    fd_ = fd;
    return Acquire::Held;
}

} // namespace instance
