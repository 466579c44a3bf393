// The occupancy record keeps one row per hall and minute whatever happens to the server or its
// clock, with the capacity and near line in force at that minute. The clock is Central
// European (both clock changes of 2026), as a site's would be.

#include "../link/recordinglog.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/texts.h"
#include "server/loop/occupancy.h"
#include "support/programfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

using testsupport::RecordingLog;

namespace {

// Before any time is worked out: the zone every test here runs in.
const bool kZone = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

using Counts = std::vector<std::pair<QString, qint64>>;

const QDate kDay(2026, 3, 14);

QDateTime at(const QDate &d, int h, int m, int s = 0)
{
    return QDateTime(d, QTime(h, m, s));
}

// An instant given in UTC, for the hours a local time cannot name alone.
QDateTime utc(const QDate &d, int h, int m, int s = 0)
{
    return QDateTime(d, QTime(h, m, s), Qt::UTC).toLocalTime();
}

// Live rows of a day's table as "AREA TIME min max last capacity near offset"; a blank field is
// "-", a missing one "?".
QStringList rowsOf(const QString &dir, const QDate &date)
{
    QStringList out;
    if (db::Table::find(dir, tables::occupancyTableName(date)).isEmpty())
        return out;
    const db::Table t = db::Table::open(dir, tables::occupancyTableName(date));
    for (db::Cursor c(t); c.next();) {
        if (c.deleted())
            continue;
        QStringList v;
        for (const char *f : {"AREA", "TIME", "CNT_MIN", "CNT_MAX", "CNT_LAST", "CAPACITY", "NEARFULL", "UTCOFF"}) {
            const int i = t.fieldIndex(f);
            const QString text = i < 0 ? QStringLiteral("?") : c.value(i).text().trimmed();
            v << (text.isEmpty() ? QStringLiteral("-") : text);
        }
        out << v.join(' ');
    }
    return out;
}

// A step of a case: a round, a Stop (Close, then a new record as Start makes one).
struct Step {
    Step() = default;
    Step(QDateTime w, Counts c, std::map<QString, qint32> caps = {}, int line = 90)
        : when(std::move(w)), counts(std::move(c)), capacities(std::move(caps)), nearFull(line)
    {
    }
    QDateTime when;                       // invalid: a Stop and Start
    Counts counts;
    std::map<QString, qint32> capacities;
    int nearFull = 90;
};
Step stopStart() { return {}; }

} // namespace

