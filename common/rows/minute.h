#pragma once
// A minute: one row of a day's minute (occupancy) record, and the record's verdict as a whole.
// A record whose header does not match its file, or that holds a row that cannot be read, is
// damaged: it adds nothing, and is named.

#include "common/rows/record.h"

#include <optional>
#include <vector>

namespace rowmodel {

enum MinuteField { Area, Time, CntMin, CntMax, CntLast, Capacity, NearFull, UtcOff, MinuteFields };
inline constexpr std::array<const char *, MinuteFields> kMinuteFieldNames = {
    "AREA", "TIME", "CNT_MIN", "CNT_MAX", "CNT_LAST", "CAPACITY", "NEARFULL", "UTCOFF"};

// The minute fields of a table (-1: a field of a later layout missing); throws db::DbError
// "not an occupancy table" without AREA, TIME, CNT_MIN and CNT_MAX.
std::array<int, MinuteFields> minuteColumns(const db::Table &t);

// A minute's offset from UTC (minutes): a row's UTCOFF must lie in this range.
inline constexpr int kOffsetMin = -720, kOffsetMax = 840;

struct Minute {
    int hall = -1;                      // 0..99
    int minute = -1;                    // of the day (local time), 0..1439
    qint64 lowest = 0, highest = 0;
    qint64 last = 0;                    // CNT_LAST; no verdict: the reports do not read it
    std::optional<qint64> capacity;     // in force then, 0: none; unset: the record keeps none
    int nearFull = 0;                   // the near line then (percent); 0: not kept
    std::optional<int> offset;          // the local time's minutes east of UTC; unset: not kept
};

// Minute of the day of "HH:MM"; -1 for anything else.
int minuteOfDay(QByteArrayView raw);

// A row's values, or the field that cannot be read (AREA, TIME, CNT_MIN, CNT_MAX, CNT_LAST,
// CAPACITY, UTCOFF). A blank CAPACITY or UTCOFF is a row from before the fields: not kept. A
// count or capacity past a 32-bit integer cannot be read: the chain's columns cannot hold it.
std::optional<Broken> readMinute(const Record &r, const std::array<int, MinuteFields> &col, Minute &out);

// Whether a row's highest count filled its hall: common::fillOf's rule against the capacity kept
// with it (none kept, or 0: never full).
bool fullMinute(const Minute &m);

// Two rows of one hall and minute (a minute begun again) as one row, for every writer and reader
// of the record: the lowest of the lows, the highest of the highs, the later row's last count,
// and the capacity with its near line that keeps each part's judgement: full when either part
// was full against its own capacity (the lowest of those), else the highest capacity, which the
// highest count stays below (none when a part without one counted more). A capacity neither part
// kept stays unkept; kept by one only, the other's counts as none. The rest is the later row's.
Minute mergedMinute(const Minute &earlier, const Minute &later);

// Rows of one hall, minute and offset merged into the first of them, in the order they came; the
// others are dropped. A row without an offset is its own minute beside those with one.
void mergeRepeatedMinutes(std::vector<Minute> &rows);

// Why a minute record cannot be taken whole, from its header and size.
struct TableDamage {
    enum class Why {
        Short,        // the file ends before the rows its header counts
        Long,         // the file holds more rows than its header counts
        RecordLength, // the header's record length is not its fields'
    };
    Why why = Why::Short;
    qint64 headerValue = 0;   // Short, Long: the header's count; RecordLength: its length
    qint64 fileValue = 0;     // Short, Long: whole rows in the file; RecordLength: the fields'
};
// Its size against its header (read together under the writers' lock, so that a row being
// appended is no damage), its record length against its fields.
std::optional<TableDamage> minuteTableDamage(const db::Table &t);

} // namespace rowmodel
