// A hall's count is valid only while every controller of its doors answered in the last round: a
// controller whose port did not open, or whose port the running loop does not know (the
// directory changed while the ports were open), makes its hall not valid every round, while the
// halls of answering controllers stay valid; once it answers again, its hall is valid again. The
// loop's polling figures count only the controllers that answered in the last round of the run:
// none right after Start nor once stopped.

#include "looptest.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "support/pump.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class HallValidity : public LoopTest {
protected:
    void SetUp() override
    {
        stopped = true;
        mapPort(3, line.devicePath());
        base.addArea("01", "Foyer");
        base.addArea("02", "Hall");
        // Controller 05 on COM3 counts the foyer, controller 07 on COM4 the hall.
        line.addController("05", "000005");
        line.setCounters("05", {0, 4, 0, 0, 0, 0, 0, 0});
        base.addController("05", "000005", 3);
        base.addDoor("05", "1", "01", "00");
        other.addController("07", "000007");
        other.setCounters("07", {0, 9, 0, 0, 0, 0, 0, 0});
        loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->GETCOUNTS = true;
        loop->AnswerTimeoutMs = testsupport::lateLimitMs;
        countersTimer.setInterval(100);
        transTimer.setInterval(600000);
        loop->OnCountersPass = [this] {
            db::Database &d = loop->Database();
            server::UpdateAreaCounts(areas, loop->ControllerCounterList.Snapshot(),
                                     [&d](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                                         return server::directory::HallDoors(d, hall);
                                     },
                                     halls, log, texts);
        };
    }
    void TearDown() override
    {
        if (loop->Running())
            loop->Stop();
    }
    void addHallController()
    {
        base.addController("07", "000007", 4);
        base.addDoor("07", "1", "02", "00");
    }
    void load()
    {
        loop->BuildPortList();
        loop->LoadCounterCache();
        for (const QString &hall : areas)
            halls.AddOrUpdateMonitor(hall, hall, 0, ovlink::code::NoData);
    }
    // Starts and waits for two whole rounds, so that the totals come from readings of this start.
    void startAndPoll()
    {
        ASSERT_TRUE(loop->Start());
        // Before a round of this start: running at the timer's period, nothing answered yet,
        // whatever the last run or the counter cache said.
        const server::ServerLoop::Polling started = loop->PollingNow();
        EXPECT_TRUE(started.Running);
        EXPECT_EQ(started.PeriodMs, countersTimer.interval());
        EXPECT_EQ(started.Answering, 0);
        const quint64 rounds = loop->RoundsDone;
        ASSERT_TRUE(pumpUntil([&] { return loop->RoundsDone >= rounds + 2; }, eventLimitMs));
    }
    // The hall's state and count in the registry.
    std::pair<qint32, qint32> hall(const QString &id)
    {
        QString name;
        qint32 count = 0, state = 0;
        halls.GetMonitorEntry(id, name, count, state);
        return {state, count};
    }

    // knownAtLoad: controller 07 is in the directory when the ports are named (its port then does
    // not open), or added while they are open (the running loop does not know its port).
    void notReadThenAnswering(bool knownAtLoad)
    {
        mapPort(4, dir.filePath("no-such-device"));
        if (knownAtLoad)
            addHallController();
        load();
        if (!knownAtLoad)
            addHallController();
        ASSERT_NO_FATAL_FAILURE(startAndPoll());
        EXPECT_EQ(hall("01"), std::make_pair(0, 4)) << "the answering controller's hall stays valid";
        EXPECT_NE(hall("02").first, 0) << "its controller was not read";
        EXPECT_TRUE(log.ordinary().join('\n').contains("! " + texts[server::tx::er25])) << log.ordinary().join('\n').toStdString();
        EXPECT_EQ(loop->PollingNow().Answering, 1) << "of the last round, only 05 answered";

        // The port opens with the controller on it: the hall's count is valid again.
        loop->Stop();
        EXPECT_FALSE(loop->PollingNow().Running);
        EXPECT_EQ(loop->PollingNow().Answering, 0) << "stopped: no round answers";
        mapPort(4, other.devicePath());
        loop->BuildPortList();
        ASSERT_NO_FATAL_FAILURE(startAndPoll());
        EXPECT_EQ(hall("02"), std::make_pair(0, 9));
        EXPECT_EQ(hall("01"), std::make_pair(0, 4));
        EXPECT_EQ(loop->PollingNow().Answering, 2);
        // A period changed while running (the settings) is told at once.
        countersTimer.setInterval(150);
        EXPECT_EQ(loop->PollingNow().PeriodMs, 150);

        // It falls silent: not valid once a reading finds no answer.
        other.setFault("07", sim::AnyCommand, fault(sim::Fault::Silent));
        EXPECT_TRUE(pumpUntil([&] { return hall("02").first != 0; }, eventLimitMs));
        EXPECT_TRUE(pumpUntil([&] { return loop->PollingNow().Answering == 1; }, eventLimitMs));
        EXPECT_EQ(hall("01"), std::make_pair(0, 4));
    }

    TestDatabase base;
    sim::ControllerSim line, other;
    QStringList areas{"01", "02"};
    QTimer countersTimer, transTimer;
    std::unique_ptr<server::ServerLoop> loop;
    server::HallRegistry halls;
};

} // namespace

TEST_F(HallValidity, APortThatDoesNotOpen)
{
    notReadThenAnswering(true);
}

TEST_F(HallValidity, APortTheRunningLoopDoesNotKnow)
{
    notReadThenAnswering(false);
}
