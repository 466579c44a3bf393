#include "common/capacity.h"

#include <algorithm>

namespace common {

Fill fillOf(qint32 count, std::optional<int> capacity, int nearPercent)
{
    if (!capacity)
        return Fill::Unlimited;
    if (count < 0)
        return Fill::Below;
    if (count >= *capacity)
        return Fill::Full;
    // Whole numbers: 89.99 per cent is not rounded up to the line.
    if (qint64(count) * 100 >= qint64(nearPercent) * *capacity)
        return Fill::Near;
    return Fill::Below;
}

namespace {

std::optional<int> wholeIn(const QString &value, int low, int high)
{
    const QString t = value.trimmed();
    // Plain digits only: "1e3", "0x10", "+5" and "12.0" are not what the operator meant to write.
    if (t.isEmpty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const int n = t.toInt();
    if (n < low || n > high)
        return std::nullopt;
    return n;
}

} // namespace

std::optional<int> parseCapacity(const QString &value)
{
    return wholeIn(value, kCapacityMin, kCapacityMax);
}

std::optional<int> parseNearFull(const QString &value)
{
    return wholeIn(value, kNearFullMin, kNearFullMax);
}

} // namespace common
