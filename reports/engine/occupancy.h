#pragma once
// The hall occupancy report: from the server's minute record (occ_yyyymmdd.dbf, one per day), for
// each chosen hall and each hour or day of the period, the peak and the minute it was first
// reached, the lowest count, the minutes at or above the capacity and the minutes without data.
//
//     reports::OccupancyRun run;                      // a master's choice, or a saved one
//     run.period = reports::Period::LastDays; run.count = 7; run.slot = reports::Slot::Hour;
//     run.halls = {"01", "02"};                       // hall numbers; empty: every hall
//     reports::OccupancyResult r = reports::runOccupancy(dir, run, clock_seam::now(), poll);
//
// The period is the other masters' (fixed months, the last N months, days or hours, with or
// without the current one) in local wall-clock time; minutes after the start of now's minute are
// not part of it, so the open minute and the future are never "without data". A slot expects the
// minutes the clock really passed through it: a local hour skipped by the spring change is no
// slot at all, the autumn change's doubled hour expects 120 (its peak's time says its offset). A row is one minute of one hall, told apart by its
// local time and its offset from UTC (UTCOFF; a table without it takes the zone's offset, the
// earlier of two); a minute is counted once however many rows it has. Each minute is judged
// against the capacity recorded with it (CAPACITY, 0 = none) by common::fillOf, a minute of
// several rows (begun again) full when any of them was full against its own; a table without
// the field gives minutes of unknown capacity, counted apart. A table that disagrees with its
// header (cut short, a changed count or record length) or holds an unreadable row is damaged:
// it adds nothing (its minutes are without data) and is named with the reason. The halls and
// their names come from Sp_area.dbf; hall 99 (the controllers' start events) is never listed.

#include "reports/engine/run.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace reports {

enum class Slot { Hour, Day };

struct OccupancyRun {
    QString name;                 // the saved definition's name; empty for a new one
    Period period = Period::LastDays;
    QDate firstMonth, lastMonth;  // FixedMonths
    int count = 1;                // Last*: 1..48
    bool current = true;
    Slot slot = Slot::Hour;
    QStringList halls;            // two-digit hall numbers; empty: every listed hall
    // A source of several sites (the chain): the sites read (empty: the source's own choice).
    // Hall numbers are each site's own: with more than one site, each site's halls in turn.
    QStringList sites;

    bool operator==(const OccupancyRun &) const = default;
};

struct OccupancySlot {
    QDateTime start;              // the slot's first minute, wall-clock (clipped to the period)
    int minutes = 0;              // real minutes of the slot inside the period
    std::optional<qint64> peak;   // none: no data in the slot
    QDateTime peakAt;             // wall-clock: the first minute whose highest count was the peak
    std::optional<int> peakOffset;   // its offset from UTC in minutes, where its wall time was passed twice
    std::optional<qint64> lowest;
    // The capacities its minutes were judged against: the lowest and the highest (equal where
    // they never changed); none: none recorded.
    std::optional<qint64> capacity, capacityHighest;
    std::optional<int> atOrAbove; // minutes full by common::fillOf; none: no capacity recorded
    int withoutData = 0;
    int capacityUnknown = 0;      // minutes with data but no capacity recorded (earlier tables)
    bool damaged = false;         // minutes of a damaged table fall in it (counted without data)
};

struct OccupancyHall {
    QString number;               // two digits
    QString name;
    std::optional<qint64> capacity;   // the hall table's today; the slots judge by their own
    std::vector<OccupancySlot> slotRows;
    QString site;                 // a run of several sites: the hall's; empty otherwise
    size_t storedRows = 0;        // a streamed run: its slots in the result's store, slotRows empty

    size_t rows() const { return slotRows.empty() ? storedRows : slotRows.size(); }
};

// The slots of a streamed run in a temporary file, a record per table line in the table's
// order: a report of any length (years of hours for many halls) holds in memory only the
// lines being read, never its figures whole.
class OccupancySlots {
public:
    static std::shared_ptr<OccupancySlots> create();
    ~OccupancySlots();
    OccupancySlots(const OccupancySlots &) = delete;
    OccupancySlots &operator=(const OccupancySlots &) = delete;
    // Room for lines [0, lines), asked for before they are put (by one thread): a report of up
    // to kInMemory lines is kept in memory, a longer one moves to a temporary file.
    bool reserve(size_t lines, QString *why);
    static constexpr size_t kInMemory = 65536;
    // The slots of the lines from row on; threads may put lines of their own at once.
    bool put(size_t row, std::span<const OccupancySlot> lines, QString *why);
    // A line's slot; read a block at a time, so reading in order costs a read per block.
    OccupancySlot at(size_t row) const;
    std::vector<OccupancySlot> range(size_t first, size_t count) const;

    struct Record;

private:
    OccupancySlots() = default;
    bool write(size_t row, const std::vector<Record> &records, QString *why);
    int fd_ = -1;                       // the temporary file; -1: the lines in memory
    std::vector<Record> memory_;
    mutable std::mutex lock_;
    mutable size_t blockFirst_ = 0;
    mutable std::vector<OccupancySlot> block_;
};

struct OccupancyResult {
    enum class End { Completed, Cancelled, Failed };
    End end = End::Completed;
    QString message;              // Failed: the hall table could not be read (its file and why)
    QDateTime from, to;           // the period's minutes [from, to); several sites: all their windows
    std::vector<OccupancyHall> halls;
    std::vector<DamagedTable> damaged;   // in day order
    qint64 capacityUnknown = 0;   // minutes with data but no capacity recorded, all halls
    qint64 rowsRead = 0;
    bool hourly = true;
    // A streamed run: every hall's slots, in the table's order (the halls' slotRows empty).
    std::shared_ptr<const OccupancySlots> stored;
};

