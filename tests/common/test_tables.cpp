/*
 * Tests the table helpers against real files in a temporary folder: naming and creating day,
 * occupancy and report tables; upgrading older door and hall tables by adding their last fields;
 * packing tables and rebuilding their .cdx index; finding and mending a damaged index. The fixture
 * gives every test an empty folder of its own. makeOldDoorTable writes a door table in the older
 * layout. doorKeysInIndexOrder reads the key order back through the table, and cdxKeys reads it
 * through the index reader. Many tests open a Table inside a block so that it is closed again
 * before the next call, since upgrades and packs are refused while another holder has the file
 * open.
 */
#include "common/tables.h"
#include "platform/db/cdx.h"

#include "platform/db/readers.h"
#include "support/asuser.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

using db::DbError;
using db::Table;
using db::Value;
using testsupport::readAll;

namespace {

// Each test gets a fresh QTemporaryDir, which is removed with its contents when the fixture is
// destroyed, so no test sees another's files.
class TablesTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Joins a file name onto the folder as given; the name must match the case the helpers write
    // on disk, such as "Sp_door.dbf".
    QString path(const QString &f) const { return dir.filePath(f); }

    // A door table of an older installation: no BLOCK_TIME, BLOCK_BEEP; rows out of key order,
    // one deleted, one with empty logicals.
    void makeOldDoorTable()
    {
        // Dropping the last two field definitions of the current door layout gives the older
        // layout, so each row below carries 16 values.
        tables::Layout old = tables::spDoor();
        old.fields.resize(old.fields.size() - 2);
        tables::createTable(dir.path(), old);
        Table t = tables::openDirectoryTable(dir.path(), old);
        // The keys (count + door) are "021", "012", "031" and "011" in file order, which is not
        // key order, so index order and pack output can be checked; "031" is deleted and "012" has
        // blank logicals.
        const struct { const char *count, *door; bool deleted; bool emptyLogicals; } rows[] = {
            {"02", "1", false, false}, {"01", "2", false, true}, {"03", "1", true, false}, {"01", "1", false, false},
        };
        for (const auto &r : rows) {
            // appendRow takes values in field order; the two logical positions get Value(), a
            // blank, for the row marked emptyLogicals, and true and false otherwise.
            const quint32 rec = t.appendRow({Value(r.count), Value(r.door), Value("Дверь"), Value("01"), Value("02"),
                                             Value(1), Value(60), Value("03:00"),
                                             r.emptyLogicals ? Value() : Value(true), r.emptyLogicals ? Value() : Value(false),
                                             Value(10), Value(20), Value(1), Value(2), Value(5), Value(255)});
            // A deleted record stays in the file: the table then holds 4 records, of which dbfread
            // shows 3.
            if (r.deleted)
                t.markDeleted(rec);
        }
    }

    // Concatenates the first two fields in the order the table's index gives, e.g. "01" + "1"
    // gives "011"; the table is closed on return.
    std::vector<QString> doorKeysInIndexOrder()
    {
        Table t = tables::openDirectoryTable(dir.path(), tables::spDoor());
        std::vector<QString> keys;
        for (quint32 r : t.indexOrder())
            keys.push_back(t.value(r, 0).text() + t.value(r, 1).text());
        return keys;
    }

    // The .cdx on disk, read back with the index reader, as keys.
    std::vector<QByteArray> cdxKeys(const QString &file)
    {
        // Takes the first tag the reader finds in the file and lists its entries' keys in stored
        // order, which includes keys of deleted rows.
        const QByteArray bytes = readAll(path(file));
        std::vector<QByteArray> keys;
        for (const auto &e : db::cdx::readEntries(bytes, db::cdx::readTags(bytes, file).at(0), ' ', file))
            keys.push_back(e.key);
        return keys;
    }
};

} // namespace

