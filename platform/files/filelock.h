#pragma once
// A write lock on a whole file, held through one open file: fcntl's open-file-description lock,
// or the process's own record lock where the file system refuses those. The system lets it go
// when the file is closed or the process dies, so a killed holder never blocks the next one, and
// network file systems that pass byte-range locks on make it reach other machines.

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

namespace files {

// The rights of a lock file in dir: read and write for the owner always, for the group when it may
// write dir or dir is setgid, for others when they may write dir; nothing for the rest (2775 and
// 2755 give 0660, 0755 gives 0600). A setgid folder is its group's: the group keeps read and write
// while the folder's group write is taken away for a while (2555, 2755), so that the lock lets the
// group in again once it is given back. So a member of a setgid folder's group may open the file
// and hold a lock (even a read lock that keeps a writer out) while it may not write the folder:
// the group is trusted as a whole. Others who may not write the folder cannot open the file.
mode_t lockFileMode(const QString &dir);

// A lock file that refuses its user although the user may write its folder: its owner and group,
// its rights, the rights lockFileMode gives it and the folder's group.
struct LockFileRights {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    mode_t wanted = 0;
    gid_t folderGroup = 0;
};
// nullopt where the folder itself refuses this user (the folder's rights are what to mend) or
// the file cannot be looked at.
std::optional<LockFileRights> lockFileRefusing(const QString &path);

class FileLock {
public:
    enum class Result {
        Held,     // this object holds the lock now
        Busy,     // another holder has it (after the wait); note() gives what it wrote
        Failed,   // the file cannot be opened or locked; error() is the system's error number
    };

    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Opens path, creating it, and tries the lock until waitMs has passed. A file of this user's
    // (or any, for root), new or left by an earlier maker, takes mode and the group of its folder
    // where this user may give them (the umask does not narrow it: those who share the folder must
    // open it); another user's keeps its rights. A folder that no one may write at the moment
    // leaves the rights as they are: it says nothing of who may write it later.
    Result acquire(const QString &path, mode_t mode, int waitMs = 0);
    // Closing the file lets the lock go.
    void release();
    bool held() const { return held_; }
    int error() const { return error_; }

    // The holder's note: replaces the file's contents, synced so that another machine reading it
    // over a share sees it. False (the file emptied) when it cannot be written.
    bool writeNote(const QByteArray &note);
    // What the holder wrote, read when acquire() found the lock busy.
    QByteArray note() const { return note_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int error_ = 0;
    QByteArray note_;
};

} // namespace files
