#pragma once
// One report definition: what a user chose in a report master, carried between report.xml, the
// masters and the report engine. Kinds: 1 door passages and 2 hall visits over fixed months,
// 3 door passages and 4 hall visits over the last months, days or hours, 5 hall occupancy
// (fixed months when periods holds one, else the chosen last group; halls in doorArea).

#include <QString>
#include <QStringList>

namespace reports {

// The kind of a hall occupancy definition.
inline constexpr int kOccupancyKind = 5;

struct Report {
    QString name;
    qint16 type = 0;            // 1..5; 0 = not set
    bool razdPeriods = false;   // split by month of the period (kinds 1, 2)
    bool razdDoorArea = false;  // split by door or hall entry
    bool razdWeekdays = false;  // split by weekday entry
    bool razdDays = false;      // split by day entry
    bool razdTimes = false;     // split by time entry
    bool nullValue = true;      // show zero results
    bool nowPeriod = true;      // count the current month, day or hour (kinds 3, 4)
    qint32 lastMValue = 1;      // number of last months
    bool lastMEmpty = true;     // the months group is chosen
    bool lastMRazd = false;     // split by month
    qint32 lastDValue = 1;      // number of last days
    bool lastDEmpty = false;    // the days group is chosen
    bool lastDRazd = false;     // split by day
    qint32 lastTValue = 1;      // number of last hours
    bool lastTEmpty = false;    // the hours group is chosen
    bool lastTRazd = false;     // split by hour
    QStringList times;          // "HH:MM" or "HH:MM-HH:MM"
    QStringList days;           // "d" or "d-d", 1..31 without leading zero
    QStringList weekdays;       // "n" or "n-n", 1 = Monday .. 7 = Sunday
    QStringList periods;        // kinds 1, 2: one value "MM.YYYY-MM.YYYY"
    QStringList doorArea;       // "NN:D: name >" (doors) or "HH: name <" (halls)
    bool slotDay = false;       // kind 5: a slot is a day, else an hour
    QStringList sites;          // chain sites; empty: every site
    bool razdSites = false;     // split by site (chain only)
    QStringList workList;       // the engine's working list; never stored

    bool operator==(const Report &) const = default;
};

} // namespace reports
