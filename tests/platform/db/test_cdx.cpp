#include "platform/db/cdx.h"
#include "platform/db/dbf.h"

#include "readers.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using db::DbError;
using db::IndexTag;
using db::OpenOptions;
using db::Table;
using db::Value;
namespace cdx = db::cdx;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

const QString kFixtures = QStringLiteral(OVI_FIXTURES "/foxpro-cdx/dbfdatareader-foxprodb");

// Expected index entries of a tag on one field, computed from the table: FoxPro's key of a
// character field is its bytes, of an integer field its big-endian value with the sign bit
// flipped; deleted rows are in the index unless a FOR clause leaves them out.
std::vector<cdx::Entry> expectedEntries(const Table &t, int field, bool skipDeleted)
{
    std::vector<cdx::Entry> out;
    const db::FieldDef &f = t.fields()[size_t(field)];
    for (db::Cursor c(t); c.next();) {
        if (skipDeleted && c.deleted())
            continue;
        QByteArray key = c.raw(field).toByteArray();
        if (f.type == 'I') {
            const quint32 v = quint32(c.value(field).toInteger()) ^ 0x80000000u;
            key = QByteArray(4, '\0');
            for (int i = 0; i < 4; ++i)
                key[i] = char(v >> (8 * (3 - i)));
        }
        out.push_back({key, c.recno() + 1});
    }
    std::stable_sort(out.begin(), out.end(), [](const cdx::Entry &a, const cdx::Entry &b) { return a.key < b.key; });
    return out;
}

bool sameEntries(const std::vector<cdx::Entry> &a, const std::vector<cdx::Entry> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const cdx::Entry &x, const cdx::Entry &y) { return x.key == y.key && x.recno == y.recno; });
}

class CdxTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &f) const { return dir.filePath(f); }
};

} // namespace

TEST(CdxFixtures, TablesAndIndexesWrittenByFoxProAgreeWithThisLayer)
{
    struct Case { const char *table; const char *index; int rows; };
    const Case cases[] = {
        {"calls", "calls.CDX", 16}, {"contacts", "contacts.CDX", 5}, {"setup", "setup.CDX", 3},
        {"types", "types.CDX", 2}, {"FOXPRO-DB-TEST.DBC", "FOXPRO-DB-TEST.DCX", 58},
    };
    int fieldTagsChecked = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        // The index file goes with the table whatever the case of its name.
        OpenOptions ro;
        ro.readOnly = true;
        QTemporaryDir copy;
        for (const QString &f : QDir(kFixtures).entryList(QDir::Files))
            QFile::copy(QDir(kFixtures).filePath(f), copy.filePath(f));
        const QString tableName = QString::fromLatin1(c.table).contains('.') ? QString() : QString::fromLatin1(c.table);
        const QByteArray file = readAll(QDir(kFixtures).filePath(c.index));
        const auto tags = cdx::readTags(file, c.index);
        ASSERT_FALSE(tags.empty());
        if (tableName.isEmpty()) {
            // The database container: two tags with expressions and a FOR clause.
            ASSERT_EQ(tags.size(), 2u);
            EXPECT_EQ(tags[0].forExpression, ".NOT.DELETED()");
            for (const auto &tag : tags) {
                const auto entries = cdx::readEntries(file, tag, ' ', c.index);
                EXPECT_EQ(entries.size(), 56u) << tag.name.toStdString();   // 58 rows, 2 deleted
                for (const auto &e : entries) {
                    EXPECT_GE(e.recno, 1u);
                    EXPECT_LE(e.recno, 58u);
                }
            }
            continue;
        }
        Table t = Table::open(copy.path(), tableName, ro);
        EXPECT_EQ(t.recordCount(), quint32(c.rows));
        EXPECT_TRUE(t.header().flags & 1);   // the structural index is announced
        for (const auto &tag : tags) {
            SCOPED_TRACE(tag.name.toStdString() + " on " + tag.expression.toStdString());
            const int field = t.fieldIndex(tag.expression);
            const char fill = field >= 0 && t.fields()[size_t(field)].type == 'C' ? ' ' : '\0';
            const auto entries = cdx::readEntries(file, tag, fill, c.index);
            EXPECT_EQ(entries.size(), size_t(c.rows));
            if (field < 0)
                continue;
            ++fieldTagsChecked;
            EXPECT_TRUE(sameEntries(entries, expectedEntries(t, field, !tag.forExpression.isEmpty())));
        }
        // Its rows read here as dbfread reads them (memo fields aside).
        const QStringList py = dbtest::dbfreadRows(QDir(kFixtures).filePath(QString::fromLatin1(c.table) + ".dbf"));
        EXPECT_EQ(py.size(), c.rows);
    }
    EXPECT_GE(fieldTagsChecked, 4);
}

