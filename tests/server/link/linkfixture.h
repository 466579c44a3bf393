#pragma once
// Fixtures of the controller link tests: a port named "3" whose device comes from a real
// config_srv.ini in a temporary directory, a recording log, the built-in texts and a Stopped
// flag; the line is a pseudo-terminal, either bare (the test plays the far end) or served by
// simulated controllers.

#include "common/language.h"
#include "platform/ini/inifile.h"
#include "recordinglog.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"
#include "support/pump.h"
#include "support/tempdir.h"
#include "tools/controller-sim/controllersim.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The far end of a bare pseudo-terminal.
class RawLine {
public:
    RawLine()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::grantpt(master_);
        ::unlockpt(master_);
        path_ = QString::fromLocal8Bit(::ptsname(master_));
    }
    ~RawLine() { ::close(master_); }
    QString path() const { return path_; }
    void write(const QByteArray &bytes)
    {
        [[maybe_unused]] const ssize_t written = ::write(master_, bytes.constData(), size_t(bytes.size()));
    }
    QByteArray readAll()
    {
        QByteArray out;
        char buf[256];
        ssize_t k;
        while ((k = ::read(master_, buf, sizeof buf)) > 0)
            out.append(buf, k);
        return out;
    }
    // What the port sent, once n bytes of it are here: the terminal hands bytes on through a
    // kernel work queue, which a busy machine runs late.
    QByteArray readAtLeast(int n)
    {
        QByteArray out = readAll();
        QElapsedTimer t;
        t.start();
        while (out.size() < n && t.elapsed() < eventLimitMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            out += readAll();
        }
        return out;
    }
    // Waits until n bytes written here wait at the port's end, so that its reads find them there
    // (the terminal's input count, seen through a descriptor of our own).
    bool delivered(int n)
    {
        const int fd = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int waiting = 0;
        QElapsedTimer t;
        t.start();
        while ((::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < n) && t.elapsed() < eventLimitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(fd);
        return waiting >= n;
    }

private:
    int master_ = -1;
    QString path_;
};

class LinkTest : public ::testing::Test {
protected:
    const common::InterfaceTexts texts {server::serverLanguageKeys()};
    QTemporaryDir dir;
    QString config = dir.filePath("config_srv.ini");
    RecordingLog log;
    std::atomic<bool> stopped {false};

    server::LinkContext context()
    {
        server::LinkContext c;
        c.log = &log;
        c.texts = &texts;
        c.stopped = &stopped;
        c.configPath = config;
        return c;
    }
    void mapPort(int number, const QString &device)
    {
        ini::IniFile(config).writeString("SERIAL", QStringLiteral("COM%1").arg(number), device);
    }
    // Sets Stopped after ms on another thread, as the Stop command does.
    std::thread stopAfter(int ms)
    {
        return std::thread([this, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            stopped = true;
        });
    }
};

// A port "3" on a line of simulated controllers "05" (serial 001234) and "12" (serial 987654).
class SimTest : public LinkTest {
protected:
    void SetUp() override
    {
        line.addController("05", "001234");
        line.addController("12", "987654");
        mapPort(3, line.devicePath());
        port = std::make_unique<server::TCounterPort>("3", context());
        ASSERT_TRUE(port->OpenPort());
        log.clear();
    }
    void TearDown() override { port.reset(); }

    sim::ControllerSim line;
    std::unique_ptr<server::TCounterPort> port;
};

// Milliseconds a call takes.
template <class F>
qint64 timed(F &&f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.elapsed();
}

} // namespace testsupport
