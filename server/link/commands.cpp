// The frame exchange and the controller commands built on it.

#include "server/link/counterport.h"

#include "platform/clock/clock.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/frames.h"

namespace server {

using link::Bytes;

int TCounterPort::WaitFirstByte()
{
    return SendCharAndWait(0, 0, AnswerTimeout, false);
}

bool TCounterPort::TestPort(const QString &networkNumber, bool blankLineBefore)
{
    if (!Opened)
        Log(true, Text(tx::er25), networkNumber, blankLineBefore);
    return Opened && !IsStopped();
}

bool TCounterPort::RunExchange(const Exchange &x, const QString &networkNumber, const QString &serialNumber)
{
    const QString &nn = networkNumber;
    int silent = 1;
    bool done = false;
    bool checksumMark = false;
    bool dataMark = false; // an answer too short for what the command reads from it
    bool serialMark = false;
    auto dumpRx = [&](const char *prefix, bool wanted) {
        if (wanted)
            Dump(prefix, RxBuffer.data(), RxCount, nn);
    };

    for (int attempt = 1; attempt <= x.tries; ++attempt) {
        checksumMark = dataMark = serialMark = false;
        if (!Opened || IsStopped())
            return false;
        DrainLine();
        if (silent > 2) { // the last two tries got no answer byte at all
            Log(true, Text(tx::er09), nn);
            return false;
        }

        ClearTx();
        AppendTx(x.select.constData(), int(x.select.size()), 1);
        AppendChecksum();
        Dump(" > 1. ", TxBuffer.data(), TxCount, nn);
        if (!SendTx())
            continue;
        if (!Opened || IsStopped())
            return false;
        ClearRx();
        if (WaitFirstByte() == 0) {
            ++silent;
            Dump(" < 2. ", nullptr, 0, nn);
            continue;
        }
        silent = 1; // any answer byte ends the silence

        if (!x.reading) {
            if (WaitBytes(1, AnswerTimeout)) {
                dumpRx(" < 2. ", true);
                continue;
            }
            dumpRx(" < 2. ", true);
            if (!(RxCount == 2 && RxBuffer[0] == 'O' && RxBuffer[1] == 'K'))
                continue;

            const QByteArray data = x.data ? x.data() : QByteArray();
            ClearTx();
            AppendTxByte(0x01, 1);
            AppendTxByte(std::uint8_t(data.size() & 0xFF), 1);
            AppendTxByte(std::uint8_t((data.size() >> 8) & 0xFF), 1);
            if (!data.isEmpty()) // a length of 0 would mean "up to the terminating zero"
                AppendTx(data.constData(), int(data.size()), 1);
            AppendTxByte(0x03, 1);
            AppendChecksum();
            Dump(" > 3. ", TxBuffer.data(), TxCount, nn);
            if (!SendTx())
                continue;
            if (x.quietStopAfterData && IsStopped())
                return false;
            ClearRx();
            if (WaitFirstByte() == 0) {
                ++silent;
                Dump(" < 4. ", nullptr, 0, nn);
                continue;
            }
            silent = 1;
            if (WaitBytes(1, AnswerTimeout)) {
                dumpRx(" < 4. ", true);
                continue;
            }
            dumpRx(" < 4. ", true);
            if (RxCount == 2 && RxBuffer[0] == 0x06 && RxBuffer[1] == 0x06) {
                done = true;
                break;
            }
            continue;
        }

        // Reading: 01, two length bytes, then the rest of the answer within one time-out.
        if (RxCount < 1 || RxBuffer[0] != 0x01) {
            dumpRx(" < 2. ", x.dumpAnswers);
            continue;
        }
        if (WaitBytes(2, AnswerTimeout) || RxCount < 3) {
            dumpRx(" < 2. ", x.dumpAnswers);
            continue;
        }
        const int length = RxBuffer[1] | (RxBuffer[2] << 8);
        // An announced length beyond the receive buffer is not read; the next drain takes the rest.
        if (length + 5 > BufferSize) {
            dumpRx(" < 2. ", x.dumpAnswers);
            continue;
        }
        if (WaitBytes(length + 2, AnswerTimeout)) {
            dumpRx(" < 2. ", x.dumpAnswers);
            continue;
        }
        dumpRx(" < 2. ", x.dumpAnswers);
        if (RxCount != length + 5) // stopped or closed halfway
            continue;
        if (!VerifyChecksum()) {
            checksumMark = true;
            continue;
        }
        if (length < 3) { // no room for the serial number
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
        if (x.take)
            x.take();
        done = true;
        break;
    }

    // A stop ends the command without a line of its own, also when it cut short the last try's
    // wait: that try's silence or short answer says nothing about the controller.
    if (!done && IsStopped())
        return false;
    if (x.quietStopAfterData && IsStopped())
        return false;
    if (silent > x.silentLimit) {
        Log(true, Text(tx::er09), nn);
        return false;
    }
    if (x.reading && (checksumMark || dataMark)) {
        Log(true, Text(tx::er19), nn);
        return false;
    }
    if (x.reading && serialMark) {
        Log(true, Text(tx::er33), nn);
        return false;
    }
    if (!done) {
        Log(true, Text(tx::er09), nn);
        return false;
    }
    if (x.reading && IsStopped())
        return false;
    Log(false, Text(x.successText) + (x.successSuffix ? x.successSuffix() : QString()), nn);
    return true;
}

namespace {

QByteArray toBytes(const auto &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()), qsizetype(array.size()));
}

} // namespace

