#pragma once
// The process's soft limit of open files lowered for a test, and put back as it was at the end.

#include <sys/resource.h>

#include <algorithm>

namespace testsupport {

class LowerOpenFiles {
public:
    // soft: the limit wanted (at most the hard limit); ok() says whether it took.
    explicit LowerOpenFiles(rlim_t soft)
    {
        if (getrlimit(RLIMIT_NOFILE, &before_) != 0)
            return;
        rlimit low = before_;
        low.rlim_cur = std::min<rlim_t>(soft, before_.rlim_max);
        ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
        soft_ = low.rlim_cur;
    }
    ~LowerOpenFiles()
    {
        if (ok_)
            setrlimit(RLIMIT_NOFILE, &before_);
    }
    LowerOpenFiles(const LowerOpenFiles &) = delete;
    LowerOpenFiles &operator=(const LowerOpenFiles &) = delete;

    bool ok() const { return ok_; }
    rlim_t soft() const { return soft_; }

private:
    rlimit before_ {};
    rlim_t soft_ = 0;
    bool ok_ = false;
};

} // namespace testsupport
