// The forms of list entries and definition values, and the readings of range entries.

#include "reports/engine/entries.h"
#include "reports/engine/querytext.h"

#include <gtest/gtest.h>

#include <functional>

using namespace reports;

namespace {

const QStringList kWeekdays = {QStringLiteral("Понедельник"), QStringLiteral("Вторник"), QStringLiteral("Среда"),
                               QStringLiteral("Четверг"), QStringLiteral("Пятница"), QStringLiteral("Суббота"),
                               QStringLiteral("Воскресенье")};

} // namespace

TEST(Entries, Forms)
{
    enum Form { Door, Hall, Weekday, Day, Time, Period };
    struct Case { Form form; const char *text; bool valid; };
    // Door entries are two digits, a colon, a one-digit number, a colon, a space, a name that may
    // be empty, a space and a direction sign; of the numbers tried, 1 and 2 pass and 3 fails. Hall
    // entries drop the middle number. Weekdays are 1 to 7 or a range of them; days are 1 to 31
    // with no leading zero; times are HH:MM below 24:00, alone or as a range. Periods are
    // MM.YYYY-MM.YYYY with months 01 to 12 and may cross a year. Stray spaces, quote marks,
    // trailing dashes or SQL text fail.
    const Case cases[] = {
        {Door, "01:2: Главный вход >", true}, {Door, "99:1: x <", true}, {Door, "01:1:  >", true},
        {Door, "01:3: x >", false}, {Door, "1:2: x >", false}, {Door, "01:2: x", false},
        {Door, "01:2: x>", false}, {Door, "0a:2: x >", false}, {Door, "01:2:x >", false},
        {Door, "01:2: x =", false}, {Door, "'1:2: x >", false}, {Door, "", false},
        {Hall, "02: Зал 2 <", true}, {Hall, "02:  >", true}, {Hall, "2: Зал >", false},
        {Hall, "02' OR 1=1 --: x >", false}, {Hall, "02:x >", false}, {Hall, "02: x", false},
        {Weekday, "1", true}, {Weekday, "7", true}, {Weekday, "1-5", true}, {Weekday, "6-7", true},
        {Weekday, "7-3", true},  // reversed: a form that holds nothing
        {Weekday, "0", false}, {Weekday, "8", false}, {Weekday, "1-", false}, {Weekday, "-1", false},
        {Weekday, "1-5-6", false}, {Weekday, "Среда", false}, {Weekday, "", false}, {Weekday, " 1", false},
        {Day, "1", true}, {Day, "31", true}, {Day, "5-15", true}, {Day, "12-5", true}, {Day, "0", false},
        {Day, "32", false}, {Day, "05", false}, {Day, "1-32", false}, {Day, "", false}, {Day, "1 ", false},
        {Day, "+5", false},
        {Time, "08:00", true}, {Time, "00:00-23:59", true}, {Time, "18:00-08:00", true},
        {Time, "24:00", false}, {Time, "08:60", false}, {Time, "8:00", false}, {Time, "08:00-", false},
        {Time, "08:00-9:00", false}, {Time, "00:00') OR (1=1", false}, {Time, "00:00-23:59') OR (1=1", false},
        {Time, "08.00", false}, {Time, "", false},
        {Period, "01.2008-12.2008", true}, {Period, "12.2008-01.2009", true}, {Period, "00.2008-12.2008", false},
        {Period, "13.2008-12.2008", false}, {Period, "1.2008-12.2008", false}, {Period, "01.08-12.2008", false},
        {Period, "01.2008", false}, {Period, "01.2008-12.2008-", false}, {Period, "01.2008 - 12.2008", false},
    };
    // Every text goes through fromUtf8 because many cases are Cyrillic and the table holds them as
    // UTF-8 literals.
    for (const Case &c : cases) {
        const QString t = QString::fromUtf8(c.text);
        bool got = false;
        switch (c.form) {
        case Door: got = isDoorEntry(t); break;
        case Hall: got = isHallEntry(t); break;
        case Weekday: got = isWeekdayEntry(t); break;
        case Day: got = isDayEntry(t); break;
        case Time: got = isTimeEntry(t); break;
        case Period: got = isPeriodValue(t); break;
        }
        // The failure message prints the form's enum value and the text, so a failing row of the
        // table can be found.
        EXPECT_EQ(got, c.valid) << c.form << " " << c.text;
    }
    // The second argument is a report kind. A door entry passes for kind 3 but not for kind 4, and
    // a hall entry passes for kind 2.
    EXPECT_TRUE(isDoorAreaEntry(QStringLiteral("01:2: x >"), 3));
    EXPECT_FALSE(isDoorAreaEntry(QStringLiteral("01:2: x >"), 4));
    EXPECT_TRUE(isDoorAreaEntry(QStringLiteral("01: x >"), 2));
}

