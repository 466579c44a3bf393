// The frame exchange and the controller commands built on it.

#include "server/link/counterport.h"

#include "platform/clock/clock.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/frames.h"

#include <algorithm>
#include <optional>

namespace server {

using link::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

// A wait step: Stopped is read at least this often while an answer is awaited.
constexpr int ReadStepMs = 100;

} // namespace

// A closed port logs er25. A stop returns false without a line.
bool TCounterPort::TestPort(const QString &networkNumber, bool blankLineBefore)
{
    if (!Opened)
        Log(true, Text(tx::er25), networkNumber, blankLineBefore);
    return Opened && !IsStopped();
}

// Reads until RxCount reaches count (capped at BufferSize). Each read waits at most ReadStepMs, so
// the stop flag and the open state are checked again at least every 100 ms. Returns true only when
// all bytes are in. A negative read sets lineFailed.
bool TCounterPort::ReadUntil(int count, Clock::time_point deadline, bool &lineFailed)
{
    count = std::min(count, BufferSize);
    while (RxCount < count) {
        if (!Handle || !Opened || IsStopped())
            return false;
        // Rounding up keeps a remainder such as 0.3 ms as a 1 ms wait instead of an expiry. The
        // deadline is measured on the line's own clock.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Handle->now()).count();
        if (left <= 0)
            return false;
        // With 250 ms left, the reads wait at most 100, 100 and then 50 ms.
        const int r = Handle->read(RxBuffer.data() + RxCount, count - RxCount, int(std::min<qint64>(left, ReadStepMs)));
        if (r < 0) {
            lineFailed = true;
            if (Pump)
                Pump();
            return false;
        }
        RxCount += r;
        // Pump runs between partial reads, not after the last one.
        if (RxCount < count && Pump)
            Pump();
    }
    return true;
}

// Clearing first makes RxBuffer[0] the answer's first byte. A short shape, or an EmptyStore first
// byte, takes exactly ShortAnswerSize bytes. A frame starts with FrameStart and carries a
// little-endian payload length in bytes 1 and 2.
TCounterPort::Reply TCounterPort::ReadAnswer(AnswerShape shape, Clock::time_point deadline)
{
    ClearRx();
    bool lineFailed = false;
    if (!ReadUntil(1, deadline, lineFailed))
        return lineFailed ? Reply::BadData : Reply::Silence; // a failed read counts as an answer
    if (shape == AnswerShape::Short || RxBuffer[0] == link::mark::EmptyStore)
        return ReadUntil(link::ShortAnswerSize, deadline, lineFailed) ? Reply::Answer : Reply::BadData;
    if (RxBuffer[0] != link::mark::FrameStart || !ReadUntil(link::AnswerHeaderSize, deadline, lineFailed))
        return Reply::BadData;
    // Bytes 0x10, 0x00 give a length of 16, so the total is header + 16 + trailer.
    const int length = RxBuffer[1] | (RxBuffer[2] << 8);
    const int total = link::AnswerHeaderSize + length + link::AnswerTrailerSize;
    // An answer that cannot fit the buffer is not read; the next drain takes the rest.
    if (total > BufferSize || !ReadUntil(total, deadline, lineFailed))
        return Reply::BadData;
    return Reply::Answer;
}

