/*
 * Tests the dbf table layer against real files in a temporary directory. Covered are creating a
 * table and checking its field list, writing and reading back every field type and NULL, finding
 * names without regard to case, and agreement with outside readers and a Python dbf writer.
 * Damaged headers and files cut short must either fail to open or read a defined number of rows.
 * Multi-row writes (appendAll, markAllDeleted, changeRows) are compared byte for byte with the
 * same writes done one at a time. Each of those writes is also cut short in turn through the write
 * hook, which shows that a refused change leaves the file as it was.
 */
#include "platform/db/dbf.h"

#include "readers.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using db::DbError;
using db::FieldDef;
using db::Table;
using db::Value;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// One field of each type. The fourth member is the decimals (amt N(8,2)). A record is 1 + 10 + 5 +
// 8 + 1 + 8 = 33 bytes.
const std::vector<FieldDef> kFields = {
    {"name", 'C', 10, 0}, {"cnt", 'N', 5, 0}, {"amt", 'N', 8, 2}, {"ok", 'L', 1, 0}, {"dt", 'D', 8, 0},
};

class DbfTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &file) const { return dir.filePath(file); }

    // Four rows: every type, NULL numbers and dates, an empty logical, 1251 text, one deleted row.
    void makeSample(const QString &name = QStringLiteral("Sample.dbf"))
    {
        Table::create(dir.path(), name, kFields);
        Table t = Table::open(dir.path(), name);
        t.appendRow({Value("Зал №1"), Value(5), Value(1.5), Value(true), Value(QDate(2024, 1, 2))});
        t.appendRow({Value("x"), Value(), Value(), Value(), Value()});
        t.appendRow({Value("gone"), Value(7), Value(-2.25), Value(false), Value(QDate(1999, 12, 31))});
        t.appendRow({Value(""), Value(-9999), Value(0.0), Value(false), Value(QDate(2026, 12, 14))});
        // Deletes record 2, the "gone" row.
        t.markDeleted(2);
    }

    // The change run on the table again and again, its n-th write cut short at the n-th time: each
    // refused change leaves every byte as it was, until one goes through. Gives how many were refused.
    int cutEachWriteInTurn(const QString &name, const std::function<void(Table &)> &change)
    {
        const QByteArray before = readAll(path(name));
        bool done = false;
        int refused = 0;
        // Tries with the first write cut, then the second, and so on, stopping at the first change
        // that succeeds or after 19 tries.
        for (int failing = 1; !done && failing < 20; ++failing) {
            int writes = 0;
            // The hook gets each write's size and returns what is let through: half for the
            // failing-th write and all for the rest. With failing = 3, two writes go through whole
            // and the third is cut.
            Table::setWriteHook([&](qint64 size) { return ++writes == failing ? size / 2 : size; });
            try {
                Table t = Table::open(dir.path(), name);
                change(t);
                done = true;
            } catch (const DbError &) {
                ++refused;
                // Each refusal must leave the file byte for byte as it was before any try.
                EXPECT_EQ(readAll(path(name)), before) << "write " << failing;
            }
            // Cleared after each try, so the next opens and reads are not cut.
            Table::setWriteHook(nullptr);
        }
        EXPECT_TRUE(done);
        return refused;
    }
};

std::vector<Value> row(const Table &t, quint32 rec) { return t.values(rec); }

} // namespace

