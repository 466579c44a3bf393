#include "linkfixture.h"

#include "platform/clock/clock.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using server::TCounterPort;
using server::TPortList;
using namespace testsupport;

namespace {

class PortTest : public LinkTest {
protected:
    void SetUp() override
    {
        mapPort(3, line.path());
        port = std::make_unique<TCounterPort>("3", context());
        ASSERT_TRUE(port->OpenPort());
        log.clear();
    }
    void TearDown() override
    {
        port.reset();
        clock_seam::setNow({});
    }
    RawLine line;
    std::unique_ptr<TCounterPort> port;
};

QByteArray txOf(const TCounterPort &p)
{
    return QByteArray(reinterpret_cast<const char *>(p.TxBuffer.data()), p.TxCount);
}

QByteArray rxOf(const TCounterPort &p)
{
    return QByteArray(reinterpret_cast<const char *>(p.RxBuffer.data()), p.RxCount);
}

} // namespace

TEST_F(LinkTest, PortListFindsPortsByTheirExactName)
{
    TPortList list({"3", "5", "12"}, context());
    EXPECT_EQ(list.Count, 3);
    EXPECT_EQ(list.GetPort(0)->Name, "3");
    EXPECT_EQ(list.GetPort(2)->Name, "12");
    EXPECT_EQ(list.GetPort(3), nullptr);
    EXPECT_EQ(list.GetPort(-1), nullptr);
    EXPECT_EQ(list.FindPort("5"), list.GetPort(1));
    EXPECT_EQ(list.FindPort("03"), nullptr); // names are compared as texts
    EXPECT_EQ(list.FindPort(""), nullptr);

    const TCounterPort *p = list.GetPort(0);
    EXPECT_FALSE(p->Opened);
    EXPECT_EQ(p->AnswerTimeout, 1000);
    EXPECT_EQ(p->Attempts, 3);
    EXPECT_EQ(p->BaudRate, 115200);
    EXPECT_EQ(p->TxCount, 0);
    EXPECT_EQ(p->RxCount, 0);
}

TEST_F(LinkTest, PortListHoldsAtMostOneHundredPorts)
{
    QStringList names;
    for (int i = 1; i <= 105; ++i)
        names << QString::number(i);
    TPortList list(names, context());
    EXPECT_EQ(list.Count, 100);
    EXPECT_EQ(list.GetPort(99)->Name, "100");
    list.AddPort("200");
    EXPECT_EQ(list.Count, 100);
    EXPECT_EQ(list.FindPort("200"), nullptr);
}

TEST_F(LinkTest, ReloadRefusedWhileAPortIsOpen)
{
    RawLine line;
    mapPort(3, line.path());
    TPortList list({"5", "3"}, context());
    ASSERT_TRUE(list.FindPort("3")->OpenPort());
    EXPECT_FALSE(list.ReloadPorts({"7"}));
    EXPECT_EQ(list.Count, 2);
    EXPECT_NE(list.FindPort("3"), nullptr);

    list.FindPort("3")->ClosePort();
    EXPECT_TRUE(list.ReloadPorts({"7", "8"}));
    EXPECT_EQ(list.Count, 2);
    EXPECT_EQ(list.GetPort(0)->Name, "7");
    EXPECT_EQ(list.FindPort("3"), nullptr);
}

