#pragma once
// One copy of a program at a time: a lock file named after the program in the user's runtime
// directory, held with flock() so the system releases it when the process dies.

#include <QString>

namespace instance {

enum class Acquire {
    Held,        // this process holds the name now (or already held it)
    OtherCopy,   // another holder has it: a second copy
    Failed,      // the lock file cannot be created or locked; error() says why
};

class SingleInstance {
public:
    explicit SingleInstance(const QString &name);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    Acquire acquire();
    bool held() const { return fd_ >= 0; }
    QString lockPath() const { return path_; }
    // Why the last acquire() failed: the lock file and the system's reason.
    QString error() const { return error_; }

private:
    QString path_;
    QString error_;
    int fd_ = -1;
};

// $XDG_RUNTIME_DIR, else the user's cache directory.
QString lockDirectory();

} // namespace instance
