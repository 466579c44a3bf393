// The summation texts, byte for byte: they run unchanged and are the system's own.

#include "reports/engine/querytext.h"

#include <gtest/gtest.h>

using namespace reports;
namespace qt = reports::querytext;

// Pins, byte for byte, the query texts that querytext builds for the summation reports, so every
// space and bracket counts. base gives the SELECT of one counter column for a table and an entry,
// and each other function appends a time condition to it. plain adds a filter of ranges, hour ANDs
// one hour with the filter, split ANDs a group of hours with one range, and fixedSplit adds a bare
// range. The last test walks base through each kind, entry form and pass to fix its WHERE part
// alone.
TEST(QueryText, WorkedTextsOfTheLastNKinds)
{
    // The table name goes in after FROM as given, with its quotes.
    const QString table = QStringLiteral("'YYYYMMDD.dbf'");
    // A door entry gives counter '01' and door '2' from the fields before the colons; its trailing
    // '>' with pass 1 gives DIRECTION=0.
    const QString door = QStringLiteral("01:2: Главный вход >");
    // A hall entry carries only its two-digit area; the arrow and the pass pick NUM_AREA_1 or
    // NUM_AREA_2.
    const QString hallIn = QStringLiteral("03: Зал 3 >");
    const QString hallOut = QStringLiteral("03: Зал 3 <");
    // A range widens to whole minutes, so "00:00-23:59" runs from 00:00:00 to 23:59:59.
    const QString allDay = qt::timeFilter({QStringLiteral("00:00-23:59")});

    EXPECT_EQ(qt::plain(qt::base(3, table, door, 1), allDay),
              "SELECT SUM(COUNT_1) as Summa FROM 'YYYYMMDD.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
              "DIRECTION=0 AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ");
    // Pass 2 sums COUNT_2 and turns the same door to DIRECTION=1. Entries are joined by OR,
    // "08:00-12:00" ends at 12:00:59, and the single minute "14:30" spans 14:30:00 to 14:30:59.
    EXPECT_EQ(qt::plain(qt::base(3, table, door, 2), qt::timeFilter({QStringLiteral("08:00-12:00"), QStringLiteral("14:30")})),
              "SELECT SUM(COUNT_2) as Summa FROM 'YYYYMMDD.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
              "DIRECTION=1 AND ( (EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59')  OR  (EVENT_TIME >= "
              "'14:30:00' AND EVENT_TIME <= '14:30:59') ) ");
    // Hour "14" covers 14:00:00 to 14:59:59 and is ANDed with the whole filter inside one more
    // pair of brackets.
    EXPECT_EQ(qt::hour(qt::base(4, table, hallIn, 2), QStringLiteral("14"), allDay),
              "SELECT SUM(COUNT_2) as Summa FROM 'YYYYMMDD.dbf' WHERE NUM_AREA_1='03' AND (  (EVENT_TIME >= "
              "'14:00:00' AND EVENT_TIME <= '14:59:59')  AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= "
              "'23:59:59') )) ");
    // hourPrefix ORs hours 22 and 23 into one group, which split ANDs with the range; the '<' hall
    // with pass 1 compares NUM_AREA_1.
    EXPECT_EQ(qt::split(qt::base(4, table, hallOut, 1), qt::hourPrefix({QStringLiteral("22"), QStringLiteral("23")}),
                        qt::rangeCondition(QStringLiteral("08:00-12:00"))),
              "SELECT SUM(COUNT_1) as Summa FROM 'YYYYMMDD.dbf' WHERE NUM_AREA_1='03' AND ((  (EVENT_TIME >= "
              "'22:00:00' AND EVENT_TIME <= '22:59:59')  OR  (EVENT_TIME >= '23:00:00' AND EVENT_TIME <= "
              "'23:59:59')  ) AND  (EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:00:59') ) ");
    // Without hours the split form holds its range alone.
    EXPECT_EQ(qt::split(qt::base(3, table, door, 1), qt::hourPrefix({}), qt::rangeCondition(QStringLiteral("14:30"))),
              "SELECT SUM(COUNT_1) as Summa FROM 'YYYYMMDD.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
              "DIRECTION=0 AND ( (EVENT_TIME >= '14:30:00' AND EVENT_TIME <= '14:30:59') ) ");
    // An empty hour list gives an empty prefix, which split takes as the sign to drop the hour
    // group.
    EXPECT_EQ(qt::hourPrefix({}), QString());
}

TEST(QueryText, TextsOfTheFixedMonthKinds)
{
    const QString table = QStringLiteral("'20080115.dbf'");
    const QString door = QStringLiteral("01:1: Вход >");
    EXPECT_EQ(qt::plain(qt::base(1, table, door, 1), qt::timeFilter({QStringLiteral("00:00-23:59")})),
              "SELECT SUM(COUNT_1) as Summa FROM '20080115.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='1' AND "
              "DIRECTION=0 AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ");
    // The time split joins its range without brackets of its own.
    EXPECT_EQ(qt::fixedSplit(qt::base(1, table, door, 2), qt::rangeCondition(QStringLiteral("08:00-12:59"))),
              "SELECT SUM(COUNT_2) as Summa FROM '20080115.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='1' AND "
              "DIRECTION=1 AND  (EVENT_TIME >= '08:00:00' AND EVENT_TIME <= '12:59:59')  ");
    // The clearing statement names its own table and ends with a space, as the SELECT texts do.
    EXPECT_EQ(qt::emptyReport(), "DELETE FROM 'Report.dbf' ");
}

TEST(QueryText, WhereOfEveryKindCounterAndDirection)
{
    // One row per kind, entry and pass, holding the WHERE text that base must put after its
    // SELECT.
    struct Case { int type; const char *entry; int pass; const char *where; };
    // For doors, pass 2 inverts the DIRECTION that pass 1 gives. For halls, pass 2 swaps
    // NUM_AREA_1 and NUM_AREA_2.
    const Case cases[] = {
        {1, "07:1: a >", 1, " WHERE NUM_COUNT='07' AND NUM_DOOR='1' AND DIRECTION=0"},
        {1, "07:1: a >", 2, " WHERE NUM_COUNT='07' AND NUM_DOOR='1' AND DIRECTION=1"},
        {3, "07:2: a <", 1, " WHERE NUM_COUNT='07' AND NUM_DOOR='2' AND DIRECTION=1"},
        {3, "07:2: a <", 2, " WHERE NUM_COUNT='07' AND NUM_DOOR='2' AND DIRECTION=0"},
        {2, "05: b >", 1, " WHERE NUM_AREA_2='05'"},
        {2, "05: b >", 2, " WHERE NUM_AREA_1='05'"},
        {4, "05: b <", 1, " WHERE NUM_AREA_1='05'"},
        {4, "05: b <", 2, " WHERE NUM_AREA_2='05'"},
    };
    for (const Case &c : cases) {
        // The expected head repeats the pass in COUNT_n; for example, pass 2 gives SUM(COUNT_2).
        const QString select = QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM 't'").arg(c.pass);
        // The streamed values name the failing row, since all rows run in one test.
        EXPECT_EQ(qt::base(c.type, QStringLiteral("'t'"), QString::fromUtf8(c.entry), c.pass),
                  select + QString::fromUtf8(c.where))
            << c.type << " " << c.entry << " " << c.pass;
    }
}
