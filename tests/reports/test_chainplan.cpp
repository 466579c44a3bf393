// The chain's plan of which sums answer a report's sums and which passages beside them, without a
// database: a table of questions, each with the sums it reads and the edges it probes.

#include "reports/engine/chainplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace reports;
using namespace reports::chainplan;

namespace {

const QDate kJune1(2025, 6, 1);

struct Question {
    std::vector<int> days;          // of June (1..30), each with every condition
    QStringList times;              // one condition each; none: one condition of the whole day
    bool oneGroup = true;           // every day's sums into one row (else a row a day)
    QStringList hours = {};         // the conditions' hours (Split)
};

SumsQuestion sumsOf(const Question &q)
{
    SumsQuestion out;
    if (q.times.isEmpty()) {
        out.conditions.push_back({TimeCondition::Shape::Plain, {}, {QStringLiteral("00:00-23:59")}});
    }
    for (const QString &t : q.times) {
        if (q.hours.isEmpty())
            out.conditions.push_back({TimeCondition::Shape::Plain, {}, {t}});
        else
            out.conditions.push_back({TimeCondition::Shape::Split, q.hours, {t}});
    }
    for (int d : q.days)
        out.days.push_back({kJune1.addDays(d - 1), 0, out.conditions.size(), q.oneGroup ? 0 : -1});
    return out;
}

// Every site shipped the days given of May to July.
Shipped shippedDays(const std::vector<int> &juneDays, int sites = 2)
{
    Shipped s;
    s.from = QDate(2025, 5, 1);
    for (int site = 0; site < sites; ++site) {
        std::vector<bool> &own = s.days["s" + std::to_string(site)];
        own.assign(92, false);
        for (int d : juneDays)
            own[size_t(s.from.daysTo(kJune1.addDays(d - 1)))] = true;
    }
    return s;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> out;
    for (int d = from; d <= to; ++d)
        out.push_back(d);
    return out;
}

QString edgesText(const Plan &p)
{
    // each edge as "set:first-last" minutes
    QStringList out;
    for (const Edge &e : p.edges)
        out << QStringLiteral("%1:%2-%3").arg(e.set).arg(e.firstMinute).arg(e.lastMinute);
    return out.join(u' ');
}

} // namespace