TEST_F(DbfTest, EveryFieldTypeRoundTrips)
{
    makeSample();
    Table t = Table::open(dir.path(), "sample");
    ASSERT_EQ(t.recordCount(), 4u);
    // Given as "name", read back as "NAME".
    EXPECT_EQ(t.fields()[0].name, "NAME");   // stored in capitals
    // A field is found by name without regard to case; an unknown name gives -1.
    EXPECT_EQ(t.fieldIndex("Amt"), 2);
    EXPECT_EQ(t.fieldIndex("missing"), -1);

    const std::vector<std::vector<Value>> expected = {
        {Value("Зал №1"), Value(qint64(5)), Value(1.5), Value(true), Value(QDate(2024, 1, 2))},
        {Value("x"), Value(), Value(), Value(), Value()},
        {Value("gone"), Value(qint64(7)), Value(-2.25), Value(false), Value(QDate(1999, 12, 31))},
        {Value(""), Value(qint64(-9999)), Value(0.0), Value(false), Value(QDate(2026, 12, 14))},
    };
    for (quint32 r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(row(t, r), expected[r]);
        // Reading does not skip a deleted record; isDeleted reports the flag.
        EXPECT_EQ(t.isDeleted(r), r == 2);
    }
    // The empty logical is a null value, and toBool on it gives false.
    EXPECT_FALSE(t.value(1, 3).toBool());   // an empty logical reads as false in code

    // The cursor sees the same, in blocks smaller than the table.
    int n = 0;
    for (db::Cursor c(t, 3); c.next(); ++n) {
        EXPECT_EQ(c.recno(), quint32(n));
        // The cursor visits the deleted record too and reports it through deleted().
        EXPECT_EQ(c.deleted(), n == 2);
        for (int f = 0; f < 5; ++f)
            EXPECT_EQ(c.value(f), expected[size_t(n)][size_t(f)]);
    }
    EXPECT_EQ(n, 4);

    // Header: FoxPro 2 version byte, 1251 mark, no index flag, end marker after the records.
    const QByteArray file = readAll(path("Sample.dbf"));
    EXPECT_EQ(quint8(file[0]), 0x03);
    EXPECT_EQ(quint8(file[28]), 0x00);
    EXPECT_EQ(quint8(file[29]), 0xC9);
    EXPECT_EQ(file.back(), '\x1A');
    // The header, four records of 33 bytes and the one end-marker byte.
    EXPECT_EQ(file.size(), t.header().headerLength + 4 * t.recordLength() + 1);
}

TEST_F(DbfTest, UpdateAndUndeleteInPlace)
{
    makeSample();
    Table t = Table::open(dir.path(), "SAMPLE.DBF");
    // Only fields 1 and 3 are written; field 0 keeps "x", as the checks below show.
    t.update(1, {{1, Value(42)}, {3, Value(true)}});
    // Passing false clears the deletion flag again.
    t.markDeleted(2, false);
    EXPECT_EQ(t.value(1, 1), Value(qint64(42)));
    EXPECT_EQ(t.value(1, 0), Value("x"));
    EXPECT_TRUE(t.value(1, 3).toBool());
    EXPECT_FALSE(t.isDeleted(2));
    EXPECT_EQ(t.recordCount(), 4u);
}

TEST_F(DbfTest, ValuesThatDoNotFitAreRefused)
{
    makeSample();
    Table t = Table::open(dir.path(), "Sample");
    struct Case { int field; Value v; };
    // 100000 needs six digits in N(5). 123456.0 with two decimals is "123456.00", nine characters
    // in N(8,2). "20241340" has month 13.
    const Case cases[] = {
        {0, Value("eleven char")},  // C 10
        {1, Value(100000)},         // N 5
        {1, Value("abc")},
        {2, Value(123456.0)},       // N 8.2 holds 99999.99
        {3, Value("maybe")},
        {4, Value("20241340")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v.text().toStdString());
        EXPECT_THROW(t.append({{c.field, c.v}}), DbError);
    }
    // Every refused append left the record count unchanged.
    EXPECT_EQ(t.recordCount(), 4u);
}

TEST_F(DbfTest, IndependentReadersSeeTheSameRows)
{
    makeSample();
    // dbfread leaves out the deleted "gone" row, so three rows remain.
    EXPECT_EQ(dbtest::dbfreadRows(path("Sample.dbf")),
              QStringList({"Зал №1|5|1.5|True|2024-01-02", "x|NULL|NULL|NULL|NULL",
                           "|-9999|0.0|False|2026-12-14"}));
    // pgdbf writes amounts with two decimals and NULL as \N, and prints the empty logical as f
    // where dbfread gives NULL.
    EXPECT_EQ(dbtest::pgdbfRows(path("Sample.dbf")),
              QStringList({"Зал №1\t5\t1.50\tt\t2024-01-02", "x\t\\N\t\\N\tf\t\\N",
                           "\t-9999\t0.00\tf\t2026-12-14"}));
}