TCounterPort::Outcome TCounterPort::RunExchange(const Exchange &x, const QString &networkNumber,
                                                const QString &serialNumber)
{
    const QString &nn = networkNumber;
    // Counts up on each silent answer and is set back to 1 by any answer byte. With three tries,
    // two silent tries bring it to 3, and the third try stops before sending, with er09.
    int silent = 1;
    Outcome outcome = Outcome::Failed;
    bool badData = false; // the last try got a wrong or incomplete answer
    bool checksumMark = false;
    bool dataMark = false; // an answer too short for what the command reads from it
    bool serialMark = false;
    // er19 replaces er09 only when the exchange asks for it and the last try got a wrong or
    // incomplete answer.
    auto silenceLine = [&] { return Text(x.badDataIsError && badData ? tx::er19 : tx::er09); };
    // Sends a frame and reads its answer, which must be complete one answer time-out after the
    // frame went out; nothing when the frame could not be sent.
    auto ask = [&](const QByteArray &frame, const char *sentPrefix, const char *answerPrefix, AnswerShape shape,
                   bool dump) -> std::optional<Reply> {
        ClearTx();
        AppendTx(frame.constData(), int(frame.size()), 1);
        Dump(sentPrefix, TxBuffer.data(), TxCount, nn);
        // A frame that cannot be sent gives nothing. The loop moves to the next try without
        // counting silence.
        if (!SendTx())
            return std::nullopt;
        if (!Opened || IsStopped())
            return Reply::Silence;
        // The deadline is taken after the send, so the time spent sending does not shorten the
        // wait.
        const Reply reply = ReadAnswer(shape, LineNow() + std::chrono::milliseconds(AnswerTimeout));
        if (reply == Reply::Silence) {
            ++silent;
            Dump(answerPrefix, nullptr, 0, nn);
            return reply;
        }
        silent = 1; // any answer byte ends the silence
        if (dump)
            Dump(answerPrefix, RxBuffer.data(), RxCount, nn);
        return reply;
    };
    // An answer of exactly the short size whose two bytes are the given marks.
    auto isShort = [this](std::uint8_t first, std::uint8_t second) {
        return RxCount == link::ShortAnswerSize && RxBuffer[0] == first && RxBuffer[1] == second;
    };

    // Ends on the first try that sets Done or EmptyStore.
    for (int attempt = 1; attempt <= x.tries && outcome == Outcome::Failed; ++attempt) {
        // The marks are cleared on each try, so only the last try's faults choose the final
        // message.
        checksumMark = dataMark = serialMark = false;
        if (!Opened || IsStopped())
            return Outcome::Failed;
        // Discards bytes left over from an earlier answer before the frame goes out.
        DrainLine();
        if (silent > 2) { // the last two tries got no answer byte at all
            Log(true, silenceLine(), nn);
            return Outcome::Failed;
        }

        // A writing command takes two steps: the select frame must get Ready1 Ready2, then the
        // data frame must get two Accepted marks.
        if (!x.reading) {
            const auto ready = ask(x.select, " > 1. ", " < 2. ", AnswerShape::Short, true);
            if (!ready)
                continue;
            if (!Opened || IsStopped())
                return Outcome::Failed;
            const bool isReady = *ready == Reply::Answer && isShort(link::mark::Ready1, link::mark::Ready2);
            // Any answer other than the ready pair counts as bad data, an incomplete one included.
            badData = *ready != Reply::Silence && !isReady;
            if (!isReady)
                continue;
            // The data is built again on each try.
            const auto accepted = ask(link::dataFrame(x.data ? x.data() : QByteArray()), " > 3. ", " < 4. ",
                                      AnswerShape::Short, true);
            if (!accepted)
                continue;
            if (!Opened || IsStopped())
                return Outcome::Failed;
            badData = true; // the data frame needs its 06 06
            if (*accepted == Reply::Answer && isShort(link::mark::Accepted, link::mark::Accepted))
                outcome = Outcome::Done;
            continue;
        }

        // A reading command takes one select frame with a framed answer, and its bytes are dumped
        // only when dumpAnswers is set.
        const auto reply = ask(x.select, " > 1. ", " < 2. ", AnswerShape::Frame, x.dumpAnswers);
        if (!reply)
            continue;
        if (!Opened || IsStopped())
            return Outcome::Failed;
        // Stays set for a wrong or incomplete answer. It is cleared below once a complete frame
        // arrives.
        badData = *reply != Reply::Silence;
        if (*reply != Reply::Answer)
            continue;
        // An empty store counts only where the command allows it and the answer is exactly two
        // EmptyStore marks; otherwise the try is repeated.
        if (RxBuffer[0] == link::mark::EmptyStore) {
            if (x.emptyStoreAllowed && isShort(link::mark::EmptyStore, link::mark::EmptyStore))
                outcome = Outcome::EmptyStore;
            continue;
        }
        badData = false;
        // The payload length, without header and trailer.
        const int length = RxCount - link::AnswerHeaderSize - link::AnswerTrailerSize;
        // The checks run in this order: checksum, room for the serial, serial match, then the
        // command's minimum length. Each failure marks the try and moves to the next one.
        if (!VerifyChecksum()) {
            checksumMark = true;
            continue;
        }
        if (length < link::SerialSize) { // no room for the serial number
            dataMark = true;
            continue;
        }
        if (link::answerSerialText(Bytes(RxBuffer.data(), size_t(RxCount))) != serialNumber) {
            serialMark = true;
            continue;
        }
        if (length < x.minLength) {
            dataMark = true;
            continue;
        }
        // take runs only on an answer that passed every check, and reads it from RxBuffer.
        if (x.take)
            x.take();
        outcome = Outcome::Done;
    }

    // A stop ends the command without a line of its own, also when it cut short the last try's
    // wait: that try's silence or short answer says nothing about the controller.
    if (IsStopped() && (outcome == Outcome::Failed || x.reading || x.quietStopAfterData))
        return Outcome::Failed;
    // After the stop check, the messages come in priority order: silence, then bad checksum or
    // short data (er19), then a wrong serial (er33), then a general failure. With silentLimit 1, a
    // single silent try already gives the silence line.
    if (silent > x.silentLimit) {
        Log(true, silenceLine(), nn);
        return Outcome::Failed;
    }
    if (checksumMark || dataMark) {
        Log(true, Text(tx::er19), nn);
        return Outcome::Failed;
    }
    if (serialMark) {
        Log(true, Text(tx::er33), nn);
        return Outcome::Failed;
    }
    if (outcome == Outcome::Failed) {
        Log(true, silenceLine(), nn);
        return Outcome::Failed;
    }
    // A negative successText logs no success line.
    if (x.successText >= 0)
        Log(false, Text(x.successText) + (x.successSuffix ? x.successSuffix() : QString()), nn);
    return outcome;
}

