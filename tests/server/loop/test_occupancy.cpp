// The occupancy record on its own: which rows the rounds of each minute give, where they go, and
// what a full disk, a read-only folder and a kill leave behind.

#include "../link/recordinglog.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/texts.h"
#include "server/loop/occupancy.h"
#include "support/fulldisk.h"
#include "support/asuser.h"
#include "support/programfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

using testsupport::RecordingLog;

namespace {

using Counts = std::vector<std::pair<QString, qint64>>;

const QDate kDay(2026, 3, 14);

QDateTime at(const QDate &d, int h, int m, int s = 0)
{
    return QDateTime(d, QTime(h, m, s));
}

// Live rows of a day's occupancy table as "AREA TIME min max last"; empty when there is none.
QStringList occRows(const QString &dir, const QDate &date)
{
    QStringList out;
    if (db::Table::find(dir, tables::occupancyTableName(date)).isEmpty())
        return out;
    const db::Table t = db::Table::open(dir, tables::occupancyTableName(date));
    for (db::Cursor c(t); c.next();) {
        if (c.deleted())
            continue;
        QStringList v;
        for (const char *f : {"AREA", "TIME", "CNT_MIN", "CNT_MAX", "CNT_LAST"})
            v << c.value(t.fieldIndex(f)).text().trimmed();
        out << v.join(' ');
    }
    return out;
}

struct Round {
    QDateTime when;
    Counts counts;
};

} // namespace

