// Report runs of both masters on real day tables in a temporary directory: periods from a fixed
// clock, the day walk, the sums of every split against sums worked out by hand, Report.dbf as an
// independent reader sees it, unreadable tables, refusals and cancelling at every poll.

#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"

#include "common/tables.h"
#include "platform/clock/clock.h"
#include "platform/db/readers.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <tuple>

using namespace reports;

// Builds real day tables in a temporary folder with makeDay and makeFixture, and builds report
// definitions with fixedMonths or lastN, changing them per case. Each definition goes through
// describeRun to become a RunDescription, and ReportEngine reads the folder through FolderSource
// to write Report.dbf. The tests read Report.dbf back with dbfreadRows and compare it with sums
// worked out by hand. EngineTest fixes the clock at 02.04.2024 15:10 in SetUp and clears it in
// TearDown, so every relative period is counted from that moment. The callback passed to run is
// polled during the run: returning true cancels it, and tests also use it to change files between
// steps. PrintTo lets gtest print QString values in failure messages as quoted text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One transaction row of a day table, with its fields in the order makeDay appends them:
// controller, door, time, the two counts, the direction, then the two area codes.
struct DayRow {
    const char *controller, *door, *time;
    int count1, count2, direction;
    const char *area1, *area2;
};

// Creates the day table for date in dir, using the layout tables::dayTable gives, and appends rows
// in order. With no rows it leaves an empty table, which the day walk still lists.
void makeDay(const QString &dir, const QDate &date, const std::vector<DayRow> &rows = {})
{
    tables::createTable(dir, tables::dayTable(date));
    db::Table t = db::Table::open(dir, tables::dayTableName(date));
    for (const DayRow &r : rows)
        t.appendRow({db::Value(r.controller), db::Value(r.door), db::Value(r.time), db::Value(r.count1),
                     db::Value(r.count2), db::Value(r.direction), db::Value(r.area1), db::Value(r.area2)});
}

// 4 and 9 March 2024 are a Monday and a Saturday, and 2 April is a Tuesday. kNow falls on that
// Tuesday, so it is the current day of every last-N period.
const QDate kMonday(2024, 3, 4), kSaturday(2024, 3, 9), kTuesday(2024, 4, 2);

// Three days of transactions. By hand, per door entry (in = COUNT_1 of DIRECTION 0 + COUNT_2 of
// DIRECTION 1, out = the other two):
//               01:1 in   01:1 out   01:2 in        halls   02 in   02 out   03 in   04 in
//   Monday         12        21        100                    33      103     100       5
//   Saturday     1000         4          0                  1030       44      40       0
//   Tuesday         7        70          0                     7       70       0       0
void makeFixture(const QString &dir)
{
    // Monday covers both directions of door 01:1 and door 01:2. It also has a blocking event and a
    // start event that must add nothing. Its controller 03 row belongs to no door entry, but its
    // hall 04 counts 2 + 3 = 5 for the halls.
    makeDay(dir, kMonday,
            {{"01", "1", "08:15:00", 10, 1, 0, "01", "02"},
             {"01", "1", "14:30:59", 20, 2, 1, "01", "02"},
             {"01", "2", "14:31:00", 100, 3, 0, "02", "03"},
             {"01", "1", "10:00:00", 5, 5, 7, "99", "99"},    // a blocking event: never counted
             {"01", "0", "09:00:00", 9, 9, 9, "99", "99"},    // a start event
             {"03", "1", "11:00:00", 2, 3, 0, "04", "04"}});  // hall 04 on both sides
    // Saturday's 01:1 row sits at the last second of the day and controller 02's row at the first.
    // The 02 row counts only for the halls, since 02:1 is in no door entry.
    makeDay(dir, kSaturday,
            {{"01", "1", "23:59:59", 1000, 4, 0, "01", "02"}, {"02", "1", "00:00:00", 30, 40, 0, "03", "02"}});
    makeDay(dir, kTuesday, {{"01", "1", "12:00:00", 7, 70, 0, "01", "02"}});
}

// Door entries as a definition writes them: controller:door: name, then > or <. The fixture's
// table above calls these 01:1 in, 01:1 out and 01:2 in.
const QStringList kDoors = {QStringLiteral("01:1: Вход >"), QStringLiteral("01:1: Вход <"),
                            QStringLiteral("01:2: Склад >")};
// Hall 04 is listed only as 04: Зал 4 >, so Monday's 5 is all it adds to the halls.
const QStringList kHalls = {QStringLiteral("02: Зал 2 >"), QStringLiteral("02: Зал 2 <"),
                            QStringLiteral("03: Зал 3 >"), QStringLiteral("04: Зал 4 >")};

// March and April 2024 for the fixed-month kinds, the same from the clock for the others.
Report fixedMonths(int type)
{
    Report r;
    r.type = qint16(type);
    r.periods = QStringList{QStringLiteral("03.2024-04.2024")};
    // Types 1 and 3 take door entries and types 2 and 4 take halls, both here and in lastN.
    r.doorArea = type == 1 ? kDoors : kHalls;
    return r;
}

// Builds a last-N definition: group 'M', 'D' or 'T' picks months, days or hours. Only that group's
// ...Empty flag is set true, and the count goes into that group's value field.
Report lastN(int type, char group, int count)
{
    Report r;
    r.type = qint16(type);
    r.doorArea = type == 3 ? kDoors : kHalls;
    r.lastMEmpty = group == 'M';
    r.lastDEmpty = group == 'D';
    r.lastTEmpty = group == 'T';
    (group == 'M' ? r.lastMValue : group == 'D' ? r.lastDValue : r.lastTValue) = count;
    return r;
}

// With this moment, the last 2 months are March and April 2024. The last 30 days run from 04.03 to
// 02.04, and the last 48 hours from 16:00 on 31.03 to 15:00 on 02.04.
const QDateTime kNow(QDate(2024, 4, 2), QTime(15, 10));

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path();
        // Every describeRun and run in the fixture sees kNow. TearDown hands setNow an empty
        // function so the fixed time does not carry into later tests.
        clock_seam::setNow([] { return kNow; });
    }
    void TearDown() override { clock_seam::setNow({}); }

    // Turns a Report into a RunDescription. A refusal fails the test with describeRun's problem
    // text and yields a default description, so the caller can still go on.
    RunDescription describe(const Report &r)
    {
        QString problem;
        std::optional<RunDescription> d = describeRun(r, texts, &problem);
        EXPECT_TRUE(d.has_value()) << problem.toStdString();
        return d.value_or(RunDescription{});
    }
    // Reads Report.dbf with the independent reader as NAME|VALUE strings. Rows emptied by an
    // earlier run do not appear, as the record count check further down shows.
    QStringList reportRows() const { return dbtest::dbfreadRows(QDir(dir).filePath(QStringLiteral("Report.dbf"))); }

    // Each test gets a folder of its own, which QTemporaryDir removes together with the fixture.
    QTemporaryDir tmp;
    QString dir;
    // The language texts shared by describeRun and every engine. One test copies them to change a
    // single entry.
    EngineTexts texts;
};

} // namespace

