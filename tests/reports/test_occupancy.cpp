// The hall occupancy report on real occupancy tables in a temporary directory: every slot, period
// and hall choice, with each minute's capacity recorded and without, checked against figures
// worked out here minute by minute from the rows the test wrote; damaged tables, both clock
// changes, the open minute and cancelling.

#include "reports/engine/occupancy.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "support/occupancytables.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

using namespace reports;

namespace {

const QDateTime kNow(QDate(2026, 3, 15), QTime(10, 37, 20), Qt::UTC);

struct Minute {
    QString area;
    QDateTime at;
    qint64 low, high;
    std::optional<qint64> capacity;   // none: not recorded
};

const QTimeZone kUtc = QTimeZone::utc();

QDateTime wall(const QDate &d, int h, int m)
{
    return QDateTime(d, QTime(h, m), Qt::UTC);
}

class OccupancyReport : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::vector<Minute> rows; // every row written, in the order written
    std::map<std::pair<QString, qint64>, std::vector<const Minute *>> byMinute;

    // Halls 01..03 (and 99, the controllers' start events, never listed) and, with capacities,
    // CAPACITY 40, none and 10.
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
        t.append({{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("99"))}, {t.fieldIndex("LOCK"), db::Value(false)}});
    }
    // Rows from 27.02 to 15.03 (past now: the clock may have been set back), about two minutes
    // in three, a few twice, counts wandering around the capacities; rows of hall 09 (not in
    // the hall table) and 99. Recorded: each row with its hall's capacity then (01: 40, from
    // 12:00 on 35; 02: none; 03: 10); else tables of the earlier layout.
    void makeRows(bool recorded)
    {
        rows.clear();
        byMinute.clear();
        std::mt19937 random(20260315);
        std::uniform_int_distribution<int> pick(0, 99);
        for (QDate d(2026, 2, 27); d <= QDate(2026, 3, 15); d = d.addDays(1)) {
            QFile::remove(dir.filePath(tables::occupancyTableName(d)));
            testsupport::makeOccupancyTable(dir.path(), d, recorded);
            db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(d));
            std::map<QString, qint64> level{{"01", 30}, {"02", 5}, {"03", 8}, {"09", 1}, {"99", 0}};
            for (int m = 0; m < 1440; ++m) {
                for (auto &[area, n] : level) {
                    if (pick(random) < 33 || (area == "09" && m % 97))
                        continue;
                    n = std::max<qint64>(-2, n + pick(random) % 7 - 3);
                    const qint64 low = n - pick(random) % 3, high = n + pick(random) % 4;
                    const QDateTime at = wall(d, m / 60, m % 60);
                    const int times = pick(random) < 3 ? 2 : 1;
                    const qint64 capacity = area == "01" ? (m < 720 ? 40 : 35) : area == "03" ? 10 : 0;
                    for (int k = 0; k < times; ++k) {
                        testsupport::appendOccupancy(t, {area, at.toString("HH:mm"), low, high, n, capacity});
                        rows.push_back({area, at, low, high, recorded ? std::optional<qint64>(capacity) : std::nullopt});
                    }
                }
            }
            // A deleted row is no row.
            t.markDeleted(testsupport::appendOccupancy(t, {"01", "10:01", 1, 999, 1, 40}));
        }
        for (const Minute &r : rows)
            byMinute[{r.area, r.at.toSecsSinceEpoch()}].push_back(&r);
    }

    // The figures worked out minute by minute for one hall and slot [start, end).
    OccupancySlot expected(const QString &area, const QDateTime &start, const QDateTime &end) const
    {
        OccupancySlot s;
        s.start = start;
        s.minutes = int(start.secsTo(end) / 60);
        int full = 0;
        for (QDateTime m = start; m < end; m = m.addSecs(60)) {
            bool any = false, isFull = false, unknown = false;
            const auto it = byMinute.find({area, m.toSecsSinceEpoch()});
            for (const Minute *p : it == byMinute.end() ? std::vector<const Minute *>() : it->second) {
                const Minute &r = *p;
                any = true;
                if (!s.peak || r.high > *s.peak) {
                    s.peak = r.high;
                    s.peakAt = m;
                }
                s.lowest = s.lowest ? std::min(*s.lowest, r.low) : r.low;
                unknown = unknown || !r.capacity;
                if (r.capacity && *r.capacity > 0) {
                    s.capacity = std::min(s.capacity.value_or(*r.capacity), *r.capacity);
                    s.capacityHighest = std::max(s.capacityHighest.value_or(0), *r.capacity);
                    isFull = isFull || r.high >= *r.capacity;
                }
            }
            s.withoutData += any ? 0 : 1;
            s.capacityUnknown += unknown ? 1 : 0;
            full += isFull ? 1 : 0;
        }
        if (s.capacity)
            s.atOrAbove = full;
        return s;
    }
};

