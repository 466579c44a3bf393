// The simulated controllers themselves: the transaction store that the download command uses,
// and the program that serves a line for demonstrations.

#include "linkfixture.h"

#include "server/link/frames.h"
#include "support/sanitizer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

using server::CValue;
using namespace testsupport;

namespace {

class SimulatorTest : public SimTest {
protected:
    // Sends a frame and collects what comes back, once bytesExpected came or the time ran out.
    QByteArray exchange(const QByteArray &frame, int bytesExpected, int timeoutMs = eventLimitMs)
    {
        port->ClearTx();
        port->AppendTx(frame.constData(), int(frame.size()), 1);
        EXPECT_TRUE(port->SendTx());
        port->ClearRx();
        port->WaitBytes(bytesExpected, timeoutMs);
        return QByteArray(reinterpret_cast<const char *>(port->RxBuffer.data()), port->RxCount);
    }
    // What a frame that must go unanswered brings within a moment: nothing.
    QByteArray unanswered(const QByteArray &frame) { return exchange(frame, 1, 1000); }
};

} // namespace

TEST_F(SimulatorTest, TransactionStoreAnswersAndConfirms)
{
    const QDateTime when(QDate(2024, 5, 17), QTime(10, 15, 0));
    for (int i = 0; i < 95; ++i)
        line.addTransaction("12", sim::transactionRecord(i % 2 ? 0x01 : 0x00, std::uint16_t(i), 3, when));
    EXPECT_EQ(sim::transactionRecord(0x00, 5, 3, when), (std::array<std::uint8_t, 11> {
                                                            0x00, 5, 0, 3, 0, 0x00, 0x15, 0x10, 0x17, 0x05, 0x24}));

    const QByteArray request = server::link::selectFrame(0x12, server::link::code::GetTrans);
    const QByteArray confirm = server::link::selectFrame(0x12, server::link::code::ConfirmTrans);
    // At most 90 records an answer: 8 + 11 * 90 = 998 bytes.
    QByteArray answer = exchange(request, 998);
    ASSERT_EQ(answer.size(), 998);
    EXPECT_EQ(answer.left(6), hex("01 E1 03 98 76 54"));
    EXPECT_EQ(answer.mid(6, 11), hex("00 00 00 03 00 00 15 10 17 05 24"));
    EXPECT_TRUE(port->VerifyChecksum());
    // Asking again without a confirmation gives the same records.
    EXPECT_EQ(exchange(request, 998), answer);

    EXPECT_EQ(exchange(confirm, 2), "OK");
    EXPECT_EQ(exchange(server::link::dataFrame(QByteArray(1, char(90))), 2), hex("06 06"));
    EXPECT_EQ(line.state("12").transactions.size(), 5u);

    answer = exchange(request, 8 + 55);
    EXPECT_EQ(answer.left(3), hex("01 3A 00"));
    EXPECT_EQ(exchange(confirm, 2), "OK");
    EXPECT_EQ(exchange(server::link::dataFrame(QByteArray(1, char(5))), 2), hex("06 06"));
    EXPECT_EQ(exchange(request, 2), hex("04 04")); // the store is empty
}

TEST_F(SimulatorTest, ParameterWriteCanGiveANewNetworkNumber)
{
    server::CParameters p("07");
    ASSERT_TRUE(port->SetParam(false, "07", "001234", p)); // selected by its serial number
    CValue v("07");
    EXPECT_TRUE(port->GetCounters(false, "07", "001234", v));
    EXPECT_EQ(line.state("07").serial, (std::array<std::uint8_t, 3> {0x00, 0x12, 0x34}));
    EXPECT_FALSE(port->GetCounters(false, "05", "001234", v));
}

TEST_F(SimulatorTest, UnknownControllersAndBrokenFramesGetNoAnswer)
{
    QByteArray select = server::link::selectFrame(0x05, server::link::code::GetCounters);
    select[11] = char(select[11] + 1); // wrong checksum
    EXPECT_EQ(unanswered(select), "");
    EXPECT_EQ(unanswered(server::link::selectFrame(0x33, server::link::code::GetCounters)), "");
    EXPECT_EQ(unanswered(server::link::selectFrame(0x05, 0x30)), ""); // a code no controller knows
    // The frames are taken in order: once the last is in, the broken one was passed over.
    EXPECT_TRUE(pumpUntil([&] { return line.receivedFrames().size() >= 2u; }, eventLimitMs));
    EXPECT_EQ(line.receivedFrames().size(), 2u);
}