TEST_F(LinkTest, OpenAndCloseWriteTheirLines)
{
    RawLine line;
    mapPort(3, line.path());
    mapPort(4, dir.filePath("no-such-device"));
    mapPort(6, "/dev/null"); // opens, but is no terminal: the settings are refused

    // A failure names the COM port, its device and the reason.
    struct Case { const char *name; bool opens; QString line; bool error; };
    const Case cases[] = {
        {"3", true, QString::fromUtf8("COM-порт открыт"), false},
        {"4", false,
         QString::fromUtf8("Невозможно открыть COM-порт. COM4 (устройство %1): такого устройства нет. Проверьте номер "
                           "порта и ключ COM4 раздела [SERIAL] в config_srv.ini.")
             .arg(dir.filePath("no-such-device")),
         true},
        {"6", false,
         QString::fromUtf8("Невозможно установить параметры СОМ- порта. COM6 (устройство /dev/null): ")
             + QString::fromLocal8Bit(std::strerror(ENOTTY)),
         true},
        {"x", false, QString::fromUtf8("Невозможно открыть COM-порт."), true},   // names no device
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        TCounterPort p(c.name, context());
        EXPECT_EQ(p.OpenPort(), c.opens);
        EXPECT_EQ(p.Opened, c.opens);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].isError, c.error);
        EXPECT_EQ(lines[0].port, c.name);
        EXPECT_EQ(lines[0].controller, "");
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_FALSE(lines[0].blankLineBefore);
    }
    // Closing writes its line also for a port that never opened, once: the destructor's close of
    // a closed port says nothing more; a port opened again says it again.
    log.clear();
    {
        TCounterPort never("9", context());
        never.ClosePort();
    }
    EXPECT_EQ(log.ordinary(), QStringList({"COM-порт закрыт."}));
    log.clear();
    {
        TCounterPort used("3", context()); // started, stopped, started again, stopped, ended
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(used.OpenPort());
            used.ClosePort();
        }
    }
    EXPECT_EQ(log.ordinary(),
              QStringList({"COM-порт открыт", "COM-порт закрыт.", "COM-порт открыт", "COM-порт закрыт."}));
}

TEST_F(LinkTest, ASecondOpenerOfTheLineIsRefused)
{
    RawLine line;
    mapPort(3, line.path());
    TPortList first({"3"}, context());
    TPortList second({"3"}, context());
    ASSERT_TRUE(first.GetPort(0)->OpenPort());
    log.clear();
    EXPECT_FALSE(second.GetPort(0)->OpenPort());
    EXPECT_EQ(log.ordinary(),
              QStringList({QString::fromUtf8("! Невозможно открыть COM-порт. COM3 (устройство %1) занят другой программой.")
                               .arg(line.path())}));
    first.GetPort(0)->ClosePort();
    EXPECT_TRUE(second.GetPort(0)->OpenPort());
}

// A device the server's user may not open: the line names the group that gives access when the
// device's group has read and write rights. Tried in a child that drops to the user nobody, as
// root passes every permission check; the child's open gives the reason the server would meet.
TEST_F(LinkTest, ADeviceWithoutRightsNamesTheGroupThatGivesThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to open the device as another user";
    const group *g = ::getgrnam("dialout");
    if (!g)
        g = ::getgrnam("tty");
    ASSERT_NE(g, nullptr);
    const gid_t gid = g->gr_gid;
    const QString groupName = QString::fromLocal8Bit(g->gr_name);
    RawLine line;
    const QByteArray path = QFile::encodeName(line.path());
    ASSERT_EQ(::chown(path.constData(), 0, gid), 0);

    // errno of an open by the user nobody, in the given supplementary groups.
    const auto openAsNobody = [&](std::vector<gid_t> groups) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(255);
            serial::SerialPort port;
            port.open(QString::fromLocal8Bit(path));
            ::_exit(port.isOpen() ? 0 : port.lastError());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const struct {
        const char *name;
        mode_t mode;
        std::vector<gid_t> groups;
        int error;
        QString reason;
    } cases[] = {
        {"the group may read and write", 0660, {}, EACCES,
         QString::fromUtf8("COM5 (устройство %1): нет прав на чтение и запись. Доступ дает группа %2: добавьте в нее "
                           "пользователя сервера и войдите в систему заново.")
             .arg(line.path(), groupName)},
        {"a member of that group opens it", 0660, {gid}, 0, QString()},
        {"no group may", 0600, {gid}, EACCES,
         QString::fromUtf8("COM5 (устройство %1): нет прав на чтение и запись.").arg(line.path())},
    };
    TCounterPort port("5", context());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        const int error = openAsNobody(c.groups);
        ASSERT_EQ(error, c.error) << std::strerror(error);
        if (error) {
            EXPECT_EQ(port.OpenFailureReason(serial::OpenResult::CannotOpen, error, line.path(),
                                             serial::accessGroup(line.path())),
                      c.reason);
        }
    }
}