std::string describe(const OccupancySlot &s)
{
    return QStringLiteral("%1 (%2 min): peak %3 at %4, lowest %5, capacity %6, full %7, without %8, unknown %9")
        .arg(s.start.toString("dd.MM.yyyy HH:mm"))
        .arg(s.minutes)
        .arg(s.peak ? QString::number(*s.peak) : "-")
        .arg(s.peakAt.toString("dd.MM HH:mm"))
        .arg(s.lowest ? QString::number(*s.lowest) : "-")
        .arg(s.capacity ? QString::number(*s.capacity) + "/" + QString::number(s.capacityHighest.value_or(-1)) : "-")
        .arg(s.atOrAbove ? QString::number(*s.atOrAbove) : "-")
        .arg(s.withoutData)
        .arg(s.capacityUnknown)
        .toStdString();
}

} // namespace

TEST_F(OccupancyReport, EverySlotPeriodAndHallChoiceAgreesWithTheMinutes)
{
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
        // The hall table's capacities are today's; the slots judge by the recorded ones.
        QFile::remove(dir.filePath("Sp_area.dbf"));
        makeHalls(capacities);
        makeRows(capacities);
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
                    const OccupancyResult r = runOccupancy(dir.path(), run, kNow, {}, kUtc);
                    ASSERT_EQ(r.end, OccupancyResult::End::Completed) << r.message.toStdString();
                    EXPECT_EQ(r.from, c.from);
                    EXPECT_EQ(r.to, c.to);
                    EXPECT_TRUE(r.damaged.empty());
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
                            const OccupancySlot want = expected(h.number, starts[i], i + 1 < starts.size() ? starts[i + 1] : c.to);
                            const OccupancySlot &got = h.slotRows[i];
                            EXPECT_EQ(describe(got), describe(want)) << "hall " << h.number.toStdString();
                        }
                    }
                }
            }
        }
    }
}

// The header's record count (at 4) or record length (at 10) overwritten, or the file cut.
void patchFile(const QString &path, qint64 at, QByteArray bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}
QByteArray le(quint32 v, int size)
{
    QByteArray b;
    for (int i = 0; i < size; ++i)
        b += char((v >> (8 * i)) & 0xff);
    return b;
}

