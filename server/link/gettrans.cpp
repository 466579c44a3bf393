// The transaction download: asks a controller for its stored transactions, stores each answer
// in the day tables and confirms it, until the controller reports an empty store.

#include "platform/clock/clock.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"
#include "server/link/frames.h"
#include "server/link/transactions.h"

namespace server {

bool TCounterPort::GetTrans(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                            TransactionStore &store)
{
    const QString &nn = networkNumber;
    Log(false, Text(tx::lg19), nn, blankLineBefore);
    if (!Opened) {
        Log(true, Text(tx::er25), nn);
        return false;
    }
    if (IsStopped())
        return false;

    const std::optional<ControllerDoors> doors = store.Doors(nn);
    if (!doors) {
        Log(true, Text(tx::er02) + QStringLiteral(" '") + Text(tx::nt3) + u'\'', nn);
        return false;
    }
    if (IsStopped())
        return false;

    DrainLine();
    if (!Opened) {
        Log(true, Text(tx::er25), nn);
        return false;
    }
    if (IsStopped())
        return false;

    const std::uint8_t address = link::addressByte(nn);
    const QByteArray requestFrame = link::selectFrame(address, link::code::GetTrans);
    const QByteArray confirmFrame = link::selectFrame(address, link::code::ConfirmTrans);
    auto sendFrame = [this, &nn](const QByteArray &frame, const char *dump) {
        ClearTx();
        AppendTx(frame.constData(), int(frame.size()), 1);
        Dump(dump, TxBuffer.data(), TxCount, nn);
        return SendTx();
    };
    auto dumpRx = [this, &nn](const char *prefix) { Dump(prefix, RxBuffer.data(), RxCount, nn); };
    auto quietEnd = [this] { return !Opened || IsStopped(); };
    auto silenceOrBadData = [this, &nn](bool badData) { Log(true, Text(badData ? tx::er19 : tx::er09), nn); };
    // One attempt's start: drain the line, send the frame and wait for the first byte of the
    // answer. End: stopped, or silent too often; Retry: nothing sent or nothing came.
    enum class Exchange { End, Retry, Answer };
    auto startExchange = [&](const QByteArray &frame, bool &badData, int &silent) {
        if (quietEnd())
            return Exchange::End;
        DrainLine();
        if (silent > 2) {
            silenceOrBadData(badData);
            return Exchange::End;
        }
        if (!sendFrame(frame, " > 1. "))
            return Exchange::Retry;
        if (quietEnd())
            return Exchange::End;
        ClearRx();
        badData = false;
        if (WaitFirstByte() == 0) {
            ++silent;
            Dump(" < 2. ", nullptr, 0, nn);
            return Exchange::Retry;
        }
        silent = 1;
        return Exchange::Answer;
    };

    int handled = 0;
    for (;;) {
        if (quietEnd())
            return false;

        // Request phase.
        bool badData = false, checksumMark = false, serialMark = false, empty = false, answered = false;
        int silent = 1;
        int records = 0;
        std::vector<TransRow> rows;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            checksumMark = serialMark = false;
            const Exchange step = startExchange(requestFrame, badData, silent);
            if (step == Exchange::End)
                return false;
            if (step == Exchange::Retry)
                continue;
            if (RxBuffer[0] == 0x04) {
                const bool late = WaitBytes(1, AnswerTimeout);
                dumpRx(" < 2. ");
                if (!late && RxCount == 2 && RxBuffer[1] == 0x04) {
                    empty = true;
                    break;
                }
                badData = true;
                continue;
            }
            if (RxBuffer[0] != 0x01) {
                dumpRx(" < 2. ");
                badData = true;
                continue;
            }
            if (WaitBytes(2, AnswerTimeout) || RxCount < 3) {
                dumpRx(" < 2. ");
                badData = true;
                continue;
            }
            const int length = RxBuffer[1] | (RxBuffer[2] << 8);
            // Never read past the receive buffer: an answer that cannot fit is bad data.
            if (length < 3 || length + 5 > BufferSize) {
                dumpRx(" < 2. ");
                badData = true;
                continue;
            }
            if (WaitBytes(length + 2, AnswerTimeout) || RxCount != length + 5) {
                dumpRx(" < 2. ");
                badData = true;
                continue;
            }
            dumpRx(" < 2. ");
            if (!VerifyChecksum()) {
                checksumMark = true;
                continue;
            }
            if (IsStopped())
                return false;
            if (link::answerSerialText(link::Bytes(RxBuffer.data(), size_t(RxCount))) != serialNumber) {
                serialMark = true;
                continue;
            }
            records = (length - 3 + TransactionRecordSize - 1) / TransactionRecordSize;
            const QDate today = clock_seam::now().date();
            int number = 1;
            for (int k = 6; k < RxCount - 2; k += TransactionRecordSize, ++number) {
                if (IsStopped())
                    return false;
                // The last record may be incomplete: what is missing reads as zero bytes.
                std::array<std::uint8_t, TransactionRecordSize> record {};
                for (int i = 0; i < TransactionRecordSize && k + i < RxCount; ++i)
                    record[size_t(i)] = RxBuffer[size_t(k + i)];
                TransRow row = parseTransaction(record.data(), nn, *doors, today);
                if (row.BadTime)
                    Log(true, Text(tx::er22) + QString::number(number), nn);
                if (row.BadDate)
                    Log(true, Text(tx::er23) + QString::number(number), nn);
                if (row.BadTime || row.BadDate) {
                    Log(true, Text(tx::er24), nn);
                    Log(true, QString(Text(tx::s21)).replace(QStringLiteral("%s"), row.Text), nn);
                }
                rows.push_back(std::move(row));
            }
            if (IsStopped())
                return false;
            answered = true;
            break;
        }
        if (silent > 2) {
            silenceOrBadData(badData);
            return false;
        }
        if (checksumMark) {
            Log(true, Text(tx::er19), nn);
            return false;
        }
        if (serialMark) {
            Log(true, Text(tx::er33), nn);
            return false;
        }
        if (!answered && !empty) {
            silenceOrBadData(badData);
            return false;
        }
        if (empty)
            break;
        if (quietEnd())
            return false;

        // The rows of the answer are stored all or none; only a stored answer is confirmed, so a
        // controller never deletes records that exist nowhere else.
        if (!rows.empty()) {
            int failed = 0;
            QString error;
            if (!store.StoreAnswer(rows, failed, error)) {
                Log(true, Text(tx::er12) + QStringLiteral(" '") + Text(tx::nt1) + u'\'', nn);
                if (failed >= 0 && failed < int(rows.size()))
                    Log(true, QString(Text(tx::s21)).replace(QStringLiteral("%s"), rows[size_t(failed)].Text), nn);
                Log(true, error, nn);
                return false;
            }
        }
        handled += int(rows.size());
        if (quietEnd())
            return false;

        // Confirmation phase.
        bool confirmed = false;
        badData = false;
        silent = 1;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            const Exchange step = startExchange(confirmFrame, badData, silent);
            if (step == Exchange::End)
                return false;
            if (step == Exchange::Retry)
                continue;
            if (WaitBytes(1, AnswerTimeout)) {
                dumpRx(" < 2. ");
                badData = true;
                continue;
            }
            dumpRx(" < 2. ");
            if (!(RxCount == 2 && RxBuffer[0] == 'O' && RxBuffer[1] == 'K')) {
                badData = true;
                continue;
            }
            const QByteArray data = link::dataFrame(QByteArray(1, char(records & 0xFF)));
            if (!sendFrame(data, " > 3. "))
                continue;
            ClearRx();
            if (WaitFirstByte() == 0) {
                ++silent;
                Dump(" < 4. ", nullptr, 0, nn);
                badData = true;
                continue;
            }
            silent = 1;
            if (WaitBytes(1, AnswerTimeout)) {
                dumpRx(" < 4. ");
                badData = true;
                continue;
            }
            dumpRx(" < 4. ");
            if (RxCount == 2 && RxBuffer[0] == 0x06 && RxBuffer[1] == 0x06) {
                confirmed = true;
                break;
            }
            badData = true;
        }
        if (!confirmed) {
            if (!quietEnd())
                silenceOrBadData(badData);
            return false;
        }
    }

    Log(false, QString(Text(tx::lg20)).replace(QStringLiteral("%s"), QString::number(handled)), nn);
    return !IsStopped();
}

} // namespace server
