#pragma once
// Where a report's rows come from: the one seam between what a run asks (its days, entries, time
// conditions, halls) and the records that answer it. The door, hall and occupancy runs ask only
// through it; the site's folder of day tables (reports/engine/foldersource.h) is the first source.
//
//     reports::FolderSource site(databaseDir);           // or any other ReportSource
//     const std::vector<QDate> days = site.days(first, last);
//     reports::SumsQuestion q;                           // the whole report's sums at once
//     q.type = 1;
//     q.entries = {"01:1: Вход >"};
//     q.conditions = {{reports::TimeCondition::Shape::Plain, {}, {"00:00-23:59"}}};
//     for (const QDate &day : days)
//         q.days.push_back({day, 0, 1});                 // each day: conditions [0, 1)
//     if (std::optional<std::vector<reports::DaySums>> a = site.sums(q, poll)) ...  // else stopped
//
// A source is asked a whole report at a time, so that one that can group in its own engine (a
// database of several sites, made for the sites a report covers) answers every day, entry and
// condition in one grouped query; the folder answers day table by day table, each read once.
//
// Error contract: sums() and days() never throw for a day that cannot be read: such a day is
// answered unread (it adds nothing and is named to the user); a condition a day's records cannot
// answer (a field missing) adds 0. halls() throws SourceError when the halls cannot be read at
// all; occupancyDay() answers a fault of the source itself (fault), never as a damaged day. A poll
// hook that answers true ends sums() at once (nullopt) without another call.
// Threads: occupancyDay() may be called for several days at once from several threads; every
// other call comes from the run's own thread.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace reports {

// Called between the steps of a run (the wait window's clock and cancel); true stops the run.
using Poll = std::function<bool()>;

// Which passages of a day a condition keeps: those in one of the whole hours (every hour when
// empty) and in one of the time entries ("HH:MM" or "HH:MM-HH:MM", whole minutes).
struct TimeCondition {
    // How the definition's own texts write the condition; a source that runs no such texts may
    // pass it over: every shape keeps the same passages.
    enum class Shape {
        Plain,       // every time entry, no hour
        Hour,        // one hour (hours holds it) and every time entry
        Split,       // the hours given (maybe none) and one time entry, of a last-N period
        FixedSplit,  // one time entry of a fixed-months period, no hour
    };
    Shape shape = Shape::Plain;
    QStringList hours;   // "HH"
    QStringList times;
};

// A report's sums: for each day and door or hall entry, both counter passes summed under each of
// the day's conditions.
struct SumsQuestion {
    int type = 1;                       // 1, 3 door entries; 2, 4 hall entries
    QStringList entries;                // checked against their forms (entries.h)
    std::vector<TimeCondition> conditions;
    struct Day {
        QDate date;
        size_t first = 0, count = 0;    // its conditions: conditions[first, first + count)
        // Days of one group (>= 0) with the same conditions add into the same rows: a source may
        // answer their sums together on the first of them, the others nothing. -1: its own.
        int group = -1;
    };
    std::vector<Day> days;              // each day once
};

struct DaySums {
    QString unread;                     // the day could not be read: its name for the user
    std::vector<qint64> values;         // entry * the day's condition count + condition
};

// A hall as the site's hall table lists it.
struct HallChoice {
    QString number, name;
    std::optional<qint64> capacity;
};

// One row of a day's minute record. A record whose row cannot be read is damaged as a whole.
struct MinuteRow {
    int hall = -1;                      // 0..99
    int minute = -1;                    // of the day (local time), 0..1439
    std::optional<qint64> lowest, highest;
    std::optional<qint64> capacity;     // in force then, 0: none; unset: the record keeps none
    int nearFull = 0;                   // the near line then (percent); 0: not kept
    std::optional<int> offset;          // the local time's minutes east of UTC; unset: not kept
};

