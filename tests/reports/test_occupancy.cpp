// The hall occupancy report on real occupancy tables in a temporary directory: every slot, period
// and hall choice, with capacities and without, checked against figures worked out here minute by
// minute from the rows the test wrote; unreadable tables, the open minute and cancelling.

#include "reports/engine/occupancy.h"

#include "common/tables.h"
#include "platform/db/dbf.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace reports;

namespace {

const QDateTime kNow(QDate(2026, 3, 15), QTime(10, 37, 20), Qt::UTC);

struct Minute {
    QString area;
    QDateTime at;
    qint64 low, high;
};

QDateTime wall(const QDate &d, int h, int m)
{
    return QDateTime(d, QTime(h, m), Qt::UTC);
}

class OccupancyReport : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::vector<Minute> rows; // every row written, in the order written
    std::map<std::pair<QString, qint64>, std::vector<const Minute *>> byMinute;

    // Halls 01..03 and, with capacities, CAPACITY 40, none and 10.
    void makeHalls(bool capacities)
    {
        // Without capacities: a hall table from before the field.
        std::vector<db::FieldDef> fields = tables::spArea().fields;
        std::erase_if(fields, [](const db::FieldDef &f) { return f.name == "CAPACITY"; });
        if (capacities)
            fields.push_back({"CAPACITY", 'N', 7, 0});
        db::Table::create(dir.path(), "Sp_area.dbf", fields);
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        const qint64 caps[3] = {40, 0, 10};
        for (int i = 1; i <= 3; ++i) {
            std::vector<std::pair<int, db::Value>> f{{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("0%1").arg(i))},
                                                     {t.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Hall %1").arg(i))},
                                                     {t.fieldIndex("LOCK"), db::Value(false)}};
            if (capacities && caps[i - 1] > 0)
                f.push_back({t.fieldIndex("CAPACITY"), db::Value(caps[i - 1])});
            t.append(f);
        }
    }
    // Rows from 27.02 to 15.03 (past now: the clock may have been set back), about two minutes
    // in three, a few twice, counts wandering around the capacities; a row of hall 09 (not in
    // the hall table) and some broken ones that the report passes over.
    void makeRows()
    {
        std::mt19937 random(20260315);
        std::uniform_int_distribution<int> pick(0, 99);
        for (QDate d(2026, 2, 27); d <= QDate(2026, 3, 15); d = d.addDays(1)) {
            tables::ensureOccupancyTable(dir.path(), d);
            db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(d));
            std::map<QString, qint64> level{{"01", 30}, {"02", 5}, {"03", 8}, {"09", 1}};
            for (int m = 0; m < 1440; ++m) {
                for (auto &[area, n] : level) {
                    if (pick(random) < 33 || (area == "09" && m % 97))
                        continue;
                    n = std::max<qint64>(-2, n + pick(random) % 7 - 3);
                    const qint64 low = n - pick(random) % 3, high = n + pick(random) % 4;
                    const QDateTime at = wall(d, m / 60, m % 60);
                    const int times = pick(random) < 3 ? 2 : 1;
                    for (int k = 0; k < times; ++k) {
                        t.appendRow({db::Value(area), db::Value(at.toString("HH:mm")), db::Value(low), db::Value(high), db::Value(n)});
                        rows.push_back({area, at, low, high});
                    }
                }
            }
            // Passed over: a blank figure, a time that is no time.
            t.appendRow({db::Value("01"), db::Value("10:00"), db::Value(), db::Value(999), db::Value(1)});
            t.appendRow({db::Value("01"), db::Value("25:00"), db::Value(1), db::Value(999), db::Value(1)});
            // A deleted row is no row.
            t.markDeleted(t.appendRow({db::Value("01"), db::Value("10:01"), db::Value(1), db::Value(999), db::Value(1)}));
        }
        for (const Minute &r : rows)
            byMinute[{r.area, r.at.toSecsSinceEpoch()}].push_back(&r);
    }

    // The figures worked out minute by minute for one hall and slot [start, end).
    OccupancySlot expected(const QString &area, std::optional<qint64> capacity, const QDateTime &start,
                           const QDateTime &end) const
    {
        OccupancySlot s;
        s.start = start;
        s.minutes = int(start.secsTo(end) / 60);
        if (capacity)
            s.atOrAbove = 0;
        for (QDateTime m = start; m < end; m = m.addSecs(60)) {
            bool any = false, full = false;
            const auto it = byMinute.find({area, m.toSecsSinceEpoch()});
            for (const Minute *p : it == byMinute.end() ? std::vector<const Minute *>() : it->second) {
                const Minute &r = *p;
                any = true;
                if (!s.peak || r.high > *s.peak) {
                    s.peak = r.high;
                    s.peakAt = m;
                }
                s.lowest = s.lowest ? std::min(*s.lowest, r.low) : r.low;
                full = full || (capacity && r.high >= *capacity);
            }
            s.withoutData += any ? 0 : 1;
            if (full)
                ++*s.atOrAbove;
        }
        return s;
    }
};