// Checks periodBounds alone, with the moment passed in. It covers the first and last calendar day
// of each last-N period and, for hours, each hour's label together with the day table that holds
// it.
TEST(RelativePeriod, FromTheClockOfTheRun)
{
    struct Case {
        const char *what;
        Period period;
        int count;
        bool current;
        QDateTime now;
        CalendarDay start, end;
        QStringList hours;
    };
    const auto at = [](int y, int m, int d, int h = 12, int min = 0) { return QDateTime(QDate(y, m, d), QTime(h, min)); };
    // A period that is not current ends just before the one under way. For example, '3 months
    // before' at 10.01.2025 leaves January out and gives October to December 2024.
    const Case cases[] = {
        {"1 month, current", Period::LastMonths, 1, true, at(2025, 3, 15), {2025, 3, 1}, {2025, 3, 31}, {}},
        {"3 months before", Period::LastMonths, 3, false, at(2025, 1, 10), {2024, 10, 1}, {2024, 12, 31}, {}},
        {"48 months", Period::LastMonths, 48, true, at(2025, 5, 20), {2021, 6, 1}, {2025, 5, 31}, {}},
        {"1 day before, leap", Period::LastDays, 1, false, at(2024, 3, 1), {2024, 2, 29}, {2024, 2, 29}, {}},
        {"1 day before", Period::LastDays, 1, false, at(2025, 3, 1), {2025, 2, 28}, {2025, 2, 28}, {}},
        {"7 days over new year", Period::LastDays, 7, true, at(2025, 1, 3), {2024, 12, 28}, {2025, 1, 3}, {}},
        {"1 hour", Period::LastHours, 1, true, at(2026, 12, 13, 14, 35), {2026, 12, 13}, {2026, 12, 13},
         {"14:00-14:59 13.12.2026 '20261213.dbf'"}},
        {"2 hours before, over a leap day", Period::LastHours, 2, false, at(2024, 3, 1, 0, 10), {2024, 2, 29},
         {2024, 2, 29}, {"22:00-22:59 29.02.2024 '20240229.dbf'", "23:00-23:59 29.02.2024 '20240229.dbf'"}},
        {"3 hours over new year", Period::LastHours, 3, true, at(2025, 1, 1, 1, 20), {2024, 12, 31}, {2025, 1, 1},
         {"23:00-23:59 31.12.2024 '20241231.dbf'", "00:00-00:59 01.01.2025 '20250101.dbf'",
          "01:00-01:59 01.01.2025 '20250101.dbf'"}},
    };
    for (const Case &c : cases) {
        RunDescription d;
        d.type = 3;
        d.period = c.period;
        d.count = c.count;
        d.current = c.current;
        const PeriodBounds b = periodBounds(d, c.now);
        EXPECT_EQ(b.start, c.start) << c.what;
        EXPECT_EQ(b.end, c.end) << c.what;
        EXPECT_EQ(b.hours, c.hours) << c.what;
    }
    // 48 hours at 00:30: from hour 01 of the day before yesterday to hour 00 of today.
    RunDescription d;
    d.type = 3;
    d.period = Period::LastHours;
    d.count = 48;
    // At 00:30 on 01.03.2024, 48 hours reach back into 28.02. The hours then span three day
    // tables, the leap day 29.02 among them.
    const PeriodBounds b = periodBounds(d, at(2024, 3, 1, 0, 30));
    ASSERT_EQ(b.hours.size(), 48);
    EXPECT_EQ(b.hours.front(), "01:00-01:59 28.02.2024 '20240228.dbf'");
    EXPECT_EQ(b.hours.back(), "00:00-00:59 01.03.2024 '20240301.dbf'");
    EXPECT_EQ(b.start, (CalendarDay{2024, 2, 28}));
    EXPECT_EQ(b.end, (CalendarDay{2024, 3, 1}));
}

// Checks walkDays against a folder of empty day tables: which files land in each bucket for each
// split and filter, and which labels the buckets carry.
TEST_F(EngineTest, DayWalk)
{
    // Weekdays come from the dates themselves, whatever the locale writes dates like.
    const QLocale locale;
    // The default locale is switched for this test. The guard puts it back even when an assertion
    // returns early.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(locale); });
    for (const QDate &date : {QDate(2024, 1, 1), QDate(2024, 1, 5), QDate(2024, 1, 6), QDate(2024, 1, 7),
                              QDate(2024, 1, 8), QDate(2024, 1, 12), QDate(2024, 2, 28), QDate(2024, 2, 29),
                              QDate(2023, 2, 28), QDate(2000, 2, 29), QDate(2100, 2, 28), QDate(2024, 4, 30)})
        makeDay(dir, date);
    // 29 February of common years and 31 April: tables that no calendar day names
    for (const char *name : {"20230229.dbf", "21000229.dbf", "20240431.dbf"})
        ASSERT_TRUE(QFile::copy(QDir(dir).filePath("20240229.dbf"), QDir(dir).filePath(name)));
    // copied from elsewhere in capitals
    ASSERT_TRUE(QDir(dir).rename("20240108.dbf", "20240108.DBF"));

    // Builds a fixed-month description directly, without describeRun. QDate::fromString with
    // MM.yyyy gives the first day of each month.
    const auto fixed = [](const char *from, const char *to, Split split, QStringList weekdays = {},
                          QStringList days = {}) {
        RunDescription d;
        d.type = 1;
        d.firstMonth = QDate::fromString(QString::fromLatin1(from), QStringLiteral("MM.yyyy"));
        d.lastMonth = QDate::fromString(QString::fromLatin1(to), QStringLiteral("MM.yyyy"));
        d.split = split;
        d.weekdays = weekdays;
        d.days = days;
        return d;
    };
    using Buckets = std::vector<QStringList>;
    struct Case {
        const char *what;
        RunDescription d;
        Buckets buckets;
        QStringList labels;
    };
    // Buckets list day tables in date order. The renamed 20240108.DBF still shows as
    // '20240108.dbf', and the copies named 20230229, 21000229 and 20240431 never appear. In
    // January 2024, 1 and 8 are Mondays, 5 a Friday, and 6 and 7 a weekend. With split Month,
    // March keeps its label and an empty bucket. The entries '7-3' and '0' match no day here, so
    // their buckets stay empty.
    const Case cases[] = {
        {"leap February", fixed("02.2024", "02.2024", Split::None), {{"'20240228.dbf'", "'20240229.dbf'"}}, {}},
        {"common February", fixed("02.2023", "02.2023", Split::None), {{"'20230228.dbf'"}}, {}},
        {"2000 is a leap year", fixed("02.2000", "02.2000", Split::None), {{"'20000229.dbf'"}}, {}},
        {"2100 is not", fixed("02.2100", "02.2100", Split::None), {{"'21000228.dbf'"}}, {}},
        {"April has 30 days", fixed("04.2024", "04.2024", Split::None), {{"'20240430.dbf'"}}, {}},
        {"months keep their labels", fixed("01.2024", "03.2024", Split::Month),
         {{"'20240101.dbf'", "'20240105.dbf'", "'20240106.dbf'", "'20240107.dbf'", "'20240108.dbf'", "'20240112.dbf'"},
          {"'20240228.dbf'", "'20240229.dbf'"}, {}},
         {"01.2024", "02.2024", "03.2024"}},
        {"weekdays and days", fixed("01.2024", "01.2024", Split::None, {"1-5"}, {"1-10"}),
         {{"'20240101.dbf'", "'20240105.dbf'", "'20240108.dbf'"}}, {}},
        {"overlapping day entries", fixed("01.2024", "01.2024", Split::DayOfMonth, {}, {"1-6", "5-10", "7-3"}),
         {{"'20240101.dbf'", "'20240105.dbf'", "'20240106.dbf'"},
          {"'20240105.dbf'", "'20240106.dbf'", "'20240107.dbf'", "'20240108.dbf'"}, {}}, {}},
        {"day split keeps the weekday filter", fixed("01.2024", "01.2024", Split::DayOfMonth, {"6-7"}, {"1-31"}),
         {{"'20240106.dbf'", "'20240107.dbf'"}}, {}},
        {"weekday entries", fixed("01.2024", "01.2024", Split::Weekday, {"1-5", "6", "0"}, {"1-7"}),
         {{"'20240101.dbf'", "'20240105.dbf'"}, {"'20240106.dbf'"}, {}}, {}},
    };
    for (const Case &c : cases) {
        const std::optional<DayTables> t = walkDays(c.d, periodBounds(c.d, kNow), dir);
        ASSERT_TRUE(t) << c.what;
        // Buckets and labels are compared whole, so an extra or missing empty bucket fails the
        // case.
        EXPECT_EQ(t->buckets, c.buckets) << c.what;
        EXPECT_EQ(t->labels, c.labels) << c.what;
    }

    // The last 7 days split by day, Monday to Friday only: every day keeps its label.
    RunDescription d;
    d.type = 3;
    d.period = Period::LastDays;
    d.count = 7;
    d.split = Split::Day;
    d.weekdays = QStringList{QStringLiteral("1-5")};
    // Back from 08.01.2024 09:00, the 7 days are 02.01 to 08.01. Only the 05 and 08 tables exist,
    // and both are weekdays, so they fill the fourth and seventh buckets. The other five buckets
    // stay empty but keep their labels.
    const std::optional<DayTables> t = walkDays(d, periodBounds(d, QDateTime(QDate(2024, 1, 8), QTime(9, 0))), dir);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->labels, QStringList({"02.01.2024", "03.01.2024", "04.01.2024", "05.01.2024", "06.01.2024",
                                      "07.01.2024", "08.01.2024"}));
    EXPECT_EQ(t->buckets, (Buckets{{}, {}, {}, {"'20240105.dbf'"}, {}, {}, {"'20240108.dbf'"}}));
}

