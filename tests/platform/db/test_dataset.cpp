// The form dataset on real table files: tag order, navigation, edit states and the order of
// their events, null values, refusals that leave the file alone, bookmarks over a reopen,
// partial-key locate, lookups, the filter hook, and files that other readers agree with.
// Large tables: rows read from the file on demand (RowStore) past the blocks kept, a million
// rows held as record numbers, and a table of more rows than an int counts refused.

#include "platform/db/cdx.h"
#include "platform/db/dataset.h"
#include "platform/db/rowstore.h"
#include "readers.h"
#include "support/bulktable.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

#include <malloc.h>

using db::Dataset;
using db::Value;

namespace {

// One tag named NUM over the NUM field; create and open both take it, so the dataset shows rows in
// NUM order rather than in record order.
const db::IndexTag kTag{QStringLiteral("NUM"), QStringLiteral("NUM")};

// Each test gets a fresh temporary directory holding Items.dbf and its index, plus a dataset that
// is not yet opened.
class DatasetTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Dataset ds;
    // Names of event handlers and state changes in the order they fire, filled by the handlers
    // recordAll installs.
    QStringList log;

    void SetUp() override
    {
        // NUM C(2) carries the tag; NAME C(10), QTY N(4) and FLAG L(1) are the other fields.
        db::Table::create(dir.path(), QStringLiteral("Items.dbf"),
                          {{QStringLiteral("NUM"), 'C', 2}, {QStringLiteral("NAME"), 'C', 10},
                           {QStringLiteral("QTY"), 'N', 4}, {QStringLiteral("FLAG"), 'L', 1}},
                          kTag);
        db::Table t = db::Table::open(dir.path(), QStringLiteral("items"));
        // The rows are appended as 03, 01, 02, so tag order (01, 02, 03) differs from record
        // order. QTY is the number times ten, so "03" gives 30, and FLAG is true in every row.
        for (const char *n : {"03", "01", "02"})
            t.appendRow({Value(n), Value(QStringLiteral("item %1").arg(n)), Value(int(QByteArray(n).toInt() * 10)), Value(true)});
    }
    // The name is given in capitals while the file was created as Items.dbf.
    void open() { ds.open(dir.path(), QStringLiteral("ITEMS"), kTag); }
    int f(const char *name) const { return ds.fieldIndex(QString::fromLatin1(name)); }
    // Reads NUM for each row by index through valueAt, giving the dataset's row order without
    // stepping through it.
    QStringList numbers()
    {
        QStringList out;
        for (int r = 0; r < ds.rowCount(); ++r)
            out << ds.valueAt(r, f("NUM")).text();
        return out;
    }
    void record(const char *name, Dataset::Event &e)
    {
        // The handler keeps the name pointer; every caller passes a string literal, so the text
        // outlives the dataset.
        e = [this, name](Dataset &) { log << QString::fromLatin1(name); };
    }
    void recordAll()
    {
        Dataset::Events &e = ds.events;
        record("beforeInsert", e.beforeInsert);
        record("afterInsert", e.afterInsert);
        record("beforeEdit", e.beforeEdit);
        record("afterEdit", e.afterEdit);
        record("beforePost", e.beforePost);
        record("afterPost", e.afterPost);
        record("beforeCancel", e.beforeCancel);
        record("afterCancel", e.afterCancel);
        record("beforeDelete", e.beforeDelete);
        record("afterDelete", e.afterDelete);
        record("afterScroll", e.afterScroll);
        e.stateChange = [this](Dataset &d) {
            // The numeric state indexes this array, so the array must keep the order of the four
            // states in Dataset::State.
            static const char *names[] = {"Inactive", "Browse", "Edit", "Insert"};
            log << QStringLiteral("state %1").arg(QString::fromLatin1(names[int(d.state())]));
        };
    }
    // Keys of the .cdx in its order, as the index reader reads them.
    QStringList cdxKeys()
    {
        const QByteArray file = testsupport::readAll(dir.filePath(QStringLiteral("Items.cdx")));
        // The table was created with kTag alone, so the first tag read is that one.
        const auto tags = db::cdx::readTags(file, QStringLiteral("Items.cdx"));
        QStringList keys;
        for (const db::cdx::Entry &e : db::cdx::readEntries(file, tags.at(0), ' ', QStringLiteral("Items.cdx")))
            keys << QString::fromLatin1(e.key);
        return keys;
    }
};

} // namespace