TEST(OccupancyMinutes, OneRowPerHallAndMinuteWithTheLimitsInForce)
{
    ASSERT_TRUE(kZone);
    const QDate autumn(2026, 10, 25), spring(2026, 3, 29);
    const struct Case {
        const char *name;
        QDate day;
        std::vector<Step> steps;
        QStringList rows;
    } cases[] = {
        {"capacity and near line change mid-day: each minute keeps its own",
         kDay,
         {{at(kDay, 10, 0, 5), {{"01", 7}, {"02", 3}}, {{"01", 100}}, 90},
          {at(kDay, 10, 0, 40), {{"01", 9}, {"02", 3}}, {{"01", 100}}, 90},
          {at(kDay, 10, 1, 5), {{"01", 8}, {"02", 4}}, {{"01", 150}, {"02", 20}}, 80},
          {at(kDay, 10, 2, 5), {{"01", 8}}, {}, 80},
          {at(kDay, 10, 3, 0), {}, {}, 80}},
         {"01 10:00 7 9 9 100 90 60", "02 10:00 3 3 3 0 90 60", "01 10:01 8 8 8 150 80 60",
          "02 10:01 4 4 4 20 80 60", "01 10:02 8 8 8 0 80 60"}},
        {"Stop and Start within one minute",
         kDay,
         {{at(kDay, 10, 0, 5), {{"01", 5}}, {{"01", 50}}},
          {at(kDay, 10, 0, 20), {{"01", 8}}, {{"01", 50}}},
          stopStart(),
          {at(kDay, 10, 0, 40), {{"01", 3}}, {{"01", 60}}},
          {at(kDay, 10, 0, 50), {{"01", 4}}, {{"01", 60}}},
          stopStart()},
         {"01 10:00 3 8 4 60 90 60"}},
        {"capacity lowered and Start within the minute: full against the lower, kept full",
         kDay,
         {{at(kDay, 10, 0, 5), {{"01", 36}}, {{"01", 30}}},
          stopStart(),
          {at(kDay, 10, 0, 40), {{"01", 36}}, {{"01", 100}}, 80},
          stopStart()},
         {"01 10:00 36 36 36 30 90 60"}},
        {"capacity changed within a minute, full against neither: the highest, its count below it",
         kDay,
         {{at(kDay, 10, 0, 5), {{"01", 36}}, {{"01", 100}}},
          {at(kDay, 10, 0, 25), {{"01", 20}}, {{"01", 30}}, 80},
          {at(kDay, 10, 0, 45), {{"01", 29}}, {{"01", 30}}, 80},
          stopStart()},
         {"01 10:00 20 36 29 100 90 60"}},
        {"a part without a capacity that counted more: no capacity rather than a false full",
         kDay,
         {{at(kDay, 10, 0, 5), {{"01", 50}}},
          stopStart(),
          {at(kDay, 10, 0, 40), {{"01", 10}}, {{"01", 30}}},
          stopStart()},
         {"01 10:00 10 50 10 0 90 60"}},
        {"a clock set back into minutes written already",
         kDay,
         {{at(kDay, 10, 5, 0), {{"01", 5}}},
          {at(kDay, 10, 6, 0), {{"01", 6}}},
          {at(kDay, 10, 5, 30), {{"01", 2}}},
          {at(kDay, 10, 6, 10), {{"01", 7}}},
          stopStart()},
         {"01 10:05 2 5 2 0 90 60", "01 10:06 6 7 7 0 90 60"}},
        {"autumn: the two 02:30 are two minutes, each merged on its own",
         autumn,
         {{utc(autumn, 0, 30, 5), {{"01", 10}}},  // 02:30 summer time
          {utc(autumn, 0, 31, 0), {{"01", 11}}},
          {utc(autumn, 1, 30, 5), {{"01", 20}}},  // 02:30 winter time
          stopStart(),
          {utc(autumn, 1, 30, 50), {{"01", 25}}},
          stopStart()},
         {"01 02:30 10 10 10 0 90 120", "01 02:31 11 11 11 0 90 120", "01 02:30 20 25 25 0 90 60"}},
        {"spring: the hour that does not exist has no minute",
         spring,
         {{utc(spring, 0, 59, 30), {{"01", 1}}},  // 01:59 winter time
          {utc(spring, 1, 0, 30), {{"01", 2}}},   // 03:00 summer time
          stopStart()},
         {"01 01:59 1 1 1 0 90 60", "01 03:00 2 2 2 0 90 120"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        RecordingLog log;
        const common::InterfaceTexts texts(server::serverLanguageKeys());
        auto record = std::make_unique<server::OccupancyRecord>(dir.path(), &log, &texts);
        for (const Step &s : c.steps) {
            if (!s.when.isValid()) {
                record->Close();
                record = std::make_unique<server::OccupancyRecord>(dir.path(), &log, &texts);
                continue;
            }
            record->Observe(s.when, s.counts, s.capacities, s.nearFull);
        }
        record.reset();
        EXPECT_EQ(rowsOf(dir.path(), c.day), c.rows);
        EXPECT_TRUE(log.ordinary().isEmpty()) << log.ordinary().join('\n').toStdString();
        if (c.day == spring) {
            EXPECT_TRUE(rowsOf(dir.path(), c.day).filter(" 02:").isEmpty());
        }
    }
}

// A server killed and started again within one minute, and two copies writing the same minutes
// of one table at once: each hall's minute is one row holding what every copy saw of it.
TEST(OccupancyMinutes, KilledRestartedAndSideBySideCopiesLeaveOneRowPerMinute)
{
    ASSERT_TRUE(kZone);
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    {
        QTemporaryDir dir;
        const QString ready = dir.filePath("ready");
        testsupport::Child first;
        ASSERT_TRUE(first.start(OVI_OCCUPANCY_MINUTES_CHILD, env,
                                {dir.path(), "10:00:05=5", "10:00:20=9", "10:01:00=6", "10:01:20=1", "hang=" + ready}));
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(ready) && first.running() && t.elapsed() < testsupport::eventLimitMs)
            QThread::msleep(5);
        ASSERT_TRUE(QFileInfo::exists(ready));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.waitForExit(testsupport::eventLimitMs));
        // The killed copy's open minute 10:01 is lost; the new one's 10:01 is the only one.
        testsupport::Child second;
        ASSERT_TRUE(second.start(OVI_OCCUPANCY_MINUTES_CHILD, env, {dir.path(), "10:01:40=4", "close", "10:01:50=3", "close"}));
        ASSERT_TRUE(second.waitForExit(testsupport::eventLimitMs));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(rowsOf(dir.path(), kDay),
                  (QStringList{"01 10:00 5 9 9 0 90 60", "02 10:00 5 9 9 0 90 60", "01 10:01 3 4 3 0 90 60",
                               "02 10:01 3 4 3 0 90 60"}));
    }
    {
        QTemporaryDir dir;
        constexpr int first = 600, minutes = 90;
        testsupport::Child a, b;
        const QString plan = QStringLiteral("minutes=%1,%2,").arg(first).arg(minutes);
        ASSERT_TRUE(a.start(OVI_OCCUPANCY_MINUTES_CHILD, env, {dir.path(), plan + "0", "close"}));
        ASSERT_TRUE(b.start(OVI_OCCUPANCY_MINUTES_CHILD, env, {dir.path(), plan + "100", "close"}));
        ASSERT_TRUE(a.waitForExit(testsupport::eventLimitMs));
        ASSERT_TRUE(b.waitForExit(testsupport::eventLimitMs));
        ASSERT_EQ(a.exitCode(), 0);
        ASSERT_EQ(b.exitCode(), 0);
        std::map<QString, QStringList> byKey; // "AREA TIME" -> its rows
        for (const QString &row : rowsOf(dir.path(), kDay))
            byKey[row.section(' ', 0, 1)] << row;
        ASSERT_EQ(byKey.size(), size_t(2 * minutes));
        for (const auto &[key, rows] : byKey) {
            ASSERT_EQ(rows.size(), 1) << rows.join(" | ").toStdString();
            const QTime tm = QTime::fromString(key.section(' ', 1), "HH:mm");
            const int m = tm.hour() * 60 + tm.minute();
            const QStringList f = rows[0].split(' ');
            EXPECT_EQ(f[2].toInt(), m % 50) << rows[0].toStdString();
            EXPECT_EQ(f[3].toInt(), 100 + m % 50 + 7) << rows[0].toStdString();
            EXPECT_TRUE(f[4].toInt() == m % 50 + 7 || f[4].toInt() == 100 + m % 50 + 7) << rows[0].toStdString();
        }
    }
}

