/*
 * Builds SQL text that sums one count column of a day table for one door or hall entry, and
 * narrows it by time ranges and whole hours. base picks the column and the key condition from the
 * entry's trailing '>' and the pass. keyOf gives the same choice as field names and literal
 * values. The time helpers make parenthesised EVENT_TIME ranges, which plain, hour, split and
 * fixedSplit append to a base text. Each helper only joins strings.
 */
#include "reports/engine/querytext.h"

#include "reports/engine/entries.h"

namespace reports::querytext {

QString base(int type, const QString &table, const QString &entry, int pass)
{
    const bool in = entry.endsWith(u'>');
    QString text = pass == 1 ? QStringLiteral("SELECT SUM(COUNT_1) as Summa FROM ")
                             : QStringLiteral("SELECT SUM(COUNT_2) as Summa FROM ");
    text += table;
    if (type == 1 || type == 3) {
        // in: COUNT_1 of the rows counted 1->2 (DIRECTION 0), COUNT_2 of those counted 2->1
        const bool directionZero = (pass == 1) == in;
        text += QStringLiteral(" WHERE NUM_COUNT='") + entry.left(2) + QStringLiteral("' AND NUM_DOOR='")
                + entry.mid(3, 1)
                + (directionZero ? QStringLiteral("' AND DIRECTION=0") : QStringLiteral("' AND DIRECTION=1"));
    }
    else {
        // into the hall: COUNT_1 where it lies on side 2, COUNT_2 where it lies on side 1
        const bool side2 = (pass == 1) == in;
        text += (side2 ? QStringLiteral(" WHERE NUM_AREA_2='") : QStringLiteral(" WHERE NUM_AREA_1='"))
                + entry.left(2) + u'\'';
    }
    return text;
}

Key keyOf(int type, const QString &entry, int pass)
{
    using Literal = db::sqlsums::TableSums::Literal;
    const bool in = entry.endsWith(u'>');
    Key k;
    k.sumField = pass == 1 ? QStringLiteral("COUNT_1") : QStringLiteral("COUNT_2");
    // Key values that base quotes get text literals made from UTF-8 bytes. DIRECTION, which base
    // leaves unquoted, gets a numeric literal 0 or 1.
    const auto text = [](const QString &s) { return Literal{true, s.toUtf8(), 0}; };
    if (type == 1 || type == 3) {
        const bool directionZero = (pass == 1) == in;
        k.fields = QStringList{QStringLiteral("NUM_COUNT"), QStringLiteral("NUM_DOOR"), QStringLiteral("DIRECTION")};
        k.values = {text(entry.left(2)), text(entry.mid(3, 1)), Literal{false, {}, directionZero ? 0 : 1}};
    }
    else {
        const bool side2 = (pass == 1) == in;
        k.fields = QStringList{side2 ? QStringLiteral("NUM_AREA_2") : QStringLiteral("NUM_AREA_1")};
        k.values = {text(entry.left(2))};
    }
    return k;
}

QString rangeCondition(const QString &timeEntry)
{
    // the entry's first and last minute, the last whole; an entry of another form as written
    const std::optional<MinuteSpan> span = timeEntryMinutes(timeEntry);
    const auto clock = [](int minute) {
        return QStringLiteral("%1:%2").arg(minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0'));
    };
    const qsizetype dash = timeEntry.indexOf(u'-');
    // A parsed entry gets both ends rebuilt from minutes, so minute 545 becomes "09:05". Otherwise
    // the text is split at the dash, and an entry with no dash serves as both ends.
    const QString from = span ? clock(span->first) : dash < 0 ? timeEntry : timeEntry.left(dash);
    const QString to = span ? clock(span->last) : dash < 0 ? timeEntry : timeEntry.mid(dash + 1);
    // Seconds ":00" and ":59" make the last minute count in full: "09:05-09:10" covers 09:05:00
    // through 09:10:59.
    return QStringLiteral(" (EVENT_TIME >= '") + from + QStringLiteral(":00' AND EVENT_TIME <= '") + to
           + QStringLiteral(":59') ");
}

QString timeFilter(const QStringList &timeEntries)
{
    QString text;
    for (const QString &e : timeEntries) {
        // " OR " goes only between conditions, so an empty list gives an empty filter.
        if (!text.isEmpty())
            text += QStringLiteral(" OR ");
        text += rangeCondition(e);
    }
    return text;
}

QString hourCondition(const QString &hour)
{
    return QStringLiteral(" (EVENT_TIME >= '") + hour + QStringLiteral(":00:00' AND EVENT_TIME <= '") + hour
           + QStringLiteral(":59:59') ");
}

QString hourPrefix(const QStringList &hours)
{
    // The empty result lets split put the prefix before the range condition with no other check.
    if (hours.isEmpty())
        return {};
    QString text;
    for (const QString &h : hours)
        text += text.isEmpty() ? hourCondition(h) : QStringLiteral(" OR ") + hourCondition(h) + u' ';
    return QStringLiteral("( ") + text + QStringLiteral(") AND ");
}

QString plain(const QString &base, const QString &timeFilter)
{
    return base + QStringLiteral(" AND (") + timeFilter + QStringLiteral(") ");
}

QString hour(const QString &base, const QString &hour, const QString &timeFilter)
{
    return base + QStringLiteral(" AND ( ") + hourCondition(hour) + QStringLiteral(" AND (") + timeFilter
           + QStringLiteral(")) ");
}

QString split(const QString &base, const QString &hourPrefix, const QString &rangeCondition)
{
    return base + QStringLiteral(" AND (") + hourPrefix + rangeCondition + QStringLiteral(") ");
}

QString fixedSplit(const QString &base, const QString &rangeCondition)
{
    return base + QStringLiteral(" AND ") + rangeCondition + u' ';
}

QString emptyReport()
{
    return QStringLiteral("DELETE FROM 'Report.dbf' ");
}

} // namespace reports::querytext
