#include "server/core/startup.h"

#include "common/functions.h"
#include "common/language.h"
#include "platform/ini/inifile.h"

#include <limits>

namespace server {

Placement parsePlacement(const QString &value, const QRect &workArea)
{
    Placement p;
    if (value.isEmpty())
        return p;
    QString rest = value + u';';
    const int bottom = workArea.y() + workArea.height();
    const int right = workArea.x() + workArea.width();
    for (int item = 0; item < 4 && !rest.isEmpty(); ++item) {
        const qsizetype semi = rest.indexOf(u';');
        if (semi < 0)
            break;
        const int v = ini::parseInteger(QStringView(rest).left(semi)).value_or(0);
        rest.remove(0, semi + 1);
        switch (item) {
        case 0:
            p.top = std::max(0, std::min(v, bottom - 20));
            break;
        case 1:
            p.left = std::max(0, std::min(v, right - 20));
            break;
        case 2:
            p.height = std::max(kMinHeight, std::min(v, workArea.height()));
            break;
        case 3:
            p.width = std::max(kMinWidth, std::min(v, workArea.width()));
            break;
        }
    }
    return p;
}

QString placementText(int top, int left, int height, int width)
{
    return QStringLiteral("%1;%2;%3;%4").arg(top).arg(left).arg(height).arg(width);
}

int timerInterval(qint64 value, int unitMs, int fallbackMs)
{
    if (value <= 0 || unitMs <= 0)
        return fallbackMs;
    if (value > std::numeric_limits<int>::max() / unitMs)
        return fallbackMs;
    return int(value * unitMs);
}

QStringList allowedAddresses(const QString &value)
{
    QStringList out;
    QString rest = value;
    if (!rest.isEmpty())
        rest += u';';
    while (!rest.isEmpty()) {
        const qsizetype semi = rest.indexOf(u';');
        const QString entry = rest.left(semi);
        rest.remove(0, semi + 1);
        if (common::IsValidIP(entry) && entry != QStringLiteral("127.0.0.1"))
            out.append(entry);
    }
    return out;
}

bool isBareFileName(const QString &name)
{
    return common::isBareFileName(name);
}

} // namespace server
