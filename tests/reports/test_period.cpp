// A definition's period read once: every kind, the last-N groups and their mixes, the split flag
// of the chosen group; the door, hall and occupancy runs take what that reading gives.

#include "reports/engine/entries.h"
#include "reports/engine/occupancy.h"
#include "reports/engine/period.h"
#include "reports/engine/run.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace reports;

namespace {

// Builds a definition for one case. An empty periods string leaves r.periods unset, which the
// last-N cases need. Each letter M, D or T in groups sets the matching lastXEmpty flag, and the
// counts are fixed at 3, 7 and 12 so the expected counts can be read straight off. For example,
// definition(5, "", "MT") sets lastMEmpty and lastTEmpty and leaves lastDEmpty false.
Report definition(int type, const char *periods, const char *groups, bool split = false)
{
    Report r;
    r.type = qint16(type);
    if (*periods)
        r.periods = QStringList{QString::fromLatin1(periods)};
    // Kinds 1 and 3 take the first area text and every other kind takes the second, so each kind
    // carries an area that checkDefinition is asked to accept.
    r.doorArea = {type == 1 || type == 3 ? QStringLiteral("01:1: Вход >") : QStringLiteral("02: Зал >")};
    // std::strchr finds a letter anywhere in groups, so the order of the letters makes no
    // difference: "MT" and "TM" set the same flags.
    r.lastMEmpty = std::strchr(groups, 'M') != nullptr;
    r.lastDEmpty = std::strchr(groups, 'D') != nullptr;
    r.lastTEmpty = std::strchr(groups, 'T') != nullptr;
    r.lastMValue = 3;
    r.lastDValue = 7;
    r.lastTValue = 12;
    // The chained assignment gives all four split flags the one value, so a case is either split
    // in every group or in none.
    r.razdPeriods = r.lastMRazd = r.lastDRazd = r.lastTRazd = split;
    return r;
}

} // namespace

// Each case is read by periodOf, read again with nowPeriod cleared, and then built into the run
// that matches its kind. That run must carry the same kind, first and last month, and count as the
// reading.
TEST(PeriodOf, EveryKindAndGroupReadsAsOnePeriod)
{
    const QDate none;
    const struct {
        const char *what;
        Report r;
        // Each expected value lists the kind, the first and last month, the count, and then two
        // flags; the last flag matches the split argument given to definition. Month ranges count
        // 1 and start on day 1: "03.2024-05.2025" reads as 2024-03-01 to 2025-05-01.
        DefinitionPeriod expected;
    } cases[] = {
        {"doors over months", definition(1, "03.2024-05.2025", "M"),
         {Period::FixedMonths, QDate(2024, 3, 1), QDate(2025, 5, 1), 1, true, false}},
        {"halls over one month, split", definition(2, "12.2023-12.2023", "", true),
         {Period::FixedMonths, QDate(2023, 12, 1), QDate(2023, 12, 1), 1, true, true}},
        {"last months", definition(3, "", "M", true), {Period::LastMonths, none, none, 3, true, true}},
        {"last days", definition(4, "", "D"), {Period::LastDays, none, none, 7, true, false}},
        {"last hours", definition(3, "", "T", true), {Period::LastHours, none, none, 12, true, true}},
        {"a last-N kind keeps no months", definition(4, "01.2024-02.2024", "D"),
         {Period::LastDays, none, none, 7, true, false}},
        {"occupancy over months", definition(5, "11.2025-01.2026", "T"),
         {Period::FixedMonths, QDate(2025, 11, 1), QDate(2026, 1, 1), 1, true, false}},
        {"occupancy, hours before months", definition(5, "", "MT"), {Period::LastHours, none, none, 12, true, false}},
        {"occupancy, days before months", definition(5, "", "MD"), {Period::LastDays, none, none, 7, true, false}},
        {"occupancy, hours before days", definition(5, "", "DT"), {Period::LastHours, none, none, 12, true, false}},
        {"occupancy, none chosen", definition(5, "", ""), {Period::LastMonths, none, none, 3, true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case must first pass checkDefinition with an empty message; otherwise the period
        // it reads would describe a definition the program refuses.
        ASSERT_EQ(checkDefinition(c.r, true), QString());
        EXPECT_EQ(periodOf(c.r), c.expected);
        // Only the current flag is checked on the copy, so clearing nowPeriod must change that
        // flag alone.
        Report notNow = c.r;
        notNow.nowPeriod = false;
        EXPECT_FALSE(periodOf(notNow).current);

        // The runs take the same period.
        QString problem;
        // Occupancy definitions go through occupancyRunOf and every other kind through
        // describeRun; both must agree with periodOf on the same four fields.
        if (c.r.type == kOccupancyKind) {
            const std::optional<OccupancyRun> run = occupancyRunOf(c.r, &problem);
            ASSERT_TRUE(run) << problem.toStdString();
            EXPECT_EQ(run->period, c.expected.period);
            EXPECT_EQ(run->firstMonth, c.expected.firstMonth);
            EXPECT_EQ(run->lastMonth, c.expected.lastMonth);
            EXPECT_EQ(run->count, c.expected.count);
        } else {
            const std::optional<RunDescription> run = describeRun(c.r, EngineTexts(), &problem);
            ASSERT_TRUE(run) << problem.toStdString();
            EXPECT_EQ(run->period, c.expected.period);
            EXPECT_EQ(run->firstMonth, c.expected.firstMonth);
            EXPECT_EQ(run->lastMonth, c.expected.lastMonth);
            EXPECT_EQ(run->count, c.expected.count);
            // The split a run should carry follows from the kind: LastDays gives Day, LastHours
            // gives Hour, and anything else gives Month. An unsplit definition gives None. So
            // "last hours", which is split, expects Split::Hour, and "doors over months", which is
            // unsplit, expects Split::None.
            const Split byPeriod = c.expected.period == Period::LastDays    ? Split::Day
                                   : c.expected.period == Period::LastHours ? Split::Hour
                                                                            : Split::Month;
            EXPECT_EQ(run->split, c.expected.split ? byPeriod : Split::None);
        }
    }
}
