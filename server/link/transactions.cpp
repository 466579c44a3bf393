#include "server/link/transactions.h"

#include <algorithm>

namespace server {
namespace {

bool bcdOk(std::uint8_t b)
{
    return (b >> 4) <= 9 && (b & 15) <= 9;
}

int bcdValue(std::uint8_t b)
{
    return (b >> 4) * 10 + (b & 15);
}

// Two characters per byte, each nibble as its decimal value (as received, even when not BCD).
QString twoDigits(std::uint8_t b)
{
    return QString::number(b >> 4) + QString::number(b & 15);
}

} // namespace

TransRow parseTransaction(const std::uint8_t *r, const QString &networkNumber, const ControllerDoors &doors,
                          const QDate &today)
{
    TransRow row;
    std::copy(r, r + TransactionRecordSize, row.Record.begin());
    row.NUM_COUNT = networkNumber;
    const std::uint8_t type = r[0];
    const std::int32_t count1 = r[1] | (r[2] << 8);
    const std::int32_t count2 = r[3] | (r[4] << 8);
    auto door = [&](int n) {
        row.NUM_DOOR = QString::number(n);
        const DoorInfo &d = doors[size_t(n - 1)];
        row.DIRECTION = d.Direction;
        row.NUM_AREA_1 = d.Area1;
        row.NUM_AREA_2 = d.Area2;
    };
    if (type == 0xFF) {
        row.NUM_DOOR = QStringLiteral("0");
        row.DIRECTION = 9;
        row.NUM_AREA_1 = row.NUM_AREA_2 = QStringLiteral("99");
    } else if (type >= 0xF0 && type <= 0xF3) {
        door((type & 1) ? 2 : 1);
        row.DIRECTION = (type & 2) ? 7 : 8;
    } else {
        door(type == 0x01 ? 2 : 1);
        row.COUNT_1 = count1;
        row.COUNT_2 = count2;
    }

    const std::uint8_t sec = r[5], min = r[6], hour = r[7], day = r[8], month = r[9], year = r[10];
    const QString timeText = twoDigits(hour) + u':' + twoDigits(min) + u':' + twoDigits(sec);
    const QString dateText = twoDigits(day) + u'.' + twoDigits(month) + u'.' + twoDigits(year);

    const bool timeOk = bcdOk(sec) && bcdOk(min) && bcdOk(hour) && bcdValue(hour) <= 23 && bcdValue(min) <= 59
                     && bcdValue(sec) <= 59;
    row.EVENT_TIME = timeOk ? timeText : QStringLiteral("00:00:00");
    row.BadTime = !timeOk;

    QDate date;
    if (bcdOk(day) && bcdOk(month) && bcdOk(year)) {
        const int first = today.year() - 50; // the window's first year
        int y = first - first % 100 + bcdValue(year);
        if (y < first)
            y += 100;
        date = QDate(y, bcdValue(month), bcdValue(day));
    }
    row.BadDate = !date.isValid();
    row.Date = row.BadDate ? QDate(2001, 1, 1) : date;

    row.Text = QStringList{networkNumber, row.NUM_DOOR, dateText, timeText, QString::number(row.COUNT_1),
                           QString::number(row.COUNT_2), QString::number(row.DIRECTION), row.NUM_AREA_1,
                           row.NUM_AREA_2}
                   .join(u';');
    return row;
}

} // namespace server