TEST_F(TablesTest, DayTableNamesAndCreation)
{
    struct Case { QDate date; const char *name; };
    // Names are the date as yyyyMMdd plus ".dbf", with zero-padded month and day.
    const Case cases[] = {{QDate(2024, 1, 5), "20240105.dbf"}, {QDate(1999, 12, 31), "19991231.dbf"},
                          {QDate(2001, 1, 1), "20010101.dbf"}};
    for (const Case &c : cases)
        EXPECT_EQ(tables::dayTableName(c.date), c.name);

    // Returns true only when the call created the table.
    EXPECT_TRUE(tables::ensureDayTable(dir.path(), QDate(2023, 12, 31)));
    {
        Table t = Table::open(dir.path(), "20231231.dbf");
        const std::vector<db::FieldDef> expected = {
            {"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0}, {"EVENT_TIME", 'C', 8, 0}, {"COUNT_1", 'N', 5, 0},
            {"COUNT_2", 'N', 5, 0}, {"DIRECTION", 'N', 1, 0}, {"NUM_AREA_1", 'C', 2, 0}, {"NUM_AREA_2", 'C', 2, 0}};
        EXPECT_EQ(t.fields(), expected);
        // append takes (field index, value) pairs; fieldIndex matches "num_count" without regard
        // to case, and fields left out stay blank. 65535 fills all five digits of COUNT_1.
        t.append({{t.fieldIndex("num_count"), Value("01")}, {t.fieldIndex("EVENT_TIME"), Value("07:05:09")},
                  {t.fieldIndex("COUNT_1"), Value(65535)}});
    }
    // Day tables are made without a .cdx index.
    EXPECT_FALSE(QFile::exists(path("20231231.cdx")));
    // An existing day table is appended to, never made again.
    EXPECT_FALSE(tables::ensureDayTable(dir.path(), QDate(2023, 12, 31)));
    // dbfread shows blank character fields as empty and blank numeric fields as NULL: NUM_DOOR,
    // NUM_AREA_1 and NUM_AREA_2 are empty, COUNT_2 and DIRECTION are NULL.
    EXPECT_EQ(dbtest::dbfreadRows(path("20231231.dbf")), QStringList({"01||07:05:09|65535|NULL|NULL||"}));
    // A folder that does not exist throws; it does not just return false.
    EXPECT_THROW(tables::ensureDayTable(dir.filePath("missing-dir"), QDate(2024, 1, 1)), DbError);
}

TEST(TableNames, ADaysNamesReadBackAndNothingElseDoes)
{
    for (const QDate &d : {QDate(2026, 3, 29), QDate(1999, 12, 31), QDate(2099, 1, 1)}) {
        EXPECT_EQ(tables::dayOfDayTable(tables::dayTableName(d)), d);
        EXPECT_EQ(tables::dayOfOccupancyTable(tables::occupancyTableName(d)), d);
        // The upper-cased "20260329.DBF" still parses.
        EXPECT_EQ(tables::dayOfDayTable(tables::dayTableName(d).toUpper()), d) << "without regard to case";
    }
    const struct {
        const char *name;
        bool day, occupancy;
    } cases[] = {
        {"20260229.dbf", false, false},     // no such date
        {"2026031.dbf", false, false},      // a digit short
        {"2026-3-01.dbf", false, false},
        {"20260301.cdx", false, false},
        {"occ_20260301.dbf", false, true},  // a minute record is never a day table
        {"OCC_20260301.DBF", false, true},
        {"x20260301.dbf", false, false},
        {"occ_2026030a.dbf", false, false},
    };
    for (const auto &c : cases) {
        // Each name is checked by both parsers, so a name may be an occupancy table and still not
        // a day table.
        EXPECT_EQ(tables::dayOfDayTable(QString::fromLatin1(c.name)).has_value(), c.day) << c.name;
        EXPECT_EQ(tables::dayOfOccupancyTable(QString::fromLatin1(c.name)).has_value(), c.occupancy) << c.name;
    }
}

TEST_F(TablesTest, ReportTableIsCreatedEmptiedAndPackedWithoutIndex)
{
    // The first call creates and returns true; the second finds the table and returns false.
    EXPECT_TRUE(tables::ensureReportTable(dir.path()));
    EXPECT_FALSE(tables::ensureReportTable(dir.path()));
    {
        Table t = Table::open(dir.path(), "Report.dbf");
        EXPECT_EQ(t.fields(), (std::vector<db::FieldDef>{{"NAME", 'C', 50, 0}, {"VALUE", 'N', 8, 0}}));
        t.append({{t.fieldIndex("NAME"), Value("Итого")}, {t.fieldIndex("VALUE"), Value(12)}});
        t.append({{t.fieldIndex("NAME"), Value("03.2025")}, {t.fieldIndex("VALUE"), Value(0)}});
    }
    EXPECT_EQ(dbtest::dbfreadRows(path("Report.dbf")), QStringList({"Итого|12", "03.2025|0"}));
    // Emptying marks the rows deleted: dbfread shows none, while the record count stays 2.
    tables::emptyReportTable(dir.path());
    EXPECT_TRUE(dbtest::dbfreadRows(path("Report.dbf")).isEmpty());
    // Opened as "report" with no extension, so the lookup ignores case and adds ".dbf".
    EXPECT_EQ(Table::open(dir.path(), "report").recordCount(), 2u);   // marked, still in the file
    const auto &r = tables::packTables().back();
    // The last pack entry, with its own index settings, removes the two marked records.
    EXPECT_TRUE(tables::PackTable(dir.path(), r.fileName, r.indexed, r.indexTag, r.indexExpression, r.isExpression));
    EXPECT_EQ(Table::open(dir.path(), "Report").recordCount(), 0u);
    // The report table has no index, and the pack leaves no working copy behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Report.dbf"}));
}

TEST_F(TablesTest, DoorTableUpgradeAddsBothFieldsAndKeepsEverythingElse)
{
    makeOldDoorTable();
    const QStringList before = dbtest::dbfreadRows(path("Sp_door.dbf"));
    // The deleted row is hidden from dbfread, so 3 of the 4 records show.
    ASSERT_EQ(before.size(), 3);
    // Returns true when it rewrote the table with the added fields.
    EXPECT_TRUE(tables::upgradeDoorTable(dir.path()));
    {
        Table t = Table::open(dir.path(), "SP_DOOR");
        EXPECT_EQ(t.fields(), tables::spDoor().fields);
        ASSERT_EQ(t.recordCount(), 4u);
        // The deleted mark of record 2 is carried into the rewritten file.
        EXPECT_TRUE(t.isDeleted(2));
    }
    QStringList after = dbtest::dbfreadRows(path("Sp_door.dbf"));
    for (QString &row : after) {
        // Both added fields come in as 0, adding "|0|0" (4 characters) to every row; chopping it
        // off must give back the old rows unchanged.
        EXPECT_TRUE(row.endsWith("|0|0")) << row.toStdString();
        row.chop(4);
    }
    EXPECT_EQ(after, before);
    // The index is rebuilt in key order and still holds the deleted row's key "031".
    EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "021", "031"}));
    // A second start finds the field and changes nothing.
    const QByteArray bytes = readAll(path("Sp_door.dbf"));
    // With the fields already present, the call returns false and leaves every byte as it was.
    EXPECT_FALSE(tables::upgradeDoorTable(dir.path()));
    EXPECT_EQ(readAll(path("Sp_door.dbf")), bytes);
    // No door table: nothing to do.
    QTemporaryDir empty;
    EXPECT_FALSE(tables::upgradeDoorTable(empty.path()));
}

