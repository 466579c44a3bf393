// The transaction download: asks a controller for its stored transactions, stores each answer
// in the day tables and confirms it, until the controller reports an empty store.

#include "common/refusal.h"
#include "platform/clock/clock.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"
#include "server/link/frames.h"
#include "server/link/transactions.h"

#include <algorithm>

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

    std::optional<ControllerDoors> doors;
    try {
        doors = store.Doors(nn);
    } catch (const db::DbError &e) {
        Log(true, tableRefusal(Texts(), tx::nt3, e, QString()), nn);
        return false;
    }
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
    int handled = 0;
    for (;;) {
        if (!Opened || IsStopped())
            return false;

        // Request: the next answer of stored transactions, or 04 04 for an empty store.
        std::vector<TransRow> rows;
        int records = 0;
        Exchange request;
        request.select = link::selectFrame(address, link::code::GetTrans);
        request.tries = Attempts;
        request.emptyStoreAllowed = true;
        request.badDataIsError = true;
        request.take = [&] {
            const auto answer = link::Bytes(RxBuffer.data(), size_t(RxCount));
            const int length = RxCount - link::AnswerHeaderSize - link::AnswerTrailerSize;
            records = (length - link::SerialSize + TransactionRecordSize - 1) / TransactionRecordSize;
            const QDate today = clock_seam::now().date();
            const int end = RxCount - link::AnswerTrailerSize;
            int number = 1;
            for (int k = link::AnswerHeaderSize + link::SerialSize; k < end; k += TransactionRecordSize, ++number) {
                // The last record may be incomplete: what is missing reads as zero bytes.
                std::array<std::uint8_t, TransactionRecordSize> record {};
                std::copy(answer.begin() + k, answer.begin() + std::min(k + TransactionRecordSize, RxCount),
                          record.begin());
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
        };
        const Outcome got = RunExchange(request, nn, serialNumber);
        if (got == Outcome::Failed)
            return false;
        if (got == Outcome::EmptyStore)
            break;
        if (!Opened || IsStopped())
            return false;

        // Store: all rows or none; only a stored answer is confirmed, so a controller never
        // deletes records that exist nowhere else.
        if (!rows.empty()) {
            const StoreOutcome stored = store.StoreAnswer(nn, rows);
            if (!stored.stored) {
                // A refusal of the system: the reason in the program's words, what refused and what
                // to do, on the table's line and on the file's.
                const common::RefusalTexts words = refusalTexts(Texts());
                const QString detail =
                    stored.systemError != 0
                        ? common::RefusalDetail(words, stored.systemError, stored.reason, stored.refused)
                        : QString();
                Log(true, Text(tx::er12) + QStringLiteral(" '") + Text(tx::nt1) + u'\'' + detail, nn);
                if (stored.failedRow >= 0 && stored.failedRow < int(rows.size()))
                    Log(true, QString(Text(tx::s21)).replace(QStringLiteral("%s"), rows[size_t(stored.failedRow)].Text), nn);
                if (stored.systemError != 0) {
                    // The file is named in the line itself: the place only when its folder refused.
                    const QString place = stored.refused.isEmpty() || stored.refused == stored.file
                                              ? QString()
                                              : stored.refused;
                    Log(true, QString(Text(tx::er42)).replace(QStringLiteral("%s"), stored.file)
                                  + common::RefusalDetail(words, stored.systemError, stored.reason, place), nn);
                } else if (!stored.reason.isEmpty()) {
                    Log(true, QString(Text(tx::er42)).replace(QStringLiteral("%s"), stored.file) + QStringLiteral(": ")
                                  + stored.reason, nn);
                } else {
                    Log(true, stored.error, nn);
                }
                Log(true, QString(Text(tx::er39)).replace(QStringLiteral("%s"), stored.table), nn);
                return false;
            }
        }
        handled += int(rows.size());
        if (!Opened || IsStopped())
            return false;

        // Confirm: the controller deletes the records of the answer.
        Exchange confirm;
        confirm.reading = false;
        confirm.select = link::selectFrame(address, link::code::ConfirmTrans);
        confirm.tries = Attempts;
        confirm.badDataIsError = true;
        confirm.data = [records] { return QByteArray(1, char(records & 0xFF)); };
        if (RunExchange(confirm, nn, serialNumber) != Outcome::Done)
            return false;
        if (!rows.empty())
            store.AnswerConfirmed(nn, records);
    }

    Log(false, QString(Text(tx::lg20)).replace(QStringLiteral("%s"), QString::number(handled)), nn);
    return !IsStopped();
}

} // namespace server