// A table of the record that adds nothing, and why.
struct DamagedTable {
    enum class Why {
        Short,        // the file ends before the rows its header counts
        Long,         // the file holds more rows than its header counts
        RecordLength, // the header's record length is not its fields'
        Unreadable,   // cannot be opened or read
        BadField,     // a row's field cannot be read
    };
    QString file;
    Why why = Why::Unreadable;
    qint64 headerValue = 0;       // Short, Long: the header's count; RecordLength: its length
    qint64 fileValue = 0;         // Short, Long: whole rows in the file; RecordLength: the fields'
    QString detail;               // Unreadable: the reason as the table layer gives it
    qint64 row = 0;               // BadField: the row (from 1) and its field
    QString field {};
    // Set by the occupancy run: the day the table holds and, in a run of several sites, its
    // site, so that a page names the tables of the slots it shows.
    QDate day {};
    QString site {};
};

struct MinuteDay {
    bool found = false;                 // the day has a minute record
    std::optional<DamagedTable> damaged;   // it cannot be taken whole: the rows given add nothing
    qint64 rowsRead = 0;                // rows given
    // The source itself failed (a database's statement, not the day's record): the run ends
    // with these words.
    std::optional<QString> fault;
};

class SourceError : public std::runtime_error {
public:
    explicit SourceError(const QString &message)
        : std::runtime_error(message.toStdString()), message_(message)
    {
    }
    const QString &message() const { return message_; }

private:
    QString message_;
};

class ReportSource {
public:
    virtual ~ReportSource() = default;

    // The days from first to last (both included) that hold a day's passages, ascending.
    virtual std::vector<QDate> days(const QDate &first, const QDate &last) = 0;
    // Every day of the question answered in its order, or nullopt when polled to stop.
    virtual std::optional<std::vector<DaySums>> sums(const SumsQuestion &question, const Poll &poll) = 0;

    // The halls in number order, each number once; throws SourceError.
    virtual std::vector<HallChoice> halls() = 0;
    // One day's minute record: every row given to rows in the record's order, a block at a time;
    // rows of one hall and minute (begun again) as one, merged by rowmodel::mergedMinute.
    virtual MinuteDay occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &rows) = 0;

    // What only a source of several sites answers; null for a site's folder, which is one site.
    virtual class SiteSource *sites() { return nullptr; }

    // When the rows read came from a copy behind its original (a standby that lags), the time the
    // copy had reached, to the second (the oldest over the source's reads); none: current.
    virtual std::optional<QDateTime> asOf() const { return std::nullopt; }
    // The server that answered the reads, "host:port/db", where the settings name several a
    // connection may take; empty where none is known (a folder, nothing read yet, a local socket).
    virtual QString answeredBy() const { return QString(); }
};

// A site's offset from UTC (minutes east) from an instant (seconds since the epoch) on.
struct OffsetFrom {
    qint64 since = 0;
    int minutes = 0;
};

// What only a source of several sites (the chain database) answers: its sites, the ones a run
// reads, its sums site by site, and each site's own doors and halls. Calls throw SourceError.
class SiteSource {
public:
    virtual ~SiteSource() = default;

    // The sites the next calls read (empty: every site).
    virtual void setSites(const QStringList &sites) = 0;
    virtual QStringList chosenSites() const = 0;
    // The sites the next call reads, in order (as chosen, or every site by name); a chosen site
    // the source does not know throws.
    virtual QStringList runSites() = 0;
    // The last sums() of one of runSites(), the question's days in order; null: none.
    virtual const std::vector<DaySums> *lastSiteSums(const QString &site) const = 0;
    // Every site, by name.
    virtual QStringList siteNames() = 0;

    // The doors and halls of the chosen sites, each with its site, as their latest names say.
    struct SiteDoor {
        QString site, controller, door, name;
    };
    virtual std::vector<SiteDoor> doors() = 0;
    struct SiteHall {
        QString site;
        HallChoice hall;
    };
    virtual std::vector<SiteHall> siteHalls() = 0;
    // The one site read: its offsets from UTC through the local days from first to last as it
    // shipped them (a day it did not ship: as the zone of the shipped days around it says),
    // ascending; what says which minutes a clock-change day has, whatever the reading
    // computer's zone.
    virtual std::vector<OffsetFrom> siteOffsets(const QDate &first, const QDate &last) = 0;
};

} // namespace reports