TEST(OccupancyRecord, RoundsOfAMinuteBecomeOneRowPerHall)
{
    const QDate next = kDay.addDays(1);
    const struct Case {
        const char *name;
        std::vector<Round> rounds;
        bool close;                                 // Close after the rounds (a Stop)
        std::map<QDate, QStringList> rows;
    } cases[] = {
        {"lowest, highest and last of the minute's rounds",
         {{at(kDay, 10, 0, 5), {{"01", 7}}}, {at(kDay, 10, 0, 25), {{"01", 3}}}, {at(kDay, 10, 0, 45), {{"01", 12}}},
          {at(kDay, 10, 0, 59), {{"01", 9}}}, {at(kDay, 10, 1, 0), {{"01", 9}}}},
         false,
         {{kDay, {"01 10:00 3 12 9"}}}},
        {"the open minute waits for a later round",
         {{at(kDay, 10, 0, 5), {{"01", 7}}}},
         false,
         {}},
        {"a Stop writes the open minute as it stands",
         {{at(kDay, 10, 0, 5), {{"01", 7}}}, {at(kDay, 10, 0, 20), {{"01", 8}}}},
         true,
         {{kDay, {"01 10:00 7 8 8"}}}},
        {"a hall without a valid count in a minute has no row; others do",
         {{at(kDay, 10, 0, 5), {{"01", 1}, {"02", 20}}}, {at(kDay, 10, 1, 5), {{"02", 21}}},
          {at(kDay, 10, 2, 5), {{"01", 4}, {"02", 22}}}, {at(kDay, 10, 3, 0), {}}},
         false,
         {{kDay, {"01 10:00 1 1 1", "02 10:00 20 20 20", "02 10:01 21 21 21", "01 10:02 4 4 4", "02 10:02 22 22 22"}}}},
        {"minutes without rounds are a gap, never zero",
         {{at(kDay, 10, 0, 5), {{"01", 5}}}, {at(kDay, 10, 7, 5), {{"01", 6}}}, {at(kDay, 10, 8, 0), {}}},
         false,
         {{kDay, {"01 10:00 5 5 5", "01 10:07 6 6 6"}}}},
        {"midnight: each minute in the table of its own date",
         {{at(kDay, 23, 59, 30), {{"01", 5}}}, {at(next, 0, 0, 10), {{"01", 2}}}, {at(next, 0, 1, 0), {}}},
         false,
         {{kDay, {"01 23:59 5 5 5"}}, {next, {"01 00:00 2 2 2"}}}},
        {"negative counts and counts beyond the field",
         {{at(kDay, 9, 0), {{"01", -3}, {"02", 123456789}}}, {at(kDay, 9, 1), {}}},
         false,
         {{kDay, {"01 09:00 -3 -3 -3", "02 09:00 99999999 99999999 99999999"}}}},
        {"a clock set back starts a new minute and keeps the one before",
         {{at(kDay, 10, 5, 0), {{"01", 5}}}, {at(kDay, 10, 4, 30), {{"01", 6}}}, {at(kDay, 10, 6, 0), {}}},
         false,
         {{kDay, {"01 10:05 5 5 5", "01 10:04 6 6 6"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        RecordingLog log;
        const common::InterfaceTexts texts(server::serverLanguageKeys());
        {
            server::OccupancyRecord record(dir.path(), &log, &texts);
            for (const Round &r : c.rounds)
                record.Observe(r.when, r.counts);
            if (c.close)
                record.Close();
        }
        for (const QDate &d : {kDay, next}) {
            const auto it = c.rows.find(d);
            EXPECT_EQ(occRows(dir.path(), d), it == c.rows.end() ? QStringList() : it->second) << d.toString().toStdString();
        }
        EXPECT_TRUE(log.ordinary().isEmpty()) << log.ordinary().join('\n').toStdString();
    }
}

TEST(OccupancyRecord, TableLayoutAndNameKeepOutOfTheDayTables)
{
    QTemporaryDir dir;
    server::OccupancyRecord record(dir.path(), nullptr, nullptr);
    record.Observe(at(kDay, 8, 0), {{"01", 1}});
    record.Close();
    EXPECT_EQ(QDir(dir.path()).entryList({"*.dbf"}, QDir::Files), QStringList{"occ_20260314.dbf"});
    const db::Table t = db::Table::open(dir.path(), "occ_20260314.dbf");
    EXPECT_EQ(t.fields(), tables::occupancyTable(kDay).fields);
    EXPECT_FALSE(t.indexTag().has_value());
    // A day table of the same date is another file.
    EXPECT_NE(tables::occupancyTableName(kDay), tables::dayTableName(kDay));
    EXPECT_TRUE(db::Table::find(dir.path(), tables::dayTableName(kDay)).isEmpty());
}

TEST(OccupancyRecord, CodePageIsTheOtherTables)
{
    QTemporaryDir dir;
    tables::ensureDayTable(dir.path(), kDay);
    tables::ensureOccupancyTable(dir.path(), kDay);
    EXPECT_EQ(db::Table::open(dir.path(), tables::occupancyTableName(kDay)).header().codePage,
              db::Table::open(dir.path(), tables::dayTableName(kDay)).header().codePage);
}

// A full disk and then a read-only folder: each logged once in the program's words, the server's
// rounds go on, and once the folder takes writes again every waiting minute is written, once.
TEST(OccupancyRecord, RefusedFolderIsLoggedOnceAndTheMinutesFollowLater)
{
    testsupport::FullDisk disk(512 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    RecordingLog log;
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    server::OccupancyRecord record(disk.path(), &log, &texts);
    int minute = 0;
    auto rounds = [&](int minutes) {
        for (int i = 0; i < minutes; ++i, ++minute)
            for (int s : {0, 30})
                record.Observe(at(kDay, 12, 0).addSecs(minute * 60 + s), {{"01", minute}, {"02", minute + s}});
    };
    rounds(3);
    ASSERT_EQ(occRows(disk.path(), kDay).size(), 4); // minutes 0 and 1 of both halls

    ASSERT_TRUE(disk.fill());
    // A table of a new day cannot be made, and more rows do not fit into today's either.
    rounds(200);
    const QStringList full = log.ordinary();
    ASSERT_EQ(full.size(), 1) << full.join('\n').toStdString();
    EXPECT_TRUE(full[0].startsWith(QString::fromUtf8("|! Невозможно записать заполненность залов в таблицу 'occ_20260314.dbf'")))
        << full[0].toStdString();
    EXPECT_TRUE(full[0].contains(QString::fromUtf8("нет места"), Qt::CaseInsensitive)) << full[0].toStdString();
    EXPECT_GT(record.Waiting(), 0u);

    // Read-only with space again: refused for another reason, still nothing lost.
    ASSERT_TRUE(QFile::remove(disk.filePath("filler")));
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    log.clear();
    // A full disk's refusal was logged already: the read-only folder is the same outage.
    rounds(2);
    EXPECT_TRUE(log.ordinary().isEmpty()) << log.ordinary().join('\n').toStdString();
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT, nullptr), 0);

    rounds(1);
    EXPECT_EQ(record.Waiting(), 0u);
    const QStringList back = log.ordinary();
    ASSERT_EQ(back.size(), 1) << back.join('\n').toStdString();
    EXPECT_TRUE(back[0].startsWith(QString::fromUtf8("|Заполненность залов снова записывается в таблицу 'occ_20260314.dbf'. Минут ждало записи: ")))
        << back[0].toStdString();
    // Every closed minute once, in order, with its figures.
    const QStringList rows = occRows(disk.path(), kDay);
    ASSERT_EQ(rows.size(), 2 * (minute - 1));
    for (int m = 0; m < minute - 1; ++m) {
        const QString time = QTime(12, 0).addSecs(m * 60).toString("HH:mm");
        EXPECT_EQ(rows[2 * m], QStringLiteral("01 %1 %2 %2 %2").arg(time).arg(m));
        EXPECT_EQ(rows[2 * m + 1], QStringLiteral("02 %1 %2 %3 %3").arg(time).arg(m).arg(m + 30));
    }
}

TEST(OccupancyRecord, ReadOnlyFolderIsNamedInEnglishToo)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    RecordingLog log;
    common::InterfaceTexts texts(server::serverLanguageKeys());
    texts.load(QDir(QStringLiteral(OVI_SERVER_LANGUAGES)).filePath("Eng_srv.ini"));
    server::OccupancyRecord record(disk.path(), &log, &texts);
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    record.Observe(at(kDay, 7, 0), {{"05", 4}});
    record.Observe(at(kDay, 7, 1), {{"05", 4}});
    const QStringList lines = log.ordinary();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("|! Cannot write the halls' occupancy to the table 'occ_20260314.dbf'")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(disk.path())) << lines[0].toStdString();
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(disk.path()).constData(), nullptr, MS_REMOUNT, nullptr), 0);
    record.Close();
    EXPECT_EQ(occRows(disk.path(), kDay), (QStringList{"05 07:00 4 4 4", "05 07:01 4 4 4"}));
}

