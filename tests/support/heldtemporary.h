#pragma once
// A temporary file held as a live writer holds it (platform/files/tempfiles.h), for checks that
// a start-up's clean-up leaves it alone.

#include "platform/files/tempfiles.h"
#include "support/tempdir.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

class HeldTemporary {
public:
    explicit HeldTemporary(const QString &path)
    {
        writeAll(path, "being written");
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        held_ = fd_ >= 0 && files::holdTemporary(fd_, path);
    }
    ~HeldTemporary()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldTemporary(const HeldTemporary &) = delete;
    HeldTemporary &operator=(const HeldTemporary &) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

} // namespace testsupport
