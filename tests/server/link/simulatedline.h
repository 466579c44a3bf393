#pragma once
// The simulated controllers on an in-memory line with a clock of its own. A read that finds too
// few bytes moves the clock on to the next byte due, or to its time-out, instead of waiting: the
// answer time-outs of a failing exchange cost no real time, and every run sees the same bytes at
// the same moments. The scripted stream's counterpart for tests that need the controllers' faults.

#include "platform/serial/serialport.h"
#include "tools/controller-sim/controllersim.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace testsupport {

class SimulatedLine : public serial::Stream {
public:
    using Clock = std::chrono::steady_clock;

    explicit SimulatedLine(sim::ControllerLine &controllers) : controllers_(controllers) {}

    int read(std::uint8_t *dst, int n, int timeoutMs) override
    {
        const auto deadline = now_ + std::chrono::milliseconds(std::max(timeoutMs, 0));
        int got = 0;
        while (dst && got < n) {
            arrived_ += controllers_.takeDue(now_);
            const int k = std::min(n - got, int(arrived_.size()));
            std::memcpy(dst + got, arrived_.constData(), size_t(k));
            arrived_.remove(0, k);
            got += k;
            if (got == n)
                break;
            const auto next = controllers_.nextDue();
            if (!next || *next > deadline) {
                moveTo(deadline);
                break;
            }
            moveTo(std::max(*next, now_));
        }
        return got;
    }
    int write(const std::uint8_t *src, int n) override
    {
        controllers_.receive(QByteArray(reinterpret_cast<const char *>(src), n), now_);
        return n;
    }
    bool purge() override
    {
        controllers_.takeDue(now_);
        arrived_.clear();
        return true;
    }
    Clock::time_point now() const override { return now_; }
    void sleep(int ms) override { moveTo(now_ + std::chrono::milliseconds(ms)); }

    // Sets the flag once the line's clock has run ms further, as Stop does from another thread.
    void stopAfter(int ms, std::atomic<bool> &flag)
    {
        stopAt_ = now_ + std::chrono::milliseconds(ms);
        stop_ = &flag;
    }

private:
    void moveTo(Clock::time_point t)
    {
        now_ = t;
        if (stop_ && now_ >= stopAt_) {
            *stop_ = true;
            stop_ = nullptr;
        }
    }

    sim::ControllerLine &controllers_;
    QByteArray arrived_; // come in, not yet read
    Clock::time_point now_ {std::chrono::hours(1)};
    Clock::time_point stopAt_;
    std::atomic<bool> *stop_ = nullptr;
};

} // namespace testsupport