TEST_F(TablesTest, DoorTableUpgradeFailsWhileTheTableIsOpen)
{
    makeOldDoorTable();
    Table other = Table::open(dir.path(), "sp_door");
    // Another open holder makes the upgrade throw, and the holder's view keeps the old fields.
    EXPECT_THROW(tables::upgradeDoorTable(dir.path()), DbError);
    EXPECT_EQ(other.fieldIndex("BLOCK_TIME"), -1);
}

// A hall table of an older installation: no CAPACITY, rows out of key order, one deleted.
TEST_F(TablesTest, AreaTableUpgradeAddsABlankCapacityAndKeepsEverythingElse)
{
    tables::Layout old = tables::spArea();
    // The current hall layout minus its last field, CAPACITY, is the older layout.
    old.fields.pop_back();
    tables::createTable(dir.path(), old);
    {
        Table t = tables::openDirectoryTable(dir.path(), old);
        t.appendRow({Value("02"), Value("Лекторий"), Value("00:00"), Value(true), Value(false)});
        t.appendRow({Value("01"), Value("Hall A"), Value("06:30"), Value(false), Value(true)});
        t.markDeleted(t.appendRow({Value("03"), Value("gone"), Value("00:00"), Value(true), Value(false)}));
    }
    // A mode other than the default, so the check after the rewrite shows the mode was carried
    // over.
    ASSERT_EQ(::chmod(QFile::encodeName(path("Sp_area.dbf")).constData(), 0640), 0);
    const QStringList before = dbtest::dbfreadRows(path("Sp_area.dbf"));

    EXPECT_TRUE(tables::upgradeAreaTable(dir.path()));
    {
        Table t = Table::open(dir.path(), "SP_AREA");
        EXPECT_EQ(t.fields(), tables::spArea().fields);
        ASSERT_EQ(t.recordCount(), 3u);
        EXPECT_TRUE(t.isDeleted(2));
        for (quint32 r = 0; r < 3; ++r)
            EXPECT_TRUE(t.value(r, t.fieldIndex("CAPACITY")).isNull()) << "no capacity until one is given";
    }
    QStringList after = dbtest::dbfreadRows(path("Sp_area.dbf"));
    for (QString &row : after) {
        // "|NULL" is 5 characters, the blank CAPACITY column.
        EXPECT_TRUE(row.endsWith("|NULL")) << row.toStdString();
        row.chop(5);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(cdxKeys("Sp_area.cdx"), (std::vector<QByteArray>{"01", "02", "03"}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path("Sp_area.dbf")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rewrite keeps the file's mode";
    // No temporary or copied file is left beside the table and its index.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Sp_area.cdx", "Sp_area.dbf"}));

    // A second start finds the field and changes nothing, also while another program reads it.
    const QByteArray bytes = readAll(path("Sp_area.dbf"));
    {
        // A reader holding the table does not make an upgrade with nothing to do throw; it returns
        // false.
        const Table reader = Table::open(dir.path(), "sp_area");
        EXPECT_FALSE(tables::upgradeAreaTable(dir.path()));
    }
    EXPECT_EQ(readAll(path("Sp_area.dbf")), bytes);
    QTemporaryDir empty;
    EXPECT_FALSE(tables::upgradeAreaTable(empty.path()));
}

TEST_F(TablesTest, AreaTableUpgradeHeldByAnotherIsRefusedBeforeAnyRewrite)
{
    tables::Layout old = tables::spArea();
    old.fields.pop_back();
    tables::createTable(dir.path(), old);
    const QByteArray bytes = readAll(path("Sp_area.dbf"));
    Table other = Table::open(dir.path(), "sp_area");
    // UpgradeRefused is caught before DbError, so an exception of that kind counts as a failure,
    // while any other DbError passes.
    try {
        tables::upgradeAreaTable(dir.path());
        ADD_FAILURE() << "upgraded a table held by another";
    } catch (const tables::UpgradeRefused &) {
        ADD_FAILURE() << "a held table is not a refused rewrite";
    } catch (const DbError &) {
    }
    // However it fails, the file's bytes are untouched.
    EXPECT_EQ(readAll(path("Sp_area.dbf")), bytes);
}

TEST_F(TablesTest, PackTableOrdersTheIndexAndSetsEmptyLogicalsToFalse)
{
    makeOldDoorTable();
    const auto &door = tables::packTables().front();
    EXPECT_EQ(door.fileName, "sp_door");
    // The pack drops the deleted record and rebuilds the index, leaving the keys 011, 012 and 021.
    EXPECT_TRUE(tables::PackTable(dir.path(), door.fileName, door.indexed, door.indexTag, door.indexExpression, door.isExpression));
    EXPECT_EQ(doorKeysInIndexOrder(), (std::vector<QString>{"011", "012", "021"}));
    EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "021"}));
    {
        Table t = Table::open(dir.path(), "Sp_door.dbf");
        for (quint32 r = 0; r < t.recordCount(); ++r) {
            EXPECT_EQ(t.value(r, t.fieldIndex("LOCK")), Value(false));
            // After the pack, record 1 is the row that had blank logicals; its blanks now read
            // false, while the other rows keep true.
            EXPECT_EQ(t.value(r, t.fieldIndex("NEED_NULL")), Value(r != 1));
        }
    }
    EXPECT_EQ(quint8(readAll(path("Sp_door.dbf"))[28]), 1);
    // The working copy of the index, "<name>.cdx_", is gone after a successful pack.
    EXPECT_FALSE(QFile::exists(path("Sp_door.cdx_")));

    // A missing index is created by the pack.
    QFile::remove(path("Sp_door.cdx"));
    // The name is accepted in capitals with its extension, and a missing index is written afresh.
    EXPECT_TRUE(tables::PackTable(dir.path(), "SP_DOOR.DBF", true, "NUM_DOOR", "NUM_COUNT+NUM_DOOR", true));
    EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "021"}));
}