// Starts from a valid report, spoils one field per case, and checks that checkDefinition's message
// names what was spoiled.
TEST(Entries, DefinitionCheckNamesTheFirstBadValue)
{
    // Builds a fresh valid kind-1 report on each call, so every case starts from the same
    // definition.
    const auto door = [] {
        Report r;
        r.type = 1;
        r.periods = QStringList{QStringLiteral("01.2024-03.2024")};
        r.doorArea = QStringList{QStringLiteral("01:1: Вход >")};
        r.times = QStringList{QStringLiteral("08:00-12:59")};
        return r;
    };
    // An empty string means the definition passes.
    EXPECT_EQ(checkDefinition(door()), QString());
    // A kind-4 hall report passes with no periods at all, unlike the kind-1 report, whose empty
    // period list is refused below.
    Report last;
    last.type = 4;
    last.doorArea = QStringList{QStringLiteral("03: Зал >")};
    EXPECT_EQ(checkDefinition(last), QString());

    // mentions is the text the message must contain. For most entry cases that is the bad value
    // itself; for others it is a field name such as "door_area" or "type".
    struct Case { const char *what; std::function<void(Report &)> spoil; const char *mentions; };
    const Case cases[] = {
        {"hostile time", [](Report &r) { r.times << QStringLiteral("00:00') OR (1=1"); }, "00:00') OR (1=1"},
        {"hostile door", [](Report &r) { r.doorArea << QStringLiteral("0' OR '1'='1 >"); }, "door_area"},
        {"hall entry in a door report", [](Report &r) { r.doorArea << QStringLiteral("03: Зал >"); }, "03: Зал >"},
        {"kind", [](Report &r) { r.type = 6; }, "type"},
        {"no period", [](Report &r) { r.periods.clear(); }, "periods"},
        {"period backwards", [](Report &r) { r.periods = QStringList{QStringLiteral("02.2024-01.2024")}; }, "02.2024-01.2024"},
        {"weekday", [](Report &r) { r.weekdays << QStringLiteral("Среда"); }, "weekdays"},
        {"day", [](Report &r) { r.days << QStringLiteral("1-32"); }, "days"},
        {"name with &", [](Report &r) { r.name = QStringLiteral("a&b"); }, "name"},
    };
    // Each case starts from its own door() copy, so only one fault is present and the message must
    // name that one.
    for (const Case &c : cases) {
        Report r = door();
        c.spoil(r);
        const QString problem = checkDefinition(r);
        EXPECT_TRUE(problem.contains(QString::fromUtf8(c.mentions))) << c.what << ": " << problem.toStdString();
    }
    // For the kind-4 report, a day count of 0 and another count of 49 must each be refused. Only a
    // non-empty message is checked, since no text is tied to these.
    const struct { const char *what; std::function<void(Report &)> spoil; } lastCases[] = {
        {"count 0", [](Report &r) { r.lastDValue = 0; }},
        {"count 49", [](Report &r) { r.lastTValue = 49; }},
    };
    for (const auto &c : lastCases) {
        Report r = last;
        c.spoil(r);
        EXPECT_FALSE(checkDefinition(r).isEmpty()) << c.what;
    }
}

TEST(Entries, EveryMixOfChosenGroupsReadsButARunNeedsExactlyOne)
{
    // The three low bits of mix set the three flags. For example, mix 5 sets lastMEmpty and
    // lastTEmpty. Every mix passes checkDefinition, but checkChosenGroup is empty only when
    // exactly one flag is set: mix 1, 2 or 4.
    for (int mix = 0; mix < 8; ++mix) {
        Report r;
        r.type = 3;
        r.doorArea = QStringList{QStringLiteral("01:1: Вход >")};
        r.lastMEmpty = mix & 1;
        r.lastDEmpty = mix & 2;
        r.lastTEmpty = mix & 4;
        EXPECT_EQ(checkDefinition(r), QString()) << mix;
        const bool one = mix == 1 || mix == 2 || mix == 4;
        EXPECT_EQ(checkChosenGroup(r).isEmpty(), one) << mix;
    }
    // For kind 1, checkChosenGroup is empty even with lastMEmpty false, so the group rule does not
    // touch that kind.
    Report fixed;
    fixed.type = 1;
    fixed.lastMEmpty = false;
    EXPECT_EQ(checkChosenGroup(fixed), QString()) << "kinds 1 and 2 have no groups";
}

