#pragma once
// The system's own tables: their files, fields and index tags, and the operations that every
// program shares on them (day-table and result-table creation, the door-table upgrade, packing).

#include "platform/db/dbf.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

namespace tables {

struct Layout {
    QString fileName;                  // as the programs spell it
    std::vector<db::FieldDef> fields;  // in the order a table made anew takes them
    std::optional<db::IndexTag> tag;   // the one tag of its structural .cdx
};

const Layout &spCount();   // controllers, tag NUM_COUNT on NUM_COUNT
const Layout &spDoor();    // doors, tag NUM_DOOR on NUM_COUNT+NUM_DOOR
const Layout &spArea();    // halls, tag NUM_AREA on NUM_AREA; CAPACITY last (0 or blank: none)
const Layout &report();    // the reports program's result table Report.dbf, no index
// Report.dbf of a report whose figures VALUE N(8,0) cannot hold: VALUE N(20,0), the widest
// numeric field, which holds any figure the program sums.
const Layout &wideReport();
// A day table: its file name for the date, the eight transaction fields, no index.
Layout dayTable(const QDate &date);

// "yyyymmdd.dbf" from the date's own year, month and day.
QString dayTableName(const QDate &date);
// The occupancy record of a day: "occ_yyyymmdd.dbf", AREA C(2), TIME C(5) ("HH:MM", local),
// CNT_MIN, CNT_MAX, CNT_LAST N(8,0), then CAPACITY N(8,0) (0: none), NEARFULL N(3,0) (percent)
// and UTCOFF N(5,0) (minutes east of UTC) in force at that minute; no index. Its name never
// reads as a day table's. A table written before the last three has none of them.
Layout occupancyTable(const QDate &date);
QString occupancyTableName(const QDate &date);
// The names read back, without regard to case: the day a file name stands for, else nullopt.
std::optional<QDate> dayOfDayTable(QStringView fileName);
std::optional<QDate> dayOfOccupancyTable(QStringView fileName);
// Creates the occupancy table of date when none of that name exists; true when it made one.
bool ensureOccupancyTable(const QString &dir, const QDate &date);
// Adds the fields a day's occupancy table lacks, blank in its rows, by a rewrite that replaces
// the table only when whole and keeps its access. False when there is no table or it has them
// all. Throws db::DbError when it cannot be held exclusively or rewritten (then it is as it was).
bool upgradeOccupancyTable(const QString &dir, const QDate &date);

// Makes a table of the layout in dir; refuses to overwrite one (db::DbError).
void createTable(const QString &dir, const Layout &layout);
// Creates the day table of date when no table of that name exists; true when it made one.
bool ensureDayTable(const QString &dir, const QDate &date);
// Creates Report.dbf when missing; true when it made one.
bool ensureReportTable(const QString &dir);
// Marks every row of Report.dbf deleted (the rows stay in the file until the next pack).
void emptyReportTable(const QString &dir);

// What a report run finds in Report.dbf once it holds it (db::TableHold).
struct ReportTableState {
    enum Kind {
        Sound,
        InUse,        // opened exclusively by another program: to be waited for
        Unusable,     // not a file, or no right to read and write it: reason says why
        BadHeader,    // damaged: the header or the file's length cannot be read as a table
        WrongFields,  // damaged: not the two fields of report() or of wideReport()
        Indexed,      // damaged: announces an index, which the result table never has
    } kind = Sound;
    QString reason;   // the system's words
    int systemError = 0;   // Unusable: errno, 0 for a file that is not a regular one
    bool wide = false;     // Sound: the fields are wideReport()'s
    bool damaged() const { return kind == BadHeader || kind == WrongFields || kind == Indexed; }
};
ReportTableState checkReportTable(const QString &dir);

// Tells the table layer the tags of the three directory tables, so that every later open in
// this process (the SQL layer's too) keeps their .cdx up to date and rebuilds a lost one.
// Programs call it once at start.
void registerIndexTags();

// Opens a directory table with its tag known, so a missing or damaged .cdx is rebuilt at the
// next write.
db::Table openDirectoryTable(const QString &dir, const Layout &layout, bool exclusive = false);

// Adds BLOCK_TIME numeric(3) and BLOCK_BEEP numeric(1) to a door table that lacks BLOCK_TIME
// and sets both to 0 in every row. Returns false when there is no door table or it has the
// field already, and when a step after the exclusive open fails (that failure is passed over).
// Throws db::DbError when the table exists but cannot be opened exclusively.
bool upgradeDoorTable(const QString &dir);

// The rewrite of an upgrade refused after the table was opened exclusively (a folder the user may
// not write, a full disk): the table and its index are as they were.
class UpgradeRefused : public db::DbError {
public:
    explicit UpgradeRefused(const db::DbError &e) : db::DbError(e) {}
};

// Adds CAPACITY numeric(7) to a hall table without it, blank in every row. Returns false when
// there is no hall table or it has the field already (looked at without an exclusive open).
// Throws db::DbError when the table cannot be opened exclusively, UpgradeRefused when it cannot
// be rewritten.
bool upgradeAreaTable(const QString &dir);

// One row of the packing list.
struct PackEntry {
    QString captionKey;    // interface text of the table's caption
    QString fileName;      // base name in the database directory
    bool indexed;
    QString indexTag;
    QString indexExpression;
    bool isExpression;
};
// The four tables the server packs, in packing order.
const std::vector<PackEntry> &packTables();

// What is wrong with the structural index of an indexed table of the packing list, for a
// program to say in its own words.
struct IndexFault {
    enum Kind {
        None,         // sound, or a table that is missing or not indexed
        NoFile,       // no index file
        Unreadable,   // the file cannot be read as an index: detail says why
        OtherTag,     // not the one tag: tag names the one wanted
        KeyCount,     // keys and records: how many of each
        OtherKeys,    // as many keys, but not the table's
    } kind = None;
    qint64 keys = 0;
    qint64 records = 0;
    QString tag;
    QString detail;   // the system's or the layer's words
    bool isEmpty() const { return kind == None; }
};
IndexFault IndexFaultOf(const QString &directory, const PackEntry &table);
// The same in the layer's words ("4 keys for 5 records"), for the tools and the tests. Empty when
// it is sound, and for a table that is missing or not indexed.
QString IndexDamage(const QString &directory, const PackEntry &table);

// An index that IndexDamage finds unsound written anew from the table's rows, as a start-up
// does: a writer killed between its row and its index's rename leaves the index a row behind.
// The copy of the index a killed pack left ("<name>.cdx_") goes too, unless a pack holds the
// table now.
struct IndexMend {
    QString damage;    // IndexDamage's answer; empty: sound, and left as it was
    IndexFault fault;  // the same, for the program's words
    QString failure;   // why the new index could not be written; empty when it was
    int systemError = 0;   // the system's error number of that failure, 0 for the layer's own
    QString refused;   // the file or folder the system refused (full path)
    QString cdxName;   // the index file's name as it is on disk (or would be)
};
IndexMend MendIndex(const QString &directory, const PackEntry &table);

// Packs one table of directory: removes deleted rows, sets every empty logical value to false,
// and writes its structural index with the one tag (indexed) or drops it (not indexed).
// true on success. On failure the table, its .cdx and its header's flags byte are as before, and
// *systemReason (when given) says why where the system refused (a full disk); empty otherwise.
// *systemError (when given) is the system's error number of a refused table or index file (EACCES
// for an index this user may only read, though the folder would let the pack replace it), else 0;
// *refused (when given) the full path of the file or folder refused, where one was.
bool PackTable(const QString &directory, const QString &tableName, bool indexed,
               const QString &indexTag, const QString &indexKey, bool isExpression,
               QString *systemReason = nullptr, int *systemError = nullptr, QString *refused = nullptr);

} // namespace tables
