#include "platform/files/wholefile.h"
#include "platform/files/files.h"
#include "platform/files/tempfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace files {
namespace {

constexpr qsizetype kBufferSize = 64 * 1024;

// Every byte, through interrupted and short writes; false with errno set otherwise.
bool writeFully(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

WholeFileWriter::WholeFileWriter(QString path) : path_(std::move(path)) {}

WholeFileWriter::~WholeFileWriter()
{
    cancel();
}

bool WholeFileWriter::open()
{
    cancel();
    failed_ = false;
    error_.clear();
    systemError_ = 0;
    refused_.clear();
    buffer_.clear();
    // A link keeps being a link: its target is what gets replaced.
    if (const QFileInfo link(path_); link.isSymLink()) {
        const QString canonical = link.canonicalFilePath();
        path_ = canonical.isEmpty() ? link.symLinkTarget() : canonical;
    }
    const QFileInfo target(path_);
    const QString dir = target.absolutePath();
    // Created with O_EXCL under a fresh name, so two writers never share a temporary file;
    // the umask applies to a new file as to any other.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = QStringLiteral(".%1.%2.tmp")
                                 .arg(target.fileName())
                                 .arg(QRandomGenerator::global()->generate() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        temp_ = QDir(dir).filePath(name);
        fd_ = ::open(QFile::encodeName(temp_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 && !holdTemporary(fd_, temp_)) {
            // Taken by a cleaner in the moment before the lock: it goes, another name is used.
            ::close(std::exchange(fd_, -1));
            errno = EEXIST;
        }
        if (fd_ >= 0 || errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        const int err = errno;
        temp_.clear();
        return fail(err, dir);
    }
    // The lock stays with this second descriptor until the file has its new name or is removed,
    // so the first one can be closed with its errors checked before the rename.
    hold_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (hold_ < 0)
        return fail(errno);
    // The new file keeps the old one's permissions, ACL and group, and its owner where that may be
    // given; a file this user may not write is refused, though the folder would let it be replaced.
    if (!keepAccess(fd_, path_))
        return fail(errno);
    return true;
}

bool WholeFileWriter::write(QByteArrayView bytes)
{
    if (failed_)
        return false;
    if (fd_ < 0)
        return fail(EBADF);
    if (buffer_.isEmpty() && bytes.size() >= kBufferSize)
        return writeFully(fd_, bytes.data(), bytes.size()) || fail(errno);
    buffer_.append(bytes.data(), bytes.size());
    return buffer_.size() < kBufferSize || flushBuffer();
}

bool WholeFileWriter::flushBuffer()
{
    if (!writeFully(fd_, buffer_.constData(), buffer_.size()))
        return fail(errno);
    buffer_.clear();
    return true;
}

bool WholeFileWriter::commit()
{
    if (failed_)
        return false;
    if (fd_ < 0)
        return fail(EBADF);
    if (!flushBuffer())
        return false;
    if (::fsync(fd_) != 0)
        return fail(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(QFile::encodeName(temp_).constData(), QFile::encodeName(path_).constData()) != 0)
        return fail(errno);
    temp_.clear();
    ::close(std::exchange(hold_, -1));
    // The new name reaches the disk with the directory. The file has been replaced by now, so a
    // directory that cannot be synced (a file system without it) is not reported as a failure.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void WholeFileWriter::cancel()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    if (!temp_.isEmpty())
        ::unlink(QFile::encodeName(std::exchange(temp_, QString())).constData());
    if (hold_ >= 0)
        ::close(std::exchange(hold_, -1));
    buffer_.clear();
}

bool WholeFileWriter::fail(int err, const QString &refused)
{
    if (!failed_) {
        error_ = qt_error_string(err);
        systemError_ = err;
        refused_ = refused.isEmpty() ? path_ : refused;
    }
    failed_ = true;
    cancel();
    return false;
}

bool writeWholeFile(const QString &path, QByteArrayView bytes, WriteFailure *failure)
{
    WholeFileWriter w(path);
    if (w.open() && w.write(bytes) && w.commit())
        return true;
    if (failure)
        *failure = {w.systemError(), w.errorString(), w.refused().isEmpty() ? path : w.refused()};
    return false;
}

bool writeWholeFile(const QString &path, QByteArrayView bytes, QString *error, int *systemError)
{
    WriteFailure failure;
    const bool ok = writeWholeFile(path, bytes, &failure);
    if (!ok && error)
        *error = failure.reason;
    if (systemError)
        *systemError = failure.systemError;
    return ok;
}

} // namespace files