TEST_F(OccupancyReport, DamagedTablesAreNamedAndAddNothingGapsAndCancelling)
{
    makeHalls(true);
    // 14.03 whole; 13.03 ten minutes of hall 01 at 50 (capacity 40), then damaged by each case.
    testsupport::makeOccupancyTable(dir.path(), QDate(2026, 3, 14), true);
    {
        db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 14)));
        testsupport::appendOccupancy(t, {"01", "09:15", 38, 41, 39, 40});
        testsupport::appendOccupancy(t, {"01", "09:16", 39, 41, 40, 40});
        testsupport::appendOccupancy(t, {"01", "09:14", 30, 40, 40, 40});
    }
    // A day table of the same date is never read as the record.
    tables::ensureDayTable(dir.path(), QDate(2026, 3, 12));
    const QString damagedPath = dir.filePath(tables::occupancyTableName(QDate(2026, 3, 13)));
    const auto makeDamaged = [&] {
        QFile::remove(damagedPath);
        testsupport::makeOccupancyTable(dir.path(), QDate(2026, 3, 13), true);
        db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
        for (int m = 0; m < 10; ++m)
            testsupport::appendOccupancy(t, {"01", QStringLiteral("12:%1").arg(m, 2, 10, QChar('0')), 50, 50, 50, 40});
        return t.recordLength();
    };
    using Why = DamagedTable::Why;
    const struct Case {
        const char *what;
        std::function<void(int recordLength)> damage;
        std::optional<Why> why;   // none: read whole
        qint64 headerValue, fileValue;   // BadField: the row and none
        int unknown = 0;          // read whole: minutes of unknown capacity
        const char *field = "";   // BadField: the field named
    } cases[] = {
        {"whole", [](int) {}, std::nullopt, 0, 0},
        {"not a table", [&](int) {
             QFile f(damagedPath);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write("not a table");
         }, Why::Unreadable, 0, 0},
        {"cut short by five rows", [&](int length) {
             ASSERT_TRUE(QFile::resize(damagedPath, QFileInfo(damagedPath).size() - 1 - 5 * length));
         }, Why::Short, 10, 5},
        {"cut inside a row", [&](int length) {
             ASSERT_TRUE(QFile::resize(damagedPath, QFileInfo(damagedPath).size() - 1 - length / 2));
         }, Why::Short, 10, 9},
        {"the count changed down", [&](int) { patchFile(damagedPath, 4, le(3, 4)); }, Why::Long, 3, 10},
        {"the count changed up", [&](int) { patchFile(damagedPath, 4, le(100, 4)); }, Why::Short, 100, 10},
        {"the record length changed", [&](int length) { patchFile(damagedPath, 10, le(quint32(length + 3), 2)); },
         Why::RecordLength, 0, 0},
        {"a row's figure blank", [&](int) {
             db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
             t.update(4, {{t.fieldIndex("CNT_MIN"), db::Value()}});
         }, Why::BadField, 5, 0, 0, "CNT_MIN"},
        {"a row's highest blank", [&](int) {
             db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
             t.update(6, {{t.fieldIndex("CNT_MAX"), db::Value()}});
         }, Why::BadField, 7, 0, 0, "CNT_MAX"},
        {"a row's time no time", [&](int) {
             db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
             t.update(2, {{t.fieldIndex("TIME"), db::Value("25:00")}});
         }, Why::BadField, 3, 0, 0, "TIME"},
        // A table given the new fields later: its earlier rows have them blank, not damaged.
        {"a row's capacity and offset blank", [&](int) {
             db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
             t.update(3, {{t.fieldIndex("CAPACITY"), db::Value()}, {t.fieldIndex("UTCOFF"), db::Value()}});
         }, std::nullopt, 0, 0, 1},
        {"a row's capacity not a number", [&](int) {
             db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 13)));
             t.update(3, {{t.fieldIndex("CAPACITY"), db::Value(-5)}});
         }, Why::BadField, 4, 0, 0, "CAPACITY"},
        // A writer stopped between a row and its count leaves the row marked deleted: no damage.
        {"a row not yet counted", [&](int length) {
             QFile f(damagedPath);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             const QByteArray all = f.readAll();
             QByteArray row = all.mid(all.size() - 1 - length, length);
             row[0] = '*';
             ASSERT_TRUE(f.seek(all.size() - 1));
             f.write(row + "\x1a");
         }, std::nullopt, 0, 0},
    };
    OccupancyRun run;
    run.period = Period::LastDays;
    run.count = 4;
    run.current = false;
    run.slot = Slot::Day;
    run.halls = {"01"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int length = makeDamaged();
        c.damage(length);
        const OccupancyResult r = runOccupancy(dir.path(), run, kNow, {}, kUtc);
        ASSERT_EQ(r.end, OccupancyResult::End::Completed);
        ASSERT_EQ(r.halls.size(), 1u);
        const std::vector<OccupancySlot> &s = r.halls[0].slotRows;
        ASSERT_EQ(s.size(), 4u);
        if (c.why) {
            ASSERT_EQ(r.damaged.size(), 1u);
            EXPECT_EQ(r.damaged[0].file, "occ_20260313.dbf");
            EXPECT_EQ(r.damaged[0].why, *c.why);
            if (c.why == Why::Short || c.why == Why::Long) {
                EXPECT_EQ(r.damaged[0].headerValue, c.headerValue);
                EXPECT_EQ(r.damaged[0].fileValue, c.fileValue);
            }
            if (c.why == Why::RecordLength) {
                EXPECT_EQ(r.damaged[0].headerValue, length + 3);
                EXPECT_EQ(r.damaged[0].fileValue, length);
            }
            if (c.why == Why::BadField) {
                EXPECT_EQ(r.damaged[0].row, c.headerValue);
                EXPECT_EQ(r.damaged[0].field, c.field);
            }
            // A damaged day adds nothing: its minutes are without data, its slot told apart.
            EXPECT_TRUE(s[2].damaged);
            EXPECT_FALSE(s[2].peak.has_value());
            EXPECT_EQ(s[2].withoutData, 1440);
        } else {
            EXPECT_TRUE(r.damaged.empty());
            EXPECT_EQ(s[2].peak, 50);
            EXPECT_EQ(s[2].atOrAbove, 10 - c.unknown);
            EXPECT_EQ(s[2].capacityUnknown, c.unknown);
            EXPECT_EQ(s[2].withoutData, 1430);
        }
        // 11.03 without a table, 12.03 with a day table only: every minute without data.
        for (size_t i : {0, 1}) {
            EXPECT_FALSE(s[i].peak.has_value());
            EXPECT_EQ(s[i].withoutData, 1440);
            EXPECT_FALSE(s[i].atOrAbove.has_value());
            EXPECT_FALSE(s[i].damaged) << "no table is no damage";
        }
        EXPECT_EQ(s[3].peak, 41);
        EXPECT_EQ(s[3].peakAt, wall(QDate(2026, 3, 14), 9, 15)); // first reached, not last
        EXPECT_EQ(s[3].lowest, 30);
        EXPECT_EQ(s[3].capacity, 40);
        EXPECT_EQ(s[3].atOrAbove, 3);
        EXPECT_EQ(s[3].withoutData, 1437);
    }

    int polls = 0;
    const OccupancyResult cancelled = runOccupancy(dir.path(), run, kNow, [&] { return ++polls == 2; }, kUtc);
    EXPECT_EQ(cancelled.end, OccupancyResult::End::Cancelled);

    QFile::remove(dir.filePath("Sp_area.dbf"));
    const OccupancyResult failed = runOccupancy(dir.path(), run, kNow, {}, kUtc);
    EXPECT_EQ(failed.end, OccupancyResult::End::Failed);
    EXPECT_FALSE(failed.message.isEmpty());
}

