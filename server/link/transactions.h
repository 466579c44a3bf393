#pragma once
// The transaction download's records: the 11-byte stored transaction, the row of a day table it
// becomes, and where the download keeps its rows (the day tables, behind an interface so the
// link stays free of the database layer).

#include <QByteArray>
#include <QDate>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace server {

constexpr int TransactionRecordSize = 11;
// One stored transaction as the controller sends it.
using RecordBytes = std::array<std::uint8_t, TransactionRecordSize>;

// What the door directory says of one door of the controller at download time.
struct DoorInfo {
    std::int32_t Direction = 0;
    QString Area1;
    QString Area2;
};

// Door 1 at [0], door 2 at [1]; doors without a row keep direction 0 and empty halls.
using ControllerDoors = std::array<DoorInfo, 2>;

// One row of a day table, with the date that names its table.
struct TransRow {
    QDate Date;
    QString NUM_COUNT;
    QString NUM_DOOR;
    QString EVENT_TIME;
    std::int32_t COUNT_1 = 0;
    std::int32_t COUNT_2 = 0;
    std::int32_t DIRECTION = 0;
    QString NUM_AREA_1;
    QString NUM_AREA_2;
    // For the log: "nn;door;dd.mm.yy;hh:mm:ss;c1;c2;dir;a1;a2" with date and time as received.
    QString Text;
    bool BadTime = false;  // EVENT_TIME fell back to 00:00:00
    bool BadDate = false;  // Date fell back to 1 January 2001
    // The record as received (a short last record padded with zeros): what tells the same record
    // sent again from a new one.
    RecordBytes Record {};
};

// Turns one stored transaction into its row. today fixes the hundred-year window of the
// two-digit year (it begins 50 years before today's year). Only the validated numeric date ever
// names a table.
TransRow parseTransaction(const std::uint8_t *record, const QString &networkNumber, const ControllerDoors &doors,
                          const QDate &today);

// How the rows of one answer were stored.
struct StoreOutcome {
    bool stored = false;       // every row is in its day table
    int storedBefore = 0;      // leading rows that were there already, stored by a download whose
                               // confirmation did not go through (not written again)
    int failedRow = -1;        // not stored: the row that could not be written
    QString table;             // not stored: the day table that failed
    QString error;             // not stored: why
    QString file;              // not stored for a reason the system gave: the file it failed on
    QString refused;           // the file or folder the system refused (the folder where no new
                               // file could be made there)
    QString reason;            // and that reason, in the language of Qt's translation in use
    int systemError = 0;       // and its error number
};

// Where the download's rows go.
class TransactionStore {
public:
    virtual ~TransactionStore() = default;
    // The doors of the controller; nullopt when the door directory cannot be read, or db::DbError
    // with the full path of what was refused.
    virtual std::optional<ControllerDoors> Doors(const QString &networkNumber) = 0;
    // Stores the rows of one answer of the controller, all or none: on failure no row of them is
    // left in any day table. Records stored before but not known to be confirmed are not stored
    // again when the answer begins with them (the controller kept them, and may have added more).
    virtual StoreOutcome StoreAnswer(const QString &networkNumber, const std::vector<TransRow> &rows) = 0;
    // The controller took the confirmation of the first `records` records of its store: it will
    // not send them again.
    virtual void AnswerConfirmed(const QString &networkNumber, int records) = 0;
};

} // namespace server