TEST_F(PortTest, TransmitBufferAppends)
{
    port->AppendTx("OK", 0, 2);
    EXPECT_EQ(txOf(*port), "OKOK");
    port->AppendTxByte(0x20, 2);
    port->AppendTx("\x01\x00\x02", 3, 1);
    EXPECT_EQ(txOf(*port), hex("4F 4B 4F 4B 20 20 01 00 02"));
    port->AppendChecksum();
    EXPECT_EQ(port->TxCount, 10);

    port->ClearTx();
    EXPECT_EQ(port->TxCount, 0);
    EXPECT_EQ(port->TxBuffer[0], 0);

    // Past the end nothing is written.
    port->AppendTxByte(0x55, 1200);
    EXPECT_EQ(port->TxCount, TCounterPort::BufferSize);
    port->AppendTx("abc", 0, 5);
    port->AppendChecksum();
    EXPECT_EQ(port->TxCount, TCounterPort::BufferSize);

    port->ClearTx();
    port->AppendTx("\x02\xAA", 2, 1);
    ASSERT_TRUE(port->SendTx());
    EXPECT_EQ(txOf(*port), hex("02 AA")); // the buffer keeps its content
    EXPECT_TRUE(port->SendString("OK"));
    EXPECT_EQ(txOf(*port), "OK");
    EXPECT_EQ(line.readAtLeast(4), hex("02 AA 4F 4B"));
}

TEST_F(PortTest, ChecksumOfTheReceivedBytes)
{
    EXPECT_FALSE(port->VerifyChecksum());
    line.write(hex("01 01 00 00 03 05"));
    ASSERT_FALSE(port->WaitBytes(6, eventLimitMs));
    EXPECT_TRUE(port->VerifyChecksum());
    port->RxBuffer[size_t(port->RxCount - 1)] = 0x06;
    EXPECT_FALSE(port->VerifyChecksum());
}

TEST_F(PortTest, ReadsStayInsideTheReceiveBuffer)
{
    line.write(QByteArray(1100, '\x5A'));
    ASSERT_TRUE(line.delivered(1100)); // all of it, so that the reads below find more than fits
    EXPECT_FALSE(port->WaitBytes(900, eventLimitMs));
    EXPECT_EQ(port->RxCount, 900);
    EXPECT_EQ(port->ReadToRx(500), 100); // only what fits
    EXPECT_EQ(port->RxCount, TCounterPort::BufferSize);
    EXPECT_EQ(port->ReadToRx(1), -1);
    EXPECT_TRUE(port->WaitBytes(1, 200)); // a full buffer times out, it never overruns
    EXPECT_EQ(port->RxCount, TCounterPort::BufferSize);
    port->ClearRx();
    EXPECT_EQ(port->RxCount, 0);
    EXPECT_EQ(port->RxBuffer[999], 0);
}

TEST_F(PortTest, WaitBytes)
{
    line.write(hex("06 06"));
    ASSERT_TRUE(line.delivered(2));
    bool timedOut = true;
    EXPECT_LT(timed([&] { timedOut = port->WaitBytes(2, earlyWaitMs); }), earlyWaitMs / 2);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(rxOf(*port), hex("06 06"));

    const qint64 silent = timed([&] { timedOut = port->WaitBytes(2, 1000); });
    EXPECT_TRUE(timedOut);
    EXPECT_GE(silent, 950);
    EXPECT_LE(silent, 1000 + lateLimitMs);

    stopped = true;
    line.write(hex("01"));
    EXPECT_LT(timed([&] { timedOut = port->WaitBytes(2, earlyWaitMs); }), earlyWaitMs / 2);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(port->RxCount, 2);
}

TEST_F(PortTest, WaitBytesEndsWhenStoppedMeanwhile)
{
    std::thread stopper = stopAfter(250);
    bool timedOut = true;
    const qint64 ms = timed([&] { timedOut = port->WaitBytes(5, earlyWaitMs); });
    stopper.join();
    EXPECT_FALSE(timedOut);
    EXPECT_LT(ms, earlyWaitMs / 2);
}

