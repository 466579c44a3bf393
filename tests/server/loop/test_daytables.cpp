// An answer stored in the day tables all or none, whichever write or sync of the table files
// fails and whether the disk recovers at once or only before the answer comes again; the answer
// sent again (it was not confirmed) is then stored exactly once.

#include "loopfixture.h"
#include "server/loop/daytables.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

const QDate kEve(2023, 12, 31), kNewYear(2024, 1, 1);
const QString kForeignRow = "12;1;08:00:00;1;1;0;01;02";

// Three records of the eve, into a day table that holds a row of another controller, and two of
// new year, into a table made for them.
std::vector<server::TransRow> answer()
{
    const server::ControllerDoors doors{{{0, "01", "02"}, {1, "03", "04"}}};
    std::vector<server::TransRow> rows;
    for (int i = 0; i < 5; ++i) {
        const QDateTime when = QDateTime(kEve, QTime(23, 59, 57)).addSecs(i);
        const auto record = sim::transactionRecord(0x00, std::uint16_t(i), 0, when);
        rows.push_back(server::parseTransaction(record.data(), "05", doors, QDate(2026, 12, 14)));
    }
    return rows;
}

void addForeignRow(const TestDatabase &base)
{
    tables::ensureDayTable(base.path(), kEve);
    db::Table t = db::Table::open(base.path(), tables::dayTableName(kEve));
    t.appendRow({db::Value("12"), db::Value("1"), db::Value("08:00:00"), db::Value(1), db::Value(1), db::Value(0),
                 db::Value("01"), db::Value("02")});
}

const QStringList kEveRows{kForeignRow, "05;1;23:59:57;0;0;0;01;02", "05;1;23:59:58;1;0;0;01;02",
                           "05;1;23:59:59;2;0;0;01;02"};
const QStringList kNewYearRows{"05;1;00:00:00;3;0;0;01;02", "05;1;00:00:01;4;0;0;01;02"};

struct HooksOff {
    ~HooksOff()
    {
        db::Table::setWriteHook({});
        db::Table::setSyncHook({});
    }
};

} // namespace

TEST(DayTables, FailedWriteOrSyncLeavesNoRowAndTheAnswerSentAgainIsStoredOnce)
{
    HooksOff off;
    // How many writes and syncs of table files one answer makes.
    int writes = 0, syncs = 0;
    {
        TestDatabase base;
        addForeignRow(base);
        db::Table::setWriteHook([&](qint64 size) { ++writes; return size; });
        db::Table::setSyncHook([&](const QString &) { ++syncs; return 0; });
        ASSERT_TRUE(server::DayTableStore(base.path()).StoreAnswer("05", answer()).stored);
        db::Table::setWriteHook({});
        db::Table::setSyncHook({});
        EXPECT_EQ(base.dayRows(kEve), kEveRows);
        EXPECT_EQ(base.dayRows(kNewYear), kNewYearRows);
    }
    ASSERT_EQ(writes, 21) << "the new table, then four writes for each of the five appends";
    ASSERT_EQ(syncs, 3) << "the new table's name, then each day table once";

    struct Case {
        bool sync;       // the sync fails, else the write
        int index;       // which one, from 1
        bool recovers;   // only that one fails; else every one from it on, until the answer comes again
    };
    std::vector<Case> cases;
    for (bool recovers : {true, false}) {
        for (int i = 1; i <= writes; ++i)
            cases.push_back({false, i, recovers});
        for (int i = 1; i <= syncs; ++i)
            cases.push_back({true, i, recovers});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("%1 %2 fails%3")
                         .arg(c.sync ? "sync" : "write")
                         .arg(c.index)
                         .arg(c.recovers ? "" : ", and every one after it")
                         .toStdString());
        TestDatabase base;
        addForeignRow(base);
        int write = 0, sync = 0;
        const auto fails = [&](int n) { return n == c.index || (!c.recovers && n > c.index); };
        if (c.sync)
            db::Table::setSyncHook([&](const QString &) { return fails(++sync) ? EIO : 0; });
        else
            db::Table::setWriteHook([&](qint64 size) -> qint64 { return fails(++write) ? 0 : size; });
        const server::StoreOutcome failed = server::DayTableStore(base.path()).StoreAnswer("05", answer());
        db::Table::setWriteHook({});
        db::Table::setSyncHook({});
        EXPECT_FALSE(failed.stored) << "not stored: the answer is not confirmed";
        EXPECT_FALSE(failed.error.isEmpty());
        if (c.recovers) {
            EXPECT_EQ(base.dayRows(kEve), QStringList{kForeignRow}) << "no row of the answer is live";
            EXPECT_EQ(base.dayRows(kNewYear), QStringList());
        }

        // The controller sends the same answer again.
        server::DayTableStore store(base.path());
        const server::StoreOutcome again = store.StoreAnswer("05", answer());
        EXPECT_TRUE(again.stored) << again.error.toStdString();
        EXPECT_EQ(again.storedBefore, 0);
        store.AnswerConfirmed("05", 5);
        EXPECT_EQ(base.dayRows(kEve), kEveRows) << "every record once";
        EXPECT_EQ(base.dayRows(kNewYear), kNewYearRows) << "every record once";
        EXPECT_FALSE(QFile::exists(store.NotePath("05")));
    }
}