// Minutes kept as local time with their offset from UTC: the spring change's missing hour is no
// minute at all, the autumn change's hour passes twice and both count; a table without offsets
// takes the zone's (the earlier of two). Each minute judged by the capacity recorded with it.
TEST_F(OccupancyReport, ClockChangesAndTheCapacityOfEachMinute)
{
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    makeHalls(true);
    const QDate spring(2026, 3, 29), autumn(2026, 10, 25);
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "offsets recorded" : "the earlier layout");
        for (const QDate d : {spring, autumn}) {
            QFile::remove(dir.filePath(tables::occupancyTableName(d)));
            testsupport::makeOccupancyTable(dir.path(), d, recorded);
        }
        {
            // Spring: 01:59 at +60, then 03:00 at +120; the capacity changes from 40 to 20 at 03:00.
            db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(spring));
            testsupport::appendOccupancy(t, {"01", "01:59", 25, 25, 25, 40, 90, 60});
            testsupport::appendOccupancy(t, {"01", "03:00", 25, 25, 25, 20, 90, 120});
            // Autumn: 02:10 first at +120 (peak 30), then again an hour later at +60 (peak 30 and
            // 45); a minute begun again, merged into one.
            db::Table a = db::Table::open(dir.path(), tables::occupancyTableName(autumn));
            testsupport::appendOccupancy(a, {"01", "02:10", 28, 30, 29, 40, 90, 120});
            testsupport::appendOccupancy(a, {"01", "02:10", 10, 30, 12, 40, 90, 60});
            testsupport::appendOccupancy(a, {"01", "02:11", 12, 45, 44, 40, 90, 60});
            testsupport::appendOccupancy(a, {"01", "02:11", 12, 44, 44, 40, 90, 60});
        }
        for (const Slot slot : {Slot::Hour, Slot::Day}) {
            OccupancyRun run;
            run.period = Period::FixedMonths;
            run.slot = slot;
            run.halls = {"01"};
            for (const QDate month : {QDate(2026, 3, 1), QDate(2026, 10, 1)}) {
                run.firstMonth = run.lastMonth = month;
                const OccupancyResult r = runOccupancy(dir.path(), run, wall(QDate(2026, 12, 1), 0, 0), {}, berlin);
                ASSERT_EQ(r.end, OccupancyResult::End::Completed);
                ASSERT_TRUE(r.damaged.empty());
                const auto at = [&](const QDate &d, int hour) -> const OccupancySlot & {
                    const QDateTime start = slot == Slot::Hour ? wall(d, hour, 0) : wall(d, 0, 0);
                    const auto &rows = r.halls[0].slotRows;
                    const auto it = std::find_if(rows.begin(), rows.end(), [&](const OccupancySlot &s) { return s.start == start; });
                    EXPECT_NE(it, rows.end());
                    return *it;
                };
                // Every month's minutes: its days less an hour in March, more by one in October.
                int minutes = 0;
                for (const OccupancySlot &s : r.halls[0].slotRows)
                    minutes += s.minutes;
                EXPECT_EQ(minutes, month.daysInMonth() * 1440 + (month.month() == 3 ? -60 : 60));
                if (month.month() == 3) {
                    if (slot == Slot::Hour) {
                        // The hour that did not exist is no slot.
                        const auto &rows = r.halls[0].slotRows;
                        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const OccupancySlot &s) { return s.start == wall(spring, 2, 0); }), 0);
                        EXPECT_EQ(rows.size(), size_t(31 * 24 - 1));
                        EXPECT_EQ(at(spring, 1).withoutData, 59);
                        EXPECT_EQ(at(spring, 3).withoutData, 59);
                        EXPECT_EQ(at(spring, 3).capacity, recorded ? std::optional<qint64>(20) : std::nullopt);
                        EXPECT_EQ(at(spring, 3).atOrAbove, recorded ? std::optional<int>(1) : std::nullopt);
                        EXPECT_EQ(at(spring, 1).atOrAbove, recorded ? std::optional<int>(0) : std::nullopt);
                    } else {
                        const OccupancySlot &s = at(spring, 0);
                        EXPECT_EQ(s.minutes, 1380);
                        EXPECT_EQ(s.withoutData, 1378);
                        // Judged against 40, then 20: the lowest, and the highest beside it.
                        EXPECT_EQ(s.capacity, recorded ? std::optional<qint64>(20) : std::nullopt);
                        EXPECT_EQ(s.capacityHighest, recorded ? std::optional<qint64>(40) : std::nullopt);
                        EXPECT_EQ(s.atOrAbove, recorded ? std::optional<int>(1) : std::nullopt);
                        EXPECT_EQ(s.capacityUnknown, recorded ? 0 : 2);
                    }
                } else {
                    const OccupancySlot &s = at(autumn, slot == Slot::Hour ? 2 : 0);
                    EXPECT_EQ(s.minutes, slot == Slot::Hour ? 120 : 1500);
                    EXPECT_EQ(s.peak, 45);
                    EXPECT_EQ(s.peakAt, wall(autumn, 2, 11));
                    // 02:11 passed twice: the peak's says which.
                    EXPECT_EQ(s.peakOffset, recorded ? std::optional<int>(60) : std::optional<int>(120));
                    EXPECT_EQ(offsetText(s.peakOffset), recorded ? " (UTC+1)" : " (UTC+2)");
                    EXPECT_EQ(s.lowest, 10);
                    if (recorded) {
                        // 02:10 twice, 02:11 once (two rows merged): three minutes, one full.
                        EXPECT_EQ(s.withoutData, s.minutes - 3);
                        EXPECT_EQ(s.atOrAbove, 1);
                    } else {
                        // Without offsets each 02:xx is taken as the first: two minutes.
                        EXPECT_EQ(s.withoutData, s.minutes - 2);
                        EXPECT_EQ(s.capacityUnknown, 2);
                        EXPECT_FALSE(s.atOrAbove.has_value());
                    }
                }
            }
        }
    }
}