bool TCounterPort::SetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber)
{
    DrainLine();
    Log(false, Text(tx::lg15) + link::pcClockText(clock_seam::now(), Texts()), networkNumber, blankLineBefore);
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::SetTime).chopped(1);
    x.tries = Attempts;
    // Each try sends the time at the moment its data frame is built.
    x.data = [] { return toBytes(link::clockBlock(clock_seam::now())); };
    x.successText = tx::lg16;
    return RunExchange(x, networkNumber, serialNumber);
}

bool TCounterPort::GetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber)
{
    Log(false, Text(tx::lg17), networkNumber, blankLineBefore);
    DrainLine();
    if (!TestPort(networkNumber, false))
        return false;
    QString clockText;
    Exchange x;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetTime).chopped(1);
    x.tries = Attempts;
    x.minLength = link::ClockAnswerLength; // never read a clock from beyond a short answer
    x.take = [&] {
        std::array<std::uint8_t, link::ClockBlockSize> block {};
        std::copy_n(RxBuffer.begin() + 6, block.size(), block.begin());
        clockText = link::controllerClockText(block, Texts());
    };
    x.successText = tx::lg18;
    x.successSuffix = [&] { return clockText; };
    const bool ok = RunExchange(x, networkNumber, serialNumber);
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
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetCounters).chopped(1);
    // Polled every few seconds: one try, one silent try is enough for er09, no answer dumps.
    x.tries = 1;
    x.silentLimit = 1;
    x.dumpAnswers = false;
    x.take = [&] {
        const auto answer = link::AnswerFrame::parse(Bytes(RxBuffer.data(), size_t(RxCount)));
        if (!answer)
            return;
        const int taken = link::takeCounters(*answer, target);
        if (!Context.debugCounters || !Context.log)
            return;
        for (int k = 1; k <= taken; ++k)
            Context.log->WriteLog(false, QStringLiteral("%1. значение = %2").arg(k).arg(target.GetCounter(k)), false,
                                  QString(), QString(), 1);
        Context.log->WriteLog(false, link::hexDump(answer->bytes()), false, QString(), QString(), 1);
    };
    x.successText = tx::lg22;
    return RunExchange(x, networkNumber, serialNumber);
}

bool TCounterPort::CorrectCounters(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                                   const CValue &amounts)
{
    DrainLine();
    if (!TestPort(networkNumber, blankLineBefore))
        return false;
    Log(false, Text(tx::lg23), networkNumber);
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::CorrectCounters).chopped(1);
    x.tries = Attempts;
    const QByteArray data = toBytes(link::countersBlock(amounts));
    x.data = [data] { return data; };
    x.successText = tx::lg24;
    return RunExchange(x, networkNumber, serialNumber);
}

bool TCounterPort::ResetCount(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber, int door)
{
    DrainLine();
    if (!TestPort(networkNumber, blankLineBefore))
        return false;
    Log(false, Text(tx::lg30), networkNumber);
    Exchange x;
    x.reading = false;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::ResetCount).chopped(1);
    x.tries = Attempts;
    const QByteArray data(1, door == 1 ? '\x00' : '\x01');
    x.data = [data] { return data; };
    x.successText = tx::lg31;
    return RunExchange(x, networkNumber, serialNumber);
}

bool TCounterPort::GetParam(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                            CParameters &params)
{
    Log(false, Text(tx::lg27), networkNumber, blankLineBefore);
    DrainLine();
    if (!TestPort(networkNumber, false))
        return false;
    Exchange x;
    x.select = link::selectFrame(link::addressByte(networkNumber), link::code::GetParam).chopped(1);
    x.tries = Attempts;
    x.minLength = link::ParamAnswerBaseLength;
    x.take = [&] {
        if (const auto answer = link::AnswerFrame::parse(Bytes(RxBuffer.data(), size_t(RxCount))))
            link::takeParams(*answer, params);
    };
    x.successText = tx::lg28;
    return RunExchange(x, networkNumber, serialNumber);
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
    x.select = link::selectBySerialFrame(serialNumber).chopped(1);
    x.tries = Attempts;
    x.quietStopAfterData = true;
    const QByteArray data = toBytes(link::paramBlock(serialNumber, networkNumber, params));
    x.data = [data] { return data; };
    x.successText = tx::lg26;
    return RunExchange(x, networkNumber, serialNumber);
}

} // namespace server