// Runs each case through describeRun and one engine and compares Report.dbf with the fixture's
// hand sums. For doors these are 133 on Monday, 1004 on Saturday and 77 on Tuesday, 1214 in all.
// For halls they are 241, 1114 and 77, 1432 in all.
TEST_F(EngineTest, SumsOfEverySplitOfBothMasters)
{
    makeFixture(dir);
    // Takes the Report by value, lets the case change it and returns the copy, so each case starts
    // from a fresh fixedMonths or lastN.
    const auto with = [](Report r, std::function<void(Report &)> change) {
        change(r);
        return r;
    };
    struct Case {
        const char *what;
        Report report;
        QStringList rows;   // as Report.dbf holds them
    };
    // Day entry '1-4' takes 2.04 and 4.03, so 77 + 133 = 210; '4-9' takes 4.03 and 9.03, so 133 +
    // 1004 = 1137. Time '08:00-12:00' takes Monday's 08:15 row, 10 + 1, and Tuesday's 12:00 row,
    // 77, giving 88. '14:30' takes only the 14:30:59 row, 20 + 2. The reversed '18:00-08:00' adds
    // nothing, not even Saturday's 23:59:59 row.
    const Case cases[] = {
        {"doors, no split", fixedMonths(1), {"Итого|1214"}},
        {"doors by month", with(fixedMonths(1), [](Report &r) { r.razdPeriods = true; }), {"03.2024|1137", "04.2024|77"}},
        {"doors by entry", with(fixedMonths(1), [](Report &r) { r.razdDoorArea = true; }),
         {"01:1: Вход >|1019", "01:1: Вход <|95", "01:2: Склад >|100"}},
        {"doors by weekday", with(fixedMonths(1), [](Report &r) { r.razdWeekdays = true; r.weekdays = {"1-5", "6"}; }),
         {"Понедельник-Пятница|210", "Суббота|1004"}},
        {"doors by day of month", with(fixedMonths(1), [](Report &r) { r.razdDays = true; r.days = {"1-4", "4-9", "20-31"}; }),
         {"1-4|210", "4-9|1137", "20-31|0"}},
        {"zero rows left out", with(fixedMonths(1), [](Report &r) { r.razdDays = true; r.nullValue = false; r.days = {"1-4", "20-31"}; }),
         {"1-4|210"}},
        {"the total row is written even when 0", with(fixedMonths(1), [](Report &r) { r.nullValue = false; r.days = {"20-31"}; }),
         {"Итого|0"}},
        {"doors by time, a minute and a reversed range",
         with(fixedMonths(1), [](Report &r) { r.razdTimes = true; r.times = {"08:00-12:00", "14:30", "18:00-08:00"}; }),
         {"08:00-12:00|88", "14:30|22", "18:00-08:00|0"}},
        {"one minute as a filter", with(fixedMonths(1), [](Report &r) { r.times = {"14:30"}; }), {"Итого|22"}},
        {"halls, no split", fixedMonths(2), {"Итого|1432"}},
        {"halls by entry", with(fixedMonths(2), [](Report &r) { r.razdDoorArea = true; }),
         {"02: Зал 2 >|1070", "02: Зал 2 <|217", "03: Зал 3 >|140", "04: Зал 4 >|5"}},
        {"last 2 months by month", with(lastN(3, 'M', 2), [](Report &r) { r.lastMRazd = true; }),
         {"03.2024|1137", "04.2024|77"}},
        {"last 2 months before this one", with(lastN(3, 'M', 2), [](Report &r) { r.nowPeriod = false; }), {"Итого|1137"}},
        {"last 30 days by day", with(lastN(3, 'D', 30), [](Report &r) { r.lastDRazd = true; r.nullValue = false; }),
         {"04.03.2024|133", "09.03.2024|1004", "02.04.2024|77"}},
        {"last 48 hours by hour", with(lastN(3, 'T', 48), [](Report &r) { r.lastTRazd = true; r.nullValue = false; }),
         {"12:00-12:59 02.04.2024|77"}},
        {"last 48 hours within a time", with(lastN(3, 'T', 48), [](Report &r) { r.times = {"12:00"}; }), {"Итого|77"}},
        {"last 48 hours by time", with(lastN(3, 'T', 48), [](Report &r) { r.razdTimes = true; r.times = {"08:00-12:00", "13:00-23:59"}; }),
         {"08:00-12:00|77", "13:00-23:59|0"}},
        {"last 30 days by weekday", with(lastN(3, 'D', 30), [](Report &r) { r.razdWeekdays = true; r.weekdays = {"1-2", "6-7"}; }),
         {"Понедельник-Вторник|210", "Суббота-Воскресенье|1004"}},
        {"halls, last 2 months by entry", with(lastN(4, 'M', 2), [](Report &r) { r.razdDoorArea = true; }),
         {"02: Зал 2 >|1070", "02: Зал 2 <|217", "03: Зал 3 >|140", "04: Зал 4 >|5"}},
        {"a split box of a group not chosen", with(lastN(3, 'M', 2), [](Report &r) { r.lastDRazd = true; }), {"Итого|1214"}},
    };
    // One engine serves every case, so each run must empty Report.dbf before writing its own rows.
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    // For the last-N cases: without the current month, the last 2 months are February and March, 0
    // + 1137. By weekday, Monday and Tuesday give 133 + 77 in '1-2' and Saturday gives 1004 in
    // '6-7'. The 48 hours from kNow reach only Tuesday's 12:00 row, 77.
    for (const Case &c : cases) {
        const RunResult r = engine.run(describe(c.report));
        EXPECT_EQ(r.end, RunResult::End::Completed) << c.what << ": " << r.message.toStdString();
        EXPECT_EQ(reportRows(), c.rows) << c.what;
        // No fixture table is damaged, so no case may name an unreadable table.
        EXPECT_TRUE(r.unreadable.isEmpty()) << c.what;
    }
}