std::string describe(const OccupancySlot &s)
{
    return QStringLiteral("%1 (%2 min): peak %3 at %4, lowest %5, full %6, without %7")
        .arg(s.start.toString("dd.MM.yyyy HH:mm"))
        .arg(s.minutes)
        .arg(s.peak ? QString::number(*s.peak) : "-")
        .arg(s.peakAt.toString("dd.MM HH:mm"))
        .arg(s.lowest ? QString::number(*s.lowest) : "-")
        .arg(s.atOrAbove ? QString::number(*s.atOrAbove) : "-")
        .arg(s.withoutData)
        .toStdString();
}

} // namespace

TEST_F(OccupancyReport, EverySlotPeriodAndHallChoiceAgreesWithTheMinutes)
{
    makeRows();
    const struct Case {
        const char *name;
        Period period;
        int count;
        bool current;
        QDate firstMonth, lastMonth;
        QDateTime from, to; // the period as worked out by hand
    } periods[] = {
        {"the last 5 hours with this one", Period::LastHours, 5, true, {}, {}, wall(kNow.date(), 6, 0), wall(kNow.date(), 10, 37)},
        {"the last 12 hours without this one, over midnight", Period::LastHours, 12, false, {}, {},
         wall(QDate(2026, 3, 14), 22, 0), wall(kNow.date(), 10, 0)},
        {"the last 3 days with today", Period::LastDays, 3, true, {}, {}, wall(QDate(2026, 3, 13), 0, 0), wall(kNow.date(), 10, 37)},
        {"the last 2 days without today", Period::LastDays, 2, false, {}, {}, wall(QDate(2026, 3, 13), 0, 0),
         wall(kNow.date(), 0, 0)},
        {"this month", Period::LastMonths, 1, true, {}, {}, wall(QDate(2026, 3, 1), 0, 0), wall(kNow.date(), 10, 37)},
        {"February", Period::FixedMonths, 1, true, QDate(2026, 2, 1), QDate(2026, 2, 1), wall(QDate(2026, 2, 1), 0, 0),
         wall(QDate(2026, 3, 1), 0, 0)},
    };
    const QStringList hallChoices[] = {{}, {"02"}, {"03", "01"}};
    for (const bool capacities : {true, false}) {
        QFile::remove(dir.filePath("Sp_area.dbf"));
        makeHalls(capacities);
        const std::map<QString, std::optional<qint64>> capacityOf{
            {"01", capacities ? std::optional<qint64>(40) : std::nullopt},
            {"02", std::nullopt},
            {"03", capacities ? std::optional<qint64>(10) : std::nullopt}};
        for (const Case &c : periods) {
            for (const Slot slot : {Slot::Hour, Slot::Day}) {
                for (const QStringList &halls : hallChoices) {
                    SCOPED_TRACE(std::string(c.name) + (slot == Slot::Hour ? ", by hour" : ", by day") + ", halls "
                                 + halls.join(',').toStdString() + (capacities ? ", capacities" : ", none"));
                    OccupancyRun run;
                    run.period = c.period;
                    run.count = c.count;
                    run.current = c.current;
                    run.firstMonth = c.firstMonth;
                    run.lastMonth = c.lastMonth;
                    run.slot = slot;
                    run.halls = halls;
                    const OccupancyResult r = runOccupancy(dir.path(), run, kNow);
                    ASSERT_EQ(r.end, OccupancyResult::End::Completed) << r.message.toStdString();
                    EXPECT_EQ(r.from, c.from);
                    EXPECT_EQ(r.to, c.to);
                    EXPECT_TRUE(r.unreadable.isEmpty());
                    QStringList numbers;
                    for (const OccupancyHall &h : r.halls)
                        numbers << h.number;
                    QStringList want = halls.isEmpty() ? QStringList{"01", "02", "03"} : halls;
                    want.sort();
                    ASSERT_EQ(numbers, want);
                    for (const OccupancyHall &h : r.halls) {
                        EXPECT_EQ(h.capacity, capacityOf.at(h.number));
                        EXPECT_EQ(h.name, "Hall " + h.number.right(1));
                        // The slotRows, worked out by hand: hours, or calendar days cut to the period.
                        std::vector<QDateTime> starts;
                        for (QDateTime s = c.from; s < c.to;
                             s = slot == Slot::Hour ? s.addSecs(3600) : QDateTime(s.date().addDays(1), QTime(0, 0), Qt::UTC))
                            starts.push_back(s);
                        ASSERT_EQ(h.slotRows.size(), starts.size());
                        for (size_t i = 0; i < starts.size(); ++i) {
                            const OccupancySlot want = expected(h.number, h.capacity, starts[i], i + 1 < starts.size() ? starts[i + 1] : c.to);
                            const OccupancySlot &got = h.slotRows[i];
                            EXPECT_EQ(describe(got), describe(want)) << "hall " << h.number.toStdString();
                        }
                    }
                }
            }
        }
    }
}

