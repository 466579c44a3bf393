// The worker against simulated controllers: its rule for telling the main window, the counter
// records it keeps, tasks without a port; the task lists and the directory readers it works from.

#include "loopfixture.h"
#include "platform/db/sql.h"
#include "server/loop/daytables.h"
#include "server/loop/directorydata.h"
#include "server/loop/worker.h"

#include <gtest/gtest.h>

using namespace testsupport;
using server::ATask;

namespace {

class Worker : public LinkTest {
protected:
    void SetUp() override
    {
        line.addController("05", "001234");
        line.addController("12", "987654");
        mapPort(3, line.devicePath());
        ports = std::make_unique<server::TPortList>(QStringList{"3"}, context());
        ASSERT_TRUE(ports->GetPort(0)->OpenPort());
        base.addController("05", "001234", 3);
        base.addController("12", "987654", 3);
        log.clear();
    }
    void TearDown() override
    {
        worker.reset();
        ports.reset();
    }

    void start()
    {
        server::WorkerContext w;
        w.counterTasks = &counterTasks;
        w.transTasks = &transTasks;
        w.counters = &counters;
        w.ports = ports.get();
        w.stopped = &stopped;
        w.log = &log;
        w.texts = &texts;
        w.pauseMs = 20;
        const QString dir = base.path();
        w.makeStore = [dir] { return std::make_unique<server::DayTableStore>(dir); };
        w.notify = [this] { ++messages; };
        worker = std::make_unique<server::TTheThread>(std::move(w));
    }
    // Waits until both lists are empty: a task is removed only once it has run, its reading stored
    // and its faults logged.
    void settle()
    {
        ASSERT_TRUE(waitFor([this] { return counterTasks.Count() == 0 && transTasks.Count() == 0; }, testsupport::eventLimitMs));
    }
    void queue(char kind, const QString &nn = "05", int port = 3)
    {
        const QString serial = nn == "05" ? "001234" : "987654";
        switch (kind) {
        case '0': transTasks.Append(ATask(port, ATask::GetTrans, nn, serial)); break;
        case '1': counterTasks.Append(ATask(port, ATask::GetCounters, nn, serial)); break;
        case '2': counterTasks.Append(ATask(port, ATask::CorrectCounters, nn, serial, server::CValue(nn))); break;
        case '3': counterTasks.Append(ATask(port, ATask::SetTime, nn, serial)); break;
        case '4': counterTasks.Append(ATask(port, ATask::ResetCount, nn, serial, std::nullopt, 1)); break;
        case 'p': counterTasks.Append(ATask(7, ATask::GetCounters, nn, serial)); break; // no such port
        }
    }

    TestDatabase base;
    sim::ControllerSim line;
    std::unique_ptr<server::TPortList> ports;
    server::TaskList counterTasks, transTasks;
    server::CounterList counters;
    std::atomic<int> messages{0};
    std::unique_ptr<server::TTheThread> worker;
};

} // namespace