// The 100 and 1000 rows would show in any sum that let an hour match another day's table. Only 1
// and 7 belong, 8 in all.
TEST_F(EngineTest, LastHoursGoOnlyWithTheirOwnDay)
{
    // 48 hours back from 02.04.2024 15:10 begin at 16:00 on 31.03: its 12:00 lies outside.
    makeDay(dir, QDate(2024, 3, 31), {{"01", "1", "12:00:00", 100, 0, 0, "01", "02"}, {"01", "1", "20:30:00", 1, 0, 0, "01", "02"}});
    makeDay(dir, kTuesday, {{"01", "1", "12:00:00", 7, 0, 0, "01", "02"}, {"01", "1", "20:30:00", 1000, 0, 0, "01", "02"}});
    const auto hours = [](std::function<void(Report &)> change) {
        Report r = lastN(3, 'T', 48);
        // Only the in direction of 01:1 is asked for, and these rows have direction 0 and COUNT_2
        // of 0, so each row adds its COUNT_1.
        r.doorArea = QStringList{QStringLiteral("01:1: Вход >")};
        r.nullValue = false;
        change(r);
        return r;
    };
    struct Case { const char *what; Report report; QStringList rows; };
    const Case cases[] = {
        {"by hour", hours([](Report &r) { r.lastTRazd = true; }), {"20:00-20:59 31.03.2024|1", "12:00-12:59 02.04.2024|7"}},
        {"all of them", hours([](Report &) {}), {"Итого|8"}},
        {"by time", hours([](Report &r) { r.razdTimes = true; r.times = {"12:00-12:59", "20:00-20:59"}; }),
         {"12:00-12:59|7", "20:00-20:59|1"}},
    };
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    // With queries recorded, the query texts can be inspected. An empty parenthesised list
    // followed by AND would mean a condition was built from no items.
    engine.recordQueries(true);
    for (const Case &c : cases) {
        ASSERT_EQ(engine.run(describe(c.report)).end, RunResult::End::Completed) << c.what;
        EXPECT_EQ(reportRows(), c.rows) << c.what;
        for (const QString &q : engine.queries())
            EXPECT_FALSE(q.contains(QLatin1String("( ) AND"))) << q.toStdString();
    }
}

// Checks Report.dbf's header byte by byte after a run, then checks that each later run empties the
// table before writing.
TEST_F(EngineTest, ReportTableIsMadeWithItsLayoutAndEmptiedBeforeEachRun)
{
    makeFixture(dir);
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    Report split = fixedMonths(1);
    split.razdDoorArea = true;
    ASSERT_EQ(engine.run(describe(split)).end, RunResult::End::Completed);

    const QByteArray bytes = testsupport::readAll(QDir(dir).filePath("Report.dbf"));
    ASSERT_GE(bytes.size(), 97);
    // 0x03 is the dBASE III version byte for a table without memo.
    EXPECT_EQ(quint8(bytes[0]), 0x03);
    EXPECT_EQ(quint8(bytes[8]) | quint8(bytes[9]) << 8, 97);    // header: 32 + 2 descriptors + end mark
    EXPECT_EQ(quint8(bytes[10]) | quint8(bytes[11]) << 8, 59);  // record: flag + 50 + 8
    EXPECT_EQ(quint8(bytes[29]), 0xC9);                         // code page 1251
    // Each field descriptor is 32 bytes, starting at offset 32. It holds the name padded with zero
    // bytes to 11, the type at 11, the width at 16 and the decimal count at 17.
    const struct { int at; const char *name; char type; int width; } fields[] = {{32, "NAME", 'C', 50}, {64, "VALUE", 'N', 8}};
    for (const auto &f : fields) {
        EXPECT_EQ(QByteArray(bytes.constData() + f.at, 11), QByteArray(f.name).leftJustified(11, '\0')) << f.name;
        EXPECT_EQ(bytes[f.at + 11], f.type) << f.name;
        EXPECT_EQ(quint8(bytes[f.at + 16]), f.width) << f.name;
        EXPECT_EQ(quint8(bytes[f.at + 17]), 0) << f.name;
    }
    // 0x0D ends the descriptors at 32 + 2 × 32 = 96, the last header byte.
    EXPECT_EQ(quint8(bytes[96]), 0x0D);

    // Two runs in a row: the second shows its own rows only; the first one's stay deleted.
    ASSERT_EQ(engine.run(describe(split)).end, RunResult::End::Completed);
    EXPECT_EQ(reportRows(), QStringList({"01:1: Вход >|1019", "01:1: Вход <|95", "01:2: Склад >|100"}));
    ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
    EXPECT_EQ(reportRows(), QStringList({"Итого|1214"}));
    // Three runs wrote 3 + 3 + 1 rows. Emptying marks rows deleted without removing them, so the
    // file holds 7 records while the reader sees one.
    EXPECT_EQ(db::Table::open(dir, "Report.dbf").recordCount(), 7u);
}