TEST(ControllerSimProgram, HelpSaysHowToPointTheServerAtIt)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "QProcess under ThreadSanitizer";
    QProcess p;
    p.start(OVI_CONTROLLER_SIM, {"--help"});
    ASSERT_TRUE(p.waitForFinished(eventLimitMs));
    EXPECT_EQ(p.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains("config_srv.ini"));
    EXPECT_TRUE(out.contains("[SERIAL]"));
    EXPECT_TRUE(out.contains("COM3="));

    p.start(OVI_CONTROLLER_SIM, {"--controller", "5:1"});
    ASSERT_TRUE(p.waitForFinished(eventLimitMs));
    EXPECT_EQ(p.exitCode(), 2);
}

TEST_F(LinkTest, ControllerSimProgramServesALine)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "QProcess under ThreadSanitizer";
    const QString link = dir.filePath("com3");
    QProcess p;
    p.start(OVI_CONTROLLER_SIM, {"--controller", "07:123456", "--controller", "08:000008", "--link", link});
    while (!p.canReadLine())
        ASSERT_TRUE(p.waitForReadyRead(eventLimitMs));
    const QString first = QString::fromLocal8Bit(p.readLine());
    EXPECT_TRUE(first.startsWith("controller-sim: line /dev/pts/")) << first.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    mapPort(3, link);
    {
        server::TCounterPort port("3", context());
        ASSERT_TRUE(port.OpenPort());
        CValue v("07");
        EXPECT_TRUE(port.GetCounters(false, "07", "123456", v));
        EXPECT_TRUE(port.GetTime(false, "08", "000008"));
    }
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(eventLimitMs));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(link)); // the link goes with the program
}

// The demonstration's visitors: whatever the seed, no door ever takes a hall below zero, so no
// hall of the demo shows a negative count; people pass both ways, and what a door takes from
// one side it gives to the other, so each door keeps the people it started with.
TEST(DemoVisitors, NoDoorSideGoesBelowZero)
{
    struct Side {
        int in, out;
    };
    const Side sides[] = {{2, 1}, {3, 4}, {6, 5}, {7, 8}};   // counters, numbered from 1
    for (unsigned seed : {1u, 7u, 2024u}) {
        std::mt19937 random(seed);
        sim::Controller c;
        for (int second = 0; second < 3 * 3600; ++second) {
            sim::demoSecond(c, random, QDateTime(QDate(2026, 12, 14), QTime(9, 0)).addSecs(second));
            std::int64_t inside[4];
            for (int i = 0; i < 4; ++i) {
                inside[i] = std::int64_t(c.counters[sides[i].in - 1]) - c.counters[sides[i].out - 1];
                ASSERT_GE(inside[i], 0) << "seed " << seed << ", second " << second << ", counter " << sides[i].in;
            }
            ASSERT_EQ(inside[0] + inside[1], sim::kDemoPeoplePerDoor) << "door 1, second " << second;
            ASSERT_EQ(inside[2] + inside[3], sim::kDemoPeoplePerDoor) << "door 2, second " << second;
        }
        for (const Side &s : sides)
            EXPECT_GT(c.counters[s.out - 1], 1000u) << "people leave through counter " << s.out;
        EXPECT_EQ(int(c.transactions.size()), c.transCapacity);
    }
}

// A door reset to zero starts again with its people on side 1; a door with people is left alone.
TEST(DemoVisitors, AResetDoorStartsAgain)
{
    sim::Controller c;
    c.counters = {5, 9, 2, 1, 0, 0, 0, 0};
    sim::demoOpen(c);
    EXPECT_EQ(c.counters, (std::array<std::uint32_t, 8>{5, 9, 2, 1, 0, sim::kDemoPeoplePerDoor, 0, 0}));
}