TEST_F(DatasetTest, RowsComeInTagOrderAndNavigationStopsAtBothEnds)
{
    open();
    EXPECT_EQ(ds.state(), Dataset::State::Browse);
    EXPECT_EQ(numbers(), QStringList({"01", "02", "03"}));
    QStringList walked;
    // eof turns true only after next has been called on the last row; the position then stays on
    // index 2 rather than moving past it.
    for (ds.first(); !ds.eof(); ds.next())
        walked << ds.value(f("NUM")).text();
    EXPECT_EQ(walked, QStringList({"01", "02", "03"}));
    EXPECT_EQ(ds.row(), 2) << "next at the last row stays there";
    walked.clear();
    for (ds.last(); !ds.bof(); ds.prior())
        walked << ds.value(f("NUM")).text();
    EXPECT_EQ(walked, QStringList({"03", "02", "01"}));
    // Index 3 is one past the last of three rows, so the move is refused.
    EXPECT_FALSE(ds.moveTo(3));
    EXPECT_EQ(ds.recordCount(), 3);
}

TEST_F(DatasetTest, EventsComeInTheOrderTheFormsRelyOn)
{
    open();
    recordAll();
    struct Case {
        const char *name;
        std::function<void()> act;
        QStringList events;
    };
    // The cases run in order on one dataset, each starting from the state the one before left.
    // Cancelling an insert and posting both return to Browse and fire afterScroll. An edit fires
    // no afterScroll, and a second edit fires nothing. A delete fires no state change because the
    // state stays Browse.
    const Case cases[] = {
        {"insert", [&] { ds.insert(); }, {"beforeInsert", "state Insert", "afterInsert", "afterScroll"}},
        {"cancel an insert", [&] { ds.cancel(); }, {"beforeCancel", "state Browse", "afterCancel", "afterScroll"}},
        {"edit", [&] { ds.edit(); }, {"beforeEdit", "state Edit", "afterEdit"}},
        {"edit again does nothing", [&] { ds.edit(); }, {}},
        {"post", [&] { ds.post(); }, {"beforePost", "state Browse", "afterPost", "afterScroll"}},
        {"scroll", [&] { ds.next(); }, {"afterScroll"}},
        {"delete", [&] { ds.remove(); }, {"beforeDelete", "afterDelete", "afterScroll"}},
        {"post in browse does nothing", [&] { ds.post(); }, {}},
    };
    for (const Case &c : cases) {
        log.clear();
        c.act();
        EXPECT_EQ(log, c.events) << c.name;
    }
}

TEST_F(DatasetTest, EditOnAnEmptyTableStartsAnInsert)
{
    open();
    // Deletes through the dataset until no rows remain.
    while (!ds.isEmpty())
        ds.remove();
    // With no row to edit, edit starts an insert instead, and rowCount counts the pending new row.
    ds.edit();
    EXPECT_EQ(ds.state(), Dataset::State::Insert);
    EXPECT_EQ(ds.rowCount(), 1);
}

TEST_F(DatasetTest, BlankNumbersAndEmptyLogicalsAreNullBothWays)
{
    open();
    // Clears the default for FLAG, so the inserted row leaves FLAG empty rather than filled in.
    ds.setDefault(QStringLiteral("FLAG"), Value());
    ds.insert();
    ds.setText(f("NUM"), QStringLiteral("04"));
    // Blank text in a numeric field stores no value, not zero.
    ds.setText(f("QTY"), QStringLiteral("  "));
    ds.post();
    EXPECT_TRUE(ds.value(f("QTY")).isNull());
    EXPECT_TRUE(ds.value(f("FLAG")).isNull());
    ds.edit();
    ds.setText(f("FLAG"), QStringLiteral("T"));
    ds.setValue(f("QTY"), Value(7));
    ds.post();
    ds.close();
    // Closing and reopening makes the checks read what was written to the file.
    open();
    // "04" sorts after 01 to 03, so the new row is last in tag order.
    ds.last();
    // The int 7 reads back as a qint64 from the numeric field.
    EXPECT_EQ(ds.value(f("QTY")), Value(qint64(7)));
    EXPECT_EQ(ds.value(f("FLAG")), Value(true));
    // Setting a field outside Edit or Insert is a logic error, whereas a bad value while editing
    // (next check) is a CheckError.
    EXPECT_THROW(ds.setText(f("QTY"), QStringLiteral("x")), std::logic_error) << "not editing";
    ds.edit();
    EXPECT_THROW(ds.setText(f("QTY"), QStringLiteral("x")), db::CheckError);
}