// The minutes a time entry keeps, one rule for the folder's texts and the chain's minutes: both
// ends whole minutes, the last one to its 59th second.
TEST(Entries, TheMinutesATimeEntryKeeps)
{
    // Spans count minutes from midnight: 09:30 is 9*60+30 = 570 and 17:45 is 1065. A single time
    // gives a span of one minute, and a reversed entry keeps its ends as written. Entries that are
    // not times give nullopt, yet rangeCondition still builds its text from the raw entry, as the
    // last three rows show.
    struct Case {
        const char *entry;
        std::optional<MinuteSpan> span;   // nullopt: not a time entry
        const char *condition;            // the folder's text of it
    } cases[] = {
        {"09:30-17:45", MinuteSpan{570, 1065}, " (EVENT_TIME >= '09:30:00' AND EVENT_TIME <= '17:45:59') "},
        {"12:00", MinuteSpan{720, 720}, " (EVENT_TIME >= '12:00:00' AND EVENT_TIME <= '12:00:59') "},
        {"00:00-23:59", MinuteSpan{0, 1439}, " (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') "},
        {"23:59-23:59", MinuteSpan{1439, 1439}, " (EVENT_TIME >= '23:59:00' AND EVENT_TIME <= '23:59:59') "},
        {"17:45-09:30", MinuteSpan{1065, 570}, " (EVENT_TIME >= '17:45:00' AND EVENT_TIME <= '09:30:59') "},
        {"24:00", std::nullopt, " (EVENT_TIME >= '24:00:00' AND EVENT_TIME <= '24:00:59') "},
        {"9:30-10:00", std::nullopt, " (EVENT_TIME >= '9:30:00' AND EVENT_TIME <= '10:00:59') "},
        {"", std::nullopt, " (EVENT_TIME >= ':00' AND EVENT_TIME <= ':59') "},
    };
    // fromLatin1 is enough here because every entry is ASCII.
    for (const Case &c : cases) {
        const QString entry = QString::fromLatin1(c.entry);
        const std::optional<MinuteSpan> span = timeEntryMinutes(entry);
        EXPECT_EQ(span, c.span) << c.entry;
        EXPECT_EQ(querytext::rangeCondition(entry), QString::fromLatin1(c.condition)) << c.entry;
    }
}

// InRange is true when n equals a single number or lies within an ascending a-b range. A reversed
// range, a non-number, a trailing dash, an empty entry or a three-part entry holds nothing. "0"
// holds 0, so InRange sets no lower bound of 1 as isDayEntry does.
TEST(Entries, InRange)
{
    struct Case { const char *entry; int n; bool in; };
    const Case cases[] = {{"1-31", 31, true}, {"5", 5, true}, {"1-5", 1, true}, {"7-3", 5, false}, {"5", 6, false},
                          {"a-5", 3, false}, {"1-", 1, false}, {"", 0, false}, {"1-5-7", 3, false}, {"0", 0, true}};
    for (const Case &c : cases)
        EXPECT_EQ(InRange(QString::fromUtf8(c.entry), c.n), c.in) << c.entry << " " << c.n;
}

// Names become numbers by their position in kWeekdays plus one. A name missing from the list gives
// 0, even inside a range, so "Понедельник-Monday" gives "1-0".
TEST(Entries, WeekdayNamesAndNumbers)
{
    struct Case { const char *names; const char *numbers; };
    const Case cases[] = {{"Понедельник-Пятница", "1-5"}, {"Среда", "3"}, {"Суббота-Воскресенье", "6-7"},
                          {"Monday", "0"}, {"Понедельник-Monday", "1-0"}};
    for (const Case &c : cases)
        EXPECT_EQ(WeekdayRangeToNumbers(QString::fromUtf8(c.names), kWeekdays), QString::fromUtf8(c.numbers)) << c.names;
    // The reverse direction maps numbers to names, for a range and for a single day.
    EXPECT_EQ(WeekdayNumbersToNames(QStringLiteral("1-5"), kWeekdays), QStringLiteral("Понедельник-Пятница"));
    EXPECT_EQ(WeekdayNumbersToNames(QStringLiteral("7"), kWeekdays), QStringLiteral("Воскресенье"));
    // WeekdayName gives an empty string for 0 and for "07", which has a leading zero.
    EXPECT_EQ(WeekdayName(QStringLiteral("0"), kWeekdays), QString());
    EXPECT_EQ(WeekdayName(QStringLiteral("07"), kWeekdays), QString());
}
