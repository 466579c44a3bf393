// Start, Stop and the polling timers against simulated controllers and a temporary database:
// log lines, the clock synchronisation, the worker's message handled on the interface thread,
// a Stop in the middle of a long download, and an overloaded line.

#include "common/functions.h"
#include "looptest.h"
#include "server/loop/mainloop.h"
#include "support/pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

class MainLoop : public LoopTest {
protected:
    void SetUp() override
    {
        stopped = true;
        mapPort(3, line.devicePath());
        areas = {"01", "02"};
        base.addArea("01", "Hall one");
        base.addArea("02", "Hall two");
    }
    void TearDown() override { loop.reset(); }

    void make()
    {
        loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->OnCountersPass = [this] {
            onInterfaceThread = onInterfaceThread && QThread::currentThread() == QCoreApplication::instance()->thread();
            ++passes;
        };
        loop->BuildPortList();
        loop->LoadCounterCache();
    }
    void controller(const QString &nn, const QString &serial, bool simulated = true)
    {
        if (simulated)
            line.addController(nn, serial);
        base.addController(nn, serial, 3);
        base.addDoor(nn, "1", "01", "02");
    }

    TestDatabase base;
    sim::ControllerSim line;
    QStringList areas;
    QTimer countersTimer, transTimer;
    std::unique_ptr<server::ServerLoop> loop;
    int passes = 0;
    bool onInterfaceThread = true;
};

} // namespace

TEST_F(MainLoop, StartWithoutPortsStaysStopped)
{
    make();
    EXPECT_FALSE(loop->Start());
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(log.ordinary(), QStringList({"|ЗАПУСК СЕРВЕРА ...",
                                           "! Запуск сервера невозможен. Нет портов для открытия. Заполните справочники!!!"}));
}

TEST_F(MainLoop, StartAndStopWithClockSynchronisation)
{
    controller("05", "001234");
    controller("12", "987654");
    make();
    loop->TIMESYNCHRONIZE = true;
    loop->GETCOUNTS = false;
    ASSERT_TRUE(loop->Start());
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(countersTimer.isActive()) << "no counter polling without GETCOUNTS";
    EXPECT_TRUE(transTimer.isActive());
    ASSERT_TRUE(pumpUntil([&] { return line.selectCount("12", 0x20) == 1 && loop->CounterTaskList.Count() == 0; }, testsupport::eventLimitMs));
    common::Delay(200);
    EXPECT_EQ(line.selectCount("05", 0x20), 1);
    EXPECT_EQ(passes, 0) << "a pass of clock settings sends no message";

    loop->Stop();
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(transTimer.isActive());
    EXPECT_FALSE(loop->Running());
    const QStringList lines = log.ordinary();
    EXPECT_TRUE(lines.contains("Задание на установку даты/времени."));
    EXPECT_TRUE(lines.contains("СЕРВЕР ЗАПУЩЕН."));
    EXPECT_TRUE(lines.contains("|ОСТАНОВКА СЕРВЕРА ..."));
    EXPECT_EQ(lines.last(), "СЕРВЕР ОСТАНОВЛЕН.");
}

TEST_F(MainLoop, CountersTimerPollsAndTheMessageIsHandledOnTheInterfaceThread)
{
    controller("05", "001234");
    line.setCounters("05", {10, 3, 0, 0, 0, 0, 0, 0});
    make();
    loop->GETCOUNTS = true;
    // The simulator's thread may run late on a busy machine: its answer still counts.
    loop->AnswerTimeoutMs = testsupport::lateLimitMs;
    countersTimer.setInterval(100);
    transTimer.setInterval(600000);
    // What each round published, read while the worker waits for the message: after Stop the
    // list may hold the zeros and 2512 of a reading that Stop cut short.
    std::vector<std::pair<int, int>> published;
    loop->OnCountersPass = [&, count = loop->OnCountersPass] {
        count();
        const server::CValue v = loop->ControllerCounterList.Find("05");
        published.emplace_back(v.GetCounter(1), v.Status);
    };
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(pumpUntil([&] { return passes >= 2; }, testsupport::eventLimitMs));
    loop->Stop();
    EXPECT_TRUE(onInterfaceThread);
    ASSERT_GE(published.size(), 2u);
    EXPECT_EQ(published[0], std::make_pair(10, 0)) << "the first round published the reading";
    EXPECT_TRUE(log.ordinary().contains("|Задание на получение счетчиков."));
}