TEST_F(DatasetTest, ARefusedValueOrPostLeavesStateAndFileAlone)
{
    open();
    // Refuses "00" for NUM; the throw comes from setText itself, before any post.
    ds.setValidate(QStringLiteral("NUM"), [](const Value &v) {
        if (v.text() == QLatin1String("00"))
            throw db::CheckError(QStringLiteral("bad number"));
    });
    // A beforePost handler that throws stops the post.
    ds.events.beforePost = [](Dataset &d) {
        if (d.value(QStringLiteral("NAME")).text().isEmpty())
            throw db::CheckError(QStringLiteral("name required"));
    };
    ds.insert();
    ds.setText(f("NUM"), QStringLiteral("05"));
    EXPECT_THROW(ds.setText(f("NUM"), QStringLiteral("00")), db::CheckError);
    EXPECT_EQ(ds.value(f("NUM")).text(), "05") << "the field keeps its value";
    EXPECT_THROW(ds.post(), db::CheckError);
    EXPECT_EQ(ds.state(), Dataset::State::Insert);
    // A separate Table counts the records on disk, showing the refused post appended nothing.
    EXPECT_EQ(db::Table::open(dir.path(), QStringLiteral("items")).recordCount(), 3u);
    ds.setText(f("NAME"), QStringLiteral("five"));
    ds.post();
    EXPECT_EQ(ds.state(), Dataset::State::Browse);
    EXPECT_EQ(ds.value(f("NUM")).text(), "05") << "stands on the new row in its place";
    // "05" sorts after 01, 02 and 03, so after the post the current row is index 3.
    EXPECT_EQ(ds.row(), 3);
}

