#pragma once
// An in-memory line for the frame exchange: every write makes the next scripted answer readable.
// Reads never wait, so exchanges run at memory speed with a short AnswerTimeout.

#include "platform/serial/serialport.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <deque>

namespace testsupport {

class ScriptedStream : public serial::Stream {
public:
    explicit ScriptedStream(std::deque<QByteArray> answers) : answers_(std::move(answers)) {}

    int read(std::uint8_t *dst, int n, int) override
    {
        const int k = std::min<int>(n, int(pending_.size()));
        if (k > 0)
            std::memcpy(dst, pending_.constData(), size_t(k));
        pending_.remove(0, k);
        return k;
    }
    int write(const std::uint8_t *src, int n) override
    {
        written.append(reinterpret_cast<const char *>(src), n);
        if (!answers_.empty()) {
            pending_ += answers_.front();
            answers_.pop_front();
        }
        return n;
    }
    bool purge() override
    {
        pending_.clear();
        return true;
    }

    QByteArray written;

private:
    std::deque<QByteArray> answers_;
    QByteArray pending_;
};

} // namespace testsupport
