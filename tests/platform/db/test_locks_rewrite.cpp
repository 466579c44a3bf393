/*
 * Tests table locking and structural rewrites across processes. A forked Holder keeps a table
 * open, shared or exclusive, while the parent tries its own opens, and a forked probe reports
 * whether a TableHold can be taken. The rewrite tests check replace, addFields and pack on tables
 * filled with appendRow and markDeleted. Children report through a pipe byte or their exit code,
 * and the parent always waits on that before it acts, so each check sees the child's open either
 * done or given up.
 */
#include "platform/db/dbf.h"

#include "readers.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/wait.h>
#include <unistd.h>

using db::DbError;
using db::FieldDef;
using db::OpenOptions;
using db::Table;
using db::Value;
using testsupport::readAll;

namespace {

// Another process holding a table open through this layer, until released.
class Holder {
public:
    // Blocks until the child has tried to open. The child sends one byte on the up pipe, 'R' after
    // a successful open or 'F' if the open threw, and then waits on the down pipe, so the table
    // stays open until the parent closes its end.
    Holder(const QString &dir, const QString &name, bool exclusive)
    {
        int up[2], down[2];
        // If either pipe cannot be made, the run aborts rather than leaving a Holder without a
        // child.
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // The byte stays 'F' when Table::open throws, so the catch block sends the failure
            // byte.
            char c = 'F';
            try {
                OpenOptions o;
                o.exclusive = exclusive;
                Table t = Table::open(dir, name, o);
                c = 'R';
                (void)!::write(up[1], &c, 1);
                (void)!::read(down[0], &c, 1);
            } catch (...) {
                (void)!::write(up[1], &c, 1);
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        toChild_ = down[1];
        char c = 0;
        (void)!::read(up[0], &c, 1);
        ::close(up[0]);
        // A failed read or a child that died leaves c at 0, which also counts as not opened.
        opened_ = c == 'R';
    }
    // Closing the write end releases the child, and waitpid makes sure its open is gone before a
    // following open in the parent.
    ~Holder()
    {
        ::close(toChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool opened() const { return opened_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool opened_ = false;
};

// Each test gets its own temporary directory, and exclusive() builds the options for an exclusive
// open.
class RewriteTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &f) const { return dir.filePath(f); }
    static OpenOptions exclusive()
    {
        OpenOptions o;
        o.exclusive = true;
        return o;
    }
};

} // namespace

// The table is created as "Sp_door.dbf" and opened as "sp_door" and "SP_DOOR", so names match
// regardless of case.
TEST_F(RewriteTest, ExclusiveOpenIsRefusedWhileAnotherProcessHoldsTheTable)
{
    Table::create(dir.path(), "Sp_door.dbf", {{"NUM_COUNT", 'C', 2, 0}});
    {
        Holder other(dir.path(), "sp_door", false);
        ASSERT_TRUE(other.opened());
        try {
            Table::open(dir.path(), "SP_DOOR", exclusive());
            FAIL() << "exclusive open succeeded";
        } catch (const DbError &e) {
            // The message names the file as it is on disk, not in the case passed to open.
            EXPECT_EQ(e.message(), "Sp_door.dbf: table is in use by another program");
        }
        // Shared users live together.
        EXPECT_NO_THROW(Table::open(dir.path(), "Sp_door"));
    }
    {
        Holder other(dir.path(), "sp_door", true);
        ASSERT_TRUE(other.opened());
        // An exclusive holder elsewhere refuses even a shared open here.
        EXPECT_THROW(Table::open(dir.path(), "Sp_door"), DbError);
    }
    // Once the other process is gone the table is free.
    EXPECT_NO_THROW(Table::open(dir.path(), "Sp_door", exclusive()));
    // And an exclusive holder here keeps another process out.
    Table mine = Table::open(dir.path(), "Sp_door", exclusive());
    // The constructor returns only after the child's open has failed here, so opened() is already
    // final.
    Holder other(dir.path(), "sp_door", false);
    EXPECT_FALSE(other.opened());
}

namespace {

// Whether another process can take the hold of a table (it lets go at once).
bool holdFreeElsewhere(const QString &dir, const QString &name)
{
    // The child exits 0 if the hold was taken, 1 if it was refused, and 2 if tryTake threw. Only 0
    // counts as free, and the hold ends with the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            code = db::TableHold::tryTake(dir, name) ? 0 : 1;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(RewriteTest, AHoldHasOneHolderAndPassesToTheTableThatReplacesIt)
{
    Table::create(dir.path(), "Report.dbf", {{"TITLE", 'C', 10, 0}});
    // The temporary Table closes at the end of this statement. The row gives replace something to
    // drop.
    Table(Table::open(dir.path(), "Report")).appendRow({Value("x")});
    // The index file beside the table is expected to be removed by replace (checked below).
    testsupport::writeAll(path("Report.cdx"), QByteArray(600, 'x'));
    EXPECT_TRUE(holdFreeElsewhere(dir.path(), "report"));
    std::optional<db::TableHold> hold = db::TableHold::tryTake(dir.path(), "REPORT.DBF");
    ASSERT_TRUE(hold.has_value());
    EXPECT_FALSE(holdFreeElsewhere(dir.path(), "report"));
    // A second hold is refused even in the process that already holds, whatever the case of the
    // name.
    EXPECT_FALSE(db::TableHold::tryTake(dir.path(), "Report").has_value()) << "nor in this process";
    {
        // The table is opened and written as usual meanwhile, and packed by no one.
        Table t = Table::open(dir.path(), "Report");
        // A hold does not stop ordinary opens and writes.
        t.markDeleted(0);
    }

    // replace puts an empty table with the new fields under the same name, and the hold carries
    // over to it.
    hold->replace({{"NAME", 'C', 50, 0}, {"VALUE", 'N', 8, 0}});
    EXPECT_FALSE(holdFreeElsewhere(dir.path(), "report")) << "the new file is held";
    {
        const Table t = Table::open(dir.path(), "Report");
        EXPECT_EQ(t.fields(), (std::vector<FieldDef>{{"NAME", 'C', 50, 0}, {"VALUE", 'N', 8, 0}}));
        EXPECT_EQ(t.recordCount(), 0u);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Report.dbf"}))
        << "the index went, no temporary file is left";
    // Releasing the optional ends the hold.
    hold.reset();
    EXPECT_TRUE(holdFreeElsewhere(dir.path(), "report"));
    // For a table that does not exist, tryTake throws instead of returning empty.
    EXPECT_THROW(db::TableHold::tryTake(dir.path(), "missing"), DbError);
}

TEST_F(RewriteTest, AddFieldsKeepsRowsFlagsAndValues)
{
    Table::create(dir.path(), "old.dbf", {{"NUM_COUNT", 'C', 2, 0}, {"PERIOD", 'N', 3, 0}, {"LOCK", 'L', 1, 0}});
    {
        Table t = Table::open(dir.path(), "old");
        t.appendRow({Value("01"), Value(5), Value(true)});
        t.appendRow({Value("02"), Value(), Value()});
        t.appendRow({Value("03"), Value(7), Value(false)});
        t.markDeleted(1);
        // addFields needs an exclusive open.
        EXPECT_THROW(t.addFields({{"X", 'N', 1, 0}}), DbError);   // not exclusive
    }
    Table t = Table::open(dir.path(), "OLD", exclusive());
    // "period" clashes with PERIOD, so field names compare without regard to case.
    EXPECT_THROW(t.addFields({{"period", 'N', 1, 0}}), DbError);   // exists already
    t.addFields({{"BLOCK_TIME", 'N', 3, 0}, {"BLOCK_BEEP", 'N', 1, 0}});
    ASSERT_EQ(t.fields().size(), 5u);
    EXPECT_EQ(t.fields()[3], (FieldDef{"BLOCK_TIME", 'N', 3, 0}));
    ASSERT_EQ(t.recordCount(), 3u);
    // For existing rows, the added fields read as null, and numeric values read back as qint64.
    EXPECT_EQ(t.values(0), (std::vector<Value>{Value("01"), Value(qint64(5)), Value(true), Value(), Value()}));
    EXPECT_EQ(t.values(1), (std::vector<Value>{Value("02"), Value(), Value(), Value(), Value()}));
    EXPECT_TRUE(t.isDeleted(1));
    t.update(0, {{3, Value(0)}, {4, Value(1)}});
    // dbfread skips deleted record 1. Record 0 shows the updated 0 and 1, and record 2 keeps NULL
    // in the new fields.
    EXPECT_EQ(dbtest::dbfreadRows(path("old.dbf")), QStringList({"01|5|True|0|1", "03|7|False|NULL|NULL"}));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"old.dbf"}));
}

TEST_F(RewriteTest, PackDropsDeletedRowsAndCanSetEmptyLogicalsToFalse)
{
    Table::create(dir.path(), "t.dbf", {{"K", 'C', 4, 0}, {"LOCK", 'L', 1, 0}, {"NEED", 'L', 1, 0}});
    {
        Table t = Table::open(dir.path(), "t");
        for (int i = 0; i < 2000; ++i)
            t.appendRow({Value(QString::number(i)), i % 3 == 0 ? Value() : Value(i % 2 == 0), Value()});
        for (quint32 i = 0; i < 2000; i += 2)
            t.markDeleted(i);
        EXPECT_THROW(t.pack(), DbError);   // needs exclusive
    }
    Table t = Table::open(dir.path(), "t", exclusive());
    // With emptyLogicalsToFalse, pack writes false into every blank logical of the rows it keeps.
    t.pack({.emptyLogicalsToFalse = true});
    ASSERT_EQ(t.recordCount(), 1000u);
    for (db::Cursor c(t); c.next();) {
        // Even records were deleted, so kept record r was record 2r+1. For example, recno 1 was 3,
        // and since 3%3==0 its blank LOCK is now false.
        const quint32 original = 2 * c.recno() + 1;
        ASSERT_FALSE(c.deleted());
        ASSERT_EQ(c.value(0), Value(QString::number(original)));
        ASSERT_EQ(c.value(1), Value(original % 3 == 0 ? false : original % 2 == 0));
        ASSERT_EQ(c.value(2), Value(false));
    }
    // The file is exactly the header, 1000 records and one end byte, so pack shortened it.
    EXPECT_EQ(readAll(path("t.dbf")).size(), t.header().headerLength + 1000 * t.recordLength() + 1);
    EXPECT_EQ(dbtest::pgdbfRows(path("t.dbf")).size(), 1000);
}