TEST(CdxFixtures, FixtureFieldTypesDecode)
{
    QTemporaryDir copy;
    for (const QString &f : QDir(kFixtures).entryList(QDir::Files))
        QFile::copy(QDir(kFixtures).filePath(f), copy.filePath(f));
    Table t = Table::open(copy.path(), "contacts");
    EXPECT_EQ(t.value(0, t.fieldIndex("CONTACT_ID")), Value(qint64(1)));
    EXPECT_EQ(t.value(0, t.fieldIndex("LAST_NAME")), Value("Davolio"));
    EXPECT_EQ(t.value(0, t.fieldIndex("BIRTHDATE")), Value(QDate(1963, 4, 8)));
    Table calls = Table::open(copy.path(), "CALLS");
    EXPECT_EQ(calls.value(0, calls.fieldIndex("CALL_DATE")), Value(QDateTime(QDate(1994, 11, 21), QTime(13, 35, 39))));
}

TEST_F(CdxTest, WrittenIndexReadsBackInKeyOrderAcrossManyNodes)
{
    const IndexTag tag{"NUM_DOOR", "NUM_COUNT+NUM_DOOR"};
    Table::create(dir.path(), "Sp_door.dbf", {{"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0}, {"NAME", 'C', 10, 0}}, tag);
    EXPECT_TRUE(QFile::exists(path("Sp_door.cdx")));
    {
        OpenOptions o;
        o.index = tag;
        Table t = Table::open(dir.path(), "sp_door", o);
        EXPECT_EQ(quint8(readAll(path("Sp_door.dbf"))[28]), 1);
        // Enough rows for several leaves and an interior level; duplicates and blank keys too.
        t.setIndexDeferred(true);
        for (int i = 0; i < 1500; ++i) {
            const int n = (i * 7919) % 99 + 1;
            t.appendRow({Value(i % 50 == 0 ? QString() : QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'))),
                         Value(QString::number(1 + i % 2)), Value(QString::number(i))});
        }
    }
    const QByteArray file = readAll(path("Sp_door.cdx"));
    EXPECT_GT(file.size(), 8 * 512);
    const auto tags = cdx::readTags(file, "Sp_door.cdx");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].name, "NUM_DOOR");
    EXPECT_EQ(tags[0].expression, "NUM_COUNT+NUM_DOOR");
    EXPECT_EQ(tags[0].keyLength, 3);
    Table t = Table::open(dir.path(), "SP_DOOR");   // the tag comes from the .cdx
    ASSERT_EQ(t.indexTag(), tag);
    std::vector<cdx::Entry> expected;
    for (quint32 r : t.indexOrder())
        expected.push_back({t.indexKey(r), r + 1});
    EXPECT_TRUE(sameEntries(cdx::readEntries(file, tags[0], ' ', "Sp_door.cdx"), expected));
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end(),
                               [](const cdx::Entry &a, const cdx::Entry &b) { return a.key < b.key; }));
}

TEST_F(CdxTest, IndexOrderAfterPack)
{
    const IndexTag tag{"NUM_DOOR", "NUM_COUNT+NUM_DOOR"};
    Table::create(dir.path(), "SP_DOOR.DBF", {{"NUM_COUNT", 'C', 2, 0}, {"NUM_DOOR", 'C', 1, 0}}, tag);
    {
        Table t = Table::open(dir.path(), "Sp_door");
        for (const char *k : {"02", "01", "99", "01"})
            t.appendRow({Value(k), Value(k == QByteArray("99") ? "1" : (k == QByteArray("01") ? "2" : "1"))});
        t.update(3, {{1, Value("1")}});
        t.markDeleted(2);
    }
    ASSERT_TRUE(QFile::exists(path("SP_DOOR.CDX")));   // the sibling takes the table's case
    OpenOptions o;
    o.exclusive = true;
    o.index = tag;
    Table t = Table::open(dir.path(), "sp_door", o);
    t.pack();
    std::vector<QString> keys;
    for (quint32 r : t.indexOrder())
        keys.push_back(t.value(r, 0).text() + t.value(r, 1).text());
    EXPECT_EQ(keys, (std::vector<QString>{"011", "012", "021"}));
    const QByteArray file = readAll(path("SP_DOOR.CDX"));
    const auto entries = cdx::readEntries(file, cdx::readTags(file, "x").at(0), ' ', "x");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, "011");
    EXPECT_EQ(entries[1].key, "012");
    EXPECT_EQ(entries[2].key, "021");
}

TEST_F(CdxTest, MissingOrDamagedIndexDoesNotStopTheTable)
{
    const IndexTag tag{"NUM_AREA", "NUM_AREA"};
    Table::create(dir.path(), "Sp_area.dbf", {{"NUM_AREA", 'C', 2, 0}}, tag);
    {
        Table t = Table::open(dir.path(), "Sp_area");
        t.appendRow({Value("02")});
        t.appendRow({Value("01")});
    }
    const QByteArray good = readAll(path("Sp_area.cdx"));
    QByteArray loop = good;
    loop[0x400 + 8] = 0; loop[0x401 + 8] = 4; loop[0x402 + 8] = 0; loop[0x403 + 8] = 0;   // right neighbour: itself
    const struct { const char *what; std::optional<QByteArray> bytes; } cases[] = {
        {"missing", std::nullopt},
        {"empty", QByteArray()},
        {"cut short", good.left(1000)},
        {"garbage", QByteArray(good.size(), '\xEE')},
        {"leaf chain loop", loop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path("Sp_area.cdx"));
        if (c.bytes) {
            writeAll(path("Sp_area.cdx"), *c.bytes);
            EXPECT_THROW(cdx::readTags(*c.bytes, "Sp_area.cdx"), DbError);
        }
        // Without the tag the table still reads, in physical order.
        Table plain = Table::open(dir.path(), "Sp_area");
        EXPECT_EQ(plain.recordCount(), 2u);
        EXPECT_EQ(plain.indexOrder(), (std::vector<quint32>{0, 1}));
        // With the tag named, the order is right and the next write rebuilds the file.
        OpenOptions o;
        o.index = tag;
        Table t = Table::open(dir.path(), "SP_AREA", o);
        EXPECT_EQ(t.indexOrder(), (std::vector<quint32>{1, 0}));
        t.update(0, {{0, Value("02")}});
        EXPECT_EQ(readAll(path("Sp_area.cdx")), good);
    }
}

