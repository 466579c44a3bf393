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
    return s ? s() : QDateTime::currentDateTime();
}

void setNow(std::function<QDateTime()> s)
{
    std::lock_guard lock(mutex);
    source() = std::move(s);
}

} // namespace clock_seam
