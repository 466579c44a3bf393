#pragma once
// Inside the table layer: byte order, file access and the header and field checks shared by the
// field codec and the table. Not for use outside platform/db.

#include "platform/db/dbf.h"
#include "platform/files/files.h"
#include "platform/files/tempfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace db::detail {

constexpr char kEndMarker = 0x1A;
constexpr quint8 kCodePage1251 = 0xC9;
constexpr quint8 kFlagStructuralCdx = 0x01;

inline quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}
inline quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint16(u[0] | u[1] << 8);
}
inline void putLe32(char *p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}
inline void putLe16(char *p, quint16 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}

// Fields stored as binary bytes rather than text.
bool isBinaryType(const FieldDef &f);

// The system's reason for an error number, in the language of Qt's translation in use.
QString errnoText(int e);
// A failure the system reported: what failed, its reason, and the error number kept; refused is
// the file or folder the system refused when it is not the table itself.
DbError systemFailure(const QString &name, const QString &what, int e, const QString &refused = QString());
// Writes through the test hook; a short write is a failure.
void writeAt(int fd, const char *data, qint64 size, qint64 offset, const QString &name);
qint64 readAt(int fd, char *data, qint64 size, qint64 offset, const QString &name);
qint64 fileSize(int fd, const QString &name);
void setWriteHook(Table::WriteHook hook);
// fdatasync through the test hook; throws on failure.
void syncData(int fd, const QString &name);
void setSyncHook(Table::SyncHook hook);

// The file name without ".dbf".
QString baseOf(const QString &name);
void syncDir(const QString &dir);
// Puts a new name in dir on disk; throws (what = name) when the system cannot. The sync hook is
// asked with the directory's path.
void syncNewName(const QString &dir, const QString &name);
// Throws unless the fields make a table this layer can create.
void checkFields(const std::vector<FieldDef> &fields, const QString &name);
// Header bytes for fields; keeps extra bytes (the Visual FoxPro back link) from an older header.
QByteArray buildHeader(const Header &base, const std::vector<FieldDef> &fields, quint32 count,
                       const QByteArray &tail);
QByteArray blankRecord(const Header &h);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Serialises writers of one file between processes; OFD locks do not mix with flock.
class WriteLock {
public:
    WriteLock(int fd, const QString &name) : fd_(fd)
    {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x7FFFFFFE;
        fl.l_len = 1;
        while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR)
                throw systemFailure(name, QStringLiteral("cannot lock for writing: "), errno);
        }
    }
    ~WriteLock()
    {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x7FFFFFFE;
        fl.l_len = 1;
        ::fcntl(fd_, F_OFD_SETLK, &fl);
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

private:
    int fd_;
};

// A new file in dir for a rewrite; removed again unless released. Held as files::holdTemporary
// says while the descriptor is open, so that one left by a killed writer can be told apart.
// Made with 0666 for the umask to decide; one that replaces a file takes its access (keepAccessOf).
struct TempFile {
    QString path;
    Fd fd;
    bool keep = false;
    TempFile(const QString &dir, const QString &stem, const QString &name)
    {
        for (int i = 0; i < 100 && fd.get() < 0; ++i) {
            path = QDir(dir).filePath(QStringLiteral(".%1.%2.%3.tmp").arg(stem).arg(::getpid()).arg(i));
            fd = Fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd.get() >= 0 && !files::holdTemporary(fd.get(), path)) {
                fd.reset();   // a cleaner's, going: the next name
                errno = EEXIST;
            }
            if (fd.get() < 0 && errno != EEXIST)
                break;
        }
        if (fd.get() < 0) {
            const int e = errno;
            throw systemFailure(name, QStringLiteral("cannot create a new file in %1: ").arg(dir), e, dir);
        }
    }
    // The permission bits, ACL, group and owner of the file at oldPath that this one replaces
    // (files::keepAccess); nothing without one. A file this user may not write is refused (EACCES,
    // refused() naming it), though the folder's write right would let the rename replace it.
    void keepAccessOf(const QString &oldPath, const QString &name)
    {
        if (!files::mayReplace(oldPath))
            throw systemFailure(name, QStringLiteral("cannot write: "), errno, oldPath);
        if (!files::keepAccess(fd.get(), oldPath))
            throw systemFailure(name, QStringLiteral("cannot set the permissions of the new file: "), errno, path);
    }
    ~TempFile()
    {
        if (!keep)
            ::unlink(QFile::encodeName(path).constData());
    }
    void sync(const QString &name)
    {
        if (::fsync(fd.get()) != 0)
            throw systemFailure(name, QStringLiteral("cannot write: "), errno);
    }
};

} // namespace db::detail
