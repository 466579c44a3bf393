// The runs read their rows only through a report's source: a source of the test's own, held in
// memory, gives the door and hall runs and the occupancy run their days, sums, halls and minutes,
// and sees each report asked of it at once, each day once.

#include "reports/engine/occupancy.h"
#include "reports/engine/run.h"
#include "reports/engine/source.h"

#include "platform/clock/clock.h"

#include <QTemporaryDir>

#include <QTimeZone>

#include <gtest/gtest.h>

#include <map>

using namespace reports;

namespace {

class MemorySource : public ReportSource {
public:
    std::vector<QDate> held;                 // days with passages
    std::vector<QDate> unread;               // of those, days that cannot be read
    std::vector<SumsQuestion> asked;
    std::vector<HallChoice> hallList;
    bool hallsFail = false;
    std::map<QDate, std::vector<MinuteRow>> minutes;

    std::vector<QDate> days(const QDate &first, const QDate &last) override
    {
        std::vector<QDate> out;
        for (const QDate &d : held) {
            if (d >= first && d <= last)
                out.push_back(d);
        }
        return out;
    }
    // Each entry's passages on a day: (entry + 1) * the day of the month, under every condition.
    std::optional<std::vector<DaySums>> sums(const SumsQuestion &q, const Poll &poll) override
    {
        asked.push_back(q);
        std::vector<DaySums> out;
        for (const SumsQuestion::Day &day : q.days) {
            if (poll && poll())
                return std::nullopt;
            DaySums s;
            if (std::find(unread.begin(), unread.end(), day.date) != unread.end()) {
                s.unread = day.date.toString(QStringLiteral("'day' dd.MM.yyyy"));
            } else {
                for (qsizetype e = 0; e < q.entries.size(); ++e)
                    s.values.insert(s.values.end(), day.count, qint64(e + 1) * day.date.day());
            }
            out.push_back(std::move(s));
        }
        return out;
    }
    std::vector<HallChoice> halls() override
    {
        if (hallsFail)
            throw SourceError(QStringLiteral("no halls here"));
        return hallList;
    }
    // A row at a time, the last block empty.
    MinuteDay occupancyDay(const QDate &day, const std::function<void(std::span<const MinuteRow>)> &rows) override
    {
        MinuteDay out;
        const auto it = minutes.find(day);
        if (it == minutes.end())
            return out;
        out.found = true;
        for (const MinuteRow &r : it->second) {
            ++out.rowsRead;
            rows(std::span<const MinuteRow>(&r, 1));
        }
        rows({});
        return out;
    }
};

RunDescription march(Split split, const QStringList &weekdays = {})
{
    RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = QDate(2024, 3, 1);
    d.split = split;
    d.doorArea = {QStringLiteral("01:1: Вход >"), QStringLiteral("01:2: Выход <")};
    d.weekdays = weekdays;
    return d;
}

QStringList rowsOf(const RunResult &r)
{
    QStringList out;
    for (const Row &row : r.rows)
        out << row.label + u'|' + QString::number(row.value);
    return out;
}

} // namespace