TEST_F(DbfTest, ReadsTablesWrittenByPythonDbf)
{
    const QString script = QStringLiteral(
        "import sys, dbf\n"
        "t = dbf.Table(sys.argv[1], 'NAME C(12); CNT N(5,0); AMT N(8,2); OK L; DT D', codepage='cp1251', dbf_type='db3')\n"
        "t.open(dbf.READ_WRITE)\n"
        "t.append(('Вход-выход', 65535, 12.5, True, dbf.Date(2023, 12, 31)))\n"
        "t.append(('пусто', None, None, None, None))\n"
        "t.append(('del', 1, 1, False, dbf.Date(2001, 1, 1)))\n"
        "dbf.delete(t[2])\n"
        "t.close()\n");
    // The script gets the table's path as sys.argv[1].
    dbtest::runPython(script, {path("pyDbf.dbf")});
    Table t = Table::open(dir.path(), "PYDBF");
    ASSERT_EQ(t.recordCount(), 3u);
    EXPECT_EQ(t.values(0), (std::vector<Value>{Value("Вход-выход"), Value(qint64(65535)), Value(12.5), Value(true),
                                                Value(QDate(2023, 12, 31))}));
    EXPECT_EQ(t.value(1, 0), Value("пусто"));
    EXPECT_TRUE(t.value(1, 1).isNull());
    EXPECT_TRUE(t.value(1, 4).isNull());
    EXPECT_TRUE(t.isDeleted(2));
    // And it can be appended to here and read there again.
    t.appendRow({Value("новый"), Value(3)});
    EXPECT_EQ(dbtest::dbfreadRows(path("pyDbf.dbf")).last(), "новый|3|NULL|NULL|NULL");
}

TEST_F(DbfTest, NamesMatchWithoutRegardToCase)
{
    Table::create(dir.path(), "Sp_door.dbf", {{"NUM_COUNT", 'C', 2, 0}});
    // The file keeps the mixed-case spelling it was created with.
    EXPECT_TRUE(QFile::exists(path("Sp_door.dbf")));   // the name keeps its spelling
    for (const char *name : {"Sp_door.dbf", "SP_DOOR.DBF", "sp_door", "SP_DOOR"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Table::open(dir.path(), name).path(), path("Sp_door.dbf"));
    }
    // Creating never overwrites, whatever the case of the name.
    EXPECT_THROW(Table::create(dir.path(), "SP_DOOR", {{"X", 'C', 1, 0}}), DbError);
    // The refused create left the original field list in place.
    EXPECT_EQ(Table::open(dir.path(), "sp_door").fields()[0].name, "NUM_COUNT");
    EXPECT_THROW(Table::open(dir.path(), "nothere"), DbError);
}

TEST_F(DbfTest, CreateChecksTheFieldList)
{
    // Each list is refused by create: an empty list, an eleven-letter name, zero width, C(255),
    // N(21), N(3,2), L(2), type M, two names differing only in case, and a name starting with a
    // digit.
    const std::vector<std::vector<FieldDef>> bad = {
        {},
        {{"TOOLONGNAME", 'C', 2, 0}},
        {{"A", 'C', 0, 0}},
        {{"A", 'C', 255, 0}},
        {{"A", 'N', 21, 0}},
        {{"A", 'N', 3, 2}},
        {{"A", 'L', 2, 0}},
        {{"A", 'M', 10, 0}},
        {{"A", 'C', 1, 0}, {"a", 'N', 1, 0}},
        {{"1A", 'C', 1, 0}},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(Table::create(dir.path(), QStringLiteral("t%1").arg(i), bad[i]), DbError);
        // Nothing is created for a refused list, so find comes back empty.
        EXPECT_TRUE(Table::find(dir.path(), QStringLiteral("t%1").arg(i)).isEmpty());
    }
    // Hidden files are listed too, so no temporary file may remain either.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());   // no leftovers
}

