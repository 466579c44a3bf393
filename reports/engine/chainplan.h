#pragma once
// Which of the chain's sums answer a report's sums, and which passages beside them: the plan, apart
// from the SQL that runs it (chainsource.cpp), so that it is checked without a database.
//
//     const chainplan::Cells cells = chainplan::cellsOf(question);      // question.days not empty
//     const chainplan::Plan plan = chainplan::planOf(cells, shipped);   // shipped: the day marks
//     plan.reads;       // the sums the whole quarter hours come from (or every passage)
//     plan.edges;       // the minutes read from the passages beside them
//
// A cell is a set of minutes of the day that lie in the same of a day's conditions; the program
// adds a cell's sums into each of its conditions. Sums by quarter hour keep a quarter's first
// minute apart (a time entry keeps its last minute whole: "09:30-17:45" ends at 17:45:59), so a
// quarter whose other 14 minutes are in one cell is answered by them. In a quarter split otherwise
// (an entry starting or ending off the quarter, single minutes) the sums give those minutes to the
// cell most of them lie in, and the others (the edges) are corrected from their passages: added
// into their own cell, taken from that one. Few minutes are read: "09:32-17:50" reads 09:31 and
// 17:46 to 17:50.
// Month sums answer only where every day each site shipped in a month touched is asked, in one
// group (the day marks say which days were shipped).

#include "reports/engine/source.h"

#include <QDate>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reports::chainplan {

// What a statement reads: the passages or one of the sums kept with them.
enum class Reads { Passages, MonthHours, DayTotals, WeekdayHours, MonthQuarters, DaySlots, WeekdayQuarters };

// More quarter hours with edges in a day than this: one pass over the passages costs less.
constexpr int kMaxEdgeQuarters = 16;

// A question as cells of minutes.
struct Cells {
    std::vector<int> canonOf;                    // by condition of the question: its distinct one
    size_t conditions = 0;                       // distinct conditions
    std::vector<std::vector<int>> condsOfCell;   // by cell: its distinct conditions
    std::vector<int> cells;                      // set * 1440 + minute: its cell, -1 in none
    QDate first, last;                           // the days asked span
    std::vector<int> setOfDay, groupOfDay;       // by day from first: -1 not asked
    std::vector<size_t> firstDayOf;              // by group: its first day in the question
    std::vector<int> setOfGroup;
    size_t sets() const { return cells.size() / 1440; }
};
Cells cellsOf(const SumsQuestion &question);

// The days each site shipped, by day from `from` (the first of a month).
struct Shipped {
    QDate from;
    std::map<std::string, std::vector<bool>> days;
};

// Minutes [firstMinute, lastMinute] read from the passages of every day of the set asked, each
// added into its edgeCells cell and taken from its fromCells cell, in the day's group.
struct Edge {
    int set = -1;
    int firstMinute = 0, lastMinute = 0;
    bool operator==(const Edge &) const = default;
};

struct Plan {
    Reads reads = Reads::Passages;
    // false: the edges hold every minute asked, no sums read (reads Passages, edges not empty);
    // Passages with sums: one pass over every passage, no edges
    bool sums = true;
    std::vector<int> sumCells;         // the cells the sums answer: an edge's minutes -1
    std::vector<int> edgeCells;        // set * 1440 + minute: an edge's own cell, else -1
    std::vector<int> fromCells;        // set * 1440 + minute: the cell the sums gave an edge, else -1
    std::vector<int> quarterCells;     // set * 192 + quarter * 2: its first minute's cell, its others'
    std::vector<int> cellOfDay;        // DayTotals: by day from first, its one cell
    // MonthHours, MonthQuarters, WeekdayHours, WeekdayQuarters: by month from first's (times 7
    // plus the weekday less 1 for the weekdays' sums), its group; -1 none
    std::vector<int> groupOfBucket;
    std::vector<Edge> edges;           // runs of edge minutes, ordered by set, then minute
};
// shipped must cover the months from first's to last's.
Plan planOf(const Cells &cells, const Shipped &shipped);

// Each month's (or each month's weekday's) group where every day shipped in it is in one group or
// none asked, alike for every site; nullopt where not.
std::optional<std::vector<int>> monthGroups(const Cells &cells, const Shipped &shipped, bool byWeekday);


} // namespace reports::chainplan
