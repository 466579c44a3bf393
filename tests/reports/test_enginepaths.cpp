// The report engine's one reading of each day table against its texts run one by one by SQLite
// alone (no aggregates of the sums layer): many random definitions of both masters over a
// database of awkward day tables must give the same rows, Report.dbf, unreadable tables, preview
// lines, texts and failures. Fixed seeds, 4 x 250 definitions; a failure prints the definition.

#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"

#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "support/bulktable.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <random>

using namespace reports;
using db::FieldDef;
using db::Table;
using db::Value;

// Lets gtest print a QString in a failed assertion as quoted UTF-8 text instead of as bytes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// SetUp fixes the clock at this moment; its day is the last day makeDatabase writes and names
// today's table in the writer test.
const QDateTime kNow(QDate(2024, 4, 2), QTime(15, 10));
// Each part is one instance of the parameterised test, and it seeds its definitions with 1000 plus
// its index.
constexpr int kParts = 4;            // of the random definitions, so that they can run side by side
// The loop allows up to twenty times as many attempts, since describeRun may refuse a definition
// and refused ones do not count.
constexpr int kDefinitionsPerPart = 250;

// Upper- and lower-case field names, as files from different writers have them.
std::vector<FieldDef> dayFields(bool lower, int countWidth = 5)
{
    // makeDatabase replaces fields by index, so this order matters: 2 is EVENT_TIME, 3 COUNT_1, 4
    // COUNT_2, 5 DIRECTION.
    std::vector<FieldDef> f = {{"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0},     {"EVENT_TIME", 'C', 8, 0},
                               {"COUNT_1", 'N', countWidth, 0}, {"COUNT_2", 'N', countWidth, 0},
                               {"DIRECTION", 'N', 1, 0}, {"NUM_AREA_1", 'C', 2, 0},  {"NUM_AREA_2", 'C', 2, 0}};
    for (FieldDef &d : f)
        d.name = lower ? d.name.toLower() : d.name;
    return f;
}

template <class T>
const T &pick(std::mt19937 &rng, const std::vector<T> &from)
{
    // Picks uniformly; from must not be empty, or size() - 1 wraps round.
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

bool chance(std::mt19937 &rng, int percent)
{
    // True for percent of the draws out of 100; 0 never holds and 100 always does.
    return std::uniform_int_distribution<int>(1, 100)(rng) <= percent;
}

// A day's rows: times at the edges of the hours and the odd ones damaged files hold, blank and
// negative counts, event rows, blank and unknown directions and halls, deleted rows.
void fillDay(std::mt19937 &rng, const QString &dir, const QString &name, const std::vector<FieldDef> &fields,
             bool edge)
{
    // The table is created fresh, so the rows appended below are numbered from 0 in the order they
    // are written.
    Table::create(dir, name, fields);
    Table t = Table::open(dir, name);
    // Repeated entries weight the draw: "01" is three of the seven controllers. The blank and
    // one-digit values are the awkward ones.
    const std::vector<const char *> controllers = {"01", "01", "02", "03", "1", "", "01"};
    const std::vector<const char *> doors = {"1", "2", "1", "2", "0", ""};
    const std::vector<const char *> areas = {"01", "02", "03", "04", "", "99", "1"};
    // Times that are not hh:mm:ss: blank, too short, non-digits, or past the day's end.
    const std::vector<const char *> odd = {"", "8:00", "08:3Ж", "24:00:00", "12:00", "ab", "23:59:5x"};
    // Zero rows is allowed, so some tables hold no records at all.
    const int rows = std::uniform_int_distribution<int>(0, 40)(rng);
    std::uniform_int_distribution<int> hour(0, 23), minute(0, 59), count(-3, 60);
    // A count is blank 5% of the time. On an edge table it is one of the large sums 40% of the
    // rest of the time, otherwise it lies between -3 and 60.
    const auto countValue = [&]() -> Value {
        if (chance(rng, 5))
            return Value();
        if (edge && chance(rng, 40))   // sums at and past the edge of VALUE, N(8,0)
            return Value(qint64(pick(rng, std::vector<int>{99999999, 50000000, 49999999, 1, -9999999})));
        return Value(count(rng));
    };
    for (int i = 0; i < rows; ++i) {
        QString time;
        if (chance(rng, 10)) {
            time = QString::fromUtf8(pick(rng, odd));
        } else {
            // 40% of seconds sit at an edge of the minute, 0 or 59. The rest reuse the 0 to 59
            // minute distribution.
            const int second = chance(rng, 40) ? (chance(rng, 50) ? 0 : 59) : minute(rng);
            const int m = chance(rng, 30) ? (chance(rng, 50) ? 0 : 59) : minute(rng);
            // Zero-padded to hh:mm:ss, e.g. hour 8, minute 0, second 59 gives 08:00:59.
            time = QStringLiteral("%1:%2:%3").arg(hour(rng), 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'))
                       .arg(second, 2, 10, QLatin1Char('0'));
        }
        std::vector<Value> row;
        for (const FieldDef &f : fields) {
            // Upper-casing lets lower-case tables be filled the same way. The final else covers
            // NUM_AREA_1 and NUM_AREA_2.
            const QString n = f.name.toUpper();
            if (n == QLatin1String("NUM_COUNT"))
                row.push_back(Value(QString::fromUtf8(pick(rng, controllers))));
            else if (n == QLatin1String("NUM_DOOR"))
                row.push_back(Value(QString::fromUtf8(pick(rng, doors))));
            else if (n == QLatin1String("EVENT_TIME"))
                row.push_back(Value(time));
            else if (n.startsWith(QLatin1String("COUNT_")))
                row.push_back(countValue());
            else if (n == QLatin1String("DIRECTION")) {
                // 0 and 1 are each twice as likely as 7, the unknown direction.
                const int v = pick(rng, std::vector<int>{0, 1, 0, 1, 7});
                // A text DIRECTION field, as kind 4 makes it, gets the digit as a string; a
                // numeric one gets the number.
                row.push_back(chance(rng, 5) ? Value() : f.type == 'C' ? Value(QString::number(v)) : Value(v));
            }
            else
                row.push_back(Value(QString::fromUtf8(pick(rng, areas))));
        }
        t.appendRow(row);
        // Row i is the one just appended, so about 8% of rows are deleted as soon as they are
        // written.
        if (chance(rng, 8))
            t.markDeleted(quint32(i));
    }
}

// Six weeks of day tables around the clock's day, some days missing, some tables awkward.
void makeDatabase(std::mt19937 &rng, const QString &dir)
{
    // Counts every day that gets a file, the non-table kind included, so the first eleven present
    // days take kinds 0 to 10 in turn.
    int present = 0;
    // 2024-02-20 to 2024-04-02 inclusive is 43 days, about 15% of which are skipped.
    for (QDate d(2024, 2, 20); d <= QDate(2024, 4, 2); d = d.addDays(1)) {
        if (chance(rng, 15))
            continue;
        QString name = d.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".dbf");
        // An upper-cased name such as 20240301.DBF.
        if (chance(rng, 20))
            name = name.toUpper();
        // every awkward kind at least once, then at random
        const int kind = present < 11 ? present : std::uniform_int_distribution<int>(0, 19)(rng);
        ++present;
        // Kind 1 widens the counts to 8 digits so that the edge sums such as 99999999 fit. Half
        // the tables get lower-case field names.
        std::vector<FieldDef> fields = dayFields(chance(rng, 50), kind == 1 ? 8 : 5);
        switch (kind) {
        // Only one change applies per table, so the indexes below still follow dayFields order.
        case 2: fields.erase(fields.begin() + 4); break;                 // no COUNT_2
        case 3: fields.pop_back(); break;                                // no NUM_AREA_2
        case 4: fields[5] = FieldDef{"DIRECTION", 'C', 1, 0}; break;     // a text direction
        case 5: fields[3] = FieldDef{"COUNT_1", 'N', 6, 2}; break;       // counts with decimals
        case 6: fields[2] = FieldDef{"EVENT_TIME", 'C', 12, 0}; break;   // a wider time
        default: break;
        }
        // Kind 7 is bytes under a day table's name; continue skips filling it.
        if (kind == 7) {   // not a table at all
            QFile f(QDir(dir).filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("not a table, only some bytes");
            continue;
        }
        fillDay(rng, dir, name, fields, kind == 1);
        const quint32 n = Table::open(dir, name).recordCount();
        // Field index 3 is COUNT_1 and 5 is DIRECTION in dayFields order. Patching needs at least
        // one record, so an empty table of kinds 8 to 10 stays plain.
        if (kind == 8 && n > 0)
            testsupport::patchField(dir, name, 0, 3, "  1.5");   // a fraction in a whole-number field
        if (kind == 9 && n > 0)
            testsupport::patchField(dir, name, n - 1, 3, "*****");   // garbage in a count
        if (kind == 10 && n > 0)
            testsupport::patchField(dir, name, 0, 5, "x");   // garbage in a direction
    }
}

// Door entries serve types 1 and 3, hall entries types 2 and 4. Some entries share a number and
// differ only in their arrow.
const std::vector<QString> kDoors = {"01:1: Вход >", "01:1: Вход <", "01:2: Склад >", "02:1: Двор <",
                                     "02:2: Двор >", "03:1: Цех >"};
const std::vector<QString> kHalls = {"01: Зал 1 >", "02: Зал 2 <", "02: Зал 2 >", "03: Зал 3 >", "04: Зал 4 <"};

// Draws 1 to most entries and drops repeats, so the list is never empty but may be shorter. For
// example, with most 4 and the draws a, b, a, it gives [a, b].
QStringList some(std::mt19937 &rng, const std::vector<QString> &from, int most)
{
    QStringList out;
    const int n = std::uniform_int_distribution<int>(1, most)(rng);
    for (int i = 0; i < n; ++i) {
        const QString &s = pick(rng, from);
        if (!out.contains(s))
            out << s;
    }
    return out;
}

Report randomDefinition(std::mt19937 &rng)
{
    Report r;
    r.type = qint16(std::uniform_int_distribution<int>(1, 4)(rng));
    // Types 1 and 3 choose among doors, types 2 and 4 among halls. Types up to 2 take a period,
    // and the others take one of the last groups.
    const bool doors = r.type == 1 || r.type == 3;
    r.doorArea = some(rng, doors ? kDoors : kHalls, 4);
    r.nullValue = chance(rng, 50);
    if (chance(rng, 40))
        r.weekdays = some(rng, {"1-5", "6-7", "2", "3-4", "1", "7", "5-6"}, 3);
    if (chance(rng, 30))
        r.days = some(rng, {"1-10", "15", "20-31", "2", "11-19", "29-31"}, 3);
    std::vector<QString> hours;
    // 24 whole-hour ranges, 00:00-00:59 to 23:00-23:59, which together cover the day.
    for (int h = 0; h < 24; ++h)
        hours.push_back(QStringLiteral("%1:00-%1:59").arg(h, 2, 10, QLatin1Char('0')));
    if (chance(rng, 25))
        r.times = QStringList(hours.begin(), hours.end());
    else if (chance(rng, 50))
        r.times = some(rng, {"00:00-07:59", "08:00-12:00", "08:30", "12:01-23:59", "13:00-13:00", "22:15-23:59",
                             "10:00-09:00", "00:00-23:59", "14:30-14:31"},
                       4);
    const std::vector<bool Report::*> splits = {&Report::razdDoorArea, &Report::razdWeekdays, &Report::razdDays,
                                                &Report::razdTimes};
    // At most one split flag is set here. Types 1 and 2 skip it a further 20% of the time, so they
    // get a split in 56% of definitions against 70% for the others.
    if (chance(rng, 70) && !(r.type <= 2 && chance(rng, 20)))
        r.*pick(rng, splits) = true;
    if (r.type <= 2) {
        const std::vector<QString> periods = {"02.2024-04.2024", "03.2024-03.2024", "02.2024-02.2024",
                                              "04.2024-04.2024", "01.2024-12.2024", "03.2024-04.2024"};
        // One period, sometimes reaching months the database has no tables for.
        r.periods = QStringList{pick(rng, periods)};
        // A period split is only added when no other split is set, so a definition never has two.
        if (!(r.razdDoorArea || r.razdWeekdays || r.razdDays || r.razdTimes) && chance(rng, 50))
            r.razdPeriods = true;
    } else {
        const int group = std::uniform_int_distribution<int>(0, 2)(rng);
        const int count = std::uniform_int_distribution<int>(1, 48)(rng);
        const bool split = !(r.razdDoorArea || r.razdWeekdays || r.razdDays || r.razdTimes) && chance(rng, 50);
        r.nowPeriod = chance(rng, 50);
        r.lastMEmpty = group == 0;
        r.lastDEmpty = group == 1;
        r.lastTEmpty = group == 2;
        // Only the chosen group gets the drawn count, with the month count capped at 3: count 20
        // in group 0 gives lastMValue 3, and the other two stay at 1.
        r.lastMValue = group == 0 ? std::min(count, 3) : 1;
        r.lastDValue = group == 1 ? count : 1;
        r.lastTValue = group == 2 ? count : 1;
        (group == 0 ? r.lastMRazd : group == 1 ? r.lastDRazd : r.lastTRazd) = split;
    }
    return r;
}

// The text is fed to SCOPED_TRACE, so a failing assertion shows the definition. "period" stands
// for razdPeriods or any of the three last Razd flags.
QString describeDefinition(const Report &r)
{
    return QStringLiteral("type %1, periods %2, last %3/%4/%5 (%6%7%8), split %9%10%11%12%13, zero rows %14, "
                          "entries [%15], weekdays [%16], days [%17], times [%18]")
        .arg(r.type)
        .arg(r.periods.join(u','))
        .arg(r.lastMValue)
        .arg(r.lastDValue)
        .arg(r.lastTValue)
        .arg(r.lastMEmpty ? "M" : "", r.lastDEmpty ? "D" : "", r.lastTEmpty ? "T" : "")
        .arg(r.razdDoorArea ? "door" : "", r.razdWeekdays ? "weekday" : "", r.razdDays ? "day" : "",
             r.razdTimes ? "time" : "", r.razdPeriods || r.lastMRazd || r.lastDRazd || r.lastTRazd ? "period" : "")
        .arg(r.nullValue)
        .arg(r.doorArea.join(u';'), r.weekdays.join(u';'), r.days.join(u';'), r.times.join(u';'));
}

// Everything a run leaves behind that the two paths must agree on.
struct Outcome {
    RunResult::End end;
    QString message;
    QStringList rows;
    QByteArrayList reportDbf;
    QStringList unreadable, memo, texts;
};

// oneReading drives both one reading and the sum shortcut, so false runs the texts alone. The
// recorded queries become texts, for comparison.
Outcome runOnce(const QString &dir, const RunDescription &d, bool oneReading, int *tablesRead = nullptr)
{
    ReportEngine engine(dir, std::make_unique<FolderSource>(dir));
    engine.setOneReading(oneReading);
    engine.setSumShortcut(oneReading);
    engine.recordQueries(true);
    const RunResult r = engine.run(d);
    engine.releaseResultTable();
    // rows and reportDbf start empty and are filled below.
    Outcome o{r.end, r.message, {}, {}, r.unreadable, r.preview.memo, engine.queries()};
    for (const Row &row : r.rows)
        o.rows << row.label + u'|' + QString::number(row.value);
    // the live records' bytes as the file holds them (none before a run has made it)
    if (!Table::find(dir, QStringLiteral("Report.dbf")).isEmpty()) {
        Table t = Table::open(dir, QStringLiteral("Report.dbf"));
        for (db::Cursor c(t); c.next();) {
            if (!c.deleted())
                o.reportDbf << c.raw(0).toByteArray() + '|' + c.raw(1).toByteArray();
        }
    }
    if (tablesRead)
        *tablesRead = engine.tablesRead();
    return o;
}

class EnginePathsTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder and a clock fixed at kNow; TearDown hands back an
    // empty function.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        clock_seam::setNow([] { return kNow; });
    }
    void TearDown() override { clock_seam::setNow({}); }
    QTemporaryDir tmp;
};

class RandomDefinitions : public EnginePathsTest, public ::testing::WithParamInterface<int> {};

TEST_P(RandomDefinitions, OneReadingGivesWhatTheTextsGive)
{
    const QString dir = tmp.path();
    // The fixed seed gives all four parts the same database. Only the definitions differ, by the
    // reseed below.
    std::mt19937 rng(20240402);   // one database for every part
    makeDatabase(rng, dir);
    rng.seed(std::mt19937::result_type(1000 + GetParam()));
    int checked = 0, failed = 0, read = 0, fellBack = 0;
    // Stops at 250 checked definitions or 5000 attempts; EXPECT_EQ below reports it if refusals
    // left too few.
    for (int attempt = 0; checked < kDefinitionsPerPart && attempt < kDefinitionsPerPart * 20; ++attempt) {
        const Report r = randomDefinition(rng);
        const std::optional<RunDescription> d = describeRun(r, EngineTexts(), nullptr);
        if (!d)
            continue;
        ++checked;
        SCOPED_TRACE(describeDefinition(r).toStdString());
        int tables = 0;
        // The texts run goes first, and the one-reading run then rebuilds Report.dbf in the same
        // folder.
        const Outcome texts = runOnce(dir, *d, false);
        const Outcome one = runOnce(dir, *d, true, &tables);
        read += tables;
        // A one-reading run that read no day table went through texts alone.
        fellBack += tables == 0 ? 1 : 0;
        failed += texts.end == RunResult::End::Failed ? 1 : 0;
        ASSERT_EQ(one.end, texts.end);
        ASSERT_EQ(one.message, texts.message);
        ASSERT_EQ(one.rows, texts.rows);
        ASSERT_EQ(one.reportDbf, texts.reportDbf);
        ASSERT_EQ(one.unreadable, texts.unreadable);
        ASSERT_EQ(one.memo, texts.memo);
        ASSERT_EQ(one.texts, texts.texts);
    }
    EXPECT_EQ(checked, kDefinitionsPerPart);
    // the mix is what it is meant to be: runs refused for VALUE's edge, tables read once
    EXPECT_GT(failed, 0);
    EXPECT_GT(read, checked);
    std::printf("%d definitions, %d of them failing as the texts do, %d day tables read once, %d runs through "
                "texts alone\n",
                checked, failed, read, fellBack);
}

INSTANTIATE_TEST_SUITE_P(Parts, RandomDefinitions, ::testing::Range(0, kParts));

// Ten March days, with overlapping weekday entries and two time ranges, so each day falls in
// several rows.
TEST_F(EnginePathsTest, EachDayTableIsReadOnceThoughItLiesInSeveralRows)
{
    const QString dir = tmp.path();
    std::mt19937 rng(7);
    for (int day = 1; day <= 10; ++day)
        fillDay(rng, dir, QDate(2024, 3, day).toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".dbf"),
                dayFields(false), false);
    Report r;
    r.type = 1;
    r.periods = QStringList{QStringLiteral("03.2024-03.2024")};
    r.doorArea = QStringList{kDoors[0], kDoors[2]};
    r.weekdays = QStringList{QStringLiteral("1-7"), QStringLiteral("1-5"), QStringLiteral("3")};
    r.razdWeekdays = true;
    r.times = QStringList{QStringLiteral("00:00-11:59"), QStringLiteral("12:00-23:59")};
    const std::optional<RunDescription> d = describeRun(r, EngineTexts(), nullptr);
    ASSERT_TRUE(d.has_value());
    int tables = 0;
    const Outcome one = runOnce(dir, *d, true, &tables);
    // One read per day table, however many rows the day feeds.
    EXPECT_EQ(tables, 10);
    EXPECT_EQ(one.rows, runOnce(dir, *d, false).rows);
    // Three rows, one for each of the three weekday entries.
    EXPECT_EQ(one.rows.size(), 3);
}