// Damaged files give an error or a defined value, never a read outside the file.
TEST_F(DbfTest, DamagedFilesAreReadSafely)
{
    makeSample();
    const QByteArray good = readAll(path("Sample.dbf"));
    // Header length and record length, read little-endian from bytes 8-9 and 10-11 of the header.
    const int hl = quint8(good[8]) | quint8(good[9]) << 8;
    const int rl = quint8(good[10]) | quint8(good[11]) << 8;
    auto withCount = [&](QByteArray b, quint32 n) {
        // Writes the record count little-endian into bytes 4 to 7.
        b[4] = char(n & 0xFF); b[5] = char((n >> 8) & 0xFF); b[6] = char((n >> 16) & 0xFF); b[7] = char(n >> 24);
        return b;
    };
    struct Case { const char *what; QByteArray bytes; int rows; };   // rows -1: open must fail
    const Case cases[] = {
        {"empty file", QByteArray(), -1},
        {"shorter than a header", good.left(20), -1},
        {"header cut in the field list", good.left(60), -1},
        {"header only", good.left(hl), 0},
        {"one and a half records", good.left(hl + rl + rl / 2), 1},
        {"count larger than the file", withCount(good, 1000000), 4},
        {"count smaller than the file", withCount(good, 2), 2},
        {"record length zero", [&] { QByteArray b = good; b[10] = 0; b[11] = 0; return b; }(), -1},
        {"fields longer than the record", [&] { QByteArray b = good; b[10] = 5; b[11] = 0; return b; }(), -1},
        {"header length too small", [&] { QByteArray b = good; b[8] = 10; b[9] = 0; return b; }(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path("bad.dbf"), c.bytes);
        if (c.rows < 0) {
            EXPECT_THROW(Table::open(dir.path(), "bad"), DbError);
            continue;
        }
        Table t = Table::open(dir.path(), "bad");
        EXPECT_EQ(t.recordCount(), quint32(c.rows));
        int n = 0;
        for (db::Cursor cur(t); cur.next();)
            ++n;
        EXPECT_EQ(n, c.rows);
        // Reading the record at the count, one past the last, throws.
        EXPECT_THROW(t.values(quint32(c.rows)), DbError);
    }

    // Garbage in a numeric or date field reads as no value.
    QByteArray b = good;
    // Record 0 starts at hl; after the flag byte and NAME's 10 bytes, CNT starts at hl + 11.
    b.replace(hl + 11, 5, "1x3**");
    // DT follows the flag, NAME 10, CNT 5, AMT 8 and OK 1, at offset 25 in the record.
    b.replace(hl + 1 + 10 + 5 + 8 + 1, 8, "2024ab01");
    writeAll(path("bad.dbf"), b);
    Table t = Table::open(dir.path(), "bad");
    EXPECT_TRUE(t.value(0, 1).isNull());
    EXPECT_TRUE(t.value(0, 4).isNull());
    // A space inside the digits is refused, while spaces around them are allowed.
    EXPECT_FALSE(db::parseInteger(" 12 3").has_value());
    EXPECT_EQ(db::parseInteger("  -12 "), 12 * -1);
    // Twenty digits do not fit the integer type, so no value is returned.
    EXPECT_FALSE(db::parseInteger("99999999999999999999").has_value());
}

TEST_F(DbfTest, AppendAfterATornRowIsClean)
{
    makeSample();
    // A row written without its count (a crash before the header) is overwritten by the next.
    QByteArray b = readAll(path("Sample.dbf"));
    // Drops the end marker and adds 15 bytes, less than one 33-byte record, as a row torn before
    // its count was written.
    b.chop(1);
    b.append(QByteArray(15, 'Z'));
    writeAll(path("Sample.dbf"), b);
    Table t = Table::open(dir.path(), "Sample");
    EXPECT_EQ(t.recordCount(), 4u);
    // The new row takes record number 4 and overwrites the torn bytes.
    EXPECT_EQ(t.appendRow({Value("next"), Value(1)}), 4u);
    EXPECT_EQ(t.recordCount(), 5u);
    // The file has no trace of the 15 torn bytes: header, five records and the end marker.
    EXPECT_EQ(readAll(path("Sample.dbf")).size(), t.header().headerLength + 5 * t.recordLength() + 1);
    EXPECT_EQ(dbtest::dbfreadRows(path("Sample.dbf")).last(), "next|1|NULL|NULL|NULL");
}

// Many rows at once, appended or marked deleted, leave the bytes that the same rows one at a
// time leave; a write refused at any step leaves every byte as it was.
TEST_F(DbfTest, ManyRowsAtOnceLeaveTheBytesOfOneAtATime)
{
    const auto rowOf = [](int i) {
        return std::vector<std::pair<int, Value>>{{0, Value(QStringLiteral("строка %1").arg(i))}, {1, Value(i)}};
    };
    struct Case {
        const char *what;
        int rows;
        std::vector<quint32> deletedBefore; // of the sample's four rows and those appended
    };
    const Case cases[] = {
        {"none", 0, {}},
        {"one", 1, {}},
        {"several, some deleted between", 5, {0, 5}},
        {"every row deleted already", 3, {0, 1, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString many = QStringLiteral("many.dbf"), one = QStringLiteral("one.dbf");
        QFile::remove(path(many));
        QFile::remove(path(one));
        makeSample(many);
        makeSample(one);
        {
            Table a = Table::open(dir.path(), many), b = Table::open(dir.path(), one);
            std::vector<std::vector<std::pair<int, Value>>> rows;
            for (int i = 0; i < c.rows; ++i) {
                rows.push_back(rowOf(i));
                b.append(rowOf(i));
            }
            // appendAll returns the number of the first appended record, which is 4 after the
            // sample's four even when nothing is appended.
            EXPECT_EQ(a.appendAll(rows), 4u);
            ASSERT_EQ(a.recordCount(), b.recordCount());
            for (const quint32 rec : c.deletedBefore) {
                // Numbers past the count are skipped. In the last case, 3 appended rows make 7
                // records; deleting 0, 1, 3, 4, 5 and 6 together with the sample's record 2 leaves
                // none live.
                if (rec < a.recordCount()) {
                    a.markDeleted(rec);
                    b.markDeleted(rec);
                }
            }
            EXPECT_EQ(readAll(path(many)), readAll(path(one)));
            quint32 live = 0;
            // b deletes each live record one at a time and counts them, the number markAllDeleted
            // must return.
            for (quint32 rec = 0; rec < b.recordCount(); ++rec) {
                if (!b.isDeleted(rec)) {
                    b.markDeleted(rec);
                    ++live;
                }
            }
            EXPECT_EQ(a.markAllDeleted(), live);
        }
        // Compared again after both tables go out of scope, so writes done on closing must match
        // as well.
        EXPECT_EQ(readAll(path(many)), readAll(path(one)));
    }

    // a write cut short at each step in turn: the file as it was, until one goes through
    for (const bool appending : {true, false}) {
        SCOPED_TRACE(appending ? "append" : "delete");
        const QString name = QStringLiteral("cut.dbf");
        QFile::remove(path(name));
        makeSample(name);
        const QByteArray before = readAll(path(name));
        const int refused = cutEachWriteInTurn(name, [&](Table &t) {
            if (appending)
                t.appendAll({rowOf(1), rowOf(2), rowOf(3)});
            else
                t.markAllDeleted();
        });
        EXPECT_GE(refused, 2); // the rows, and the count or the date after them
        // Once a try goes through, the change is in the file.
        EXPECT_NE(readAll(path(name)), before);
    }
}

// Rows rewritten and appended as one change leave the bytes of the same writes one at a time; the
// plan reads the table as it stands under the lock; a write refused at any step leaves every
// byte as it was.
TEST_F(DbfTest, RowsRewrittenAndAppendedTogetherAreAllOrNone)
{
    using Fields = std::vector<std::pair<int, Value>>;
    const Fields newRow{{0, Value("new")}, {1, Value(42)}};
    const Fields changed{{1, Value(6)}, {2, Value(9.75)}};
    struct Case {
        const char *what;
        std::vector<quint32> rewrite;
        int appends;
    } const cases[] = {
        {"rewritten only", {0, 3}, 0},
        {"appended only", {}, 2},
        {"both, a deleted row rewritten too", {2, 1}, 1},
        {"nothing", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString together = QStringLiteral("together.dbf"), apart = QStringLiteral("apart.dbf");
        QFile::remove(path(together));
        QFile::remove(path(apart));
        makeSample(together);
        makeSample(apart);
        Table a = Table::open(dir.path(), together), b = Table::open(dir.path(), apart);
        quint32 seen = 0;
        // changeRows calls the function and writes the plan it returns; first is the number the
        // first appended row gets.
        const quint32 first = a.changeRows([&] {
            seen = a.recordCount();
            Table::RowChanges ch;
            for (const quint32 rec : c.rewrite)
                ch.updates.emplace_back(rec, changed);
            for (int i = 0; i < c.appends; ++i)
                ch.appends.push_back(newRow);
            return ch;
        });
        // The plan saw the four records the table held.
        EXPECT_EQ(seen, 4u);
        // Record number 4 comes back even in the cases that append nothing.
        EXPECT_EQ(first, 4u);
        for (const quint32 rec : c.rewrite)
            b.update(rec, changed);
        if (c.appends)
            b.appendAll(std::vector<Fields>(size_t(c.appends), newRow));
        EXPECT_EQ(readAll(path(together)), readAll(path(apart)));
    }

    const QString name = QStringLiteral("cut.dbf");
    makeSample(name);
    const int refused = cutEachWriteInTurn(name, [&](Table &t) {
        // The updates rewrite records 0 and 3 and the appends add two new rows, giving six records
        // on success.
        t.changeRows([&] { return Table::RowChanges{{{0, changed}, {3, changed}}, {newRow, newRow}}; });
    });
    EXPECT_GE(refused, 5); // the new rows, the count, each rewritten row, the flags, the date
    const Table t = Table::open(dir.path(), name);
    EXPECT_EQ(t.recordCount(), 6u);
    // Record 3's CNT is the rewritten 6 rather than the sample's -9999.
    EXPECT_EQ(t.value(3, 1), Value(6));
    EXPECT_EQ(t.value(5, 0), Value("new"));
}
