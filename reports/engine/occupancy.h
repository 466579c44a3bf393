#pragma once
// The hall occupancy report: from the server's minute record (occ_yyyymmdd.dbf, one per day), for
// each chosen hall and each hour or day of the period, the peak and the minute it was first
// reached, the lowest count, the minutes at or above the hall's capacity and the minutes without
// data.
//
//     reports::OccupancyRun run;                      // a master's choice, or a saved one
//     run.period = reports::Period::LastDays; run.count = 7; run.slot = reports::Slot::Hour;
//     run.halls = {"01", "02"};                       // hall numbers; empty: every hall
//     reports::OccupancyResult r = reports::runOccupancy(dir, run, clock_seam::now(), poll);
//
// The period is the other masters' (fixed months, the last N months, days or hours, with or
// without the current one); minutes after the start of now's minute are not part of it, so the
// open minute and the future are never "without data". A minute is counted once however many
// rows it has (two servers on one folder); a row with a blank or unreadable figure or time is
// passed over. Tables are read with the table layer, read-only, in blocks; a table that cannot be
// read is named in unreadable and adds nothing. The halls, their names and capacities come from
// Sp_area.dbf; a hall table without CAPACITY means no capacities.

#include "reports/engine/run.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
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

    bool operator==(const OccupancyRun &) const = default;
};

struct OccupancySlot {
    QDateTime start;              // the slot's first minute (clipped to the period)
    int minutes = 0;              // minutes of the slot inside the period
    std::optional<qint64> peak;   // none: no data in the slot
    QDateTime peakAt;             // the first minute whose highest count was the peak
    std::optional<qint64> lowest;
    std::optional<int> atOrAbove; // none: the hall has no capacity
    int withoutData = 0;
};

struct OccupancyHall {
    QString number;               // two digits
    QString name;
    std::optional<qint64> capacity;
    std::vector<OccupancySlot> slotRows;
};

struct OccupancyResult {
    enum class End { Completed, Cancelled, Failed };
    End end = End::Completed;
    QString message;              // Failed: the hall table could not be read (its file and why)
    QDateTime from, to;           // the period's minutes [from, to)
    std::vector<OccupancyHall> halls;
    QStringList unreadable;       // occupancy tables that could not be read
    qint64 rowsRead = 0;
};

// The minutes [from, to) of a run at the moment now.
std::pair<QDateTime, QDateTime> occupancyWindow(const OccupancyRun &run, const QDateTime &now);

// A hall of Sp_area.dbf as the master lists it.
struct HallChoice {
    QString number, name;
    std::optional<qint64> capacity;
};
// The halls of dir in number order; throws db::DbError when the hall table cannot be read.
std::vector<HallChoice> occupancyHalls(const QString &dir);

OccupancyResult runOccupancy(const QString &dir, const OccupancyRun &run, const QDateTime &now,
                             const Poll &poll = {});

// The run a saved definition of the occupancy kind describes (fixed months when its periods hold
// one, else its chosen last group; its hall entries), or nullopt with checkDefinition's problem.
std::optional<OccupancyRun> occupancyRunOf(const Report &r, QString *problem);

// The words of the report's table in the interface's language.
struct OccupancyTexts {
    QString title;         // «Заполненность залов»
    QString period;        // "%1 - %2"
    QString hall, slot, capacity, peak, peakAt, lowest, atOrAbove, withoutData;
    QString none;          // an empty figure
};
// The report as the page, the workbook and the CSV file show it: heading lines, then one line per
// hall and slot (hall, slot, capacity, peak, first reached, lowest, minutes at or above the
// capacity, minutes without data). A figure that is a whole number is given as its digits.
struct OccupancyTable {
    QString title;
    QStringList heading;
    QStringList columns;
    std::vector<QStringList> rows;
};
OccupancyTable occupancyTable(const OccupancyResult &r, const OccupancyRun &run, const OccupancyTexts &texts);

} // namespace reports
