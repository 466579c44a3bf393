/*
 * Checks the forms of report list entries and definition values, and reads range entries as
 * numbers and minute spans. Small tests for a digit, a weekday number, a day, a clock time and a
 * month combine through rangeOf into the entry tests. checkDefinition runs those tests over each
 * of a record's lists. It returns the first failure as the er56 text filled with the field's name
 * and value. InRange and the weekday conversions read entries split at the first dash, as the
 * checks split them.
 */
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"

namespace reports {

namespace {

bool digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// "n" or "a-b", each side checked by one.
template <typename One>
bool rangeOf(const QString &entry, One one)
{
    // Only the first dash splits: "1-3-5" has "3-5" as its second side, which no single-value test
    // accepts.
    const qsizetype dash = entry.indexOf(u'-');
    if (dash < 0)
        return one(entry);
    return one(entry.left(dash)) && one(entry.mid(dash + 1));
}

bool weekdayNumber(const QString &s)
{
    return s.size() == 1 && s[0] >= u'1' && s[0] <= u'7';
}

bool weekdayNumberOrUnknown(const QString &s)
{
    return s == QLatin1String("0") || weekdayNumber(s);
}

bool dayNumber(const QString &s)
{
    // No leading zero and at most two digits: "0", "07" and "100" fail, and "32" fails on its
    // value.
    if (s.isEmpty() || s.size() > 2 || s[0] == u'0' || !digit(s[0]) || (s.size() == 2 && !digit(s[1])))
        return false;
    return s.toInt() <= 31;
}

bool twoDigits(const QString &s, qsizetype at, int max)
{
    // Callers check the length first, so at and at + 1 lie inside s.
    return digit(s[at]) && digit(s[at + 1]) && s.mid(at, 2).toInt() <= max;
}

bool clockTime(const QString &s)
{
    return s.size() == 5 && s[2] == u':' && twoDigits(s, 0, 23) && twoDigits(s, 3, 59);
}

// "MM.YYYY"
bool month(const QString &s)
{
    // The month must be 01..12 and the year four digits: "00.2024" and "13.2024" both fail.
    if (s.size() != 7 || s[2] != u'.' || !twoDigits(s, 0, 12) || s.left(2) == QLatin1String("00"))
        return false;
    for (int i = 3; i < 7; ++i) {
        if (!digit(s[i]))
            return false;
    }
    return true;
}

bool directionMark(const QString &entry)
{
    return entry.endsWith(QLatin1String(" >")) || entry.endsWith(QLatin1String(" <"));
}

QString bad(const QString &what, const QString &value)
{
    return messageTexts()(QStringLiteral("er56")).arg(what, value);
}

} // namespace

QString fitLabel(const QString &head, const QString &name, const QString &tail, qsizetype width)
{
    // Example: head "01:1: " (6) and tail " >" (2) at width 50 leave room for 42 characters of the
    // name.
    const qsizetype room = width - head.size() - tail.size();
    // When head and tail alone exceed the width, the head is cut to make room for the tail and no
    // name is kept.
    if (room < 0)
        return head.left(width - tail.size()) + tail;
    QString cut = name.left(room);
    // Trailing spaces are dropped only when the name was cut; a name that fits whole keeps its
    // own.
    while (cut.size() < name.size() && cut.endsWith(u' '))
        cut.chop(1);   // no gap left before the tail
    return head + cut + tail;
}

bool isDoorEntry(const QString &entry)
{
    // "NN:D: " + name + " >": at least eight characters
    return entry.size() >= 8 && entry.size() <= kEntryWidth && digit(entry[0]) && digit(entry[1]) && entry[2] == u':'
           && (entry[3] == u'1' || entry[3] == u'2') && entry[4] == u':' && entry[5] == u' '
           && directionMark(entry);
}

bool isHallEntry(const QString &entry)
{
    // "HH: " + name + " >": at least six characters
    return entry.size() >= 6 && entry.size() <= kEntryWidth && digit(entry[0]) && digit(entry[1]) && entry[2] == u':' && entry[3] == u' '
           && directionMark(entry);
}

bool isWeekdayEntry(const QString &entry)
{
    return rangeOf(entry, weekdayNumber);
}

bool isWeekdayNumbersEntry(const QString &entry, bool unknownWeekdays)
{
    return unknownWeekdays ? rangeOf(entry, weekdayNumberOrUnknown) : isWeekdayEntry(entry);
}

bool isDayEntry(const QString &entry)
{
    return rangeOf(entry, dayNumber);
}

bool isTimeEntry(const QString &entry)
{
    return rangeOf(entry, clockTime);
}

std::optional<MinuteSpan> timeEntryMinutes(const QString &entry)
{
    if (!isTimeEntry(entry))
        return std::nullopt;
    const auto minute = [](const QString &hhmm) { return hhmm.left(2).toInt() * 60 + hhmm.mid(3, 2).toInt(); };
    const qsizetype dash = entry.indexOf(u'-');
    // Example: "09:30-17:45" gives 570 and 1065; "12:00" gives 720 for both ends.
    return MinuteSpan{minute(dash < 0 ? entry : entry.left(dash)), minute(dash < 0 ? entry : entry.mid(dash + 1))};
}

bool isPeriodValue(const QString &value)
{
    const qsizetype dash = value.indexOf(u'-');
    return dash >= 0 && month(value.left(dash)) && month(value.mid(dash + 1));
}

bool isDoorAreaEntry(const QString &entry, int type)
{
    return type == 1 || type == 3 ? isDoorEntry(entry) : isHallEntry(entry);
}

QString checkDefinition(const Report &r, bool unknownWeekdays)
{
    if (r.type < 1 || r.type > kOccupancyKind)
        return bad(QStringLiteral("type"), QString::number(r.type));
    if (r.name.size() > 50 || r.name.contains(u'&'))
        return bad(QStringLiteral("name"), r.name);
    // An occupancy report with a period is checked like kinds 1 and 2: exactly one period, in
    // order.
    if (r.type <= 2 || (r.type == kOccupancyKind && !r.periods.isEmpty())) {
        if (r.periods.size() != 1)
            return bad(QStringLiteral("periods"), r.periods.join(u' '));
        const QString &p = r.periods.front();
        if (!isPeriodValue(p))
            return bad(QStringLiteral("periods"), p);
        const qsizetype dash = p.indexOf(u'-');
        // Year times 100 plus month orders the months: "11.2023-02.2024" gives 202311 and 202402
        // and passes, while the reverse range is refused.
        const auto key = [](const QString &m) { return m.mid(3).toInt() * 100 + m.left(2).toInt(); };
        if (key(p.mid(dash + 1)) < key(p.left(dash)))
            return bad(QStringLiteral("periods"), p);
    }
    else {
        // All three counts are checked, chosen or not, and each must lie in 1..48.
        const struct { const char *what; qint32 value; } counts[] = {
            {"lastM", r.lastMValue}, {"lastD", r.lastDValue}, {"lastT", r.lastTValue}};
        for (const auto &c : counts) {
            if (c.value < 1 || c.value > 48)
                return bad(QString::fromLatin1(c.what), QString::number(c.value));
        }
    }
    for (const QString &e : r.doorArea) {
        if (!isDoorAreaEntry(e, r.type))
            return bad(QStringLiteral("door_area"), e);
    }
    for (const QString &e : r.weekdays) {
        if (!isWeekdayNumbersEntry(e, unknownWeekdays))
            return bad(QStringLiteral("weekdays"), e);
    }
    // Lists are checked in order (door areas, weekdays, days, times), and the first bad entry is
    // the one reported.
    const struct { const char *what; const QStringList &list; bool (*form)(const QString &); } lists[] = {
        {"days", r.days, isDayEntry}, {"times", r.times, isTimeEntry}};
    for (const auto &l : lists) {
        for (const QString &e : l.list) {
            if (!l.form(e))
                return bad(QString::fromLatin1(l.what), e);
        }
    }
    return {};
}

QString checkChosenGroup(const Report &r)
{
    // Outside kinds 1 and 2, and outside an occupancy report with a period, the flags lastMEmpty,
    // lastDEmpty and lastTEmpty must add up to exactly one.
    if (r.type >= 3 && !(r.type == kOccupancyKind && !r.periods.isEmpty()) && int(r.lastMEmpty) + int(r.lastDEmpty) + int(r.lastTEmpty) != 1)
        return bad(QStringLiteral("empty"), QStringLiteral("lastM/lastD/lastT"));
    return {};
}

bool InRange(const QString &entry, int n)
{
    const qsizetype dash = entry.indexOf(u'-');
    bool okLow = false;
    bool okHigh = false;
    // toInt's flag rejects bounds that are not numbers; "5-3" parses but holds nothing, since no n
    // is both at least 5 and at most 3.
    const int low = (dash < 0 ? entry : entry.left(dash)).toInt(&okLow);
    const int high = (dash < 0 ? entry : entry.mid(dash + 1)).toInt(&okHigh);
    return okLow && okHigh && low <= n && n <= high;
}

QString WeekdayNumber(const QString &name, const QStringList &weekdayNames)
{
    // Only the first seven names count, and the first match wins.
    for (qsizetype i = 0; i < weekdayNames.size() && i < 7; ++i) {
        if (weekdayNames[i] == name)
            return QString::number(i + 1);
    }
    return QStringLiteral("0");
}

QString WeekdayName(const QString &number, const QStringList &weekdayNames)
{
    if (number.size() != 1 || number[0] < u'1' || number[0] > u'7')
        return {};
    // "3" gives index 2; a list with fewer names than that gives an empty name.
    const int i = number[0].unicode() - u'1';
    return i < weekdayNames.size() ? weekdayNames[i] : QString();
}

QString WeekdayRangeToNumbers(const QString &entry, const QStringList &weekdayNames)
{
    const qsizetype dash = entry.indexOf(u'-');
    if (dash < 0)
        return WeekdayNumber(entry, weekdayNames);
    return WeekdayNumber(entry.left(dash), weekdayNames) + u'-' + WeekdayNumber(entry.mid(dash + 1), weekdayNames);
}

QString WeekdayNumbersToNames(const QString &entry, const QStringList &weekdayNames)
{
    const qsizetype dash = entry.indexOf(u'-');
    if (dash < 0)
        return WeekdayName(entry, weekdayNames);
    return WeekdayName(entry.left(dash), weekdayNames) + u'-' + WeekdayName(entry.mid(dash + 1), weekdayNames);
}

} // namespace reports
