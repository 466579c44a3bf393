#include "monitor/capacity.h"

#include "monitor/placement.h"

#include <algorithm>

namespace monitor {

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

QColor countColour(Fill fill)
{
    switch (fill) {
    case Fill::Near: return QColor(0xff, 0xb0, 0x00);
    case Fill::Full: return QColor(0xff, 0x18, 0x18);
    case Fill::Unlimited:
    case Fill::Below: break;
    }
    return QColor(0x30, 0xff, 0x30);
}

QColor errorColour()
{
    return QColor(0xff, 0x40, 0x30);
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

QString capacityCountText(const QString &hallId, qint32 count, std::optional<int> capacity)
{
    if (!capacity || count < 0)
        return countText(hallId, count);
    return hallId + QStringLiteral(": ") + QString::number(count) + u'/' + QString::number(*capacity);
}

std::optional<int> barPermille(qint32 count, std::optional<int> capacity)
{
    if (!capacity || count < 0)
        return std::nullopt;
    return int(std::min<qint64>(1000, qint64(count) * 1000 / *capacity));
}

qint64 percentOf(qint32 count, int capacity)
{
    return qint64(count) * 100 / capacity;
}

} // namespace monitor
