/*
 * Turns one day-table row into a Passage. Key fields are screened for NUL bytes, EVENT_TIME is
 * converted by passageSeconds, and the counts and direction are read through wholeNumber. The
 * first fault found comes back as a Broken; on success the result is empty.
 */
#include "common/rows/passage.h"

namespace rowmodel {

int passageSeconds(QByteArrayView t)
{
    // The time must fill exactly the first eight bytes, and anything after them may only be blanks
    // or NULs. So "07:05:30  " passes, while "7:05:30 " fails because byte 2 is '0', not ':'.
    if (t.size() < 8 || !blank(t.sliced(8)) || t[2] != ':' || t[5] != ':')
        return -1;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        const char a = t[i * 3], b = t[i * 3 + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9')
            return -1;
        v[i] = (a - '0') * 10 + (b - '0');
    }
    if (v[0] > 23 || v[1] > 59 || v[2] > 59)
        return -1;
    // E.g. "07:05:30" gives 7*3600 + 5*60 + 30 = 25530.
    return v[0] * 3600 + v[1] * 60 + v[2];
}

std::optional<Broken> readPassage(const Record &r, const std::array<int, PassageFields> &col, Passage &out)
{
    // A NUL byte anywhere in a key field refuses the row before the time or counts are read,
    // trailing padding included.
    for (int f : {NumCount, NumDoor, NumArea1, NumArea2})
        if (holdsNul(r.raw(col[size_t(f)])))
            return Broken{QLatin1String(kPassageFieldNames[size_t(f)]), QStringLiteral("holds a NUL byte")};
    const QByteArrayView time = r.raw(col[EventTime]);
    if ((out.seconds = passageSeconds(time)) < 0)
        return Broken{QLatin1String(kPassageFieldNames[EventTime]), QStringLiteral("\"%1\" is not a time").arg(printable(time))};
    std::optional<Broken> broken;
    const auto number = [&](PassageField f, qint64 &to) {
        if (broken)
            return;
        if (const std::optional<qint64> n = wholeNumber(r.raw(col[size_t(f)]), kPassageFieldNames[size_t(f)], broken))
            to = *n;
    };
    // number() does nothing once broken is set, so only the first faulty field is reported; out
    // keeps whatever was read before it.
    number(Count1, out.count1);
    number(Count2, out.count2);
    // wholeNumber reads a blank as 0, so a blank direction has to be refused here. It is skipped
    // when a count has already failed, so the first fault still wins.
    if (!broken && blank(r.raw(col[Direction])))
        return Broken{QLatin1String(kPassageFieldNames[Direction]), QStringLiteral("is blank")};
    number(Direction, out.direction);
    return broken;
}

} // namespace rowmodel