namespace {

// Copies the bytes of a contiguous array, such as a std::array of bytes, into a QByteArray.
QByteArray toBytes(const auto &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()), qsizetype(array.size()));
}

} // namespace

// Logs the PC clock before the port test, so TestPort gets no blank line of its own.
bool TCounterPort::SetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber)
{
    DrainLine();
    Log(false, Text(tx::lg15) + link::pcClockText(clock_seam::now(), Texts()), networkNumber, blankLineBefore);
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::SetTime);
    x.tries = Attempts;
    // Each try sends the time at the moment its data frame is built.
    x.data = [] { return toBytes(link::clockBlock(clock_seam::now())); };
    x.successText = tx::lg16;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

bool TCounterPort::GetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber)
{
    Log(false, Text(tx::lg17), networkNumber, blankLineBefore);
    DrainLine();
    if (!TestPort(networkNumber, false))
        return false;
    QString clockText;
    Exchange x;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetTime);
    x.tries = Attempts;
    x.minLength = link::ClockAnswerLength; // never read a clock from beyond a short answer
    x.take = [&] {
        std::array<std::uint8_t, link::ClockBlockSize> block {};
        // Safe to read because minLength was checked before take runs.
        std::copy_n(RxBuffer.begin() + 6, block.size(), block.begin());
        clockText = link::controllerClockText(block, Texts());
    };
    x.successText = tx::lg18;
    // The success line ends with the clock text that take read.
    x.successSuffix = [&] { return clockText; };
    const bool ok = RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
    // lastClock_ changes only after a successful reading.
    if (ok)
        lastClock_ = clockText;
    return ok;
}

bool TCounterPort::GetCounters(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                               CValue &target)
{
    Log(false, Text(tx::lg21), networkNumber, blankLineBefore);
    DrainLine();
    target.Clear(); // a failed reading leaves zeros
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetCounters);
    // Polled every few seconds: one try, one silent try is enough for er09, no answer dumps.
    x.tries = 1;
    x.silentLimit = 1;
    x.dumpAnswers = false;
    // A frame that AnswerFrame::parse refuses makes take return without filling target.
    x.take = [&] {
        const auto answer = link::AnswerFrame::parse(Bytes(RxBuffer.data(), size_t(RxCount)));
        if (!answer)
            return;
        const int taken = link::takeCounters(*answer, target);
        // Per-counter lines and a hex dump are written only with debugCounters set and a log
        // present.
        if (!Context.debugCounters || !Context.log)
            return;
        for (int k = 1; k <= taken; ++k)
            Context.log->WriteLog(false, QStringLiteral("%1. значение = %2").arg(k).arg(target.GetCounter(k)), false,
                                  QString(), QString(), 1);
        Context.log->WriteLog(false, link::hexDump(answer->bytes()), false, QString(), QString(), 1);
    };
    x.successText = tx::lg22;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

bool TCounterPort::CorrectCounters(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                                   const CValue &amounts)
{
    DrainLine();
    // Here the port test comes before the first log line, so blankLineBefore goes to it.
    if (!TestPort(networkNumber, blankLineBefore))
        return false;
    Log(false, Text(tx::lg23), networkNumber);
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::CorrectCounters);
    x.tries = Attempts;
    // Built once: every try sends the same bytes, unlike SetTime.
    const QByteArray data = toBytes(link::countersBlock(amounts));
    x.data = [data] { return data; };
    x.successText = tx::lg24;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

bool TCounterPort::ResetCount(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber, int door)
{
    DrainLine();
    if (!TestPort(networkNumber, blankLineBefore))
        return false;
    Log(false, Text(tx::lg30), networkNumber);
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::ResetCount);
    x.tries = Attempts;
    // Door 1 sends byte 0; any other door sends 1.
    const QByteArray data(1, door == 1 ? '\x00' : '\x01');
    x.data = [data] { return data; };
    x.successText = tx::lg31;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

bool TCounterPort::GetParam(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                            CParameters &params)
{
    Log(false, Text(tx::lg27), networkNumber, blankLineBefore);
    DrainLine();
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetParam);
    x.tries = Attempts;
    x.minLength = link::ParamAnswerBaseLength;
    x.take = [&] {
        if (const auto answer = link::AnswerFrame::parse(Bytes(RxBuffer.data(), size_t(RxCount))))
            link::takeParams(*answer, params);
    };
    x.successText = tx::lg28;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

bool TCounterPort::SetParam(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                            const CParameters &params)
{
    Log(false, Text(tx::lg25), networkNumber, blankLineBefore);
    DrainLine();
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.reading = false;
    // Selects by serial number rather than by network number; the data block carries both numbers.
    x.select = link::selectBySerialFrame(serialNumber);
    x.tries = Attempts;
    // With this set, a stop seen after the loop makes even a completed exchange return false
    // without a line, as it does for reading commands.
    x.quietStopAfterData = true;
    const QByteArray data = toBytes(link::paramBlock(serialNumber, networkNumber, params));
    x.data = [data] { return data; };
    x.successText = tx::lg26;
    return RunExchange(x, networkNumber, serialNumber) == Outcome::Done;
}

} // namespace server