TEST_F(Worker, MessageRuleOverTaskMixes)
{
    struct Case {
        const char *tasks;  // queued before the worker starts, so one pass runs them all
        int messages;
    } cases[] = {
        {"", 0},         // nothing to do: nothing sent
        {"111", 1},      // once, after the third reading
        {"33333", 0},    // clock settings only, as the first pass after Start
        {"13", 0},       // the last counter-list task was a clock setting
        {"31", 1},
        {"113", 0},
        {"110", 1},      // after the download
        {"130", 1},      // the download clears the clock-setting mark
        {"0", 0},        // the pass began without counter tasks
        {"24", 1},       // corrections and resets count like readings
        {"3p", 0},       // a task without a port leaves the mark as it was
        {"1p", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tasks);
        messages = 0;
        counters.Assign({server::CValue("05"), server::CValue("12")});
        for (const char *k = c.tasks; *k; ++k)
            queue(*k);
        start();
        settle();
        // The message follows the pass's last task: waited for where one is due; then a moment in
        // which no further one may come (a slow machine only lets fewer through).
        ASSERT_TRUE(waitFor([&] { return messages.load() >= c.messages; }, testsupport::eventLimitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        worker.reset();
        EXPECT_EQ(messages.load(), c.messages);
    }
}

TEST_F(Worker, FailedReadingGives2512AndZerosNextReadingStatus0)
{
    counters.Assign({server::CValue("12"), server::CValue("05")});
    line.setCounters("05", {1, 2, 3, 4, 5, 6, 7, 8});
    line.queueFaults("05", 0x25, {fault(sim::Fault::Silent)});
    start();

    queue('1');
    settle();
    server::CValue failed = counters.Find("05");
    EXPECT_EQ(failed.Status, 2512);
    EXPECT_EQ(failed.Counters, (std::array<std::int32_t, 8>{}));

    queue('1');
    settle();
    const server::CValue good = counters.Find("05");
    EXPECT_EQ(good.Status, 0);
    EXPECT_EQ(good.Counters, (std::array<std::int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(counters.Count(), 2);
    EXPECT_EQ(counters.Snapshot().front().Number, "12") << "replaced in place";
}

TEST_F(Worker, APassThatStopEndsSendsNoMessage)
{
    // Stop cuts a reading short; the worker stores its zeros and 2512, but the hall totals must
    // not be published from them once the server is stopping.
    struct Case {
        const char *what;
        std::uint64_t round; // 0: a reading queued outside the counters timer
    } cases[] = {{"reading of a round", 1}, {"reading of no round", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stopped = false;
        messages = 0;
        counters.Assign({server::CValue("05")});
        line.clearFaults();
        line.setFault("05", 0x25, fault(sim::Fault::Silent));
        const int asked = line.selectCount("05", 0x25);
        ATask poll(3, ATask::GetCounters, "05", "001234");
        poll.Round = c.round;
        counterTasks.AppendPoll(std::move(poll));
        start();
        ASSERT_TRUE(waitFor([&] { return line.selectCount("05", 0x25) > asked; }, testsupport::eventLimitMs));
        stopped = true; // as Stop does, before it asks the worker to end
        worker.reset();
        EXPECT_EQ(counterTasks.Count(), 0) << "the reading ran and was removed";
        EXPECT_EQ(counters.Find("05").Status, 2512);
        EXPECT_EQ(messages.load(), 0);
    }
}

TEST_F(Worker, ControllerWithoutRecordGetsOneWhenFirstRead)
{
    counters.Assign({server::CValue("12")});
    line.setCounters("05", {9, 0, 0, 0, 0, 0, 0, 0});
    start();
    queue('1', "05");
    settle();
    EXPECT_EQ(counters.Count(), 2);
    EXPECT_EQ(counters.Find("05").GetCounter(1), 9);
}

TEST_F(Worker, TaskForAPortNotInTheListIsLoggedAndDropped)
{
    start();
    queue('p', "12");
    settle();
    bool found = false;
    for (const LogLine &l : log.lines())
        if (l.isError && l.text == "COM-порт не открыт." && l.port == "7" && l.controller == "12" && l.blankLineBefore)
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(counterTasks.Count(), 0);
}

TEST_F(Worker, DownloadsStillGetTheirTurnWhileCounterTasksKeepComing)
{
    // A steady stream of counter tasks (each new one queued while the last runs) would keep a
    // download waiting for ever if counter tasks were always served first.
    line.addTransaction("12", sim::transactionRecord(0x00, 1, 1, QDateTime(QDate(2024, 3, 1), QTime(9, 0))));
    base.addDoor("12", "1", "01", "02");
    queue('1');
    queue('0', "12");
    start();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            if (counterTasks.Count() < 3)
                queue('1');
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool downloaded = waitFor([&] { return transTasks.Count() == 0; }, testsupport::eventLimitMs);
    feeding = false;
    feeder.join();
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(base.dayRows(QDate(2024, 3, 1)).size(), 1);
}

TEST(TaskLists, PollIsNotQueuedTwiceForOneController)
{
    server::TaskList list;
    EXPECT_TRUE(list.AppendPoll(ATask(3, ATask::GetCounters, "05", "001234")));
    EXPECT_FALSE(list.AppendPoll(ATask(3, ATask::GetCounters, "05", "001234")));
    EXPECT_TRUE(list.AppendPoll(ATask(3, ATask::GetCounters, "12", "987654")));
    list.Append(ATask(3, ATask::SetTime, "05", "001234"));
    EXPECT_EQ(list.Count(), 3);
    const auto front = list.Front();
    ASSERT_TRUE(front);
    list.Remove(front->Sequence);
    EXPECT_TRUE(list.AppendPoll(ATask(3, ATask::GetCounters, "05", "001234"))) << "once the first has run";
    EXPECT_EQ(list.Count(), 3);
}

TEST(CounterLists, LookupsAndReplacementsHitTheFirstRecordOfANumber)
{
    server::CounterList list;
    server::CValue a("01"), b("01");
    b.Status = 7;
    list.Assign({a, b});
    EXPECT_EQ(list.Find("1").Number, "1") << "01 is not 1";
    EXPECT_EQ(list.Find("1").Status, 0);
    server::CValue read("01");
    read.SetCounter(3, 5);
    list.Store(read);
    EXPECT_EQ(list.Snapshot()[0].GetCounter(3), 5);
    EXPECT_EQ(list.Snapshot()[1].Status, 7);
}

TEST(DirectoryReaders, PolledControllersPortsAndHalls)
{
    TestDatabase base;
    base.addController("01", "000001", 3);
    base.addController("02", "000002", 3);
    base.addController("03", "000003", 5);
    base.addController("04", "000004", 9, true);   // blocked
    base.addController("05", "000005", 5);
    base.addDoor("01", "1", "01", "02");            // both halls listed: polled once
    base.addDoor("01", "2", "02", "01");
    base.addDoor("02", "1", "07", "08");            // halls not listed
    base.addDoor("03", "1", "01", "03", 0, true);   // door blocked
    base.addDoor("04", "1", "01", "02");            // controller blocked
    base.addDoor("05", "2", "09", "02", 1);
    base.addArea("02", "Hall two");
    base.addArea("01", "Hall one");
    base.addArea("99", "Starts");
    base.addArea("03", "Closed", true);
    base.addArea("5", "Short number");

    db::Database sql(base.path());
    QStringList polled;
    for (const auto &c : server::directory::PolledControllers(sql, {"01", "02"}))
        polled << c.Number;
    EXPECT_EQ(polled, QStringList({"01", "05"}));
    EXPECT_TRUE(server::directory::PolledControllers(sql, {}).empty());
    EXPECT_EQ(server::directory::PortNames(sql), QStringList({"3", "5"}));

    QStringList halls;
    for (const auto &a : server::directory::ListedAreas(sql))
        halls << a.Number + "=" + a.Name;
    EXPECT_EQ(halls, QStringList({"01=Hall one", "02=Hall two", "5=Short number"}));

    const server::ControllerDoors doors = server::directory::Doors(sql, "05");
    EXPECT_EQ(doors[0].Area1, "");
    EXPECT_EQ(doors[1].Direction, 1);
    EXPECT_EQ(doors[1].Area1, "09");

    QStringList hallDoors;
    for (const auto &d : server::directory::HallDoors(sql, "02"))
        hallDoors << d.NUM_COUNT + "/" + d.NUM_DOOR;
    EXPECT_EQ(hallDoors, QStringList({"01/1", "01/2", "05/2"}));
}