// A day table the engine cannot read is left out of the sums and named in the result and the memo,
// and the run still completes.
TEST_F(EngineTest, UnreadableDayTablesAreNamedAndAddNothing)
{
    makeFixture(dir);
    // damaged: a header that cannot be trusted
    testsupport::writeAll(QDir(dir).filePath(tables::dayTableName(kSaturday)), QByteArray("\x03garbage", 8));
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    RunResult r = engine.run(describe(fixedMonths(1)));
    ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
    // Saturday's 1004 is lost, leaving 133 + 77 = 210.
    EXPECT_EQ(reportRows(), QStringList({"Итого|210"}));
    EXPECT_EQ(r.unreadable, QStringList({"20240309.dbf"}));
    EXPECT_EQ(r.preview.memo.last(), "Не прочитаны таблицы дней, они не учтены (1): 20240309.dbf");

    // gone between the walk and the queries: removed at the poll after the walk (start, 2024, after)
    QFile::remove(QDir(dir).filePath(tables::dayTableName(kSaturday)));
    // Saturday is rebuilt with only its 01:1 row, 1000 + 4, so the next total is 133 + 1004 = 1137
    // once Tuesday is gone.
    makeDay(dir, kSaturday, {{"01", "1", "23:59:59", 1000, 4, 0, "01", "02"}});
    int polls = 0;
    // The callback never cancels. It only deletes Tuesday's table after the walk has listed it.
    r = engine.run(describe(fixedMonths(1)), [&] {
        if (++polls == 3)
            QFile::remove(QDir(dir).filePath(tables::dayTableName(kTuesday)));
        return false;
    });
    ASSERT_EQ(r.end, RunResult::End::Completed);
    EXPECT_EQ(r.unreadable, QStringList({"20240402.dbf"}));
    EXPECT_EQ(reportRows(), QStringList({"Итого|1137"}));
}

// A day table without one of the fields a query asks for: that query adds 0, the table's other
// queries count, and the table is not named as unreadable.
TEST_F(EngineTest, AQueryThatFailsAddsZeroAndTheOthersCount)
{
    // Each case rebuilds Saturday without one field, in a folder of its own so the other cases
    // keep the full fixture.
    const struct {
        const char *what;
        int type;
        const char *missing;
        const char *total;   // full Saturday: doors 1004 of 1214, halls 1114 of 1432
    } cases[] = {
        {"doors, no COUNT_2", 1, "count_2", "Итого|1210"},     // Saturday keeps 01:1 in 1000
        {"halls, no NUM_AREA_2", 2, "num_area_2", "Итого|358"}, // Saturday keeps 03 in 40
    };
    // For doors, Saturday adds 1000 instead of 1004, so 1214 − 4 = 1210. For halls, Saturday adds
    // only hall 03's 40 instead of 1114, so 1432 − 1114 + 40 = 358.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir own;
        ASSERT_TRUE(own.isValid());
        makeFixture(own.path());
        QFile::remove(QDir(own.path()).filePath(tables::dayTableName(kSaturday)));
        std::vector<db::FieldDef> fields = tables::dayTable(kSaturday).fields;
        // The comparison is case-sensitive, so it removes a field only if the layout spells its
        // name in lower case as the case does.
        std::erase_if(fields, [&](const db::FieldDef &f) { return f.name == QLatin1String(c.missing); });
        db::Table::create(own.path(), tables::dayTableName(kSaturday), fields);
        {
            // Opening the table inside this scope ends its lifetime before the engine reads the
            // folder.
            db::Table t = db::Table::open(own.path(), tables::dayTableName(kSaturday));
            const auto row = [&](const char *ctl, const char *time, int c1, int c2, const char *a1, const char *a2) {
                std::vector<db::Value> v{db::Value(ctl), db::Value("1"), db::Value(time), db::Value(c1), db::Value(c2),
                                         db::Value(0),   db::Value(a1),  db::Value(a2)};
                // Drops the value at the missing field's place in makeDay's order, 4 for COUNT_2
                // and 7 for NUM_AREA_2, so the row fits the shortened layout.
                v.erase(v.begin() + (QLatin1String(c.missing) == QLatin1String("count_2") ? 4 : 7));
                t.appendRow(v);
            };
            row("01", "23:59:59", 1000, 4, "01", "02");
            row("02", "00:00:00", 30, 40, "03", "02");
        }
        ReportEngine engine(own.path(), std::make_unique<FolderSource>(own.path()), texts);
        const RunResult r = engine.run(describe(fixedMonths(c.type)));
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        EXPECT_TRUE(r.unreadable.isEmpty()) << r.unreadable.join(',').toStdString();
        EXPECT_EQ(dbtest::dbfreadRows(QDir(own.path()).filePath(QStringLiteral("Report.dbf"))), QStringList{c.total});
        EXPECT_FALSE(r.preview.memo.join('\n').contains(texts("er42")));
    }
}

// Checks the preview's title, memo lines and layout values as returned data. It covers a
// fixed-month doors run and last-N hall runs with and without a name.
TEST_F(EngineTest, PreviewTextsAsData)
{
    makeFixture(dir);
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    Report r = fixedMonths(1);
    r.weekdays = {"1-5"};
    r.times = {"08:00-12:59", "14:30"};
    RunResult result = engine.run(describe(r));
    ASSERT_EQ(result.end, RunResult::End::Completed);
    const PreviewText &p = result.preview;
    EXPECT_EQ(p.title, "Прохождение дверей (№1)");
    EXPECT_EQ(p.memo, QStringList({"Период с: 03.2024 по: 04.2024", "",
                                   "Список дверей: 01:1: Вход >; 01:1: Вход <; 01:2: Склад >", "",
                                   "Список дней недели: Понедельник-Пятница", "",
                                   "Список времен суток: 08:00-12:59; 14:30"}));
    EXPECT_FALSE(p.totalBand);
    EXPECT_EQ(p.chartHeight, 50);
    EXPECT_EQ(p.chartBandHeight, 85);
    EXPECT_EQ(p.dateText, "Дата отчета: ");

    // Three months back from kNow are February, March and April. With the split and zero rows left
    // out, February's 0 is dropped and two rows are written.
    Report last = lastN(4, 'M', 3);
    last.name = QStringLiteral("Квартал");
    last.lastMRazd = true;
    last.nullValue = false;
    result = engine.run(describe(last));
    EXPECT_EQ(result.preview.title, "Квартал");
    EXPECT_EQ(result.preview.memo, QStringList({"", "Список залов: 02: Зал 2 >; 02: Зал 2 <; 03: Зал 3 >; 04: Зал 4 >"}));
    EXPECT_TRUE(result.preview.totalBand);
    EXPECT_EQ(result.written, 2);
    // With the name cleared, the title is the master's own. Without the split, the memo begins
    // with the count of months.
    last.lastMRazd = false;
    last.name.clear();
    result = engine.run(describe(last));
    EXPECT_EQ(result.preview.title, "Посещение залов (№2)");
    EXPECT_EQ(result.preview.memo.front(), "Последних месяцев: 3");
}