// " (UTC+1)" for a time passed twice (offset in minutes), " (UTC+5:30)"; empty without one.
QString offsetText(const std::optional<int> &offset);

// A hall as the report names it: "NN: name", "NN" without a name, "SITE: NN: name" with its site.
QString hallLabel(const OccupancyHall &hall);

// The minutes [from, to) of a run at the moment now, wall-clock.
std::pair<QDateTime, QDateTime> occupancyWindow(const OccupancyRun &run, const QDateTime &now);

// The halls and minute records from source (source.h); from the folder dir in the second form.
// zone: the local time's zone, whose offsets say which minutes exist; a source of sites gives
// each site's own offsets instead, and its window ends at the site's own now (now's instant on
// the site's clock; the folder takes now's wall clock as it is). A source of several sites
// is read a site at a time: each site's halls, named with it (their site), a damaged day's table
// too ("SITE: occ_yyyymmdd.dbf"); the source's own sites are read again afterwards.
OccupancyResult runOccupancy(ReportSource &source, const OccupancyRun &run, const QDateTime &now,
                             const Poll &poll = {}, const QTimeZone &zone = QTimeZone::systemTimeZone());
OccupancyResult runOccupancy(const QString &dir, const OccupancyRun &run, const QDateTime &now,
                             const Poll &poll = {}, const QTimeZone &zone = QTimeZone::systemTimeZone());
// The same with the slots in a temporary file (result.stored) as each day's table is read: its
// memory the same whatever the period's length and the number of halls.
OccupancyResult runOccupancyStreamed(ReportSource &source, const OccupancyRun &run, const QDateTime &now,
                                     const Poll &poll = {}, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The run a saved definition of the occupancy kind describes (fixed months when its periods hold
// one, else its chosen last group; its hall entries), or nullopt with checkDefinition's problem.
std::optional<OccupancyRun> occupancyRunOf(const Report &r, QString *problem);

// The words of the report's table in the interface's language.
struct OccupancyTexts {
    QString title;         // «Заполненность залов»
    QString period;        // "%1 - %2"
    QString hall, slot, capacity, peak, peakAt, lowest, atOrAbove, withoutData, capacityUnknown;
    QString none;          // an empty figure
    QString noData;        // the chart's legend of a slot without data
    QString atCapacity;    // the charts' legend of a peak of a slot with a full minute
    // The damaged tables' line ("%1": each table and its reason) and the reasons ("%1" the
    // file, then the header's and the file's figures, or the layer's reason).
    QString damaged, damagedShort, damagedLong, damagedRecordLength, damagedUnreadable;
    QString damagedField;  // "%1" the file, "%2" the row, "%3" the field
    QString damagedSlot;   // the charts' legend of a slot of a damaged table
    QString unknownNote;   // "%1": minutes whose capacity was not recorded
    QString charts;        // the workbook's sheet of charts
    // The table layer's reasons for an unreadable table in the report's language ("%1": the
    // figure, the field or the system's reason); reasonUnknown for words of the layer none of
    // these says. Empty: the layer's own words.
    QString reasonShortFile, reasonHeaderLength, reasonRecordLength, reasonNoWidth, reasonFieldsLonger, reasonNoFields,
        reasonNotOccupancy, reasonCannotOpen, reasonCannotLock, reasonUnknown;
    // Every page's foot: "%1 of %2" (the page, the pages), the date and time printed ("%1").
    QString pageOf, printed;
    QString capacityAbove; // a chart's capacity above its scale, "%1" the capacity
    QString sheetLimit;    // a workbook refused: "%1" a hall's rows, "%2" a sheet's
};
// A damaged table in words.
QString damageText(const DamagedTable &d, const OccupancyTexts &texts);
// An unreadable table's reason as the table layer gives it ("file: reason"), in the report's words.
QString layerReasonText(const QString &detail, const OccupancyTexts &texts);

// The report as the page, the workbook and the CSV file show it: heading lines, one line per
// hall and slot (hall, slot, capacity, peak, first reached, lowest, minutes at or above the
// capacity, minutes without data, minutes of unknown capacity) made when asked for, so that a
// year of hours takes no more than its figures, and the notes under the table (the damaged
// tables, the minutes of unknown capacity). A whole number is given as its digits.
struct OccupancyTable {
    enum Column { Hall, SlotColumn, Capacity, Peak, PeakAt, Lowest, AtOrAbove, WithoutData, CapacityUnknown };
    QString title;        // the title, with the definition's name after ": "
    QString name;         // the definition's name; empty for a new one
    QStringList heading;  // the title, the period from its first to its last included minute
    QStringList columns;
    QStringList notes;
    QString damagedNote;  // the note naming the damaged tables; empty without one
    OccupancyTexts texts;
    std::shared_ptr<const OccupancyResult> result;

    size_t rowCount() const;
    QStringList row(size_t i) const;
    // A slot's capacities as the table shows them: "30", or "30–100" where its minutes met
    // several; texts.none without one.
    QString capacityText(const OccupancySlot &s) const;
    const OccupancyHall &hallOf(size_t i) const;
    OccupancySlot slotOf(size_t i) const;
    // A hall with its slots, read from the store of a streamed run: one hall at a time.
    OccupancyHall hallWithSlots(size_t hall) const;

    // The table's row of a hall's first slot: each hall has as many as its own site's clock
    // passed (a month of 743, 744 local hours), so no hall's count stands for another's.
    size_t firstRowOf(size_t hall) const { return firstRows[hall]; }

    std::vector<size_t> firstRows;   // by hall, then the row count
    size_t hallIndexOf(size_t i) const;
};
OccupancyTable occupancyTable(OccupancyResult r, const OccupancyRun &run, const OccupancyTexts &texts);

} // namespace reports