// A minute begun again with another capacity (Stop, the capacity changed, Start within the
// minute) has a row for each part: full when any part was full against its own capacity, the
// slot's capacity what its minutes were judged against.
TEST_F(OccupancyReport, AMinuteBegunAgainIsJudgedAgainstEachCapacityItMet)
{
    makeHalls(true);
    const QDate day(2026, 3, 10);
    QFile::remove(dir.filePath(tables::occupancyTableName(day)));
    testsupport::makeOccupancyTable(dir.path(), day, true);
    {
        db::Table t = db::Table::open(dir.path(), tables::occupancyTableName(day));
        // 10:00 full against 30, not against 100; 10:01 full against neither (20 < 30, 36 < 100).
        testsupport::appendOccupancy(t, {"01", "10:00", 30, 36, 36, 30, 90, 0});
        testsupport::appendOccupancy(t, {"01", "10:00", 30, 36, 36, 100, 90, 0});
        testsupport::appendOccupancy(t, {"01", "10:01", 20, 20, 20, 30, 90, 0});
        testsupport::appendOccupancy(t, {"01", "10:01", 36, 36, 36, 100, 90, 0});
        testsupport::appendOccupancy(t, {"03", "10:00", 5, 5, 5, 10, 90, 0});
    }
    OccupancyRun run;
    run.period = Period::FixedMonths;
    run.firstMonth = run.lastMonth = QDate(2026, 3, 1);
    run.halls = {"01", "03"};
    const OccupancyResult r = runOccupancy(dir.path(), run, wall(QDate(2026, 3, 10), 12, 0), {}, kUtc);
    ASSERT_EQ(r.end, OccupancyResult::End::Completed);
    const auto slotAt = [&](size_t hall) -> const OccupancySlot & { return r.halls[hall].slotRows[9 * 24 + 10]; };
    ASSERT_EQ(slotAt(0).start, wall(day, 10, 0));
    EXPECT_EQ(slotAt(0).atOrAbove, 1) << "10:00 full against 30; 10:01 full against neither";
    EXPECT_EQ(slotAt(0).capacity, 30);
    EXPECT_EQ(slotAt(0).capacityHighest, 100);
    OccupancyTexts texts;
    texts.none = "-";
    const OccupancyTable table = occupancyTable(r, run, texts);
    EXPECT_EQ(table.capacityText(slotAt(0)), QString::fromUtf8("30–100"));
    EXPECT_EQ(table.capacityText(slotAt(1)), "10") << "one capacity: as it was";
    EXPECT_EQ(table.capacityText(r.halls[0].slotRows[0]), "-");
}

