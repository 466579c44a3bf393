#include "platform/db/dbf.h"

#include "readers.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

using db::DbError;
using db::Table;
using db::Value;
using testsupport::readAll;

namespace {

// Rows as this layer sees them, in dbfread's form ("name|count", NULL for none).
QStringList ourRows(const QString &dir)
{
    Table t = Table::open(dir, "day");
    QStringList rows;
    for (db::Cursor c(t); c.next();) {
        if (c.deleted())
            continue;
        const Value n = c.value(1);
        rows << c.value(0).text() + "|" + (n.isNull() ? QStringLiteral("NULL") : n.text());
    }
    return rows;
}

QStringList pgRows(const QString &path)
{
    QStringList rows = dbtest::pgdbfRows(path);
    for (QString &r : rows)
        r = r.replace('\t', '|').replace("\\N", "NULL");
    return rows;
}

struct HookReset {
    ~HookReset()
    {
        Table::setWriteHook(nullptr);
        Table::setSyncHook(nullptr);
    }
};

} // namespace

// An append writes the record marked deleted with the end marker, the count, the live flag and
// the date, in that order. A failure at any point puts every byte back, so the table is as it
// was for every reader, and the next append is clean.
TEST(Faults, AppendInterruptedAtEveryWriteBoundary)
{
    HookReset reset;
    struct Case { const char *what; int failingWrite; int bytesLetThrough; };
    const Case cases[] = {
        {"nothing of the record", 1, 0},
        {"one byte of the record", 1, 1},
        {"all but one byte of the record", 1, 15},
        {"record without end marker", 1, 16},
        {"record and marker without count", 2, 0},
        {"count without the live flag", 3, 0},
        {"live, date not written", 4, 0},
        {"date written half", 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        Table::create(dir.path(), "day.dbf", {{"NAME", 'C', 10, 0}, {"CNT", 'N', 5, 0}});
        QByteArray before;
        {
            Table t = Table::open(dir.path(), "day");
            t.appendRow({Value("first"), Value(1)});
            t.appendRow({Value("second"), Value()});
            ASSERT_EQ(t.recordLength(), 16);
            before = readAll(dir.filePath("day.dbf"));
            int writes = 0;
            Table::setWriteHook([&](qint64 size) { return ++writes == c.failingWrite ? c.bytesLetThrough : size; });
            EXPECT_THROW(t.appendRow({Value("torn"), Value(99999)}), DbError);
            Table::setWriteHook(nullptr);
        }
        EXPECT_TRUE(readAll(dir.filePath("day.dbf")) == before) << "the table changed on a failed append";
        const QString path = dir.filePath("day.dbf");
        QStringList expected = {"first|1", "second|NULL"};
        EXPECT_EQ(ourRows(dir.path()), expected);
        EXPECT_EQ(dbtest::dbfreadRows(path), expected);
        EXPECT_EQ(pgRows(path), expected);

        Table::open(dir.path(), "day").appendRow({Value("next"), Value(7)});
        expected << "next|7";
        EXPECT_EQ(ourRows(dir.path()), expected);
        EXPECT_EQ(dbtest::dbfreadRows(path), expected);
        EXPECT_EQ(pgRows(path), expected);
        const QByteArray file = readAll(path);
        EXPECT_EQ(file.size(), 32 + 2 * 32 + 1 + Table::open(dir.path(), "day").recordCount() * 16 + 1);
        EXPECT_EQ(file.back(), '\x1A');
    }
}

// A sync that the system refuses is reported, naming the table and the system's reason; the one
// that goes through reaches the file.
TEST(Faults, FailedSyncIsReported)
{
    HookReset reset;
    QTemporaryDir dir;
    Table::create(dir.path(), "Day.dbf", {{"NAME", 'C', 10, 0}});
    Table t = Table::open(dir.path(), "day");
    t.appendRow({Value("first")});
    QStringList synced;
    Table::setSyncHook([&](const QString &name) {
        synced << name;
        return synced.size() == 1 ? EIO : 0;
    });
    try {
        t.sync();
        ADD_FAILURE() << "a failed sync passed for a good one";
    } catch (const DbError &e) {
        EXPECT_EQ(e.object(), "Day.dbf");
        EXPECT_EQ(e.reason(), "cannot write to disk: " + QString::fromLocal8Bit(std::strerror(EIO)));
    }
    EXPECT_NO_THROW(t.sync());
    EXPECT_EQ(synced, QStringList({"Day.dbf", "Day.dbf"}));
}

// A new table whose name the system cannot put on disk is reported and not left behind, so a
// caller that retries makes it anew; a directory sync that goes through makes it.
TEST(Faults, CreateReportsAFailedDirectorySync)
{
    HookReset reset;
    QTemporaryDir dir;
    QStringList synced;
    Table::setSyncHook([&](const QString &name) {
        synced << name;
        return EIO;
    });
    try {
        Table::create(dir.path(), "20240101.dbf", {{"NAME", 'C', 10, 0}});
        ADD_FAILURE() << "a table whose name is not on disk counted as made";
    } catch (const DbError &e) {
        EXPECT_EQ(e.object(), "20240101.dbf");
        EXPECT_EQ(e.systemError(), EIO);
        EXPECT_EQ(e.reason(), "cannot write to disk: " + qt_error_string(EIO));
    }
    EXPECT_EQ(synced, QStringList{dir.path()});
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    Table::setSyncHook(nullptr);
    Table::create(dir.path(), "20240101.dbf", {{"NAME", 'C', 10, 0}});
    EXPECT_EQ(Table::open(dir.path(), "20240101").recordCount(), 0u);
}

// A reader walking a table while another process appends never sees a torn row.
TEST(Faults, ReaderDuringAppendsSeesOnlyWholeRows)
{
    QTemporaryDir dir;
    Table::create(dir.path(), "day.dbf", {{"NAME", 'C', 10, 0}, {"CNT", 'N', 5, 0}});
    const pid_t child = ::fork();
    if (child == 0) {
        Table t = Table::open(dir.path(), "day");
        for (int i = 0; i < 3000; ++i)
            t.appendRow({Value(QStringLiteral("row%1").arg(i)), Value(i)});
        ::_exit(0);
    }
    Table t = Table::open(dir.path(), "day");
    quint32 last = 0;
    for (int pass = 0; pass < 200 && last < 3000; ++pass) {
        quint32 n = 0;
        for (db::Cursor c(t, 7); c.next(); ++n) {
            ASSERT_EQ(c.value(0).text(), QStringLiteral("row%1").arg(c.recno()));
            ASSERT_EQ(c.integer(1), qint64(c.recno()));
        }
        EXPECT_GE(n, last);
        last = n;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(t.recordCount(), 3000u);
}