TEST_F(TablesTest, ADamagedIndexIsFoundAndRebuiltByThePack)
{
    makeOldDoorTable();
    const tables::PackEntry &door = tables::packTables().front();
    auto pack = [&] {
        return tables::PackTable(dir.path(), door.fileName, door.indexed, door.indexTag, door.indexExpression,
                                 door.isExpression);
    };
    ASSERT_TRUE(pack());
    // An empty string means no damage was found.
    EXPECT_EQ(tables::IndexDamage(dir.path(), door), "");
    const QByteArray sound = readAll(path("Sp_door.cdx"));
    QByteArray zeroRoot = sound;
    // Offsets as commented: zeroing 4 bytes at 0 clears the tag list's root, and zeroing 4 bytes
    // at 0x600 clears the tag's own root.
    zeroRoot.replace(0, 4, QByteArray(4, '\0'));     // root of the tag list
    QByteArray zeroTagRoot = sound;
    zeroTagRoot.replace(0x600, 4, QByteArray(4, '\0'));   // root of the tag itself
    QByteArray random(sound.size(), '\0');
    for (qsizetype i = 0; i < random.size(); ++i)
        random[i] = char((i * 7919 + 13) % 251);
    // Taken before row 0 changes from "02" to "07"; the update rewrites the index, so the old copy
    // is readable but no longer matches the rows.
    QByteArray stale = sound;   // readable, but its keys are not the table's
    {
        Table t = Table::open(dir.path(), "Sp_door.dbf");
        t.update(0, {{0, Value("07")}});
    }
    ASSERT_NE(readAll(path("Sp_door.cdx")), stale);
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"random", random}, {"truncated", sound.left(700)}, {"empty", {}},
        {"zero root", zeroRoot}, {"zero tag root", zeroTagRoot}, {"stale", stale},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeAll(path("Sp_door.cdx"), c.bytes);
        // Every case is reported as damage, and one pack makes the index sound again, with "071"
        // in place of "021".
        EXPECT_NE(tables::IndexDamage(dir.path(), door), "");
        ASSERT_TRUE(pack());
        EXPECT_EQ(tables::IndexDamage(dir.path(), door), "");
        EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "071"}));
    }
    QFile::remove(path("Sp_door.cdx"));
    EXPECT_EQ(tables::IndexDamage(dir.path(), door), "no index file");
    // Tables without an index, and tables that are not there, have nothing to report.
    EXPECT_EQ(tables::IndexDamage(dir.path(), tables::packTables().back()), "");
    EXPECT_EQ(tables::IndexDamage(dir.path(), tables::packTables()[1]), "");
}

