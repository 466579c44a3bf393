#include "platform/serial/serialport.h"
#include "support/pump.h"
#include "support/tempdir.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using serial::OpenResult;
using serial::SerialPort;

namespace {

// The far end of a pseudo-terminal: what a device on the line would see.
class PtyPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slavePath = QString::fromLocal8Bit(::ptsname(master));
    }
    void TearDown() override
    {
        if (master >= 0)
            ::close(master);
    }
    QByteArray readMaster(int n, int timeoutMs = testsupport::eventLimitMs)
    {
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (out.size() < n && t.elapsed() < timeoutMs) {
            pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t k = ::read(master, buf, sizeof buf);
                if (k > 0)
                    out.append(buf, k);
            }
        }
        return out;
    }
    void writeMaster(const QByteArray &bytes)
    {
        ASSERT_EQ(::write(master, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    // Waits until the line's receive queue holds n bytes: what the far end writes reaches it
    // through a kernel work queue, late on a busy machine. Looked at through a descriptor of
    // its own, which shares the queue.
    bool waitQueued(int n)
    {
        const int fd = ::open(slavePath.toLocal8Bit().constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        QElapsedTimer t;
        t.start();
        int queued = 0;
        while (::ioctl(fd, FIONREAD, &queued) == 0 && queued < n && t.elapsed() < testsupport::eventLimitMs)
            ::usleep(2000);
        ::close(fd);
        return queued >= n;
    }

    int master = -1;
    QString slavePath;
};

} // namespace

TEST_F(PtyPair, OpensRawAndSkipsWhatAPseudoTerminalLacks)
{
    SerialPort port;
    ASSERT_EQ(port.open(slavePath), OpenResult::Ok) << port.lastErrorText().toStdString();
    EXPECT_TRUE(port.isOpen());
    EXPECT_FALSE(port.rs485Active()); // no RS-485 mode on a pseudo-terminal, and no failure either
    EXPECT_FALSE(port.rtsToggled());  // nor modem lines to raise by hand

    // Raw: bytes that a terminal would translate or swallow pass unchanged both ways.
    const QByteArray all = QByteArray::fromHex("000a0d03047f1113ff02aabb");
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(all.constData());
    EXPECT_EQ(port.write(bytes, int(all.size())), all.size());
    EXPECT_EQ(readMaster(int(all.size())), all);

    writeMaster(all);
    std::uint8_t in[32] {};
    EXPECT_EQ(port.read(in, int(all.size()), testsupport::eventLimitMs), all.size());
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(in), all.size()), all);
}

TEST_F(PtyPair, ReadReturnsAtItsDeadlineWithWhatCame)
{
    SerialPort port;
    ASSERT_EQ(port.open(slavePath), OpenResult::Ok);
    std::uint8_t in[8] {};

    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port.read(in, 1, 100), 0);
    EXPECT_GE(t.elapsed(), 95);
    EXPECT_LT(t.elapsed(), 100 + testsupport::lateLimitMs);

    writeMaster("\x41\x42");
    ASSERT_TRUE(waitQueued(2));
    t.restart();
    EXPECT_EQ(port.read(in, 5, 150), 2); // fewer than asked: returns at the deadline with them
    EXPECT_GE(t.elapsed(), 140);
    EXPECT_EQ(in[0], 0x41);
    EXPECT_EQ(in[1], 0x42);

    writeMaster("\x43");
    t.restart();
    EXPECT_EQ(port.read(in, 1, testsupport::earlyWaitMs), 1); // one byte asked: back as soon as it is there
    EXPECT_LT(t.elapsed(), testsupport::earlyWaitMs / 2);
}

TEST_F(PtyPair, PurgeDiscardsWaitingInput)
{
    SerialPort port;
    ASSERT_EQ(port.open(slavePath), OpenResult::Ok);
    writeMaster("noise");
    ASSERT_TRUE(waitQueued(5));
    EXPECT_TRUE(port.purge());
    std::uint8_t in[8];
    EXPECT_EQ(port.read(in, 1, 50), 0);
}

TEST_F(PtyPair, LockRefusesASecondOpenerUntilTheFirstCloses)
{
    SerialPort first;
    ASSERT_EQ(first.open(slavePath), OpenResult::Ok);
    SerialPort second;
    EXPECT_EQ(second.open(slavePath), OpenResult::Busy);
    EXPECT_FALSE(second.isOpen());

    // Another program is refused too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SerialPort other;
        ::_exit(other.open(slavePath) == OpenResult::Busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.close();
    EXPECT_EQ(second.open(slavePath), OpenResult::Ok);
}

TEST_F(PtyPair, HangupFailsReadsWithoutSpinning)
{
    SerialPort port;
    ASSERT_EQ(port.open(slavePath), OpenResult::Ok);
    ::close(master);
    master = -1;
    std::uint8_t in[4];
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port.read(in, 1, 100), -1);
    EXPECT_GE(t.elapsed(), 90); // the failed read still waits out its time
}

TEST(SerialPort, OpenFailures)
{
    SerialPort port;
    EXPECT_EQ(port.open("/dev/does-not-exist-ovimetra"), OpenResult::CannotOpen);
    EXPECT_EQ(port.open(""), OpenResult::CannotOpen);
    // Not a terminal: opens, but the line settings are refused.
    EXPECT_EQ(port.open("/dev/null"), OpenResult::CannotConfigure);
    EXPECT_FALSE(port.isOpen());
    std::uint8_t b = 0;
    EXPECT_EQ(port.write(&b, 1), -1);
    EXPECT_EQ(port.read(&b, 1, 0), -1);
    EXPECT_FALSE(port.purge());
}

TEST(SerialPort, UnknownBaudRateIsRefused)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    SerialPort port;
    serial::LineSettings s;
    s.baud = 12345;
    EXPECT_EQ(port.open(QString::fromLocal8Bit(::ptsname(master)), s), OpenResult::CannotConfigure);
    ::close(master);
}

TEST(SerialPort, DevicePathForPortNumber)
{
    QTemporaryDir dir;
    const QString config = dir.filePath("config_srv.ini");
    testsupport::writeAll(config, "[MAIN]\r\nLOG=1\r\n[serial]\r\ncom3 = /dev/serial/by-id/usb-FTDI-if00\r\nCOM4=\r\n");
    struct Case { int number; const char *expected; };
    const Case cases[] = {
        {3, "/dev/serial/by-id/usb-FTDI-if00"}, // section and key without regard to case
        {4, "/dev/ttyS3"},                      // empty value: the default
        {1, "/dev/ttyS0"},
        {99, "/dev/ttyS98"},
        {0, ""},
        {-2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(serial::devicePathForPort(c.number, config), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(serial::devicePathForPort(3, dir.filePath("missing.ini")), "/dev/ttyS2");
    EXPECT_EQ(serial::devicePathForPort(3, QString()), "/dev/ttyS2");
}
