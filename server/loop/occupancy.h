#pragma once
// The occupancy record: for every hall and minute the lowest, the highest and the last valid count
// that the minute's polling rounds gave, one table "occ_yyyymmdd.dbf" per day of the minute.
//
//     OccupancyRecord record(dir, log, texts);
//     record.Observe(now, {{"01", 12}, {"02", 40}});   // after each polling round, on one thread
//     record.Close();                                  // at Stop: the open minute is written too
//
// A minute is written once a round of a later minute comes (or at Close): its rows are appended,
// then synced. A hall without a valid count in a minute gets no row for it, so a gap stays a gap.
// A write the folder refuses (a full disk, a read-only folder) is logged once in the program's
// words; the rows wait in memory and go with the next minute that can be written. A kill loses
// the open minute only; a torn append is invisible to readers (the table layer's rule).

#include "common/language.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <deque>
#include <map>
#include <vector>

namespace server {

class LogSink;

// One row of an occupancy table.
struct OccupancyRow {
    QDate date;        // of the minute: names the table
    QString area;      // hall number, two characters
    QString time;      // "HH:MM", the minute's start
    qint64 low = 0;
    qint64 high = 0;
    qint64 last = 0;
    bool operator==(const OccupancyRow &) const = default;
};

class OccupancyRecord {
public:
    // log and texts may be null (no log lines).
    OccupancyRecord(QString databaseDir, LogSink *log, const common::InterfaceTexts *texts);
    ~OccupancyRecord();
    OccupancyRecord(const OccupancyRecord &) = delete;
    OccupancyRecord &operator=(const OccupancyRecord &) = delete;

    // The valid counts of one polling round at when (halls without one are left out). Minutes
    // before when's minute are written first.
    void Observe(const QDateTime &when, const std::vector<std::pair<QString, qint64>> &counts);
    // Writes the open minute as it stands, and whatever still waits.
    void Close();

    // Rows waiting for the folder (tests).
    size_t Waiting() const { return waiting_.size(); }
    // The most rows kept waiting; older ones are given up beyond it (a week of 50 halls).
    static constexpr size_t kMaxWaiting = 50 * 1440 * 7;

private:
    struct Open {
        qint64 low = 0, high = 0, last = 0;
    };
    void closeMinute();
    void writeWaiting();
    void log(bool isError, const QString &text);

    QString dir_;
    LogSink *log_;
    const common::InterfaceTexts *texts_;
    QDateTime minute_;                 // start of the open minute; invalid: none
    std::map<QString, Open> open_;     // by hall
    std::deque<OccupancyRow> waiting_; // closed minutes not yet on disk, oldest first
    bool failing_ = false;             // a refusal was logged and not yet followed by a write
    bool gaveUp_ = false;
};

} // namespace server