// A pack killed while it held its copy of the index leaves "<name>.cdx_" (beside a sound, a
// damaged or no index): the start-up's mend writes the index from the rows and the copy goes,
// but not while a pack holds the table.
TEST_F(TablesTest, TheMendLeavesNoCopyOfTheIndexThatAKilledPackLeft)
{
    makeOldDoorTable();
    const tables::PackEntry &door = tables::packTables().front();
    ASSERT_TRUE(tables::PackTable(dir.path(), door.fileName, door.indexed, door.indexTag, door.indexExpression,
                                  door.isExpression));
    const QByteArray sound = readAll(path("Sp_door.cdx"));
    const struct {
        const char *name;
        std::optional<QByteArray> index;   // none: no index file
        bool damaged;
    } cases[] = {{"sound index", sound, false}, {"damaged index", sound.left(600), true}, {"no index", std::nullopt, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A leftover copy of the index is written first, then the index is set up for each case:
        // sound, cut short, or absent.
        testsupport::writeAll(path("Sp_door.cdx_"), sound);
        QFile::remove(path("Sp_door.cdx"));
        if (c.index)
            testsupport::writeAll(path("Sp_door.cdx"), *c.index);
        // MendIndex reports in damage what it found and in failure why it could not mend; here
        // failure must stay empty.
        const tables::IndexMend mend = tables::MendIndex(dir.path(), door);
        EXPECT_EQ(mend.damage.isEmpty(), !c.damaged);
        EXPECT_EQ(mend.failure.toStdString(), "");
        EXPECT_EQ(tables::IndexDamage(dir.path(), door), "");
        // After mending, only the table and its index remain; the copy is removed in every case.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Sp_door.cdx", "Sp_door.dbf"}));
    }
    // A pack at work holds the table exclusively: its copy stays.
    testsupport::writeAll(path("Sp_door.cdx_"), sound);
    {
        db::OpenOptions o;
        o.exclusive = true;
        // An exclusive open stands for a pack at work; while it is held, the mend leaves the copy
        // in place.
        const Table packing = Table::open(dir.path(), "Sp_door.dbf", o);
        tables::MendIndex(dir.path(), door);
        EXPECT_TRUE(QFile::exists(path("Sp_door.cdx_")));
    }
}

TEST_F(TablesTest, FailedPackLeavesTheFilesAsTheyWere)
{
    makeOldDoorTable();
    const QByteArray dbf = readAll(path("Sp_door.dbf"));
    const QByteArray index = readAll(path("Sp_door.cdx"));
    auto pack = [&] { return tables::PackTable(dir.path(), "sp_door", true, "NUM_DOOR", "NUM_COUNT+NUM_DOOR", true); };
    {
        Table holder = Table::open(dir.path(), "Sp_door");   // another user holds it open
        // A pack with another holder open returns false before touching either file.
        EXPECT_FALSE(pack());
    }
    EXPECT_EQ(readAll(path("Sp_door.dbf")), dbf);
    EXPECT_EQ(readAll(path("Sp_door.cdx")), index);

    // A write that fails while the packed copy is made: the old files stay.
    int writes = 0;
    // The hook is given each write's size and returns how much to report as written; the second
    // write reports half, e.g. 500 of 1000 bytes, so the pack fails partway.
    Table::setWriteHook([&](qint64 size) { return ++writes == 2 ? size / 2 : size; });
    EXPECT_FALSE(pack());
    Table::setWriteHook(nullptr);
    EXPECT_EQ(readAll(path("Sp_door.dbf")), dbf);
    EXPECT_EQ(readAll(path("Sp_door.cdx")), index);
    // A failed pack removes its partial copies.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Sp_door.cdx", "Sp_door.dbf"}));

    // A missing table is a failure, not a crash.
    EXPECT_FALSE(tables::PackTable(dir.path(), "sp_area", true, "NUM_AREA", "NUM_AREA", false));
}

// In the group's setgid folder a member may write the door table but only read its index (another
// member's, 0640): the folder's write right would let the pack replace it all the same. The pack is
// refused with EACCES and both files stay as they were, with their owner and mode.
TEST_F(TablesTest, APackOfATableWhoseIndexItsUserMayOnlyReadIsRefused)
{
    // Changing owners needs root; other runs skip this test.
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    constexpr gid_t kGroup = 61000;
    makeOldDoorTable();
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 0, kGroup), 0);
    // The folder belongs to group kGroup with setgid and group write, so group members may create
    // and rename files in it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 02775), 0);
    const struct {
        const char *file;
        mode_t mode;
    } files[] = {{"Sp_door.dbf", 0660}, {"Sp_door.cdx", 0640}};
    QByteArray before[2];
    for (int i = 0; i < 2; ++i) {
        const QByteArray p = QFile::encodeName(path(files[i].file));
        // Both files belong to another member, 61002; the table is group-writable, the index only
        // group-readable.
        ASSERT_EQ(::chown(p.constData(), 61002, kGroup), 0);
        ASSERT_EQ(::chmod(p.constData(), files[i].mode), 0);
        before[i] = readAll(path(files[i].file));
    }
    // Runs the pack as user 61001 in kGroup and turns the result into an exit code: 0 packed, 1
    // refused with EACCES, 2 any other refusal.
    const int code = testsupport::runAs({61001, 61001, {kGroup}, 002}, [&] {
        int err = 0;
        if (tables::PackTable(dir.path(), "sp_door", true, "NUM_DOOR", "NUM_COUNT+NUM_DOOR", true, nullptr, &err))
            return 0;
        return err == EACCES ? 1 : 2;
    });
    EXPECT_EQ(code, 1) << "0: packed; 2: refused for another reason";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].file);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path(files[i].file)).constData(), &st), 0);
        EXPECT_EQ(readAll(path(files[i].file)), before[i]);
        // The refused pack must not have replaced either file, which would have changed its owner
        // to the running user.
        EXPECT_EQ(st.st_uid, 61002u);
        EXPECT_EQ(st.st_mode & 07777, files[i].mode);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"Sp_door.cdx", "Sp_door.dbf"}));
}

