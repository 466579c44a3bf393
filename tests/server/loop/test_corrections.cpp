// The spreading of a hall correction over its doors: shares, the counter chosen by door, side
// and sign (checked against the hall-total arithmetic), one task per controller, and requests
// that cannot be served left out on their own.

#include "server/loop/corrections.h"
#include "platform/ini/inifile.h"
#include "server/base/texts.h"
#include "server/link/frames.h"
#include "server/service/halltotals.h"
#include "../link/recordinglog.h"
#include "server/base/texts.h"
#include "server/link/frames.h"
#include "server/loop/corrections.h"
#include "server/service/halltotals.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using server::ATask;
using server::CValue;
using server::DoorRow;
using server::EditCounter;
using testsupport::RecordingLog;

namespace {

// Directories in memory: doors per hall in query order, and the controllers.
struct Directory {
    // Door rows for each hall, in the order the directory query would give them. Each row is
    // written as {controller, door, side-1 hall, side-2 hall}.
    std::map<QString, std::vector<DoorRow>> halls;
    std::vector<server::directory::ControllerRow> controllers;
    // A door failure applies only to hall 66, which returns no list. A hall that is not in the map
    // gives an empty list, which is not a failure.
    bool doorsFail = false;
    bool controllersFail = false;

    // The callbacks capture this, so the Directory must outlive the sources it returns.
    server::CorrectionSources sources() const
    {
        server::CorrectionSources s;
        s.doors = [this](const QString &hall) -> std::optional<std::vector<DoorRow>> {
            if (doorsFail && hall == "66")
                return std::nullopt;
            auto it = halls.find(hall);
            return it == halls.end() ? std::vector<DoorRow>{} : it->second;
        };
        s.controllers = [this]() -> std::optional<std::vector<server::directory::ControllerRow>> {
            if (controllersFail)
                return std::nullopt;
            return controllers;
        };
        return s;
    }
};

class Spreading : public ::testing::Test {
protected:
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    RecordingLog log;
    Directory dir;

    void SetUp() override
    {
        // Controller 02 is on port 4 and the others are on port 3. Tasks take their port and
        // serial from these rows.
        dir.controllers = {{"01", "000111", 3, false}, {"02", "000222", 4, false}, {"03", "000333", 3, false},
                           {"04", "000444", 3, false}};
    }
    std::vector<ATask> run(const std::vector<EditCounter> &requests)
    {
        return server::BuildCorrectionTasks(requests, dir.sources(), log, texts);
    }
    // The total of a hall moved by the increments of the tasks, by the hall-total arithmetic.
    qint64 totalMove(const std::vector<ATask> &tasks, const QString &hall)
    {
        qint64 sum = 0;
        for (const ATask &t : tasks)
            for (const DoorRow &d : dir.halls[hall])
                if (d.NUM_COUNT == t.Number) {
                    const int side = d.NUM_AREA_2 == hall ? 2 : 1;
                    sum += server::DoorContribution(*t.Values, d.NUM_DOOR.toInt(), side);
                }
        return sum;
    }
    static std::array<std::int32_t, 8> counters(const ATask &t) { return t.Values->Counters; }
};

} // namespace

TEST(CorrectionCounter, AgreesWithTheHallTotalArithmetic)
{
    for (int door : {1, 2})
        for (int side : {1, 2})
            for (bool up : {true, false}) {
                // For each door, side and direction there must be a counter k ≥ 1 such that 5 in k
                // moves that door's contribution by +5 or −5.
                const int k = server::CorrectionCounter(door, side, up);
                ASSERT_GE(k, 1);
                CValue v("01");
                v.SetCounter(k, 5);
                EXPECT_EQ(server::DoorContribution(v, door, side), up ? 5 : -5)
                    << "door " << door << " side " << side << " up " << up;
            }
    // Door 3 and side 0 select no counter.
    EXPECT_EQ(server::CorrectionCounter(3, 1, true), 0);
    EXPECT_EQ(server::CorrectionCounter(1, 0, true), 0);
}

