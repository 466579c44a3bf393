#pragma once
// The occupancy record: for every hall and minute the lowest, the highest and the last valid count
// that the minute's polling rounds gave, with the hall's capacity and near line in force then,
// one table "occ_yyyymmdd.dbf" per local day of the minute.
//
//     OccupancyRecord record(dir, log, texts);
//     record.Observe(now, {{"01", 12}, {"02", 40}}, {{"01", 300}}, 90); // after each round, one thread
//     record.Close();                                  // at Stop: the open minute is written too
//
// A minute is written once a round of a later minute comes (or at Close). Minutes are local
// times with their offset from UTC kept (UTCOFF), so the two 02:30 of an autumn night are two
// minutes and the spring's missing hour has no minute at all. A minute begun again (Stop and
// Start, a restart, a clock set back) is merged into the row it has already: the lowest of the
// lows, the highest of the highs, the last of the later, and a capacity (with its near line) that
// keeps each part's judgement: full when any part was full against its own capacity. A day's rows go
// to its table as one change, all or nothing (a day's table of the layout before the capacity
// is first given the new fields), then synced.
// A hall without a valid count in a minute gets no row for it, so a gap stays a gap.
// A write the folder refuses (a full disk, a read-only folder) is logged once in the program's
// words; the rows wait in memory and go with the next minute that can be written. A kill loses
// the open minute only.
//
// OnThread: the rows of each closed minute are handed to a writer thread of the record's own,
// so that whoever calls Observe never waits on the disk; WaitIdle tells when it has caught up.

#include "common/capacity.h"
#include "common/language.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace server {

class LogSink;

// One row of an occupancy table.
struct OccupancyRow {
    QDate date;        // of the minute, local: names the table
    QString area;      // hall number, two characters
    QString time;      // "HH:MM", the minute's local start
    qint64 low = 0;
    qint64 high = 0;
    qint64 last = 0;
    qint64 capacity = 0;   // 0: none
    int nearFull = common::kNearFullDefault;
    int utcOffset = 0;     // minutes east of UTC at the minute
    bool operator==(const OccupancyRow &) const = default;
};

class OccupancyRecord {
public:
    enum Mode { InCaller, OnThread };
    // log and texts may be null (no log lines).
    OccupancyRecord(QString databaseDir, LogSink *log, const common::InterfaceTexts *texts, Mode mode = InCaller);
    // OnThread: writes what was handed over (not the open minute), then ends the thread.
    ~OccupancyRecord();
    OccupancyRecord(const OccupancyRecord &) = delete;
    OccupancyRecord &operator=(const OccupancyRecord &) = delete;

    // The valid counts of one polling round at when (halls without one are left out), with the
    // capacities in force (a hall not listed has none) and the near line. Minutes before when's
    // minute are written first (OnThread: handed to the writer).
    void Observe(const QDateTime &when, const std::vector<std::pair<QString, qint64>> &counts,
                 const std::map<QString, qint32> &capacities = {}, int nearFull = common::kNearFullDefault);
    // Writes the open minute as it stands, and whatever still waits (OnThread: hands them over).
    void Close();
    // OnThread: whether the writer has handled all it was handed (written, or left waiting after a
    // refusal), waiting up to timeout for it. Always true InCaller.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Rows waiting for the folder (tests).
    size_t Waiting() const { return waitingCount_.load(); }
    // The most rows kept waiting; older ones are given up beyond it (a week of 50 halls).
    static constexpr size_t kMaxWaiting = 50 * 1440 * 7;

private:
    struct Open {
        qint64 low = 0, high = 0, last = 0;
        qint32 capacity = 0;
        int nearFull = common::kNearFullDefault;
    };
    void closeMinute();
    void handOver();
    void trimWaiting(bool trimmed = false); // trimmed: rows were given up before they came
    void writeWaiting();
    void writeDay(const QDate &date, size_t rows);
    void run();
    void log(bool isError, const QString &text);

    QString dir_;
    LogSink *log_;
    const common::InterfaceTexts *texts_;
    // The caller's side.
    std::optional<qint64> minute_;     // start of the open minute, ms since the epoch
    std::map<QString, Open> open_;     // by hall
    std::vector<OccupancyRow> closed_; // closed, not yet handed over
    // The writer's side (the caller's InCaller).
    std::deque<OccupancyRow> waiting_; // closed minutes not yet on disk, oldest first
    std::atomic<size_t> waitingCount_{0};
    bool failing_ = false;             // a refusal was logged and not yet followed by a write
    bool gaveUp_ = false;
    // OnThread: rows handed over, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<OccupancyRow> handed_;
    bool handedTrimmed_ = false;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace server
