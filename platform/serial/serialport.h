#pragma once
// Serial lines on POSIX terminals: raw 8N1, reads bounded by poll() deadlines (never by termios
// time-outs), an advisory lock so that a second program cannot use the same line, DTR on, and
// RS-485 direction control (RTS raised while sending) where the driver has it.

#include <QString>

#include <chrono>
#include <cstdint>

namespace serial {

// A byte stream with time-outs. Protocols run over this interface, so the same code works on a
// real port, a pseudo-terminal or an in-memory fake.
class Stream {
public:
    virtual ~Stream() = default;
    // Reads until n bytes have arrived or timeoutMs has passed. Result: the number of bytes read,
    // 0 when nothing came in time, -1 when the line failed (the call still takes at most about
    // timeoutMs, so callers that retry do not spin).
    virtual int read(std::uint8_t *dst, int n, int timeoutMs) = 0;
    // Writes the n bytes within a deadline that grows with n. Result: the number written (less
    // than n when the line stopped taking bytes), -1 when the write failed at once.
    virtual int write(const std::uint8_t *src, int n) = 0;
    // Discards whatever waits in the receive and transmit queues.
    virtual bool purge() = 0;
    // The clock that the read time-outs run on, and a wait on it. A line in memory may keep its
    // own clock and move it on instead of waiting, so that callers measuring their deadlines
    // with now() see the time pass the same way as on a real line.
    virtual std::chrono::steady_clock::time_point now() const;
    virtual void sleep(int ms);
};

enum class OpenResult {
    Ok,
    CannotOpen,      // absent device, no permission
    Busy,            // another program holds the line's lock
    CannotConfigure, // the line settings were refused
};

struct LineSettings {
    int baud = 115200;
    bool rs485 = true; // ask the driver for RS-485 mode; lines without it are used as they are
};

class SerialPort final : public Stream {
public:
    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    OpenResult open(const QString &device, const LineSettings &settings = {});
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // errno of the last failure, and its text for messages.
    int lastError() const { return errno_; }
    QString lastErrorText() const;
    // True when the driver took the RS-485 settings.
    bool rs485Active() const { return rs485_; }
    // True when write() raises RTS itself because the driver has no RS-485 mode.
    bool rtsToggled() const { return rtsToggle_; }

    int read(std::uint8_t *dst, int n, int timeoutMs) override;
    int write(const std::uint8_t *src, int n) override;
    bool purge() override;

private:
    int writeAll(const std::uint8_t *src, int n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int errno_ = 0;
    bool rs485_ = false;
    bool rtsToggle_ = false;
};

// Write deadline for n bytes: 50 ms per byte plus 50 ms.
constexpr int writeTimeoutMs(int n) { return 50 * n + 50; }

// The termios speed constant of a baud rate, or 0 for a rate the system does not name.
unsigned baudConstant(int baud);

// The device of COM port number n: key "COM<n>" of section SERIAL of the settings file when it
// is present and not empty (a /dev/serial/by-id/... path keeps USB adapters stable), else
// /dev/ttyS<n-1>. Empty for numbers below 1.
QString devicePathForPort(int number, const QString &configPath);

// The group whose members may read and write the device: its group owner when that group has
// both rights on it. Empty when there is none (or the device is not there).
QString accessGroup(const QString &device);

} // namespace serial