TEST_F(DatasetTest, ADatasetOpenedReadOnlyRefusesEveryChange)
{
    const QString path = db::Table::find(dir.path(), QStringLiteral("items"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Keeps the file's bytes for the comparison after every refused change.
    const QByteArray before = file.readAll();
    file.close();
    ds.open(dir.path(), QStringLiteral("ITEMS"), kTag, Dataset::Access::ReadOnly);
    EXPECT_FALSE(ds.writable());
    // Moves from row 0 ("01") to row 1 ("02"), which the read at the end checks.
    ds.next();
    EXPECT_THROW(ds.insert(), db::DbError);
    EXPECT_THROW(ds.edit(), db::DbError);
    EXPECT_THROW(ds.remove(), db::DbError);
    EXPECT_EQ(ds.state(), Dataset::State::Browse);
    EXPECT_THROW(ds.setText(f("NAME"), QStringLiteral("x")), db::DbError);
    EXPECT_EQ(ds.rowCount(), 3);
    EXPECT_EQ(ds.value(f("NUM")).text(), "02") << "it reads and moves as ever";
    // A reopen keeps the access.
    ds.close();
    // open without arguments reopens the same table with the same tag and read-only access.
    ds.open();
    EXPECT_THROW(ds.insert(), db::DbError);
    ds.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Every byte is as it was before the dataset opened the file.
    EXPECT_EQ(file.readAll(), before);
}

TEST_F(DatasetTest, BookmarksSurviveACloseAndReopen)
{
    open();
    ds.moveTo(1);
    // Taken on row 1, which holds "02".
    const Dataset::Bookmark mark = ds.bookmark();
    ds.close();
    EXPECT_FALSE(ds.active());
    open();
    // A reopen starts on the first row whatever the position before the close.
    EXPECT_EQ(ds.row(), 0);
    ASSERT_TRUE(ds.gotoBookmark(mark));
    EXPECT_EQ(ds.value(f("NUM")).text(), "02");
    ds.remove();
    // After its record is deleted the bookmark no longer resolves.
    EXPECT_FALSE(ds.gotoBookmark(mark)) << "a deleted record";
}

TEST_F(DatasetTest, LocateFindsTheFirstRowWithThePrefix)
{
    open();
    // Every NAME starts with "item 0" and the search text is in capitals, so the match ignores
    // case; the first row in tag order is found.
    EXPECT_TRUE(ds.locate(f("NAME"), QStringLiteral("ITEM 0")));
    EXPECT_EQ(ds.row(), 0);
    EXPECT_TRUE(ds.locate(f("NUM"), QStringLiteral("03")));
    EXPECT_EQ(ds.row(), 2);
    // No NUM starts with "9", so locate returns false and the position is kept.
    EXPECT_FALSE(ds.locate(f("NUM"), QStringLiteral("9")));
    EXPECT_EQ(ds.row(), 2) << "no match, no move";
}

TEST_F(DatasetTest, LookupFieldsReadTheirMapAndFollowTheKey)
{
    // Declared before open: the Label column shows the map's text for the row's NUM value.
    ds.addLookupField(QStringLiteral("Label"), QStringLiteral("NUM"), {{"01", "one"}, {"02", "two"}});
    open();
    const int label = f("Label");
    ASSERT_TRUE(ds.isLookup(label));
    EXPECT_TRUE(ds.readOnly(label));
    EXPECT_EQ(ds.valueAt(0, label).text(), "one");
    // Row 2 holds "03", which the first map lacks, so the label is empty.
    EXPECT_EQ(ds.valueAt(2, label).text(), "") << "a key missing from the map";
    // The new map holds "03", so row 2 now finds its label.
    ds.setLookupMap(QStringLiteral("Label"), {{"03", "three"}});
    EXPECT_EQ(ds.valueAt(2, label).text(), "three");
    // A lookup column is read-only, so writing it is a logic error.
    EXPECT_THROW(ds.setText(label, QStringLiteral("x")), std::logic_error);
}

TEST_F(DatasetTest, TheFilterHookHidesRecordsUntilItIsRemoved)
{
    open();
    // The filter gets a record's values by field position; r[2] is QTY, so QTY >= 20 keeps "02"
    // (20) and "03" (30).
    ds.setFilter([](const std::vector<Value> &r) { return r[2].toInteger() >= 20; });
    EXPECT_TRUE(ds.filtered());
    EXPECT_EQ(numbers(), QStringList({"02", "03"}));
    ds.edit();
    // The filter cannot change while a row is being edited; after cancel the same call succeeds.
    EXPECT_THROW(ds.setFilter({}), std::logic_error);
    ds.cancel();
    ds.setFilter({});
    EXPECT_EQ(numbers(), QStringList({"01", "02", "03"}));
}

TEST_F(DatasetTest, WritesLeaveAFileOtherReadersAndTheIndexAgreeWith)
{
    open();
    ds.insert();
    // A new record 3 with NUM "00" and a Cyrillic name; QTY and FLAG are left empty.
    ds.setText(f("NUM"), QStringLiteral("00"));
    ds.setText(f("NAME"), QStringLiteral("Зал"));
    ds.post();
    ds.locate(f("NUM"), QStringLiteral("02"));
    ds.remove();
    ds.locate(f("NUM"), QStringLiteral("03"));
    ds.edit();
    // The table layer refuses the three-character value only at post, and the state stays Edit so
    // the value can be corrected.
    ds.setValue(f("NUM"), Value("015"));   // too wide for the field: refused by the table layer
    EXPECT_THROW(ds.post(), db::DbError);
    EXPECT_EQ(ds.state(), Dataset::State::Edit);
    ds.setValue(f("NUM"), Value("00"));
    ds.post();
    // Tag order: the new "00", the former "03" now "00", then "01"; "02" was deleted.
    EXPECT_EQ(numbers(), QStringList({"00", "00", "01"}));
    // dbfread skips the deleted record 2, leaving records 0, 1 and 3 in file order; the new row's
    // empty QTY and FLAG read as NULL.
    EXPECT_EQ(dbtest::dbfreadRows(dir.filePath(QStringLiteral("Items.dbf"))),
              QStringList({"00|item 03|30|True", "01|item 01|10|True", "00|Зал|NULL|NULL"}));
    // The index holds deleted rows too, as FoxPro's does.
    EXPECT_EQ(cdxKeys(), QStringList({"00", "00", "01", "02"}));
}

namespace {

// NUM C(7) holding the record number (counted from 1, zero-padded; with reversed, counting down
// so that the tag order is the reverse of the file's), NAME C(nameWidth), QTY N(5) = number % 1000;
// every record whose number % 1000 is 999 deleted.
void writeNumbered(const QString &dir, const QString &name, quint32 rows, int nameWidth, bool reversed,
                   const std::optional<db::IndexTag> &tag = std::nullopt)
{
    const std::vector<db::FieldDef> fields = {
        {QStringLiteral("NUM"), 'C', 7}, {QStringLiteral("NAME"), 'C', nameWidth}, {QStringLiteral("QTY"), 'N', 5}};
    testsupport::writeTable(
        dir, name, fields, rows,
        [&](quint32 i, char *r) {
            // Counting down when reversed: with rows 60000, i = 0 gives 60000 and i = 59999 gives
            // 1.
            const quint32 n = reversed ? rows - i : i + 1;
            char field[16];
            // Byte 0 is the deletion flag. It is chosen from the zero-based index i, so in forward
            // order i = 999 deletes record number 1000.
            r[0] = i % 1000 == 999 ? '*' : ' ';
            // Seven zero-padded digits fill NUM at bytes 1 to 7; the terminating NUL written into
            // field is not copied.
            std::snprintf(field, sizeof field, "%07u", n);
            std::memcpy(r + 1, field, 7);
            // Only the first three bytes of NAME are set; QTY follows NAME at byte 8 + nameWidth.
            std::memcpy(r + 8, "row", 3);
            // Right-aligned in five characters, e.g. 12345 gives "  345".
            std::snprintf(field, sizeof field, "%5u", n % 1000);
            std::memcpy(r + 8 + nameWidth, field, 5);
        },
        tag);
}

QString num(quint32 n)
{
    // The NUM text for a record number, e.g. 12345 gives "0012345".
    return QStringLiteral("%1").arg(n, 7, 10, QLatin1Char('0'));
}

} // namespace

TEST(RowStore, BlocksAreReadOnceWhileKeptAndAgainAfterAWrite)
{
    QTemporaryDir dir;
    writeNumbered(dir.path(), QStringLiteral("Wide.dbf"), 20000, 200, false);
    db::Table t = db::Table::open(dir.path(), QStringLiteral("Wide"));
    db::RowStore rows(0);   // the fewest blocks kept: four of about 64 KiB
    // Serves t.recordCount() records; indexes from that count up read as null.
    rows.reset(&t, t.recordCount());
    EXPECT_EQ(rows.value(0, 0).text(), num(1));
    EXPECT_EQ(rows.value(1, 0).text(), num(2));
    // Each record is 1 + 7 + 200 + 5 = 213 bytes, so a block of about 64 KiB holds about 300
    // records and serves record 1 with record 0.
    EXPECT_EQ(rows.blockReads(), 1u) << "neighbours come with the first read";
    // Forward, backward and at random, past the kept blocks: the values the table layer reads.
    std::vector<quint32> recs(20000);
    std::iota(recs.begin(), recs.end(), 0u);
    const auto check = [&](quint32 rec) {
        // ASSERT inside the lambda, wrapped in ASSERT_NO_FATAL_FAILURE, stops the loop at the
        // first mismatch instead of reporting thousands.
        ASSERT_EQ(rows.values(rec), t.values(rec)) << rec;
        ASSERT_EQ(rows.value(rec, 2), t.value(rec, 2)) << rec;
    };
    for (const quint32 rec : recs)
        ASSERT_NO_FATAL_FAILURE(check(rec));
    // 20000 records at about 300 per block take about 67 reads in one forward pass.
    EXPECT_LT(rows.blockReads(), 200u) << "a block read serves its neighbours";
    for (auto rec = recs.rbegin(); rec != recs.rend(); ++rec)
        ASSERT_NO_FATAL_FAILURE(check(*rec));
    // A fixed seed keeps the random order the same on every run.
    std::shuffle(recs.begin(), recs.end(), std::mt19937(7));
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_NO_FATAL_FAILURE(check(recs[i]));
    EXPECT_TRUE(rows.value(20000, 0).isNull()) << "past the records served";
    EXPECT_TRUE(rows.value(0, 7).isNull()) << "no such field";

    // Records 19999 and 19998 share a block, so the second read needs no new block.
    rows.value(19999, 0);
    const quint64 reads = rows.blockReads();
    rows.value(19998, 1);
    EXPECT_EQ(rows.blockReads(), reads) << "the block used last is kept";
    // Written through the table, not the store, so the store keeps serving its kept block.
    t.update(19999, {{1, db::Value("changed")}});
    EXPECT_EQ(rows.value(19999, 1).text(), "row") << "kept until invalidated";
    // Drops the kept blocks, so the next read goes to the file and sees the change.
    rows.invalidate();
    EXPECT_EQ(rows.value(19999, 1).text(), "changed");
}

TEST(RowStore, RecordsCutFromTheFileReadBlankWithoutAnError)
{
    QTemporaryDir dir;
    writeNumbered(dir.path(), QStringLiteral("Cut.dbf"), 5000, 10, false);
    db::Table t = db::Table::open(dir.path(), QStringLiteral("Cut"));
    db::RowStore rows;
    rows.reset(&t, t.recordCount());
    // Someone else cuts the file after the rows were counted.
    ASSERT_TRUE(QFile::resize(db::Table::find(dir.path(), QStringLiteral("Cut")), t.header().headerLength + 10 * t.recordLength()));
    EXPECT_EQ(rows.value(9, 0).text(), num(10));
    EXPECT_TRUE(rows.value(10, 0).isNull());
    EXPECT_TRUE(rows.value(4999, 0).isNull());
    // A cut record gives one null per field, here three.
    const std::vector<db::Value> blank = rows.values(4000);
    ASSERT_EQ(blank.size(), 3u);
    EXPECT_TRUE(blank[0].isNull() && blank[2].isNull());
    // reset without arguments detaches the store from the table.
    rows.reset();
    EXPECT_TRUE(rows.value(0, 0).isNull()) << "a store without a table serves nothing";
}

TEST(LargeDataset, RowsInTagOrderPastTheKeptBlocksWithFilterLocateAndEdits)
{
    // 60,000 records of 213 bytes: 12.8 MB, more than the dataset keeps read.
    constexpr quint32 kRows = 60000;
    QTemporaryDir dir;
    const db::IndexTag tag{QStringLiteral("NUM"), QStringLiteral("NUM")};
    writeNumbered(dir.path(), QStringLiteral("Big.dbf"), kRows, 200, true, tag);
    Dataset ds;
    ds.open(dir.path(), QStringLiteral("Big"), tag);
    // One record in each thousand is deleted: 60000 - 60 = 59940 live rows.
    const int live = int(kRows - kRows / 1000);
    ASSERT_EQ(ds.rowCount(), live);
    // Tag order is the reverse of the file's; the deleted records (rows - i for i % 1000 == 999) are missing.
    const auto expected = [&] {
        std::vector<QString> out;
        for (quint32 n = 1; n <= kRows; ++n) {
            if ((kRows - n) % 1000 != 999)
                out.push_back(num(n));
        }
        return out;
    }();
    const int numField = ds.fieldIndex(QStringLiteral("NUM"));
    for (int r = 0; r < live; ++r)
        ASSERT_EQ(ds.valueAt(r, numField).text(), expected[size_t(r)]) << r;
    // Walks backward in steps of 7, so the blocks are needed in a different order than the forward
    // pass read them.
    for (int r = live - 1; r >= 0; r -= 7)
        ASSERT_EQ(ds.valueAt(r, numField).text(), expected[size_t(r)]) << r;

    ds.last();
    // Number 60000 was written at index 0, which is never deleted, so it is the last row in tag
    // order.
    EXPECT_EQ(ds.value(numField).text(), num(kRows));
    ASSERT_TRUE(ds.locate(numField, num(12345)));
    const Dataset::Bookmark mark = ds.bookmark();
    ds.first();
    ASSERT_TRUE(ds.gotoBookmark(mark));
    EXPECT_EQ(ds.value(numField).text(), num(12345));

    // Filter: QTY (number % 1000) below 10; a filter that fails leaves the rows and the filter
    // as they were.
    const int small = int(std::count_if(expected.begin(), expected.end(), [](const QString &n) { return n.toInt() % 1000 < 10; }));
    ds.setFilter([](const std::vector<Value> &r) { return r[2].toInteger() < 10; });
    EXPECT_EQ(ds.rowCount(), small);
    // 60000 % 1000 is 0, so the highest number passes the filter and stays last.
    EXPECT_EQ(ds.valueAt(small - 1, numField).text(), num(kRows));
    // A filter that throws while being applied leaves the earlier filter and its row count in
    // place.
    EXPECT_THROW(ds.setFilter([](const std::vector<Value> &) -> bool { throw db::DbError("Big", "unreadable"); }),
                 db::DbError);
    EXPECT_TRUE(ds.filtered());
    EXPECT_EQ(ds.rowCount(), small);
    ds.setFilter({});
    EXPECT_EQ(ds.rowCount(), live);
    // With no filter set before, the failed setFilter leaves the dataset unfiltered with all live
    // rows.
    EXPECT_THROW(ds.setFilter([](const std::vector<Value> &) -> bool { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_FALSE(ds.filtered());
    EXPECT_EQ(ds.rowCount(), live);

    // An edit writes only the fields it changed: another writer's change to another field stays.
    ASSERT_TRUE(ds.locate(numField, num(7)));
    ds.edit();
    {
        db::Table other = db::Table::open(dir.path(), QStringLiteral("Big"));
        // The record number behind the current row, used to write the same record through a second
        // Table.
        const quint32 rec = *ds.bookmark().record;
        // Changes NAME (field 1) while the dataset holds the row in Edit.
        other.update(rec, {{1, Value("other")}});
    }
    ds.setValue(ds.fieldIndex(QStringLiteral("QTY")), Value(42));
    // Reads rows across the whole table, so the block holding the edited row is no longer among
    // those kept.
    for (int r = 0; r < live; r += 97)
        ds.valueAt(r, numField);   // the edited row's block leaves the kept ones
    ds.post();
    // The post wrote only QTY, so the other writer's NAME survives.
    EXPECT_EQ(ds.value(QStringLiteral("NAME")).text(), "other");
    EXPECT_EQ(ds.value(QStringLiteral("QTY")), Value(qint64(42)));
    EXPECT_EQ(ds.value(numField).text(), num(7));
}

TEST(LargeDataset, AMillionRowsAreHeldAsRecordNumbers)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
    constexpr quint32 kRows = 1000000;
    QTemporaryDir dir;
    writeNumbered(dir.path(), QStringLiteral("Day.dbf"), kRows, 10, false);
    const auto heapInUse = [] {
        // glibc's mallinfo2: uordblks counts bytes in allocated heap chunks and hblkhd bytes in
        // mmap'd blocks.
        const struct mallinfo2 m = mallinfo2();
        return qint64(m.uordblks + m.hblkhd);
    };
    const qint64 before = heapInUse();
    Dataset ds;
    ds.open(dir.path(), QStringLiteral("Day"));
    // One record in each thousand is deleted: 1000000 - 1000 = 999000 rows.
    ASSERT_EQ(ds.rowCount(), int(kRows - kRows / 1000));
    qint64 sum = 0;
    const int qty = ds.fieldIndex(QStringLiteral("QTY"));
    for (int r = 0; r < ds.rowCount(); ++r)
        sum += ds.valueAt(r, qty).toInteger();
    // Record numbers k*1000 are deleted and their QTY is 0 anyway, so each thousand adds 0 + 1 +
    // ... + 999 = 499500, and 1000 thousands give 499500000.
    EXPECT_EQ(sum, qint64(1000) * (999 * 1000 / 2));
    ds.last();
    // Record 1000000 is deleted (index 999999), so the last row is 999999.
    EXPECT_EQ(ds.value(0).text(), num(kRows - 1));
    // Record numbers (4 bytes a row) and the blocks kept (about 8 MiB), not the rows' values.
    const qint64 held = heapInUse() - before;
    // The bound is 9 MiB plus 16 bytes a row, about 24 MiB for a million rows; holding each row's
    // values would take far more.
    EXPECT_LT(held, 9 * 1024 * 1024 + 16 * qint64(kRows)) << held / 1024 / 1024 << " MiB held";
}

TEST(LargeDataset, MoreRowsThanAnIntCountsAreRefused)
{
    QTemporaryDir dir;
    db::Table::create(dir.path(), QStringLiteral("Huge.dbf"), {{QStringLiteral("NUM"), 'C', 7}});
    // Gives the table 0x80000000 records, that is 2^31, one past the largest 32-bit int.
    testsupport::makeSparse(dir.path(), QStringLiteral("Huge"), 0x80000000u);
    Dataset ds;
    try {
        ds.open(dir.path(), QStringLiteral("Huge"));
        FAIL() << "opened";
    } catch (const db::DbError &e) {
        // The error names the table's file with its extension.
        EXPECT_EQ(e.object(), "Huge.dbf");
    }
    // A refused open leaves the dataset inactive.
    EXPECT_FALSE(ds.active());
}