TEST(DayTables, RowsThatCannotBeTakenBackKeepTheAnswerOut)
{
    // A store killed while writing left rows behind; the day table cannot be written when the
    // answer comes again, so those rows cannot be taken back: nothing more is stored (it would
    // stand twice) and the note stays for the next try.
    HooksOff off;
    TestDatabase base;
    addForeignRow(base);
    const QString notePath = server::DayTableStore(base.path()).NotePath("05");
    ASSERT_TRUE(server::DayTableStore(base.path()).StoreAnswer("05", answer()).stored);
    QByteArray note = readAll(notePath);
    ASSERT_TRUE(note.startsWith("stored\n"));
    writeAll(notePath, note.replace(0, 6, "storing"));

    db::Table::setSyncHook([](const QString &) { return EIO; });
    const server::StoreOutcome refused = server::DayTableStore(base.path()).StoreAnswer("05", answer());
    db::Table::setSyncHook({});
    EXPECT_FALSE(refused.stored);
    EXPECT_EQ(refused.table, tables::dayTableName(kEve));
    EXPECT_TRUE(readAll(notePath).startsWith("storing\n"));

    server::DayTableStore store(base.path());
    EXPECT_TRUE(store.StoreAnswer("05", answer()).stored);
    store.AnswerConfirmed("05", 5);
    EXPECT_EQ(base.dayRows(kEve), kEveRows);
    EXPECT_EQ(base.dayRows(kNewYear), kNewYearRows);
}

TEST(DayTables, RowsTakenBackAreOnDiskBeforeTheNoteForgetsThem)
{
    // A store killed while writing left its rows; the next store takes them back, and each day
    // table is synced while the note of the killed store still stands, with none of them live.
    HooksOff off;
    TestDatabase base;
    addForeignRow(base);
    const QString notePath = server::DayTableStore(base.path()).NotePath("05");
    ASSERT_TRUE(server::DayTableStore(base.path()).StoreAnswer("05", answer()).stored);
    QByteArray note = readAll(notePath);
    writeAll(notePath, note.replace(0, 6, "storing"));
    const QByteArray killed = readAll(notePath);

    QStringList syncs; // table, whether the killed store's note stood, the table's live rows
    db::Table::setSyncHook([&](const QString &name) {
        const QDate date = name.startsWith("2023") ? kEve : kNewYear;
        syncs << QString("%1 %2 %3").arg(name).arg(readAll(notePath) == killed ? "note" : "-").arg(base.dayRows(date).size());
        return 0;
    });
    server::DayTableStore store(base.path());
    EXPECT_TRUE(store.StoreAnswer("05", answer()).stored);
    db::Table::setSyncHook({});
    EXPECT_EQ(syncs, QStringList({"20231231.dbf note 1", "20240101.dbf note 0", "20231231.dbf - 4", "20240101.dbf - 2"}));
    store.AnswerConfirmed("05", 5);
    EXPECT_EQ(base.dayRows(kEve), kEveRows);
    EXPECT_EQ(base.dayRows(kNewYear), kNewYearRows);
}

TEST(DayTables, NoteThatCannotSayStoredKeepsTheAnswerOut)
{
    // The rows are written and synced, but the note cannot be marked stored (a directory stands
    // in its place): the answer does not count as stored, so it is not confirmed, and its rows go.
    HooksOff off;
    TestDatabase base;
    addForeignRow(base);
    const QString notePath = server::DayTableStore(base.path()).NotePath("05");
    db::Table::setSyncHook([&](const QString &) {
        if (QFileInfo(notePath).isFile()) {
            QFile::remove(notePath);
            QDir().mkpath(notePath + "/in the way");
        }
        return 0;
    });
    const server::StoreOutcome failed = server::DayTableStore(base.path()).StoreAnswer("05", answer());
    db::Table::setSyncHook({});
    EXPECT_FALSE(failed.stored);
    EXPECT_EQ(base.dayRows(kEve), QStringList{kForeignRow});
    EXPECT_FALSE(base.dayTableExists(kNewYear));

    QDir(notePath).removeRecursively();
    server::DayTableStore store(base.path());
    EXPECT_TRUE(store.StoreAnswer("05", answer()).stored);
    store.AnswerConfirmed("05", 5);
    EXPECT_EQ(base.dayRows(kEve), kEveRows);
    EXPECT_EQ(base.dayRows(kNewYear), kNewYearRows);
}
