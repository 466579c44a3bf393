/*
 * Maps a hall's fill and count to the colour, text and bar length its window shows; with no
 * capacity, or a count below zero, the plain count text and no bar.
 */
#include "monitor/capacity.h"

#include "monitor/placement.h"

#include <algorithm>

namespace monitor {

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
    // 95 of 100 gives 950; 130 of 100 gives 1300, cut to 1000. The product is taken in 64 bits.
    return int(std::min<qint64>(1000, qint64(count) * 1000 / *capacity));
}

qint64 percentOf(qint32 count, int capacity)
{
    return qint64(count) * 100 / capacity;
}

} // namespace monitor