// Checks definitions describeRun refuses, descriptions made by hand that the run fails, a sum too
// wide for VALUE, and a Report.dbf of the wrong layout.
TEST_F(EngineTest, RefusedDefinitionsAndFailures)
{
    makeFixture(dir);
    const auto problemOf = [&](const Report &r) {
        QString problem;
        EXPECT_FALSE(describeRun(r, texts, &problem).has_value());
        return problem;
    };
    Report two = fixedMonths(1);
    two.razdDoorArea = two.razdTimes = true;
    // Splitting by entry and by time at once is refused with er40, and so is an hour split
    // together with a day split.
    EXPECT_EQ(problemOf(two), texts("er40"));
    Report keyboard = lastN(3, 'T', 5);
    keyboard.lastTRazd = keyboard.razdDays = true;
    EXPECT_EQ(problemOf(keyboard), texts("er40"));
    // A run takes exactly one last-period group: a definition's mix is settled by its master.
    for (const auto &[m, d, t] : {std::tuple{false, false, false}, std::tuple{false, true, true},
                                  std::tuple{true, false, true}}) {
        // Each tuple leaves none or two of the three ...Empty flags true, and every such mix is
        // refused.
        Report mix = lastN(3, 'M', 2);
        mix.lastMEmpty = m;
        mix.lastDEmpty = d;
        mix.lastTEmpty = t;
        EXPECT_TRUE(problemOf(mix).contains("empty"));
    }
    Report hostile = fixedMonths(1);
    // A time entry carrying quotes and OR text is refused, and the problem quotes the entry back.
    hostile.times = {"00:00') OR (1=1"};
    EXPECT_TRUE(problemOf(hostile).contains("00:00') OR (1=1"));
    Report noDoor = fixedMonths(1);
    noDoor.doorArea.clear();
    EXPECT_EQ(problemOf(noDoor), texts("er29"));
    // For a hall type, the empty list gives er30 instead of er29. lastMEmpty gives type 4 its one
    // last-N group, so only the list is wrong.
    noDoor.type = 4;
    noDoor.lastMEmpty = true;
    EXPECT_EQ(problemOf(noDoor), texts("er30"));

    // A description made by hand is checked by the run as well.
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    RunDescription d = describe(fixedMonths(1));
    // An hour split on a fixed-month run fails, and so does a door entry with quotes. Neither run
    // creates Report.dbf.
    d.split = Split::Hour;
    EXPECT_EQ(engine.run(d).end, RunResult::End::Failed);
    d.split = Split::None;
    d.doorArea = {"01' OR '1'='1:1: x >"};
    EXPECT_EQ(engine.run(d).end, RunResult::End::Failed);
    EXPECT_FALSE(QFile::exists(QDir(dir).filePath("Report.dbf")));

    // A sum VALUE N(8,0) cannot hold: an error, the previous report untouched.
    ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
    {
        // 1001 rows of 99999 add 100098999 to door 01:1 in. With the fixture's 1214, the total is
        // 100100213, more than the 8 digits of VALUE can hold.
        makeDay(dir, QDate(2024, 4, 20));
        db::Table t = db::Table::open(dir, "20240420.dbf");
        for (int i = 0; i < 1001; ++i)
            t.appendRow({db::Value("01"), db::Value("1"), db::Value("12:00:00"), db::Value(99999), db::Value(0),
                         db::Value(0), db::Value("01"), db::Value("02")});
    }
    RunResult r = engine.run(describe(fixedMonths(1)));
    EXPECT_EQ(r.end, RunResult::End::Failed);
    EXPECT_EQ(r.message, "Сумма не помещается в поле 'Значение' таблицы 'Отчет': Итого = 100100213");
    // The failed run leaves the previous total in place.
    EXPECT_EQ(reportRows(), QStringList({"Итого|1214"}));
    QFile::remove(QDir(dir).filePath("20240420.dbf"));

    // A Report.dbf of another layout is the program's own table damaged: a new one takes its
    // place, under the name it had.
    QFile::remove(QDir(dir).filePath("Report.dbf"));
    // A single TITLE field under an upper-case name. The engine finds it and writes the new table
    // under that same name.
    db::Table::create(dir, "REPORT.DBF", {{"TITLE", 'C', 10, 0}});
    r = engine.run(describe(fixedMonths(1)));
    EXPECT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
    EXPECT_EQ(r.notice, "Таблица 'Отчет' была повреждена (у таблицы не те поля) и заменена новой, пустой.");
    EXPECT_EQ(dbtest::dbfreadRows(QDir(dir).filePath("REPORT.DBF")), QStringList({"Итого|1214"}));
}

// A line's name goes into Report.dbf in code page 1251 as it is, or the run is refused before the
// previous report is touched, naming the line and the character: never a '?' in its place. The
// names come from the language file (the total, the weekdays) and from the definition (doors).
TEST_F(EngineTest, ALineNameTheReportTableCannotHoldIsRefusedNamingItsCharacter)
{
    makeFixture(dir);
    struct Case {
        const char *what;
        const char *total;      // the language file's "total" (vp31)
        const char *door;       // the first door's name in the definition
        Split split;
        const char *refused;    // the line and the character named, "" when written
        const char *firstRow;   // Report.dbf's first row when written
    };
    // €, № and «» exist in code page 1251, so those cases are written. ß and the emoji do not, so
    // those runs fail naming the character with its code point and the line it sits in.
    const Case cases[] = {
        {"Cyrillic, € and №", "Итого № €", "Вход", Split::None, "", "Итого № €|1214"},
        {"total in German", "Gesamtmaß", "Вход", Split::None, "Gesamtmaß|ß (U+00DF)", ""},
        {"door with an emoji", "Итого", "Вход 🚪", Split::DoorArea, "01:1: Вход 🚪 >|🚪 (U+1F6AA)", ""},
        {"door name held", "Итого", "Вход «А»", Split::DoorArea, "", "01:1: Вход «А» >|1019"},
    };
    {
        // An engine holds Report.dbf after its run until the next: this one is gone before the others.
        ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
        ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList previous = reportRows();
        ASSERT_FALSE(previous.isEmpty());
        // Each case copies the texts, sets vp31 (the total's name) in the copy only, and builds
        // its own engine with it.
        EngineTexts language = texts;
        language.set("vp31", QString::fromUtf8(c.total));
        ReportEngine run(dir, std::make_unique<FolderSource>(dir), language);
        Report r = fixedMonths(1);
        // The first door keeps its 01:1 code and its > direction; only the name between them
        // changes.
        r.doorArea[0] = QStringLiteral("01:1: %1 >").arg(QString::fromUtf8(c.door));
        r.razdDoorArea = c.split == Split::DoorArea;
        const RunResult result = run.run(describe(r));
        if (*c.refused) {
            const QStringList named = QString::fromUtf8(c.refused).split('|');
            EXPECT_EQ(result.end, RunResult::End::Failed);
            EXPECT_EQ(result.message, QStringLiteral("Таблица 'Отчет' хранит текст в кодировке 1251, в которой нет символа "
                                                     "%1 строки '%2'. Отчет не построен. Замените этот символ в "
                                                     "определении отчета или в файле языка программы.")
                                          .arg(named[1], named[0]));
            EXPECT_EQ(reportRows(), previous);
        } else {
            EXPECT_EQ(result.end, RunResult::End::Completed) << result.message.toStdString();
            ASSERT_FALSE(reportRows().isEmpty());
            EXPECT_EQ(reportRows().front(), QString::fromUtf8(c.firstRow));
        }
    }
}

namespace {

// A sound Report.dbf with the previous report's row, as bytes.
QByteArray soundReportTable()
{
    QTemporaryDir here;
    tables::ensureReportTable(here.path());
    // The Table here is a temporary, so its lifetime ends before the file is read back.
    db::Table(db::Table::open(here.path(), "Report.dbf")).appendRow({db::Value("Старый"), db::Value(5)});
    return testsupport::readAll(here.filePath("Report.dbf"));
}

} // namespace

