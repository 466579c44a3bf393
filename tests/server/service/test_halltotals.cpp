/*
 * Checks how hall totals are computed from controller counters: the door arithmetic of
 * DoorContribution, the counter records and their lookup, and UpdateAreaCounts writing counts and
 * states into a HallRegistry. The fixture registers halls 01 to 03 with count 100 and state 0, and
 * answers door queries from a map. Each test sets the counter list and the door rows, calls run,
 * and reads the registry back through entry. The query lambda records every hall it is asked for
 * and returns no result for halls in failing, which is how a directory error is simulated.
 */
#include "server/service/halltotals.h"

#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/service/ovmettcpserver.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/service/hallregistry.h"

#include <QMap>

#include <gtest/gtest.h>

#include <limits>

using server::CValue;
using server::DoorRow;

namespace {

// Builds a counter record. The values fill counters 1 to 8 in order, so array index 0 holds
// counter 1.
CValue counters(const char *number, std::array<qint32, 8> values, qint32 status = 0)
{
    CValue c{QString::fromLatin1(number)};
    c.Counters = values;
    c.Status = status;
    return c;
}

struct LogLine {
    bool isError;
    QString text;
    bool blankLineBefore;
};

// Keeps only the error flag, the text and the blank-line mark of each log call; the last three
// arguments are dropped.
class RecordingLog : public server::LogSink {
public:
    void WriteLog(bool isError, const QString &text, bool blankLineBefore, const QString &, const QString &,
                  int) override
    {
        lines.push_back({isError, text, blankLineBefore});
    }
    std::vector<LogLine> lines;
};

// Halls 01, 02 and 03 registered with count 100 and state 0; doors per hall given by the test.
class HallTotalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *h : {"01", "02", "03"})
            registry.AddOrUpdateMonitor(h, QString("Hall ") + h, 100, 0);
    }

    bool run(const QStringList &areas = {"01", "02", "03"})
    {
        // Captures the fixture, so asked, failing and doors are read at call time. A hall missing
        // from doors gets an empty row list from QMap::value.
        server::HallDoorQuery query = [this](const QString &hall) -> std::optional<std::vector<DoorRow>> {
            asked << hall;
            if (failing.contains(hall))
                return std::nullopt;
            return doors.value(hall);
        };
        return server::UpdateAreaCounts(areas, list, query, registry, log, texts);
    }

    // The name is read and thrown away; only count and state are compared by the tests.
    std::pair<qint32, qint32> entry(const QString &hall)
    {
        QString name;
        qint32 count = 0, state = 0;
        registry.GetMonitorEntry(hall, name, count, state);
        return {count, state};
    }

    server::HallRegistry registry;
    common::InterfaceTexts texts{server::serverLanguageKeys()};
    RecordingLog log;
    std::vector<CValue> list;
    QMap<QString, std::vector<DoorRow>> doors;
    QStringList failing;
    QStringList asked;
};

} // namespace

// The expected values fit a rule where each door owns four counters in order: side 1 gets the
// second minus the first, and side 2 the third minus the fourth. For door 1 here that is 25 - 10 =
// 15 and 7 - 3 = 4; for door 2 it is 2 - 0 = 2 and 9 - 1 = 8. Door 3 lies past the eight counters,
// and door 0 and sides 0 and 3 are out of range, so each of them adds 0.
TEST(HallTotals, DoorContributionTable)
{
    // Door 1: counters 10, 25, 7, 3; door 2: counters 0, 2, 9, 1.
    const CValue c = counters("01", {10, 25, 7, 3, 0, 2, 9, 1});
    struct Case { int door, side; qint32 added; };
    const Case cases[] = {
        {1, 1, 15}, {1, 2, 4}, {2, 1, 2}, {2, 2, 8},
        {3, 1, 0}, {0, 2, 0}, {1, 0, 0}, {1, 3, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "door " << k.door << " side " << k.side);
        EXPECT_EQ(server::DoorContribution(c, k.door, k.side), k.added);
    }
    // More leaving than entering is negative; extreme counters wrap instead of overflowing.
    EXPECT_EQ(server::DoorContribution(counters("01", {9, 2, 0, 0, 0, 0, 0, 0}), 1, 1), -7);
    // max minus -1 does not fit a qint32 and wraps round to the smallest value.
    const qint32 max = std::numeric_limits<qint32>::max();
    EXPECT_EQ(server::DoorContribution(counters("01", {-1, max, 0, 0, 0, 0, 0, 0}), 1, 1),
              std::numeric_limits<qint32>::min());
}