TEST(SpreadShares, FirstDoorsTakeTheRemainder)
{
    struct Case {
        std::int64_t magnitude;
        int doors;
        std::vector<std::int64_t> shares;
    };
    // 7 over 3 gives 2 each with 1 left, which goes to the first door: {3,2,2}. Zero doors give no
    // shares. 2147483648 is split in 64 bits without overflow.
    const Case cases[] = {
        {7, 3, {3, 2, 2}}, {2, 3, {1, 1, 0}}, {1, 4, {1, 0, 0, 0}}, {9, 3, {3, 3, 3}}, {0, 2, {0, 0}},
        {5, 0, {}}, {2147483648LL, 2, {1073741824LL, 1073741824LL}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(server::SpreadShares(c.magnitude, c.doors), c.shares) << c.magnitude << " over " << c.doors;
}

TEST_F(Spreading, WorkedExampleMinusSevenOverThreeDoors)
{
    // 7 over the three rows gives 3, 2, 2. Controller 01 gets 3 on counter 4 (door 1, side 2,
    // down) and 2 on counter 5 (door 2, side 1, down), both in one task. Controller 02 gets 2 on
    // counter 1.
    dir.halls["03"] = {{"01", "1", "05", "03"}, {"01", "2", "03", "06"}, {"02", "1", "03", "07"}};
    const std::vector<ATask> tasks = run({{"03", -7}});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Number, "01");
    EXPECT_EQ(tasks[0].Command, ATask::CorrectCounters);
    EXPECT_EQ(tasks[0].Port, 3);
    EXPECT_EQ(tasks[0].Serial, "000111");
    // A correction task addresses no single door; its port and serial come from the controller
    // table.
    EXPECT_EQ(tasks[0].Door, 0);
    EXPECT_EQ(counters(tasks[0]), (std::array<std::int32_t, 8>{0, 0, 0, 3, 2, 0, 0, 0}));
    EXPECT_EQ(tasks[1].Number, "02");
    EXPECT_EQ(tasks[1].Port, 4);
    EXPECT_EQ(counters(tasks[1]), (std::array<std::int32_t, 8>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(totalMove(tasks, "03"), -7);
    EXPECT_EQ(log.ordinary(), QStringList({"|Задание на корректировку счетчиков для зала'03'."}));
}

TEST_F(Spreading, SharesAndTotalsForSmallAmounts)
{
    struct Case {
        const char *name;
        std::vector<DoorRow> doors;
        std::int32_t amount;
        std::vector<std::array<std::int32_t, 8>> tasks;
    };
    const Case cases[] = {
        {"+2 over three doors: the third controller still gets a zero task",
         {{"01", "1", "10", "11"}, {"02", "2", "10", "12"}, {"03", "1", "13", "10"}}, 2,
         {{0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"+1 over four doors: the first door only",
         {{"01", "1", "10", "11"}, {"02", "1", "10", "12"}, {"03", "1", "10", "13"}, {"04", "1", "10", "14"}}, 1,
         {{0, 1, 0, 0, 0, 0, 0, 0}, {0}, {0}, {0}}},
        {"the hall on both sides of one door counts as side 2", {{"01", "2", "10", "10"}}, 4,
         {{0, 0, 0, 0, 0, 0, 4, 0}}},
        {"two doors of one controller in one task", {{"01", "1", "10", "11"}, {"01", "2", "12", "10"}}, -5,
         {{3, 0, 0, 0, 0, 0, 0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.halls["10"] = c.doors;
        const std::vector<ATask> tasks = run({{"10", c.amount}});
        ASSERT_EQ(tasks.size(), c.tasks.size());
        for (size_t i = 0; i < tasks.size(); ++i)
            EXPECT_EQ(counters(tasks[i]), c.tasks[i]) << "task " << i;
        // The total check is made only when the first door has different halls on its two sides.
        if (c.doors[0].NUM_AREA_1 != c.doors[0].NUM_AREA_2) {
            EXPECT_EQ(totalMove(tasks, "10"), c.amount);
        }
    }
}

TEST_F(Spreading, RequestsForOneHallAreSummedPerController)
{
    dir.halls["03"] = {{"01", "1", "05", "03"}, {"02", "1", "03", "07"}};
    const std::vector<ATask> tasks = run({{"03", 5}, {"03", 4}, {"03", -3}});
    ASSERT_EQ(tasks.size(), 2u);
    // +5: 3/2, +4: 2/2 on the raising counters; -3: 2/1 on the lowering ones.
    EXPECT_EQ(counters(tasks[0]), (std::array<std::int32_t, 8>{0, 0, 5, 2, 0, 0, 0, 0}));
    EXPECT_EQ(counters(tasks[1]), (std::array<std::int32_t, 8>{1, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(totalMove(tasks, "03"), 6);
}

TEST_F(Spreading, AFailingRequestIsSkippedAndTheOthersGoOn)
{
    dir.halls["03"] = {{"01", "1", "05", "03"}};
    dir.halls["04"] = {{"02", "2", "04", "08"}};
    dir.doorsFail = true;   // the door query for hall 66 cannot be opened
    // Hall 09 has no doors and hall 66's query fails. Each request logs its own heading before its
    // error, and halls 03 and 04 still give tasks. Hall 04 is side 1 of door 2, going down, so it
    // lands on counter 5.
    const std::vector<ATask> tasks = run({{"03", 2}, {"09", 5}, {"66", 1}, {"04", -1}});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(counters(tasks[0]), (std::array<std::int32_t, 8>{0, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(counters(tasks[1]), (std::array<std::int32_t, 8>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(log.ordinary(), QStringList({"|Задание на корректировку счетчиков для зала'03'.",
                                           "|Задание на корректировку счетчиков для зала'09'.",
                                           "! Нет доступных дверей контроллера",
                                           "|Задание на корректировку счетчиков для зала'66'.",
                                           "! Невозможно открыть таблицу 'Справочник дверей'",
                                           "|Задание на корректировку счетчиков для зала'04'."}));
}

TEST_F(Spreading, IncrementsBeyondThreeBytesAreRefusedNotCut)
{
    dir.halls["03"] = {{"01", "1", "05", "03"}};
    const qint32 max = qint32(server::link::MaxCounterAmount);
    // The first fits exactly; the second would take counter 3 beyond 16777215 and is refused;
    // the third, on the other counter, still goes; the lowest amount of all is refused too.
    const std::vector<ATask> tasks = run({{"03", max}, {"03", 1}, {"03", -10}, {"03", INT32_MIN}});
    ASSERT_EQ(tasks.size(), 1u);
    // The refused requests leave counter 3 at the maximum rather than wrapping it. The −10 still
    // lands on counter 4.
    EXPECT_EQ(counters(tasks[0]), (std::array<std::int32_t, 8>{0, 0, max, 10, 0, 0, 0, 0}));
    int refusals = 0;
    for (const auto &l : log.lines())
        refusals += l.isError && l.text.contains("16777215") && l.text.contains("'03'");
    EXPECT_EQ(refusals, 2);
}

TEST_F(Spreading, RefusalFollowsTheLanguageFile)
{
    QTemporaryDir files;
    const QString english = files.filePath("Test_srv.ini");
    // The refusal text is looked up under er38. The loaded file replaces it, and %s takes the hall
    // number.
    ini::IniFile(english).writeString("LANGUAGE", "er38", "Hall '%s' refused");
    common::InterfaceTexts translated{server::serverLanguageKeys()};
    translated.load(english);
    dir.halls["03"] = {{"01", "1", "05", "03"}};
    server::BuildCorrectionTasks({{"03", INT32_MIN}}, dir.sources(), log, translated);
    EXPECT_EQ(log.ordinary().last(), "! Hall '03' refused");
}

TEST_F(Spreading, UnreadableControllerTableQueuesNothing)
{
    dir.halls["03"] = {{"01", "1", "05", "03"}};
    dir.controllersFail = true;
    // Without the controller table no task can get a port or serial, so nothing is queued.
    EXPECT_TRUE(run({{"03", 2}}).empty());
    EXPECT_EQ(log.ordinary().last(), "! Невозможно открыть таблицу 'Справочник контроллеров'");
}

TEST_F(Spreading, RowsWithoutANumberAreSkippedAndOtherDoorsMoveNothing)
{
    // A controller number that is not a number and door 0 are passed over with their shares;
    // door 3 selects no counter, yet its controller gets its (zero) record and task.
    dir.halls["03"] = {{"xx", "1", "03", "05"}, {"02", "3", "03", "05"}, {"04", "0", "03", "05"}, {"01", "1", "03", "05"}};
    dir.controllers.push_back({"xx", "000999", 3, false});
    // 4 over four rows gives 1 each. The xx and door-0 rows drop their shares, and door 3 has no
    // counter, so only controller 01's counter 2 moves, by 1. Tasks follow row order: 02, then 01.
    const std::vector<ATask> tasks = run({{"03", 4}});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Number, "02");
    EXPECT_EQ(counters(tasks[0]), (std::array<std::int32_t, 8>{}));
    EXPECT_EQ(tasks[1].Number, "01");
    EXPECT_EQ(counters(tasks[1]), (std::array<std::int32_t, 8>{0, 1, 0, 0, 0, 0, 0, 0}));
}

// --- The desk: the monitor service's events and the timer's run ------------------------------

#include "common/functions.h"
#include "support/pump.h"

#include <QCoreApplication>
#include <QTimer>

#include <thread>

namespace {

class Desk : public ::testing::Test {
protected:
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    RecordingLog log;
    Directory dir;
    // True by default, so requests are accepted unless a test stops the server.
    std::atomic<bool> started{true};
    server::CorrectionList requests;
    server::TaskList tasks;
    QTimer timer;
    std::unique_ptr<server::CorrectionDesk> desk;

    void SetUp() override
    {
        dir.controllers = {{"01", "000111", 3, false}, {"02", "000222", 3, false}};
        // Hall 03 is side 2 of controller 01's door 1 and side 1 of controller 02's door 1.
        dir.halls["03"] = {{"01", "1", "05", "03"}, {"02", "1", "03", "07"}};
        server::CorrectionDesk::Context c;
        c.log = &log;
        c.texts = &texts;
        c.started = &started;
        c.requests = &requests;
        c.tasks = &tasks;
        c.timer = &timer;
        c.sources = [this] { return dir.sources(); };
        desk = std::make_unique<server::CorrectionDesk>(c);
        desk->SetGetCounts(true);
    }
    // Counts runs by the message each run logs once.
    int runs() const { return int(log.ordinary().count("Указанная коррекция вступит в силу после связи с контроллером.")); }
};

} // namespace

TEST_F(Desk, CanEditCodes)
{
    struct Case {
        bool started, getCounts;
        int code;
    };
    // Not started gives 500 whatever the counts setting is. Started without counts gives 501.
    // Started with counts gives 0.
    for (const Case &c : {Case{false, false, 500}, Case{false, true, 500}, Case{true, false, 501}, Case{true, true, 0}}) {
        started = c.started;
        desk->SetGetCounts(c.getCounts);
        EXPECT_EQ(desk->OnCanEdit(), c.code) << c.started << c.getCounts;
    }
}

TEST_F(Desk, ZeroAmountsAndRequestsWhileStoppedArmNothing)
{
    desk->OnCorrectionRequest("03", 0);
    started = false;
    desk->OnCorrectionRequest("03", 5);
    // The wait gives a timer a chance to fire; none was armed, so nothing is queued.
    common::Delay(150);
    EXPECT_EQ(requests.Count(), 0);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(tasks.Count(), 0);
}

TEST_F(Desk, RequestsFromConnectionThreadsMakeOneRun)
{
    std::thread a([&] { desk->OnCorrectionRequest("03", 2); });
    std::thread b([&] {
        desk->OnCorrectionRequest("03", 2);
        desk->OnCorrectionRequest("03", -2);
    });
    a.join();
    b.join();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return tasks.Count() > 0; }, testsupport::eventLimitMs));
    // Three requests from two threads must arm a single run. The delay leaves room for a second
    // run to appear.
    common::Delay(200); // no second run
    ASSERT_EQ(tasks.Count(), 2);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(requests.Count(), 0);
    const std::vector<ATask> queued = tasks.Snapshot();
    // Hall 03 lies on side 2 of controller 01's door and on side 1 of controller 02's.
    EXPECT_EQ(queued[0].Values->Counters, (std::array<std::int32_t, 8>{0, 0, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(queued[1].Values->Counters, (std::array<std::int32_t, 8>{1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Desk, ARunThatFindsTheServerStoppedDropsTheQueue)
{
    desk->OnCorrectionRequest("03", 4);
    started = false;   // Stop between the request and the tick
    EXPECT_TRUE(testsupport::pumpUntil([&] { return requests.Count() == 0; }, testsupport::eventLimitMs)) << "the tick drops it";
    EXPECT_EQ(tasks.Count(), 0);
    // Started again: nothing of the old request comes back.
    started = true;
    desk->OnCorrectionRequest("03", 1);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return tasks.Count() > 0; }, testsupport::eventLimitMs));
    ASSERT_EQ(tasks.Count(), 2);
    // The new 1 splits 1/0: controller 01 gets 1 on counter 3, and 02 gets a zero task. Had the
    // dropped 4 survived, counter 3 would read 3.
    EXPECT_EQ(tasks.Snapshot()[0].Values->Counters[2], 1);
}