TEST_F(EnginePathsTest, ARunBesideAWriterOfTodaysTableSeesOneStateOfIt)
{
    const QString dir = tmp.path();
    const QString today = kNow.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".dbf");
    // COUNT_1 is 1 in every row, so the sum equals the row count: 300 here, 600 once the writer's
    // 30 batches of 10 are in.
    const std::vector<Value> row = {Value(QStringLiteral("01")), Value(QStringLiteral("1")),
                                    Value(QStringLiteral("10:00:00")), Value(1), Value(0), Value(0),
                                    Value(QStringLiteral("01")), Value(QStringLiteral("02"))};
    Table::create(dir, today, dayFields(false));
    {
        Table t = Table::open(dir, today);
        for (int i = 0; i < 300; ++i)
            t.appendRow(row);
    }
    Report r;
    r.type = 3;
    r.doorArea = QStringList{kDoors[0]};
    r.lastMEmpty = false;
    r.lastDEmpty = true;
    const std::optional<RunDescription> d = describeRun(r, EngineTexts(), nullptr);
    ASSERT_TRUE(d.has_value());

    // the server's way: the table opened, a few rows appended, closed again
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int batch = 0; batch < 30; ++batch) {
            // Each batch opens the table, appends ten rows and closes it as t leaves scope.
            Table t = Table::open(dir, today);
            for (int i = 0; i < 10; ++i)
                t.appendRow(row);
        }
        written = true;
    });
    int runs = 0;
    // written is read before the run starts. The run after it turns true begins only once every
    // write is done, so it must see all 600 rows, and at least one run always happens.
    for (bool last = false; !last; ++runs) {
        last = written;
        int tables = 0;
        const Outcome o = runOnce(dir, *d, true, &tables);
        ASSERT_EQ(o.end, RunResult::End::Completed) << o.message.toStdString();
        ASSERT_TRUE(o.unreadable.isEmpty());
        ASSERT_EQ(o.rows.size(), 1);
        const int value = o.rows.front().section(u'|', 1).toInt();
        EXPECT_GE(value, 300);
        EXPECT_LE(value, 600);
        if (last) {
            EXPECT_EQ(value, 600);
            EXPECT_EQ(tables, 1);
        }
    }
    writer.join();
    EXPECT_GE(runs, 1);
    // After the join, the texts alone must agree with the final one-reading run.
    EXPECT_EQ(runOnce(dir, *d, false).rows, QStringList{QStringLiteral("Итого|600")});
}

} // namespace