TEST_F(OccupancyReport, GapsUnreadableTablesAndCancelling)
{
    makeHalls(true);
    // Only 14.03 has rows; 13.03 is not a table at all.
    tables::ensureOccupancyTable(dir.path(), QDate(2026, 3, 14));
    {
        db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 14)));
        t.appendRow({db::Value("01"), db::Value("09:15"), db::Value(38), db::Value(41), db::Value(39)});
        t.appendRow({db::Value("01"), db::Value("09:16"), db::Value(39), db::Value(41), db::Value(40)});
        t.appendRow({db::Value("01"), db::Value("09:14"), db::Value(30), db::Value(40), db::Value(40)});
    }
    QFile bad(dir.filePath(tables::occupancyTableName(QDate(2026, 3, 13))));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a table");
    bad.close();
    // A day table of the same date is never read as the record.
    tables::ensureDayTable(dir.path(), QDate(2026, 3, 12));

    OccupancyRun run;
    run.period = Period::LastDays;
    run.count = 4;
    run.current = false;
    run.slot = Slot::Day;
    run.halls = {"01"};
    const OccupancyResult r = runOccupancy(dir.path(), run, kNow);
    ASSERT_EQ(r.end, OccupancyResult::End::Completed);
    EXPECT_EQ(r.unreadable, QStringList{"occ_20260313.dbf"});
    ASSERT_EQ(r.halls.size(), 1u);
    const std::vector<OccupancySlot> &s = r.halls[0].slotRows;
    ASSERT_EQ(s.size(), 4u);
    // 11.03 without a table, 12.03 with a day table only, 13.03 unreadable: every minute without
    // data, no peak, none at capacity.
    for (size_t i : {0, 1, 2}) {
        EXPECT_FALSE(s[i].peak.has_value());
        EXPECT_EQ(s[i].withoutData, 1440);
        EXPECT_EQ(s[i].atOrAbove, 0);
    }
    EXPECT_EQ(s[3].peak, 41);
    EXPECT_EQ(s[3].peakAt, wall(QDate(2026, 3, 14), 9, 15)); // first reached, not last
    EXPECT_EQ(s[3].lowest, 30);
    EXPECT_EQ(s[3].atOrAbove, 3);
    EXPECT_EQ(s[3].withoutData, 1437);

    int polls = 0;
    const OccupancyResult cancelled = runOccupancy(dir.path(), run, kNow, [&] { return ++polls == 2; });
    EXPECT_EQ(cancelled.end, OccupancyResult::End::Cancelled);

    QFile::remove(dir.filePath("Sp_area.dbf"));
    const OccupancyResult failed = runOccupancy(dir.path(), run, kNow);
    EXPECT_EQ(failed.end, OccupancyResult::End::Failed);
    EXPECT_FALSE(failed.message.isEmpty());
}