TEST(ReportSource, TheDoorAndHallRunsAskTheWholeReportAtOnce)
{
    QTemporaryDir dir;   // Report.dbf only: no day table lies here
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char *what;
        RunDescription d;
        QStringList rows;
    } cases[] = {
        // 4 March (a Monday) and 9 March count, 2 April is outside the period, 11 March unread
        {"by door", march(Split::DoorArea), {"01:1: Вход >|13", "01:2: Выход <|26"}},
        {"total", march(Split::None), {"Итого|39"}},
        // Monday 4 and 11 March lie in both weekday entries, and are asked once
        {"overlapping weekdays", march(Split::Weekday, {"1-7", "1"}), {"Понедельник-Воскресенье|39", "Понедельник|12"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_unique<MemorySource>();
        source->held = {QDate(2024, 3, 4), QDate(2024, 3, 9), QDate(2024, 3, 11), QDate(2024, 4, 2)};
        source->unread = {QDate(2024, 3, 11)};
        MemorySource &memory = *source;
        ReportEngine engine(dir.path(), std::move(source));
        const RunResult r = engine.run(c.d);
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        EXPECT_EQ(rowsOf(r), c.rows);
        EXPECT_EQ(r.unreadable, c.d.split == Split::Weekday ? QStringList({"day 11.03.2024", "day 11.03.2024"})
                                                            : QStringList({"day 11.03.2024"}));
        ASSERT_EQ(memory.asked.size(), 1u);
        const SumsQuestion &q = memory.asked.front();
        EXPECT_EQ(q.entries, c.d.doorArea);
        std::vector<QDate> days;
        for (const SumsQuestion::Day &day : q.days) {
            days.push_back(day.date);
            EXPECT_EQ(day.first, 0u);
            EXPECT_EQ(day.count, 1u);
        }
        EXPECT_EQ(days, std::vector<QDate>({QDate(2024, 3, 4), QDate(2024, 3, 9), QDate(2024, 3, 11)}));
        ASSERT_EQ(q.conditions.size(), 1u);
        EXPECT_EQ(q.conditions[0].shape, TimeCondition::Shape::Plain);
        EXPECT_EQ(q.conditions[0].times, QStringList({"00:00-23:59"}));
        EXPECT_EQ(engine.queries(), QStringList()) << "no texts: the folder is not asked";
    }

    // A source polled to stop ends the run without a row written.
    auto source = std::make_unique<MemorySource>();
    source->held = {QDate(2024, 3, 4)};
    ReportEngine engine(dir.path(), std::move(source));
    int polls = 0;   // the start, the year, after the walk; then the source's first
    const RunResult r = engine.run(march(Split::None), [&] { return ++polls > 3; });
    EXPECT_EQ(r.end, RunResult::End::Cancelled);
    EXPECT_TRUE(r.rows.empty());
}

TEST(ReportSource, TheOccupancyRunTakesHallsAndMinutesFromItsSource)
{
    const QDate day(2024, 3, 4);
    const QDateTime now(day, QTime(23, 59));
    OccupancyRun run;
    run.period = Period::LastDays;
    run.count = 1;
    run.slot = Slot::Day;

    MemorySource source;
    source.hallList = {{QStringLiteral("01"), QStringLiteral("Зал"), 10}, {QStringLiteral("02"), QString(), std::nullopt}};
    // Each minute with the capacity in force then (10) and its offset; the source passes on the
    // rows as the record holds them.
    source.minutes[day] = {
        {1, 600, 3, 5, 10, 90, 60},
        {1, 601, 4, 10, 10, 90, 60},
        {1, 601, 4, 9, 10, 90, 60},          // the same minute again: counted once
        {-1, 602, 1, 1, 10, 90, 60},         // a hall that is no number: passed over
        {1, -1, 1, 1, 10, 90, 60},           // a time that is none
        {1, 603, std::nullopt, 7, 10, 90, 60},   // a blank figure
        {7, 604, 1, 1, 10, 90, 60},          // a hall not chosen
    };
    const OccupancyResult r = runOccupancy(source, run, now, {}, QTimeZone::utc());
    ASSERT_EQ(r.end, OccupancyResult::End::Completed) << r.message.toStdString();
    EXPECT_EQ(r.rowsRead, 7);
    ASSERT_EQ(r.halls.size(), 2u);
    ASSERT_EQ(r.halls[0].slotRows.size(), 1u);
    const OccupancySlot &s = r.halls[0].slotRows[0];
    EXPECT_EQ(s.minutes, 23 * 60 + 59);
    EXPECT_EQ(s.peak, 10);
    EXPECT_EQ(s.peakAt, QDateTime(day, QTime(10, 1), Qt::UTC));
    EXPECT_EQ(s.lowest, 3);
    EXPECT_EQ(s.capacity, 10);
    EXPECT_EQ(s.atOrAbove, 1);
    EXPECT_EQ(s.withoutData, s.minutes - 2);
    EXPECT_FALSE(r.halls[1].slotRows[0].peak);

    source.hallsFail = true;
    const OccupancyResult failed = runOccupancy(source, run, now, {}, QTimeZone::utc());
    EXPECT_EQ(failed.end, OccupancyResult::End::Failed);
    EXPECT_EQ(failed.message, "no halls here");
}