TEST(OccupancyOffsetText, HoursAndMinutesEitherSide)
{
    EXPECT_EQ(offsetText(std::nullopt), "");
    EXPECT_EQ(offsetText(60), " (UTC+1)");
    EXPECT_EQ(offsetText(330), " (UTC+5:30)");
    EXPECT_EQ(offsetText(-180), QString::fromUtf8(" (UTC−3)"));
    EXPECT_EQ(offsetText(0), " (UTC+0)");
}

// The table layer's words (English, from the folder or stored by the chain) in the report's
// language: each reason the layer gives a table it cannot read, anything else in general words.
TEST(OccupancyLayerReason, EachReasonOfTheLayerInTheReportsWords)
{
    OccupancyTexts texts;
    texts.reasonShortFile = "SHORT";
    texts.reasonHeaderLength = "HEADER %1";
    texts.reasonRecordLength = "RECORD %1";
    texts.reasonNoWidth = "WIDTH %1";
    texts.reasonFieldsLonger = "LONGER %1";
    texts.reasonNoFields = "NO FIELDS";
    texts.reasonNotOccupancy = "NOT OCCUPANCY";
    texts.reasonCannotOpen = "OPEN %1";
    texts.reasonCannotLock = "LOCK %1";
    texts.reasonUnknown = "UNKNOWN";
    const struct {
        const char *detail, *words;
    } cases[] = {
        {"occ_20260301.dbf: not a valid table: file shorter than a header", "SHORT"},
        {"occ_20260301.dbf: not a valid table: file shorter than its header", "SHORT"},
        {"occ_20260301.dbf: not a valid table: header length 40", "HEADER 40"},
        {"occ_20260301.dbf: not a valid table: record length 1", "RECORD 1"},
        {"occ_20260301.dbf: not a valid table: field CNT_MAX has no width", "WIDTH CNT_MAX"},
        {"occ_20260301.dbf: not a valid table: fields longer than the record length 47", "LONGER 47"},
        {"occ_20260301.dbf: not a valid table: no fields", "NO FIELDS"},
        {"occ_20260301.dbf: not an occupancy table", "NOT OCCUPANCY"},
        {"occ_20260301.dbf: cannot open: Отказано в доступе", "OPEN Отказано в доступе"},
        {"occ_20260301.dbf: cannot lock for reading: Resource busy", "LOCK Resource busy"},
        {"occ_20260301.dbf: something new", "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(layerReasonText(QString::fromUtf8(c.detail), texts).toStdString(), c.words) << c.detail;
    // Without the report's words (a caller that gives none): the layer's own.
    EXPECT_EQ(layerReasonText("a: not a valid table: no fields", OccupancyTexts{}), "a: not a valid table: no fields");
    DamagedTable unreadable{"occ_20260301.dbf", DamagedTable::Why::Unreadable, 0, 0,
                            "occ_20260301.dbf: not a valid table: fields longer than the record length 47"};
    texts.damagedUnreadable = "%1: cannot be read (%2)";
    EXPECT_EQ(damageText(unreadable, texts), "occ_20260301.dbf: cannot be read (LONGER 47)");
}
