#pragma once
// File names that match without regard to case, as on the file systems the data came from.

#include <QString>
#include <QStringList>

namespace files {

// The entry of dir whose name equals name without regard to case; an exact match wins.
// Empty when there is none.
QString findNoCase(const QString &dir, const QString &name);

// Path of name inside dir: the existing entry when one matches without regard to case,
// otherwise dir/name as asked (so a new file keeps the spelling asked for).
QString resolveNoCase(const QString &dir, const QString &name);

// Ordinary files of dir whose names end with suffix, compared without regard to case; sorted.
QStringList filesEndingWith(const QString &dir, const QString &suffix);

// What tells one state of a file from another: device, inode, size and both times. An unchanged
// identity means unchanged contents, unless the file changed within the file system's coarse
// time step: settledAt tells whether its last change lies far enough back to trust that.
struct Identity {
    quint64 dev = 0;
    quint64 ino = 0;
    qint64 size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    bool operator==(const Identity &) const = default;
    // Last changed more than two seconds before nowNs (nanoseconds since the epoch).
    bool settledAt(qint64 nowNs) const;
};

// False when path is no regular file (or cannot be looked at).
bool identity(const QString &path, Identity &out);
// The same of an open file: the one actually read, whatever its path names by now.
bool identity(int fd, Identity &out);

// Files shared by several users: every data file is made with 0666 and the umask decides the
// rest. A new file (fd) about to replace the file at oldPath takes that file's permission bits,
// its access ACL (or none, as it had none), and its group and owner where the system lets this
// user give them (an ordinary user gives only a group it belongs to): a rewrite never fails over
// an owner it cannot give. The folder's write right alone would let the rename replace a file its
// user may only read: such a file is refused (mayReplace). True without an old file; false with
// errno set when the old file is refused (EACCES) or its permission bits or ACL cannot be set.
bool keepAccess(int fd, const QString &oldPath);

// Whether this user (its effective ids, with ACLs) may write the file at path, as an editor asks
// before it saves: false with errno EACCES (or EROFS) only when the system says no. A missing file
// or one the system cannot tell about is no refusal; the rewrite itself decides then.
bool mayReplace(const QString &path);

} // namespace files