TEST_F(MainLoop, TransactionsTimerFillsTodaysDayTable)
{
    controller("05", "001234");
    const QDateTime now = QDateTime::currentDateTime();
    line.addTransaction("05", sim::transactionRecord(0x00, 4, 2, now));
    make();
    transTimer.setInterval(100);
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(pumpUntil([&] { return line.state("05").transactions.empty(); }, testsupport::eventLimitMs));
    loop->Stop();
    EXPECT_EQ(base.dayRows(now.date()), QStringList({"05;1;" + now.toString("hh:mm:ss") + ";4;2;0;01;02"}));
    EXPECT_TRUE(log.ordinary().contains("|Задание на получение транзакций."));
}

TEST_F(MainLoop, StopDuringALongDownloadEndsWithinASecondWithWholeRows)
{
    controller("05", "001234");
    const QDate day(2024, 2, 10);
    for (int i = 0; i < 2000; ++i)
        line.addTransaction("05", sim::transactionRecord(0x00, std::uint16_t(i), 1, QDateTime(day, QTime(0, 0).addSecs(i))));
    line.setByteDelayUs(60);  // about 60 ms per answer of 90 records
    make();
    transTimer.setInterval(50);
    ASSERT_TRUE(loop->Start());
    ASSERT_TRUE(pumpUntil([&] { return line.state("05").transactions.size() < 1900; }, testsupport::eventLimitMs)) << "the download runs";

    QElapsedTimer t;
    t.start();
    loop->Stop();
    EXPECT_LT(t.elapsed(), testsupport::lateLimitMs);

    const QStringList rows = base.dayRows(day);
    const int confirmed = 2000 - int(line.state("05").transactions.size());
    // Every stored row is whole; stored rows are the confirmed ones, plus at most the one
    // answer that was stored when Stop came before its confirmation.
    EXPECT_TRUE(rows.size() == confirmed || rows.size() == confirmed + 90) << rows.size() << " / " << confirmed;
    for (int i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i], QString("05;1;%1;%2;1;0;01;02").arg(QTime(0, 0).addSecs(i).toString("hh:mm:ss")).arg(i));
}

TEST_F(MainLoop, OverloadedLineKeepsTheQueueBoundedAndStillDownloads)
{
    // Twenty controllers that never answer and one that does, polled far more often than the
    // line can serve (the same ratio as a 5-second interval against one-second answer
    // time-outs, scaled down so the run takes seconds).
    controller("01", "000001");
    for (int i = 2; i <= 21; ++i)
        controller(QString("%1").arg(i, 2, 10, QChar('0')), QString("%1").arg(i, 6, 10, QChar('0')), false);
    const QDate day(2024, 6, 1);
    for (int i = 0; i < 5; ++i)
        line.addTransaction("01", sim::transactionRecord(0x00, std::uint16_t(i), 0, QDateTime(day, QTime(12, 0, i))));
    make();
    loop->GETCOUNTS = true;
    loop->AnswerTimeoutMs = 50;
    countersTimer.setInterval(250);
    transTimer.setInterval(500);
    ASSERT_TRUE(loop->Start());

    int most = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000 || ((!line.state("01").transactions.empty() || passes < 2) && t.elapsed() < testsupport::eventLimitMs)) {
        common::Delay(20);
        most = std::max(most, loop->CounterTaskList.Count());
    }
    loop->Stop();
    EXPECT_GE(passes, 2) << "the hall totals keep being published while the line is overloaded";
    EXPECT_LE(most, 21) << "one waiting poll per controller at most";
    EXPECT_GE(most, 10) << "the line was overloaded";
    EXPECT_TRUE(line.state("01").transactions.empty()) << "the healthy controller's store was emptied";
    EXPECT_EQ(base.dayRows(day).size(), 5);
}
