// The form dataset on real table files: tag order, navigation, edit states and the order of
// their events, null values, refusals that leave the file alone, bookmarks over a reopen,
// partial-key locate, lookups, the filter hook, and files that other readers agree with.

#include "platform/db/cdx.h"
#include "platform/db/dataset.h"
#include "readers.h"
#include "support/tempdir.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using db::Dataset;
using db::Value;

namespace {

const db::IndexTag kTag{QStringLiteral("NUM"), QStringLiteral("NUM")};

class DatasetTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Dataset ds;
    QStringList log;

    void SetUp() override
    {
        db::Table::create(dir.path(), QStringLiteral("Items.dbf"),
                          {{QStringLiteral("NUM"), 'C', 2}, {QStringLiteral("NAME"), 'C', 10},
                           {QStringLiteral("QTY"), 'N', 4}, {QStringLiteral("FLAG"), 'L', 1}},
                          kTag);
        db::Table t = db::Table::open(dir.path(), QStringLiteral("items"));
        for (const char *n : {"03", "01", "02"})
            t.appendRow({Value(n), Value(QStringLiteral("item %1").arg(n)), Value(int(QByteArray(n).toInt() * 10)), Value(true)});
    }
    void open() { ds.open(dir.path(), QStringLiteral("ITEMS"), kTag); }
    int f(const char *name) const { return ds.fieldIndex(QString::fromLatin1(name)); }
    QStringList numbers()
    {
        QStringList out;
        for (int r = 0; r < ds.rowCount(); ++r)
            out << ds.valueAt(r, f("NUM")).text();
        return out;
    }
    void record(const char *name, Dataset::Event &e)
    {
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
            static const char *names[] = {"Inactive", "Browse", "Edit", "Insert"};
            log << QStringLiteral("state %1").arg(QString::fromLatin1(names[int(d.state())]));
        };
    }
    // Keys of the .cdx in its order, as the index reader reads them.
    QStringList cdxKeys()
    {
        const QByteArray file = testsupport::readAll(dir.filePath(QStringLiteral("Items.cdx")));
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
    for (ds.first(); !ds.eof(); ds.next())
        walked << ds.value(f("NUM")).text();
    EXPECT_EQ(walked, QStringList({"01", "02", "03"}));
    EXPECT_EQ(ds.row(), 2) << "next at the last row stays there";
    walked.clear();
    for (ds.last(); !ds.bof(); ds.prior())
        walked << ds.value(f("NUM")).text();
    EXPECT_EQ(walked, QStringList({"03", "02", "01"}));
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
    while (!ds.isEmpty())
        ds.remove();
    ds.edit();
    EXPECT_EQ(ds.state(), Dataset::State::Insert);
    EXPECT_EQ(ds.rowCount(), 1);
}

TEST_F(DatasetTest, BlankNumbersAndEmptyLogicalsAreNullBothWays)
{
    open();
    ds.setDefault(QStringLiteral("FLAG"), Value());
    ds.insert();
    ds.setText(f("NUM"), QStringLiteral("04"));
    ds.setText(f("QTY"), QStringLiteral("  "));
    ds.post();
    EXPECT_TRUE(ds.value(f("QTY")).isNull());
    EXPECT_TRUE(ds.value(f("FLAG")).isNull());
    ds.edit();
    ds.setText(f("FLAG"), QStringLiteral("T"));
    ds.setValue(f("QTY"), Value(7));
    ds.post();
    ds.close();
    open();
    ds.last();
    EXPECT_EQ(ds.value(f("QTY")), Value(qint64(7)));
    EXPECT_EQ(ds.value(f("FLAG")), Value(true));
    EXPECT_THROW(ds.setText(f("QTY"), QStringLiteral("x")), std::logic_error) << "not editing";
    ds.edit();
    EXPECT_THROW(ds.setText(f("QTY"), QStringLiteral("x")), db::CheckError);
}