// Counters are numbered 1 to 8: number 3 lands at index 2, and numbers 0 and 9 change nothing.
// Clear zeros every counter and the status but keeps the number.
TEST(HallTotals, CounterRecords)
{
    CValue c{"07"};
    c.AddCounter(3, -5);
    c.AddCounter(0, 9);
    c.AddCounter(9, 9);
    EXPECT_EQ(c.GetCounter(3), -5);
    EXPECT_EQ(c.Counters, (std::array<qint32, 8>{0, 0, -5, 0, 0, 0, 0, 0}));
    c.SetCounter(8, 4);
    c.Status = 2512;
    c.Clear();
    EXPECT_EQ(c.Counters, (std::array<qint32, 8>{}));
    EXPECT_EQ(c.Status, 0);
    EXPECT_EQ(c.Number, "07");

    // Lookup compares numbers as text, so "1" and "01" are different controllers. Of two "01"
    // records the first wins, and an unknown number yields a zeroed record carrying that number.
    const std::vector<CValue> list = {counters("1", {1}), counters("01", {2}), counters("01", {3})};
    EXPECT_EQ(server::FindControllerCounters(list, "01").GetCounter(1), 2);   // the first match
    EXPECT_EQ(server::FindControllerCounters(list, "1").GetCounter(1), 1);
    const CValue missing = server::FindControllerCounters(list, "02");
    EXPECT_EQ(missing.Number, "02");
    EXPECT_EQ(missing.Counters, (std::array<qint32, 8>{}));
}

// Counts replace the registered 100 rather than adding to it. Hall 01 gets 15 + 2 + 4 = 21, and
// hall 02 gets 4 + 8 + 0 = 12. Controller 03 failed with 2512, but none of its doors is listed, so
// no hall takes its state.
TEST_F(HallTotalsTest, TotalsAndStates)
{
    list = {counters("01", {10, 25, 7, 3, 0, 2, 9, 1}), counters("02", {0, 4, 0, 0, 0, 0, 0, 0}),
            counters("03", {1, 1, 1, 1, 1, 1, 1, 1}, 2512)};
    doors["01"] = {{"01", "1", "01", "02"},    // side 1 of door 1: +15
                   {"01", "2", "01", "02"},    // side 1 of door 2: +2
                   {"02", "1", "01", "99"}};   // another controller: +4
    doors["02"] = {{"01", "1", "01", "02"},    // side 2 of door 1: +4
                   {"01", "2", "03", "02"},    // side 2 of door 2: +8
                   {"01", "3", "02", "02"}};   // door 3 adds nothing
    doors["03"] = {{"02", "1", "03", "03"}};   // the hall on both sides: side 2 only, 0 - 0
    ASSERT_TRUE(run());
    EXPECT_EQ(entry("01"), std::make_pair(21, 0));
    EXPECT_EQ(entry("02"), std::make_pair(12, 0));
    EXPECT_EQ(entry("03"), std::make_pair(0, 0));
    EXPECT_TRUE(log.lines.empty());
}

