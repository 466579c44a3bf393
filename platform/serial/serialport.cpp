#include "platform/serial/serialport.h"

#include "platform/ini/inifile.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace serial {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

void sleepUntil(Clock::time_point deadline)
{
    std::this_thread::sleep_until(deadline);
}

} // namespace

Clock::time_point Stream::now() const
{
    return Clock::now();
}

void Stream::sleep(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

unsigned baudConstant(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

SerialPort::~SerialPort()
{
    close();
}

OpenResult SerialPort::open(const QString &device, const LineSettings &settings)
{
    close();
    rs485_ = false;
    errno_ = 0;
    const QByteArray path = QFile::encodeName(device);
    if (path.isEmpty()) {
        errno_ = ENOENT;
        return OpenResult::CannotOpen;
    }
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errno_ = errno;
        return OpenResult::CannotOpen;
    }
    // Exclusive use, as the line had on its first platform: a second program that honours the
    // lock (another copy of the server, a second simulator client) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        errno_ = errno;
        ::close(fd);
        return errno_ == EWOULDBLOCK ? OpenResult::Busy : OpenResult::CannotOpen;
    }

    termios tio {};
    const unsigned speed = baudConstant(settings.baud);
    if (speed == 0 || ::tcgetattr(fd, &tio) != 0) {
        errno_ = speed == 0 ? EINVAL : errno;
        ::close(fd);
        return OpenResult::CannotConfigure;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads are bounded by poll(), so the terminal itself never waits.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0
        || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        errno_ = errno;
        ::close(fd);
        return OpenResult::CannotConfigure;
    }

    // DTR on; a pseudo-terminal has no modem lines and refuses, which is fine.
    int dtr = TIOCM_DTR;
    (void)::ioctl(fd, TIOCMBIS, &dtr);

    // RS-485: RTS raised while bytes are sent, which turns the line converter to sending.
    // Drivers without the mode get the same from write() by hand when the line has modem
    // control lines; lines without them (pseudo-terminals, adapters with automatic direction)
    // are used as they are.
    rtsToggle_ = false;
    if (settings.rs485) {
        serial_rs485 rs {};
        if (::ioctl(fd, TIOCGRS485, &rs) == 0) {
            rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
            rs.flags &= ~unsigned(SER_RS485_RTS_AFTER_SEND);
            rs485_ = ::ioctl(fd, TIOCSRS485, &rs) == 0;
        }
        int lines = 0;
        if (!rs485_ && ::ioctl(fd, TIOCMGET, &lines) == 0) {
            int rts = TIOCM_RTS;
            rtsToggle_ = ::ioctl(fd, TIOCMBIC, &rts) == 0; // receiving until a write
        }
    }

    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return OpenResult::Ok;
}

void SerialPort::close()
{
    if (fd_ >= 0) {
        ::close(fd_); // also releases the lock
        fd_ = -1;
    }
    rs485_ = false;
    rtsToggle_ = false;
}

QString SerialPort::lastErrorText() const
{
    return QString::fromLocal8Bit(std::strerror(errno_));
}

int SerialPort::read(std::uint8_t *dst, int n, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    if (fd_ < 0 || n < 0 || (n > 0 && dst == nullptr)) {
        errno_ = EBADF;
        sleepUntil(deadline);
        return -1;
    }
    int got = 0;
    while (got < n) {
        pollfd p {fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            errno_ = errno;
            break;
        }
        if (r == 0)
            return got; // deadline passed
        if (p.revents & POLLIN) {
            const ssize_t k = ::read(fd_, dst + got, size_t(n - got));
            if (k > 0) {
                got += int(k);
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            errno_ = k == 0 ? EIO : errno; // end of file on a terminal: the other side hung up
            break;
        }
        errno_ = EIO; // POLLERR, POLLHUP or POLLNVAL without data
        break;
    }
    if (got > 0 || n == 0)
        return got;
    // A failed line answers at once; keep the time contract so that retrying callers do not spin.
    sleepUntil(deadline);
    return -1;
}

int SerialPort::write(const std::uint8_t *src, int n)
{
    if (fd_ < 0 || n < 0 || (n > 0 && src == nullptr)) {
        errno_ = EBADF;
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(writeTimeoutMs(n));
    int rts = TIOCM_RTS;
    if (rtsToggle_)
        ::ioctl(fd_, TIOCMBIS, &rts);
    const int put = writeAll(src, n, deadline);
    if (rtsToggle_) {
        ::tcdrain(fd_); // the last byte has left the line: back to receiving
        ::ioctl(fd_, TIOCMBIC, &rts);
    }
    return put;
}

int SerialPort::writeAll(const std::uint8_t *src, int n, std::chrono::steady_clock::time_point deadline)
{
    int put = 0;
    while (put < n) {
        const ssize_t k = ::write(fd_, src + put, size_t(n - put));
        if (k > 0) {
            put += int(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN) {
            errno_ = errno;
            return put > 0 ? put : -1;
        }
        pollfd p {fd_, POLLOUT, 0};
        const int left = msLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0) {
            errno_ = ETIMEDOUT;
            return put;
        }
    }
    return put;
}

bool SerialPort::purge()
{
    if (fd_ < 0)
        return false;
    if (::tcflush(fd_, TCIOFLUSH) != 0) {
        errno_ = errno;
        return false;
    }
    return true;
}

QString devicePathForPort(int number, const QString &configPath)
{
    if (number < 1)
        return {};
    if (!configPath.isEmpty()) {
        const ini::IniFile config(configPath);
        const QString configured =
            config.readString(QStringLiteral("SERIAL"), QStringLiteral("COM%1").arg(number), QString()).trimmed();
        if (!configured.isEmpty())
            return configured;
    }
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

QString accessGroup(const QString &device)
{
    struct stat st {};
    if (device.isEmpty() || ::stat(QFile::encodeName(device).constData(), &st) != 0)
        return {};
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return {};
    std::vector<char> buffer(16384);
    group g {};
    group *found = nullptr;
    if (::getgrgid_r(st.st_gid, &g, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString::number(st.st_gid);
    return QString::fromLocal8Bit(found->gr_name);
}

} // namespace serial
