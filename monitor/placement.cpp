/*
 * Pure geometry and text helpers for the hall windows: snapping and clamping against the work
 * area's right and bottom edges, stored-position texts, column tiling, display texts and hall
 * keys. Only Tiler holds state, and its next() is called once per window, in order.
 */
#include "monitor/placement.h"

#include "common/functions.h"
#include "platform/ini/inifile.h"

#include <algorithm>

namespace monitor {
namespace {

int rightOf(const QRect &area) { return area.x() + area.width(); }
int bottomOf(const QRect &area) { return area.y() + area.height(); }

// One axis of the snap.
int snapAxis(int pos, int size, int end)
{
    // With end 1280 and size 115: pos 123 has rem 3 and gives 120, pos 127 gives 130, and pos 1160
    // leaves a gap of 5 and snaps to 1165.
    if (end - (pos + size) < 15) {
        pos = end - size;
    } else {
        int rem = pos % 10;
        // C++ % keeps the sign of pos, so -3 gives rem -3. Adding 10 makes it 7, and -3 rounds to
        // 0.
        if (rem < 0)
            rem += 10;
        pos = rem > 5 ? pos - rem + 10 : pos - rem;
    }
    if (pos + size > end)
        pos = end - size;
    // This runs last, so a window larger than the area, where end - size is negative, ends at 0.
    if (pos < 15)
        pos = 0;
    return pos;
}

} // namespace

QPoint snapPosition(QPoint topLeft, QSize size, const QRect &workArea)
{
    return QPoint(snapAxis(topLeft.x(), size.width(), rightOf(workArea)),
                  snapAxis(topLeft.y(), size.height(), bottomOf(workArea)));
}

QPoint clampPosition(QPoint topLeft, QSize size, const QRect &workArea)
{
    const int left = std::max(0, std::min(topLeft.x(), rightOf(workArea) - size.width()));
    const int top = std::max(0, std::min(topLeft.y(), bottomOf(workArea) - size.height()));
    return QPoint(left, top);
}

std::optional<QPoint> parseStoredPosition(const QString &value)
{
    const qsizetype semi = value.indexOf(u';');
    if (semi < 0)
        return std::nullopt;
    // Top comes first and left second, the reverse of QPoint's order.
    const auto top = ini::parseInteger(QStringView(value).left(semi));
    const auto left = ini::parseInteger(QStringView(value).mid(semi + 1));
    if (!top || !left)
        return std::nullopt;
    return QPoint(*left, *top);
}

QString positionText(QPoint topLeft)
{
    return QString::number(topLeft.y()) + u';' + QString::number(topLeft.x());
}

MainPosition parseMainPosition(const QString &value, const QRect &workArea)
{
    MainPosition p;
    if (value.isEmpty())
        return p;
    // The trailing ';' lets the last part parse like the others. Parts after the second are
    // ignored.
    QString rest = value + u';';
    for (int item = 0; item < 2; ++item) {
        const qsizetype semi = rest.indexOf(u';');
        if (semi < 0)
            break;
        const int v = ini::parseInteger(QStringView(rest).left(semi)).value_or(0);
        rest.remove(0, semi + 1);
        if (item == 0)
            p.top = std::max(0, std::min(v, bottomOf(workArea) - 20));
        else
            p.left = std::max(0, std::min(v, rightOf(workArea) - 20));
    }
    return p;
}

Tiler::Tiler(int halls, QSize size, const QRect &workArea) : size_(size), right_(rightOf(workArea))
{
    // A work area lower than one window still gets one row.
    rows_ = std::max(1, bottomOf(workArea) / std::max(1, size.height()));
    // With bottom 1040 and height 30, rows = 34 and lastRowTop = 990. With 40 halls, columns = 2,
    // and right 1280 with width 165 gives x = 950.
    lastRowTop_ = (rows_ - 1) * size.height();
    const int n = std::max(1, halls);
    columns_ = n / rows_ + (n % rows_ ? 1 : 0);
    x_ = std::max(0, right_ - columns_ * size.width());
}

QPoint Tiler::next()
{
    const QPoint at(x_, y_);
    y_ += size_.height();
    // After the last row, placement moves one column right; a column that would cross the right
    // edge wraps to x 0.
    if (y_ > lastRowTop_) {
        y_ = 0;
        x_ += size_.width();
        if (x_ > right_ - size_.width())
            x_ = 0;
    }
    return at;
}

QString countText(const QString &hallId, qint32 count)
{
    return hallId + u':' + common::PadLeft(QString::number(count), 6, u' ');
}

QString errorDisplayText(const QString &hallId)
{
    return hallId + QStringLiteral(": Error");
}

QString hallIdFromCaption(const QString &caption)
{
    QString c = caption;
    const qsizetype amp = c.indexOf(u'&');
    if (amp >= 0)
        c.remove(amp, 1);
    return c.left(2);
}

QString hallNameFromCaption(const QString &caption)
{
    return caption.mid(3);
}

std::optional<QString> hallKey(const QString &hallId)
{
    if (hallId.isEmpty() || hallId.size() > 2)
        return std::nullopt;
    for (QChar c : hallId) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    // "5" gives "05", and "07" stays "07".
    return common::PadLeft(QString::number(hallId.toInt()), 2, u'0');
}

bool isHallKey(const QString &hallId)
{
    const auto key = hallKey(hallId);
    // So "5" is not a key, because its key "05" differs.
    return key && *key == hallId;
}

int clampAlpha(int value)
{
    return std::clamp(value, 25, 255);
}

} // namespace monitor