// A sync that fails leaves nothing it may have lost counted as written: the rows wait and go in
// with the next minute's write. A minute may then be there twice, which the report counts once.
TEST(OccupancyRecord, RowsOfAFailedSyncWaitAndAreWrittenAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    RecordingLog log;
    const common::InterfaceTexts texts(server::serverLanguageKeys());
    server::OccupancyRecord record(dir.path(), &log, &texts);
    int failing = 0;
    db::Table::setSyncHook([&](const QString &) { return failing > 0 ? (--failing, EIO) : 0; });
    record.Observe(at(kDay, 9, 0), {{"01", 3}});
    record.Observe(at(kDay, 9, 1), {{"01", 4}}); // 09:00 written, its table made
    failing = 1;
    record.Observe(at(kDay, 9, 2), {{"01", 5}}); // 09:01 appended, its sync fails
    EXPECT_EQ(record.Waiting(), 1u);
    ASSERT_EQ(log.ordinary().size(), 1);
    EXPECT_TRUE(log.ordinary()[0].contains(QString::fromUtf8("occ_20260314.dbf"))) << log.ordinary()[0].toStdString();
    record.Observe(at(kDay, 9, 3), {{"01", 6}});
    db::Table::setSyncHook({});
    EXPECT_EQ(record.Waiting(), 0u);
    QStringList rows = occRows(dir.path(), kDay);
    rows.removeDuplicates();
    EXPECT_EQ(rows, (QStringList{"01 09:00 3 3 3", "01 09:01 4 4 4", "01 09:02 5 5 5"}));
}

// In a shared folder the record's tables are the group's, as the day tables are: made by one
// member under its umask, with the folder's group, and written on by another member after it.
TEST(OccupancyRecord, TablesInASharedFolderAreTheGroupsAsTheDayTables)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    ASSERT_EQ(::chown(folder.constData(), 0, 61000), 0);
    ASSERT_EQ(::chmod(folder.constData(), 02775), 0);
    const auto statOf = [&](const QString &name) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(QDir(dir.path()).filePath(name)).constData(), &st), 0) << name.toStdString();
        return st;
    };
    for (const mode_t umask : {mode_t(002), mode_t(022)}) {
        const QDate day = kDay.addDays(umask);
        {
            testsupport::AsUser member({61002, 61002, {61000}, umask});
            ASSERT_TRUE(member.ok());
            tables::ensureDayTable(dir.path(), day);
            server::OccupancyRecord record(dir.path(), nullptr, nullptr);
            record.Observe(at(day, 10, 0), {{"01", 7}});
            record.Close();
        }
        const struct stat dayTable = statOf(tables::dayTableName(day));
        const struct stat occ = statOf(tables::occupancyTableName(day));
        EXPECT_EQ(occ.st_mode & 07777, dayTable.st_mode & 07777) << "umask " << umask;
        EXPECT_EQ(occ.st_mode & 07777, 0666 & ~umask) << "umask " << umask;
        EXPECT_EQ(occ.st_gid, 61000u);
        EXPECT_EQ(occ.st_uid, 61002u);
        if (umask != 002)
            continue;
        // Another member of the group writes the next minutes into the same table.
        {
            testsupport::AsUser other({61003, 61003, {61000}, umask});
            ASSERT_TRUE(other.ok());
            server::OccupancyRecord record(dir.path(), nullptr, nullptr);
            record.Observe(at(day, 10, 1), {{"01", 8}});
            record.Close();
            EXPECT_EQ(record.Waiting(), 0u);
        }
        EXPECT_EQ(occRows(dir.path(), day), (QStringList{"01 10:00 7 7 7", "01 10:01 8 8 8"}));
    }
}

