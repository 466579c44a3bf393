#pragma once
// A real full file system for tests of writers: a small tmpfs mounted in a mount namespace of the
// test's own (so nothing outside sees it), filled up with a file. As root the calling thread gets
// a mount namespace; otherwise a user namespace is tried as well, which the kernel grants only to a
// process that has no other thread yet. Where the kernel refuses both, skipReason() says why.
//
//     testsupport::FullDisk disk;
//     if (!disk.mounted())
//         GTEST_SKIP() << disk.skipReason().toStdString();
//     writeAll(disk.filePath("config.ini"), original);
//     disk.fill();                                   // no byte left
//     ... the writer fails, the file is still original

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

namespace detail {

inline bool writeProcFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Empty once this thread has a mount namespace whose mounts nobody else sees; else the reason.
inline QString enterPrivateMountNamespace()
{
    static thread_local QString reason = [] {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWNS) != 0) {
            const QString asRoot = QString::fromLocal8Bit(std::strerror(errno));
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return QStringLiteral("no mount namespace: %1; with a user namespace: %2")
                    .arg(asRoot, QString::fromLocal8Bit(std::strerror(errno)));
            writeProcFile("/proc/self/setgroups", "deny");
            if (!writeProcFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
                || !writeProcFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
                return QStringLiteral("the user namespace's id maps cannot be written");
        }
        // Mounts made from here on must not reach the namespace the test was started in.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("the mounts cannot be made private: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }();
    return reason;
}

} // namespace detail

class FullDisk {
public:
    explicit FullDisk(qint64 bytes = 256 * 1024)
    {
        if (!dir_.isValid()) {
            reason_ = QStringLiteral("no temporary directory");
            return;
        }
        reason_ = detail::enterPrivateMountNamespace();
        if (!reason_.isEmpty())
            return;
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData())
            != 0) {
            reason_ = QStringLiteral("the kernel refuses to mount a tmpfs: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted_ = true;
    }

    ~FullDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }

    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool mounted() const { return mounted_; }
    QString skipReason() const { return reason_; }
    QString path() const { return dir_.path(); }
    QString filePath(const QString &name) const { return QDir(dir_.path()).filePath(name); }

    // Takes every free byte but `room` with one file; `room` is rounded to the file system's blocks.
    // False when the file system does not fill as asked.
    bool fill(qint64 room = 0)
    {
        const QByteArray path = QFile::encodeName(filePath(QStringLiteral("filler")));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        for (;;) {
            const qint64 free = freeBytes();
            if (free <= room)
                break;
            const qint64 piece = std::min<qint64>(block.size(), free - room);
            if (::write(fd, block.constData(), size_t(piece)) <= 0)
                break;
        }
        ::fsync(fd);
        ::close(fd);
        return room > 0 ? freeBytes() <= room : freeBytes() == 0;
    }

    qint64 freeBytes() const
    {
        struct statvfs st {};
        if (::statvfs(QFile::encodeName(dir_.path()).constData(), &st) != 0)
            return -1;
        return qint64(st.f_bavail) * qint64(st.f_frsize);
    }

    // Files of the directory besides the filler: a writer that failed leaves no temporary file.
    QStringList entries() const
    {
        QStringList out = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                      | QDir::NoDotAndDotDot);
        out.removeAll(QStringLiteral("filler"));
        return out;
    }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    QString reason_;
};

} // namespace testsupport
