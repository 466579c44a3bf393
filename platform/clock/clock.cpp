#include "platform/clock/clock.h"

#include <mutex>

namespace clock_seam {
namespace {
std::mutex mutex;
std::function<QDateTime()> &source()
{
    static std::function<QDateTime()> s;
    return s;
}
} // namespace

QDateTime now()
{
    std::function<QDateTime()> s;
    {
        std::lock_guard lock(mutex);
        s = source();
    }
    if (s)
        return s();
    // Local time goes through the C library's time-zone state, whose own lock the thread
    // sanitizer cannot see; one lock of ours around it keeps threads that read the clock
    // (the worker and the interface) visibly apart.
    std::lock_guard lock(mutex);
    return QDateTime::currentDateTime();
}

void setNow(std::function<QDateTime()> s)
{
    std::lock_guard lock(mutex);
    source() = std::move(s);
}

} // namespace clock_seam
