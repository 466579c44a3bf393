#pragma once
// One copy of a program at a time: a lock file named after the program in the user's runtime
// directory, held with flock() so the system releases it when the process dies.

#include <QString>

namespace instance {

class SingleInstance {
public:
    explicit SingleInstance(const QString &name);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when this process now holds the name (or already held it).
    bool acquire();
    bool held() const { return fd_ >= 0; }
    QString lockPath() const { return path_; }

private:
    QString path_;
    int fd_ = -1;
};

// $XDG_RUNTIME_DIR, else the user's cache directory.
QString lockDirectory();

} // namespace instance