TEST_F(DatasetTest, ARefusedValueOrPostLeavesStateAndFileAlone)
{
    open();
    ds.setValidate(QStringLiteral("NUM"), [](const Value &v) {
        if (v.text() == QLatin1String("00"))
            throw db::CheckError(QStringLiteral("bad number"));
    });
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
    EXPECT_EQ(db::Table::open(dir.path(), QStringLiteral("items")).recordCount(), 3u);
    ds.setText(f("NAME"), QStringLiteral("five"));
    ds.post();
    EXPECT_EQ(ds.state(), Dataset::State::Browse);
    EXPECT_EQ(ds.value(f("NUM")).text(), "05") << "stands on the new row in its place";
    EXPECT_EQ(ds.row(), 3);
}

TEST_F(DatasetTest, BookmarksSurviveACloseAndReopen)
{
    open();
    ds.moveTo(1);
    const Dataset::Bookmark mark = ds.bookmark();
    ds.close();
    EXPECT_FALSE(ds.active());
    open();
    EXPECT_EQ(ds.row(), 0);
    ASSERT_TRUE(ds.gotoBookmark(mark));
    EXPECT_EQ(ds.value(f("NUM")).text(), "02");
    ds.remove();
    EXPECT_FALSE(ds.gotoBookmark(mark)) << "a deleted record";
}

TEST_F(DatasetTest, LocateFindsTheFirstRowWithThePrefix)
{
    open();
    EXPECT_TRUE(ds.locate(f("NAME"), QStringLiteral("ITEM 0")));
    EXPECT_EQ(ds.row(), 0);
    EXPECT_TRUE(ds.locate(f("NUM"), QStringLiteral("03")));
    EXPECT_EQ(ds.row(), 2);
    EXPECT_FALSE(ds.locate(f("NUM"), QStringLiteral("9")));
    EXPECT_EQ(ds.row(), 2) << "no match, no move";
}

TEST_F(DatasetTest, LookupFieldsReadTheirMapAndFollowTheKey)
{
    ds.addLookupField(QStringLiteral("Label"), QStringLiteral("NUM"), {{"01", "one"}, {"02", "two"}});
    open();
    const int label = f("Label");
    ASSERT_TRUE(ds.isLookup(label));
    EXPECT_TRUE(ds.readOnly(label));
    EXPECT_EQ(ds.valueAt(0, label).text(), "one");
    EXPECT_EQ(ds.valueAt(2, label).text(), "") << "a key missing from the map";
    ds.setLookupMap(QStringLiteral("Label"), {{"03", "three"}});
    EXPECT_EQ(ds.valueAt(2, label).text(), "three");
    EXPECT_THROW(ds.setText(label, QStringLiteral("x")), std::logic_error);
}

TEST_F(DatasetTest, TheFilterHookHidesRecordsUntilItIsRemoved)
{
    open();
    ds.setFilter([](const std::vector<Value> &r) { return r[2].toInteger() >= 20; });
    EXPECT_TRUE(ds.filtered());
    EXPECT_EQ(numbers(), QStringList({"02", "03"}));
    ds.edit();
    EXPECT_THROW(ds.setFilter({}), std::logic_error);
    ds.cancel();
    ds.setFilter({});
    EXPECT_EQ(numbers(), QStringList({"01", "02", "03"}));
}

TEST_F(DatasetTest, WritesLeaveAFileOtherReadersAndTheIndexAgreeWith)
{
    open();
    ds.insert();
    ds.setText(f("NUM"), QStringLiteral("00"));
    ds.setText(f("NAME"), QStringLiteral("Зал"));
    ds.post();
    ds.locate(f("NUM"), QStringLiteral("02"));
    ds.remove();
    ds.locate(f("NUM"), QStringLiteral("03"));
    ds.edit();
    ds.setValue(f("NUM"), Value("015"));   // too wide for the field: refused by the table layer
    EXPECT_THROW(ds.post(), db::DbError);
    EXPECT_EQ(ds.state(), Dataset::State::Edit);
    ds.setValue(f("NUM"), Value("00"));
    ds.post();
    EXPECT_EQ(numbers(), QStringList({"00", "00", "01"}));
    EXPECT_EQ(dbtest::dbfreadRows(dir.filePath(QStringLiteral("Items.dbf"))),
              QStringList({"00|item 03|30|True", "01|item 01|10|True", "00|Зал|NULL|NULL"}));
    // The index holds deleted rows too, as FoxPro's does.
    EXPECT_EQ(cdxKeys(), QStringList({"00", "00", "01", "02"}));
}