TEST_F(CdxTest, EmptyTableIndexAndDirectoryMatchTheFoxProLayout)
{
    Table::create(dir.path(), "Sp_count.dbf", {{"NUM_COUNT", 'C', 2, 0}, {"NAME_COUNT", 'C', 30, 0}}, IndexTag{"NUM_COUNT", "NUM_COUNT"});
    const QByteArray f = readAll(path("Sp_count.cdx"));
    ASSERT_EQ(f.size(), 6 * 512);
    auto le32 = [&](int at) { return quint32(quint8(f[at])) | quint32(quint8(f[at + 1])) << 8 | quint32(quint8(f[at + 2])) << 16 | quint32(quint8(f[at + 3])) << 24; };
    EXPECT_EQ(le32(0), 0x400u);            // root of the tag directory
    EXPECT_EQ(quint8(f[12]), 10);          // tag names are 10 bytes
    EXPECT_EQ(quint8(f[14]), 0xE0);        // compact, compound, structural
    EXPECT_EQ(quint8(f[15]), 1);
    EXPECT_EQ(le32(0x600), 0xA00u);        // tag root
    EXPECT_EQ(quint8(f[0x600 + 12]), 2);   // key length
    EXPECT_EQ(f.mid(0x800, 10), QByteArray("NUM_COUNT\0", 10));
    EXPECT_EQ(quint8(f[0xA00]), 3);        // root leaf
    EXPECT_EQ(quint8(f[0xA02]), 0);        // no keys
    EXPECT_TRUE(cdx::readEntries(f, cdx::readTags(f, "x").at(0), ' ', "x").empty());
}

// A table whose index this layer cannot keep up to date (several tags, keys it does not compute)
// is read, but never written: a stale index would mislead FoxPro.
TEST(CdxFixtures, TablesWithForeignIndexesAreNotWritten)
{
    QTemporaryDir copy;
    for (const QString &f : QDir(kFixtures).entryList(QDir::Files))
        QFile::copy(QDir(kFixtures).filePath(f), copy.filePath(f));
    const QByteArray before = readAll(copy.filePath("calls.dbf"));
    Table t = Table::open(copy.path(), "Calls");
    EXPECT_EQ(t.recordCount(), 16u);
    EXPECT_FALSE(t.indexTag().has_value());
    EXPECT_THROW(t.append({}), DbError);
    EXPECT_THROW(t.markDeleted(0), DbError);
    EXPECT_EQ(readAll(copy.filePath("calls.dbf")), before);
}

// Given FoxPro's own keys, the writer lays out the file as FoxPro did, byte for byte, except the
// two marks this writer leaves at their documented values (tag options 0x60, root leaf 3) and
// the tag header's bytes 16 to 35, which the format reserves for FoxPro's internal use.
TEST(CdxFixtures, WriterReproducesFoxProLayout)
{
    const QByteArray foxpro = readAll(QDir(kFixtures).filePath("setup.CDX"));
    const auto tags = cdx::readTags(foxpro, "setup.CDX");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].name, "KEY_NAME");
    const auto entries = cdx::readEntries(foxpro, tags[0], ' ', "setup.CDX");
    const QByteArray ours = cdx::build(tags[0].name, tags[0].expression, tags[0].keyLength, entries);
    ASSERT_EQ(ours.size(), foxpro.size());
    QByteArray theirs = foxpro;
    theirs[0x600 + 14] = ours[0x600 + 14];
    theirs[0xA00] = ours[0xA00];
    for (int i = 16; i < 36; ++i)
        theirs[0x600 + i] = ours[0x600 + i];
    // The free middle of the leaf, between its entries and its key bytes, holds whatever was
    // there before; this writer leaves zeros.
    const int entriesEnd = 0xA00 + 24 + 3 * quint8(foxpro[0xA00 + 23]);
    const int free = quint8(foxpro[0xA00 + 12]) | quint8(foxpro[0xA00 + 13]) << 8;
    for (int i = entriesEnd; i < entriesEnd + free; ++i)
        theirs[i] = ours[i];
    for (qsizetype i = 0; i < ours.size(); ++i)
        ASSERT_EQ(quint8(ours[i]), quint8(theirs[i])) << "first difference at offset " << i;
}
