#pragma once
// What the shipper's parts share: its faults, limits and the helpers that read a site's files.
// Inside the shipper only.

#include "server/chain/shipper.h"

#include "common/rows/minute.h"
#include "common/rows/record.h"
#include "platform/db/dbf.h"
#include "platform/pg/pg.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pg {
class Connection;
}

namespace chain {
namespace ship {

// Another program holds the site.
struct SiteHeld {
    QString other;
};

QString q(const std::string &s);

// size, modification time and inode: a file that changed shows another state.
std::string fileState(const QString &path, ino_t *inode = nullptr);

// "YYYY-MM-DD HH:MM:SS+HH:MM"; without the offset (the local wall time) when offsetSeconds is unset.
void appendStamp(std::string &out, const QDate &d, int seconds, std::optional<int> offsetSeconds);

// A text field's bytes as UTF-8, trimmed: plain ASCII as it is, anything else through the
// table layer's code page.
std::string textOf(const rowmodel::Record &r, int field);

// The rows of answers being stored now in the folder: day table name (lower case) -> records
// before them, from every controller's note (common/storingnote.h).
std::map<QString, quint32> storingLimits(const QString &folder);

int monthOf(const QDate &d);

// The tables of the folder whose names dayOf reads, by date, oldest first.
std::map<QDate, QString> tablesOf(const QString &folder, std::optional<QDate> (*dayOf)(QStringView));

std::string hostName();

// A table of the chain's damaged days: why as the reports say it (short, long, record_length,
// bad_field with the row and its field, unreadable), with their figures.
struct DamagedDay {
    QString file;
    const char *why = "unreadable";
    qint64 headerValue = 0, fileValue = 0;
    QString detail;
    qint64 record = 0;          // the row that cannot be read, from 1; 0: the table as a whole
};

// A minute record's damage as the chain's damaged days keep it.
DamagedDay damagedDay(const QString &file, const rowmodel::TableDamage &d);

inline constexpr int kLeaseSeconds = 60;
inline constexpr int kStatusMs = 30000;     // the site's figures in the chain: at most this often
inline constexpr int kConnectMs = 10000;
inline constexpr int kLongestConnectMs = 40000; // a swallowed link's tries grow to it too: not more
inline constexpr int kCommitMs = 30000;    // a commit's own limit (a synchronous standby's wait)
inline constexpr int kLockMs = 20000;      // a batch's lock waits end before its statements' limit
inline constexpr int kStatementMs = 30000;
inline constexpr int kReleaseMs = 500;
inline constexpr int kBatchAttempts = 3;    // a batch rolled back by a serialization failure, a deadlock, a cancel
inline constexpr int kCancelWaitMs = 300;   // a stop never waits long on a link that swallows
inline constexpr size_t kLastSetAside = 10;

// A day's mark in the database is not where this program left it: read the marks again.
struct MarkMoved {
    std::string file;
    bool late = false;   // moved by a batch of the same kind cut on its way, which landed after all
};

// The database refused a batch's data: look again with smaller batches.
struct SmallerBatches {};

// Whether one of records (ascending) is marked deleted now: read in blocks, not one by one.
bool anyDeleted(const db::Table &t, const std::vector<quint32> &records);

std::string newToken();

// A token's process, when it ran on this machine and no longer runs.
bool deadHereAndNow(const std::string &token);

// The rows set aside as the ship functions take them: files, records, reasons.
struct AsideArrays {
    pg::ArrayText files, records, reasons;
};
AsideArrays asideArrays(const std::vector<SetAsideRow> &rows);

} // namespace ship

struct Shipper::DayState {
    qint64 shipped = 0;         // live rows passed in the database (the mark)
    qint64 recordIndex = -1;    // the record after the last one passed, in the file of inode
    ino_t inode = 0;
    std::string completeState;  // the file's state when all its rows were passed
};

struct Shipper::MinuteState {
    std::string shippedState;   // the file's state when its rows were last shipped
    bool damaged = false;       // named damaged in the chain
    std::vector<quint64> hashes; // the rows as shipped (this run), by record
};

// The rows of one day table in a batch: from its mark to markAfter.
struct Shipper::Piece {
    QDate day;
    QString file;
    std::string state;
    ino_t inode = 0;
    std::shared_ptr<db::Table> table;
    qint64 markBefore = 0, markAfter = 0;
    quint32 next = 0;                 // the record after the last one read
    std::vector<quint32> records;     // the records shipped, checked intact before sending
    std::vector<SetAsideRow> aside;
    // The rows' columns as arrays, in the order ship_passages takes them (kPassageColumns).
    std::array<pg::ArrayText, 12> columns;
    qint64 newest = 0;
    bool complete = false;            // read to the table's end
};

inline constexpr size_t kPassageColumns = 12;

struct Shipper::Batch {
    std::vector<Piece> pieces;
    qint64 rows = 0;
    std::set<QString> dropped;        // tables that wait for the next pass
};

} // namespace chain
