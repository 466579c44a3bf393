#include "platform/files/filelock.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

mode_t lockFileMode(const QString &dir)
{
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return 0600;
    mode_t mode = 0;
    if (st.st_mode & S_IWUSR)
        mode |= S_IRUSR | S_IWUSR;
    if (st.st_mode & (S_IWGRP | S_ISGID))
        mode |= S_IRGRP | S_IWGRP;
    if (st.st_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode | S_IRUSR | S_IWUSR;
}

namespace {

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// A lock file holds no data: every user who may write its folder takes it, whatever the umask of
// its maker, and no one else opens it. Its owner (only the owner or root can change it, and it
// may be an older one's leftover, narrowed or open to all) gives it the folder's group where that
// may be given and the rights asked, the group's only where the group is the folder's. A folder
// that no one may write at the moment is being kept as it is: the rights stay.
void fitToFolder(int fd, const QString &path, mode_t mode)
{
    struct stat st {}, folder {};
    if (::fstat(fd, &st) != 0 || (st.st_uid != ::geteuid() && ::geteuid() != 0)
        || ::stat(QFile::encodeName(folderOf(path)).constData(), &folder) != 0)
        return;
    if ((folder.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return;
    if (st.st_gid != folder.st_gid && ::fchown(fd, uid_t(-1), folder.st_gid) == 0)
        st.st_gid = folder.st_gid;
    if (st.st_gid != folder.st_gid)
        mode &= ~mode_t(S_IRGRP | S_IWGRP);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        // Kept as it is: the lock still serves those who can open it.
    }
}

} // namespace

std::optional<LockFileRights> lockFileRefusing(const QString &path)
{
    const QByteArray folderName = QFile::encodeName(folderOf(path));
    struct stat st {}, folder {};
    if (::faccessat(AT_FDCWD, folderName.constData(), W_OK | X_OK, AT_EACCESS) != 0
        || ::stat(QFile::encodeName(path).constData(), &st) != 0 || ::stat(folderName.constData(), &folder) != 0)
        return std::nullopt;
    LockFileRights r;
    r.owner = st.st_uid;
    r.group = st.st_gid;
    r.mode = st.st_mode & 07777;
    r.wanted = lockFileMode(folderOf(path));
    r.folderGroup = folder.st_gid;
    return r;
}

FileLock::Result FileLock::acquire(const QString &path, mode_t mode, int waitMs)
{
    release();
    error_ = 0;
    note_.clear();
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ >= 0)
        fitToFolder(fd_, path, mode);
    if (fd_ < 0) {
        error_ = errno;
        return Result::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int command = F_OFD_SETLK;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd_, command, &fl) == 0) {
            held_ = true;
            return Result::Held;
        }
        const int err = errno;
        if (err == EINVAL && command == F_OFD_SETLK) {
            // A file system without open-file-description locks: the process's own lock serves.
            command = F_SETLK;
            continue;
        }
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EACCES) {
            release();
            error_ = err;
            return Result::Failed;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held elsewhere: what the holder says of itself, a few lines at most.
    char buffer[4096];
    ssize_t n;
    while (note_.size() < qsizetype(sizeof buffer) && (n = ::pread(fd_, buffer, sizeof buffer, off_t(note_.size()))) > 0)
        note_.append(buffer, n);
    release();
    return Result::Busy;
}

void FileLock::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    held_ = false;
}

bool FileLock::writeNote(const QByteArray &note)
{
    if (!held_)
        return false;
    if (::ftruncate(fd_, 0) != 0)
        return false;
    qsizetype done = 0;
    while (done < note.size()) {
        const ssize_t n = ::pwrite(fd_, note.constData() + done, size_t(note.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done == note.size() && ::fdatasync(fd_) == 0)
        return true;
    // No half note: an empty one names no holder.
    if (::ftruncate(fd_, 0) != 0) {
    }
    return false;
}

} // namespace files