// Each case writes one kind of Report.dbf into a fresh fixture folder and runs doors over March
// and April. A damaged table is replaced with a notice giving its reason; a sound one is used
// without a notice. In every case the result is a two-field table with VALUE N(8), no index flag,
// no Report.cdx and no dot-files left.
TEST_F(EngineTest, ADamagedReportTableIsReplacedAndTheUserTold)
{
    const QByteArray sound = soundReportTable();   // header 97, records of 59
    // Creates a table with the given fields in a scratch folder and returns its bytes.
    const auto withFields = [](const std::vector<db::FieldDef> &fields) {
        QTemporaryDir here;
        db::Table::create(here.path(), "Report.dbf", fields);
        return testsupport::readAll(here.filePath("Report.dbf"));
    };
    QByteArray indexed = sound;
    indexed[28] = 0x01;   // announces a structural index
    const QString header = "заголовок таблицы или длина файла неверны", fields = "у таблицы не те поля",
                  index = "у таблицы есть индекс";
    const struct {
        const char *what;
        QByteArray bytes;
        QByteArray cdx;    // Report.cdx beside it
        QString reason;    // empty: sound, used as it is
    } cases[] = {
        {"garbage", QByteArray("\x03garbage", 8), {}, header},
        {"empty file", QByteArray(), {}, header},
        {"cut inside the header", sound.left(20), {}, header},
        {"cut inside the field descriptors", sound.left(50), {}, header},
        {"no field VALUE", withFields({{"NAME", 'C', 50, 0}}), {}, fields},
        {"fields swapped", withFields({{"VALUE", 'N', 8, 0}, {"NAME", 'C', 50, 0}}), {}, fields},
        {"NAME too narrow", withFields({{"NAME", 'C', 20, 0}, {"VALUE", 'N', 8, 0}}), {}, fields},
        {"VALUE as text", withFields({{"NAME", 'C', 50, 0}, {"VALUE", 'C', 8, 0}}), {}, fields},
        {"an index announced, its file garbage", indexed, QByteArray(600, 'x'), index},
        {"an index announced, no index file", indexed, {}, index},
        // Not damaged: a torn last record is not counted, field names in other cases are the same.
        {"torn last record", sound.left(97 + 30), {}, {}},
        {"names in lower case", withFields({{"name", 'C', 50, 0}, {"value", 'N', 8, 0}}), {}, {}},
        // the wide VALUE of a chain's report whose figures N(8) could not hold: N(8) again, unsaid
        {"VALUE N(20) of a chain's report", withFields({{"NAME", 'C', 50, 0}, {"VALUE", 'N', 20, 0}}), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir own;
        ASSERT_TRUE(own.isValid());
        makeFixture(own.path());
        // An empty QByteArray writes an empty file, which is what the 'empty file' case needs.
        testsupport::writeAll(own.filePath("Report.dbf"), c.bytes);
        if (!c.cdx.isEmpty())
            testsupport::writeAll(own.filePath("Report.cdx"), c.cdx);
        ReportEngine engine(own.path(), std::make_unique<FolderSource>(own.path()), texts);
        const RunResult r = engine.run(describe(fixedMonths(1)));
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        EXPECT_EQ(r.notice, c.reason.isEmpty() ? QString()
                                               : "Таблица 'Отчет' была повреждена (" + c.reason
                                                     + ") и заменена новой, пустой.");
        EXPECT_EQ(dbtest::dbfreadRows(own.filePath("Report.dbf")), QStringList({"Итого|1214"}));
        const db::Table t = db::Table::open(own.path(), "Report.dbf");
        ASSERT_EQ(t.fields().size(), 2u);
        // Even the N(20) table of the last case comes back as N(8).
        EXPECT_EQ(t.fields()[1].width, 8) << "a folder's figures fit N(8)";
        EXPECT_FALSE(t.header().flags & 0x01);
        EXPECT_FALSE(QFile::exists(own.filePath("Report.cdx")));
        EXPECT_EQ(QDir(own.path()).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList())
            << "no temporary file left";
    }
}

// A damaged Report.dbf on a full disk: the new table cannot be written, the run says so in the
// program's words with what to do, and the damaged file stays as it was, with no temporary file left.
TEST_F(EngineTest, ADamagedReportTableOnAFullDiskIsLeftAndTheReasonGiven)
{
    // FullDisk gives a folder whose disk fill() can use up. Where it cannot be mounted, the test
    // is skipped.
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    makeFixture(disk.path());
    const QByteArray damaged("\x03garbage", 8);
    testsupport::writeAll(disk.filePath("Report.dbf"), damaged);
    const QStringList before = disk.entries();
    ASSERT_TRUE(disk.fill());
    ReportEngine engine(disk.path(), std::make_unique<FolderSource>(disk.path()), texts);
    const RunResult r = engine.run(describe(fixedMonths(1)));
    EXPECT_EQ(r.end, RunResult::End::Failed);
    EXPECT_EQ(r.message, QString("Невозможно создать таблицу 'Отчет': на диске нет места (файл '%1'). Освободите место на "
                                 "диске базы данных и повторите.")
                             .arg(disk.filePath("Report.dbf")));
    EXPECT_TRUE(r.notice.isEmpty());
    EXPECT_EQ(testsupport::readAll(disk.filePath("Report.dbf")), damaged);
    EXPECT_EQ(disk.entries(), before);
    // A run that failed keeps no hold on Report.dbf.
    EXPECT_FALSE(engine.holdsResultTable());
}

// Another copy of the program (or the server's packing) holding Report.dbf: the run waits,
// saying so, and can be cancelled; what it waits for is never taken for damage.
TEST_F(EngineTest, ARunWaitsForReportDbfHeldElsewhere)
{
    makeFixture(dir);
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
    // After a completed run the engine keeps a hold on Report.dbf. Until releaseResultTable,
    // another hold cannot be taken and PackTable refuses.
    EXPECT_TRUE(engine.holdsResultTable());
    EXPECT_FALSE(db::TableHold::tryTake(dir, "Report.dbf").has_value()) << "held until the preview has read it";
    EXPECT_FALSE(tables::PackTable(dir, "report", false, {}, {}, false)) << "nor packed meanwhile";
    engine.releaseResultTable();
    EXPECT_TRUE(db::TableHold::tryTake(dir, "Report.dbf").has_value());

    Report split = fixedMonths(1);
    split.razdDoorArea = true;
    QList<bool> notices;
    // Each busy notice appends true when the run starts waiting and false when it stops.
    engine.onResultTableBusy([&](bool busy) { notices << busy; });
    const struct {
        const char *what;
        std::function<std::function<void()>()> hold;   // holds the table; gives what lets it go
    } holders[] = {
        {"another copy's hold",
         [&] {
             // The hold lives in a shared optional so the returned function can drop it later from
             // inside the run's poll.
             auto h = std::make_shared<std::optional<db::TableHold>>(db::TableHold::tryTake(dir, "Report.dbf"));
             EXPECT_TRUE(h->has_value());
             return [h] { h->reset(); };
         }},
        {"opened exclusively (a packing that takes no hold)",
         [&] {
             db::OpenOptions exclusive;
             exclusive.exclusive = true;
             auto t = std::make_shared<std::optional<db::Table>>(db::Table::open(dir, "Report.dbf", exclusive));
             return [t] { t->reset(); };
         }},
    };
    for (const auto &h : holders) {
        SCOPED_TRACE(h.what);
        // Cancelled while it waits: Report.dbf as it was.
        const QByteArray previous = testsupport::readAll(QDir(dir).filePath("Report.dbf"));
        std::function<void()> release = h.hold();
        notices.clear();
        int polls = 0, waiting = 0;
        // waiting counts the polls made while the last notice was true. The fifth such poll
        // cancels the run.
        RunResult r = engine.run(describe(split), [&] {
            ++polls;
            waiting += notices.value(notices.size() - 1, false) ? 1 : 0;
            return waiting == 5;
        });
        EXPECT_EQ(r.end, RunResult::End::Cancelled);
        // A cancelled wait still ends with a false notice after the true.
        EXPECT_EQ(notices, QList<bool>({true, false}));
        EXPECT_EQ(testsupport::readAll(QDir(dir).filePath("Report.dbf")), previous);
        EXPECT_FALSE(engine.holdsResultTable());

        // Let go while it waits: the run goes on with the same file.
        notices.clear();
        waiting = 0;
        r = engine.run(describe(split), [&] {
            // The holder lets go at the third poll of the wait. The run then writes into the same
            // file and gives no damage notice.
            if (!notices.isEmpty() && notices.last() && ++waiting == 3)
                release();
            return false;
        });
        EXPECT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        EXPECT_EQ(waiting, 3);
        EXPECT_TRUE(r.notice.isEmpty());
        EXPECT_EQ(notices, QList<bool>({true, false}));
        EXPECT_EQ(reportRows(), QStringList({"01:1: Вход >|1019", "01:1: Вход <|95", "01:2: Склад >|100"}));
        // The hold is dropped so the total run, and the next holder case, can take Report.dbf.
        engine.releaseResultTable();
        ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
        engine.releaseResultTable();
    }

    // Packed while this run waited for another's hold: the hold is taken on the packed file.
    std::optional<db::TableHold> other = db::TableHold::tryTake(dir, "Report.dbf");
    ASSERT_TRUE(other.has_value());
    notices.clear();
    // At the first poll that sees the run waiting, the other hold is dropped and the table is
    // packed. Resetting other makes this happen only once.
    const RunResult r = engine.run(describe(split), [&] {
        if (other && !notices.isEmpty() && notices.last()) {
            other.reset();
            EXPECT_TRUE(tables::PackTable(dir, "report", false, {}, {}, false));
        }
        return false;
    });
    EXPECT_EQ(r.end, RunResult::End::Completed);
    EXPECT_EQ(notices, QList<bool>({true, false}));
    // After the run the engine holds the file PackTable left, so a new hold is still refused.
    EXPECT_FALSE(db::TableHold::tryTake(dir, "Report.dbf").has_value()) << "the packed file is the one held";
}

TEST_F(EngineTest, CancelAtEveryPollStopsCleanly)
{
    makeFixture(dir);
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
    ASSERT_EQ(engine.run(describe(fixedMonths(1))).end, RunResult::End::Completed);
    const QStringList previous = {"Итого|1214"};
    Report split = fixedMonths(1);
    split.razdDoorArea = true;
    const RunDescription d = describe(split);
    const QStringList rows = {"01:1: Вход >|1019", "01:1: Вход <|95", "01:2: Склад >|100"};

    int polls = 0;
    // A full run with a counting callback gives the number of polls. The loop below relies on
    // every run of d making the same polls.
    ASSERT_EQ(engine.run(d, [&] { return ++polls, false; }).end, RunResult::End::Completed);
    // ... the summation, then: Report.dbf found, emptied, before every row, after the rows
    const int beforeTable = polls - 3 - int(rows.size());   // the polls up to the end of the sums
    ASSERT_GT(beforeTable, 3 + 2 * 3);   // start, year, walk, then every table and entry
    for (int at = 1; at <= polls; ++at) {
        // Each pass first puts Report.dbf back to the single total row, so a cancel before the
        // emptying can be told apart from one after it.
        tables::emptyReportTable(dir);
        db::Table t = db::Table::open(dir, "Report.dbf");
        t.append({{0, db::Value(QStringLiteral("Итого"))}, {1, db::Value(1214)}});
        int n = 0;
        const RunResult r = engine.run(d, [&] { return ++n == at; });
        EXPECT_EQ(r.end, RunResult::End::Cancelled) << at;
        EXPECT_EQ(n, at) << "no poll after the cancel";
        QStringList expected = previous;
        if (at > beforeTable + 1)   // emptied; then the rows before the poll that stopped
            expected = rows.mid(0, std::max(0, at - beforeTable - 3));
        EXPECT_EQ(reportRows(), expected) << at;
    }
}

// A report is saved once its rows are on disk: Report.dbf is synced after its rows, and a sync
// the system refuses fails the run with the table named and the reason.
TEST_F(EngineTest, AReportIsOnDiskBeforeItsRunCompletes)
{
    makeFixture(dir);
    Report split = fixedMonths(1);
    split.razdDoorArea = true;
    struct Case {
        int failure;   // what the sync of Report.dbf gives: 0 done, else the system's error
        RunResult::End end;
    };
    for (const Case &c : {Case{0, RunResult::End::Completed}, Case{EIO, RunResult::End::Failed},
                          Case{ENOSPC, RunResult::End::Failed}}) {
        std::mutex mutex;
        QStringList synced;
        // The mutex serialises the hook's appends to the list. Only Report.dbf gets the case's
        // result; every other table syncs with 0.
        db::Table::setSyncHook([&](const QString &name) {
            std::lock_guard lock(mutex);
            synced << name;
            return name.compare(QStringLiteral("Report.dbf"), Qt::CaseInsensitive) == 0 ? c.failure : 0;
        });
        ReportEngine engine(dir, std::make_unique<FolderSource>(dir), texts);
        const RunResult r = engine.run(describe(split));
        // The hook is cleared right after the run, so the case's error cannot reach later syncs or
        // tests.
        db::Table::setSyncHook({});
        EXPECT_EQ(r.end, c.end) << c.failure;
        // Report.dbf is synced exactly once in all three cases, whether or not the sync fails.
        EXPECT_EQ(synced.count(QStringLiteral("Report.dbf")), 1) << c.failure;
        if (c.failure != 0) {
            // the table named, then the reason
            const QString named = texts(QStringLiteral("er12")) + QStringLiteral(" '") + texts(QStringLiteral("nt5")) + u'\'';
            EXPECT_TRUE(r.message.startsWith(named)) << r.message.toStdString();
            EXPECT_GT(r.message.size(), named.size() + 2) << r.message.toStdString();
        }
    }
}