// A day's table begun before the record kept capacities gets the new fields in one rewrite that
// keeps its access; its rows keep their figures, with the new fields blank, and a minute begun
// again merges into its old row.
TEST(OccupancyMinutes, ADaysTableOfTheOldLayoutIsUpgradedWhole)
{
    ASSERT_TRUE(kZone);
    QTemporaryDir dir;
    tables::Layout old = tables::occupancyTable(kDay);
    old.fields.resize(5);
    tables::createTable(dir.path(), old);
    {
        db::Table t = db::Table::open(dir.path(), old.fileName);
        t.appendRow({db::Value("01"), db::Value("09:59"), db::Value(4), db::Value(6), db::Value(5)});
        t.appendRow({db::Value("01"), db::Value("10:00"), db::Value(5), db::Value(5), db::Value(5)});
    }
    const QString path = QDir(dir.path()).filePath(old.fileName);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    {
        server::OccupancyRecord record(dir.path(), nullptr, nullptr);
        record.Observe(at(kDay, 10, 0, 30), {{"01", 3}}, {{"01", 40}}, 75);
        record.Observe(at(kDay, 10, 1, 0), {{"01", 2}}, {{"01", 40}}, 75);
        record.Close();
        EXPECT_EQ(record.Waiting(), 0u);
    }
    EXPECT_EQ(db::Table::open(dir.path(), old.fileName).fields(), tables::occupancyTable(kDay).fields);
    EXPECT_EQ(rowsOf(dir.path(), kDay),
              (QStringList{"01 09:59 4 6 5 - - -", "01 10:00 3 5 3 40 75 60", "01 10:01 2 2 2 40 75 60"}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{old.fileName});
}

// On its own thread the record hands each closed minute over and returns; what it was handed is
// on disk once it is idle, the open minute after a Close.
TEST(OccupancyMinutes, OnItsOwnThreadTheCallerNeverWaitsForTheDisk)
{
    ASSERT_TRUE(kZone);
    QTemporaryDir dir;
    std::atomic<bool> hold{true};
    std::atomic<int> syncing{0};
    db::Table::setSyncHook([&](const QString &) {
        ++syncing;
        // Bounded, so that a record writing in the caller's thread fails here rather than hangs.
        QElapsedTimer held;
        held.start();
        while (hold && held.elapsed() < testsupport::eventLimitMs)
            QThread::msleep(1);
        return 0;
    });
    {
        server::OccupancyRecord record(dir.path(), nullptr, nullptr, server::OccupancyRecord::OnThread);
        record.Observe(at(kDay, 10, 0, 5), {{"01", 5}});
        record.Observe(at(kDay, 10, 1, 5), {{"01", 6}}); // 10:00 handed over
        // The writer is held in its sync, and rounds go on meanwhile.
        QElapsedTimer t;
        t.start();
        while (syncing == 0 && t.elapsed() < testsupport::eventLimitMs)
            QThread::msleep(1);
        ASSERT_GT(syncing.load(), 0);
        for (int m = 2; m < 5; ++m)
            record.Observe(at(kDay, 10, m, 5), {{"01", 6 + m}});
        EXPECT_FALSE(record.WaitIdle(std::chrono::milliseconds(0)));
        hold = false;
        record.Close();
        EXPECT_TRUE(record.WaitIdle(std::chrono::milliseconds(testsupport::eventLimitMs)));
        EXPECT_EQ(rowsOf(dir.path(), kDay),
                  (QStringList{"01 10:00 5 5 5 0 90 60", "01 10:01 6 6 6 0 90 60", "01 10:02 8 8 8 0 90 60",
                               "01 10:03 9 9 9 0 90 60", "01 10:04 10 10 10 0 90 60"}));
    }
    db::Table::setSyncHook({});
}