TEST_F(PortTest, WaitAcrossMidnightEndsAtItsNextCheck)
{
    const QDateTime start(QDate(2026, 12, 14), QTime(23, 59, 59, 950));
    QElapsedTimer real;
    real.start();
    clock_seam::setNow([&] { return start.addMSecs(real.elapsed()); });
    bool timedOut = false;
    const qint64 ms = timed([&] { timedOut = port->WaitBytes(1, earlyWaitMs); });
    EXPECT_TRUE(timedOut);
    EXPECT_LT(ms, earlyWaitMs / 2); // not the full time
}

TEST_F(PortTest, SendAndWait)
{
    line.write(hex("77"));
    ASSERT_TRUE(line.delivered(1));
    int r = -5;
    EXPECT_LT(timed([&] { r = port->SendCharAndWait(0, 0, earlyWaitMs, false); }), earlyWaitMs / 2);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(rxOf(*port), hex("77"));

    const qint64 ms = timed([&] { r = port->SendCharAndWait(0, 0, 1000, false); });
    EXPECT_EQ(r, 0);
    EXPECT_GE(ms, 950);
    EXPECT_LE(ms, 1000 + lateLimitMs);

    // By count: each read sends the text; bytes other than the expected one are read past.
    port->ClearRx();
    line.write(hex("11 22 06"));
    ASSERT_TRUE(line.delivered(3)); // else a read would come back empty and send one Q more
    r = port->SendAndWait("\x06", "Q", 10, true);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(rxOf(*port), hex("11 22 06"));
    EXPECT_EQ(line.readAtLeast(3), "QQQ");
    EXPECT_EQ(port->SendAndWait("", "", 2, true), 0);

    stopped = true;
    line.write(hex("01"));
    EXPECT_EQ(port->SendCharAndWait(0, 0, 1000, false), 0);
}

TEST_F(PortTest, WaitsRunThePump)
{
    // A silent line: the third pump stops the wait, which ends long before its time.
    int pumped = 0;
    port->Pump = [&] {
        if (++pumped == 3)
            stopped = true;
    };
    EXPECT_LT(timed([&] { port->WaitBytes(1, earlyWaitMs); }), earlyWaitMs / 2);
    EXPECT_EQ(pumped, 3);
    pumped = 0;
    stopped = false;
    EXPECT_LT(timed([&] { port->SendCharAndWait(0, 0, earlyWaitMs, false); }), earlyWaitMs / 2);
    EXPECT_EQ(pumped, 3);
    pumped = 0;
    stopped = false;
    port->Pump = [&] { ++pumped; };
    line.write(hex("01 02 03"));
    ASSERT_TRUE(line.delivered(3));
    port->DrainLine();
    EXPECT_GE(pumped, 3);
}

TEST_F(PortTest, DrainEmptiesTheLine)
{
    line.write(hex("01 02 03 04"));
    ASSERT_TRUE(line.delivered(4));
    const qint64 ms = timed([&] { port->DrainLine(); });
    EXPECT_LT(ms, 300 + lateLimitMs); // four bytes and one empty read
    EXPECT_EQ(port->ReadToRx(1), 0);

    // A closed port has nothing to drain.
    port->ClosePort();
    EXPECT_LT(timed([&] { port->DrainLine(); }), lateLimitMs);
}

TEST_F(LinkTest, DrainOnANoisyLineEndsOnStopOrAfterTheAnswerTime)
{
    sim::ControllerSim noisy;
    mapPort(3, noisy.devicePath());
    TCounterPort port("3", context());
    ASSERT_TRUE(port.OpenPort());
    noisy.setNoise(true, 300);

    // Only the upper bounds: a busy machine may hold the simulator's noise back longer than a
    // byte's time-out, and a quiet line ends the drain early as it should. The lower bounds are
    // the in-memory line's (FailureTest), where the noise never pauses.
    std::thread stopper = stopAfter(200);
    const qint64 stoppedAfter = timed([&] { port.DrainLine(); });
    stopper.join();
    EXPECT_LT(stoppedAfter, 200 + lateLimitMs);

    stopped = false;
    const qint64 bounded = timed([&] { port.DrainLine(); });
    EXPECT_LT(bounded, 1000 + lateLimitMs);
}