TEST(ChainPlan, EachQuestionReadsTheCoarsestSumsAndOnlyItsEdgesPassages)
{
    const std::vector<int> june = range(1, 30);
    const struct {
        const char *what;
        Question question;
        std::vector<int> shipped;   // days of June every site shipped
        Reads reads;
        bool sums;
        const char *edges;          // set:first-last minutes
    } cases[] = {
        {"whole hours of a whole month", {june, {QStringLiteral("09:00-17:59")}}, june, Reads::MonthHours, true, ""},
        {"quarter hours of a whole month", {june, {QStringLiteral("09:30-17:45")}}, june, Reads::MonthQuarters, true, ""},
        {"entry starting and ending off the quarter", {june, {QStringLiteral("09:32-17:50")}}, june, Reads::MonthQuarters, true,
         "0:571-571 0:1066-1070"},
        {"entry ending on a quarter's second minute", {june, {QStringLiteral("09:30-17:46")}}, june, Reads::MonthQuarters, true,
         "0:1066-1066"},
        {"an edge taken from the quarter's cell, one added to it", {june, {QStringLiteral("09:07-09:22")}}, june,
         Reads::MonthQuarters, true, "0:541-546 0:563-569"},
        {"single minutes, all from the passages", {{12}, {QStringLiteral("12:00"), QStringLiteral("12:07")}, false}, june,
         Reads::DaySlots, true, "0:727-727"},
        {"a quarter and its next first minute need no edge",
         {{12}, {QStringLiteral("10:00-10:14"), QStringLiteral("10:15")}, false}, june, Reads::DaySlots, true, ""},
        {"the whole day of chosen days", {{1, 10, 20}, {}, false}, june, Reads::DayTotals, true, ""},
        {"chosen days, whole hours, weekdays not alike", {{2, 3}, {QStringLiteral("07:00-07:59")}}, june, Reads::DaySlots,
         true, ""},
        {"the Mondays of June by hour", {{2, 9, 16, 23, 30}, {QStringLiteral("07:00-07:59")}}, june, Reads::WeekdayHours, true,
         ""},
        {"the Mondays of June, quarter hours", {{2, 9, 16, 23, 30}, {QStringLiteral("09:30-17:45")}}, june,
         Reads::WeekdayQuarters, true, ""},
        {"the Mondays of June off the quarters", {{2, 9, 16, 23, 30}, {QStringLiteral("09:32-17:45")}}, june,
         Reads::WeekdayQuarters, true, "0:571-571"},
        {"days not shipped leave the month whole", {range(1, 20), {QStringLiteral("09:00-09:59")}}, range(1, 20),
         Reads::MonthHours, true, ""},
        {"days in groups of their own split the month", {june, {QStringLiteral("09:00-09:59")}, false}, june,
         Reads::DaySlots, true, ""},
        {"off-quarter times on chosen days", {{1, 15}, {QStringLiteral("08:10-08:20")}, false}, june, Reads::DaySlots, true,
         "0:490-494 0:496-500"},
        {"an hour and an entry off the quarter", {{5}, {QStringLiteral("09:50-11:20")}, false, {QStringLiteral("10")}}, june,
         Reads::DaySlots, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Cells cells = cellsOf(sumsOf(c.question));
        const Plan plan = planOf(cells, shippedDays(c.shipped));
        EXPECT_EQ(int(plan.reads), int(c.reads));
        EXPECT_EQ(plan.sums, c.sums);
        EXPECT_EQ(edgesText(plan), QString::fromLatin1(c.edges));
        // every minute lands in its own cell: the sums' cell, or an edge's correction from it; the
        // sums' minutes after each quarter's first all in one cell
        if (plan.reads == Reads::Passages && plan.sums)
            continue;
        for (size_t m = 0; m < cells.cells.size(); ++m) {
            bool edged = false;
            for (const Edge &e : plan.edges)
                edged = edged || (size_t(e.set) == m / 1440 && int(m % 1440) >= e.firstMinute && int(m % 1440) <= e.lastMinute);
            EXPECT_EQ(edged, plan.sumCells[m] != cells.cells[m]) << "minute " << m;
            EXPECT_EQ(plan.edgeCells[m], edged ? cells.cells[m] : -1) << "minute " << m;
            EXPECT_EQ(plan.fromCells[m], edged ? plan.sumCells[m] : -1) << "minute " << m;
            if (m % 15 > 1) {
                EXPECT_EQ(plan.sumCells[m], plan.sumCells[m - 1]) << "minute " << m;
            }
        }
    }
}

TEST(ChainPlan, EachSetOfConditionsHasItsOwnEdges)
{
    // the last hours: the first day from 20:00, the second to 05:59, each with the same entry
    SumsQuestion q;
    q.conditions = {{TimeCondition::Shape::Split, {QStringLiteral("20"), QStringLiteral("21")}, {QStringLiteral("20:10-21:50")}},
                    {TimeCondition::Shape::Split, {QStringLiteral("05")}, {QStringLiteral("05:03-21:50")}}};
    q.days = {{kJune1, 0, 1, 0}, {kJune1.addDays(1), 1, 1, 1}};
    const Plan plan = planOf(cellsOf(q), shippedDays(range(1, 30)));
    EXPECT_EQ(edgesText(plan), QStringLiteral("0:1210-1214 0:1306-1310 1:301-302"));
    EXPECT_EQ(int(plan.reads), int(Reads::DaySlots));
}

TEST(ChainPlan, TooManyEdgesReadEveryPassage)
{
    QStringList minutes;
    // single minutes in every other quarter hour: no two edges in one run
    for (int q = 0; q <= 2 * kMaxEdgeQuarters; q += 2)
        minutes << QStringLiteral("%1:%2").arg(q / 4, 2, 10, QLatin1Char('0')).arg(q % 4 * 15 + 7, 2, 10, QLatin1Char('0'));
    minutes << QStringLiteral("23:00-23:59");
    const Plan over = planOf(cellsOf(sumsOf({{1}, minutes, false})), shippedDays(range(1, 30)));
    EXPECT_EQ(int(over.reads), int(Reads::Passages));
    EXPECT_TRUE(over.sums);
    EXPECT_TRUE(over.edges.empty());
    minutes.removeAt(0);
    const Plan under = planOf(cellsOf(sumsOf({{1}, minutes, false})), shippedDays(range(1, 30)));
    EXPECT_EQ(int(under.reads), int(Reads::DaySlots));
    EXPECT_TRUE(under.sums);
    EXPECT_EQ(under.edges.size(), size_t(kMaxEdgeQuarters));
}

TEST(ChainPlan, MonthGroupsNeedEveryShippedDayInOneGroupForEverySite)
{
    const Cells cells = cellsOf(sumsOf({range(1, 15), {QStringLiteral("09:00-09:59")}}));
    // a site that shipped a day not asked splits the month
    Shipped shipped = shippedDays(range(1, 15));
    EXPECT_TRUE(monthGroups(cells, shipped, false));
    shipped.days["s1"][size_t(shipped.from.daysTo(kJune1.addDays(20)))] = true;
    EXPECT_FALSE(monthGroups(cells, shipped, false));
    // no site shipped anything: every month is whole, in no group
    const std::optional<std::vector<int>> none = monthGroups(cells, shippedDays({}), false);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<int>{-1});
}