// A hall's state comes from the controllers of its doors. A failed controller sets its status as
// the hall state and leaves the count as it was, and an empty door list gives 2511. Rows that are
// passed over still end with count 0 and state 0, unlike an empty list.
TEST_F(HallTotalsTest, BlockedAndFailingControllers)
{
    list = {counters("01", {0, 5, 0, 0, 0, 0, 0, 0}), counters("02", {0, 9, 0, 0, 0, 0, 0, 0}, 2512),
            counters("03", {0, 0, 0, 0, 0, 0, 0, 0}, 2512)};
    struct Case {
        const char *name;
        std::vector<DoorRow> rows;
        std::pair<qint32, qint32> expected;   // count, state
    };
    const Case cases[] = {
        {"no usable door: 2511, count kept", {}, {100, 2511}},
        {"second controller failed: its state, count kept", {{"01", "1", "01", "09"}, {"02", "1", "01", "09"}}, {100, 2512}},
        {"first controller failed", {{"02", "1", "01", "09"}, {"01", "1", "01", "09"}}, {100, 2512}},
        {"door 3 adds nothing, its controller's state counts", {{"03", "3", "01", "09"}}, {100, 2512}},
        {"controller unknown to the list: zero counters", {{"07", "1", "01", "09"}}, {0, 0}},
        {"controller number not a number: passed over", {{"x1", "1", "01", "09"}, {"01", "1", "01", "09"}}, {5, 0}},
        {"controller 00 passed over before its state is read", {{"00", "1", "01", "09"}}, {0, 0}},
        {"door not a number", {{"02", "", "01", "09"}}, {0, 0}},
        {"hall on neither side (other text)", {{"02", "1", "1", "09"}}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Registered again for each case, because a run overwrites the count and state that the
        // next case would otherwise start from.
        registry.AddOrUpdateMonitor("01", "Hall", 100, 0);
        doors["01"] = c.rows;
        ASSERT_TRUE(run({"01"}));
        EXPECT_EQ(entry("01"), c.expected);
    }
}

// Recovery needs no separate step: a pass with status 0 writes both the new count and state 0.
TEST_F(HallTotalsTest, StateOfAFailedHallRecoversWithTheNextGoodPass)
{
    list = {counters("01", {0, 5, 0, 0, 0, 0, 0, 0}, 2512)};
    doors["01"] = {{"01", "1", "01", "02"}};
    run({"01"});
    EXPECT_EQ(entry("01"), std::make_pair(100, 2512));
    list[0].Status = 0;
    run({"01"});
    EXPECT_EQ(entry("01"), std::make_pair(5, 0));
}

// With no counters at all the run asks no door query, and even a stored failed state survives.
TEST_F(HallTotalsTest, EmptyCounterListChangesNothing)
{
    registry.SetMonitorState("02", 2512);
    doors["01"] = {};
    ASSERT_TRUE(run());
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(entry("01"), std::make_pair(100, 0));
    EXPECT_EQ(entry("02"), std::make_pair(100, 2512));
}

// The run stops at the first failing query and returns false. Halls already written keep their new
// values, and exactly one error line is logged.
TEST_F(HallTotalsTest, FailingQueryLogsAndEndsTheRun)
{
    list = {counters("01", {0, 5, 0, 0, 0, 0, 0, 0})};
    for (const char *h : {"01", "02", "03"})
        doors[h] = {{"01", "1", h, "99"}};
    failing << "02";
    EXPECT_FALSE(run());
    EXPECT_EQ(asked, QStringList({"01", "02"}));
    EXPECT_EQ(entry("01"), std::make_pair(5, 0));     // before the failure: stored
    EXPECT_EQ(entry("02"), std::make_pair(100, 0));   // the failing hall and those after keep theirs
    EXPECT_EQ(entry("03"), std::make_pair(100, 0));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].isError);
    EXPECT_TRUE(log.lines[0].blankLineBefore);
    EXPECT_EQ(log.lines[0].text, QString::fromUtf8("Невозможно открыть таблицу 'Справочник дверей'"));
}

// Only halls in the area list are updated, and UpdateAreaCounts creates no entry for a listed hall
// the registry lacks.
TEST_F(HallTotalsTest, OnlyListedHallsAndOnlyRegisteredOnes)
{
    list = {counters("01", {0, 5, 0, 0, 0, 0, 0, 0})};
    doors["01"] = {{"01", "1", "01", "99"}};
    doors["04"] = {{"01", "1", "04", "99"}};
    ASSERT_TRUE(run({"01", "04"}));
    EXPECT_EQ(entry("01"), std::make_pair(5, 0));
    EXPECT_EQ(entry("03"), std::make_pair(100, 0));   // registered but not listed: untouched
    QStringList ids;
    registry.GetMonitorIds(ids);
    EXPECT_EQ(ids, QStringList({"01", "02", "03"}));   // listed but not registered: not created
}