TEST_F(TablesTest, RegisteredTagsKeepTheIndexOfAnyOpen)
{
    makeOldDoorTable();
    // Once the tags are registered, opening the door table finds its index tag by itself.
    tables::registerIndexTags();
    QFile::remove(path("Sp_door.cdx"));
    {
        Table t = Table::open(dir.path(), "SP_DOOR");   // no tag named by the caller
        ASSERT_TRUE(t.indexTag().has_value());
        EXPECT_EQ(t.indexTag()->name, "NUM_DOOR");
        // With the index file removed, this write rebuilds it from all 4 records, the deleted
        // "031" included, with row 0 now "051".
        t.update(0, {{0, Value("05")}});
    }
    EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "031", "051"}));

    // A run of writes with the rebuild deferred: one rebuild at the end.
    {
        Table t = Table::open(dir.path(), "sp_door");
        // While deferred, appends leave the index file as it was: it keeps 4 keys after two more
        // rows.
        t.setIndexDeferred(true);
        for (const char *k : {"09", "00"})
            t.append({{0, Value(k)}, {1, Value("1")}});
        EXPECT_EQ(cdxKeys("Sp_door.cdx").size(), 4u);
        // Ending the deferral rebuilds once, adding "001" and "091".
        t.setIndexDeferred(false);
        EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"001", "011", "012", "031", "051", "091"}));
        t.setIndexDeferred(true);
        // Record 5 is the second appended row, "00"; while deferred, the index still shows "001".
        t.update(5, {{0, Value("02")}});   // the row that held 00
        EXPECT_EQ(cdxKeys("Sp_door.cdx").front(), "001");
    }   // closing rebuilds what is still pending
    EXPECT_EQ(cdxKeys("Sp_door.cdx"), (std::vector<QByteArray>{"011", "012", "021", "031", "051", "091"}));
    // Day tables have no tag and stay without a .cdx.
    tables::ensureDayTable(dir.path(), QDate(2024, 2, 29));
    // The day table has no registered tag, so opening it (without an extension) and writing still
    // makes no .cdx.
    Table::open(dir.path(), "20240229").append({{0, Value("01")}});
    EXPECT_FALSE(QFile::exists(path("20240229.cdx")));
}