// A writer killed at random moments of its writes: every table stays readable, each row is
// whole, no minute of a hall is there twice, and only the minute being written may miss halls.
TEST(OccupancyRecord, KilledWriterLeavesReadableTablesAndWholeMinutes)
{
    QTemporaryDir dir;
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    std::mt19937 random(std::random_device{}());
    constexpr int halls = 20;
    int start = 0; // first minute of the next run: after the last one found
    int kills = 0;
    std::set<int> partial;
    for (int run = 0; run < 6; ++run) {
        testsupport::Child child;
        ASSERT_TRUE(child.start(OVI_OCCUPANCY_CHILD, env, {dir.path(), QString::number(start), QString::number(halls)}));
        // Wait for the run's first row, then let it write for a while.
        QElapsedTimer t;
        t.start();
        // The writer holds a table it is making for itself alone: a look at that moment sees no new row.
        const auto rowsNow = [&](int none) {
            try {
                return int(occRows(dir.path(), kDay).size() + occRows(dir.path(), kDay.addDays(1)).size());
            } catch (const db::DbError &) {
                return none;
            }
        };
        const int before = rowsNow(0);
        while (t.elapsed() < testsupport::eventLimitMs && rowsNow(before) == before)
            QThread::msleep(1);
        QThread::msleep(std::uniform_int_distribution<int>(0, 40)(random));
        child.signal(SIGKILL);
        ASSERT_TRUE(child.waitForExit(testsupport::eventLimitMs));
        kills += child.normalExit() ? 0 : 1;

        // Read back: the figures of a minute m are m % 500, +7, +3 in every hall.
        std::map<std::pair<int, int>, int> seen; // (minute, hall) -> times
        std::map<int, int> hallsOf;
        for (const QDate &d : {kDay, kDay.addDays(1)}) {
            for (const QString &row : occRows(dir.path(), d)) {
                const QStringList f = row.split(' ');
                ASSERT_EQ(f.size(), 5) << row.toStdString();
                const QTime tm = QTime::fromString(f[1], "HH:mm");
                ASSERT_TRUE(tm.isValid()) << row.toStdString();
                const int m = (d == kDay ? 0 : 1440) + tm.hour() * 60 + tm.minute();
                const int base = m % 500;
                EXPECT_EQ(f[2].toInt(), base) << row.toStdString();
                EXPECT_EQ(f[3].toInt(), base + 7) << row.toStdString();
                EXPECT_EQ(f[4].toInt(), base + 3) << row.toStdString();
                ++seen[{m, f[0].toInt()}];
                ++hallsOf[m];
            }
        }
        for (const auto &[key, times] : seen)
            ASSERT_EQ(times, 1) << "minute " << key.first << " hall " << key.second;
        ASSERT_FALSE(hallsOf.empty());
        const int last = hallsOf.rbegin()->first;
        partial.insert(last); // the minute being written when the run was killed
        // No minute missing, and only a killed run's last minute may lack halls.
        for (int m = 0; m <= last; ++m) {
            ASSERT_TRUE(hallsOf.count(m)) << "minute " << m << " lost";
            if (hallsOf[m] != halls) {
                EXPECT_TRUE(partial.count(m)) << "minute " << m << " has " << hallsOf[m] << " halls";
            }
        }
        start = last + 1;
    }
    EXPECT_GE(kills, 1);
    EXPECT_GT(start, 0);
}
