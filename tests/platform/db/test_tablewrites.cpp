// A change of a directory table and its index is all or nothing: whichever write fails (on a
// real full file system, or through the write hook), the .dbf and the .cdx keep every byte, no
// temporary file stays, and the same change made again once there is room is stored once.

#include "common/tables.h"
#include "platform/db/dbf.h"

#include "support/fulldisk.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using db::DbError;
using db::Table;
using db::Value;
using testsupport::FullDisk;
using testsupport::readAll;

namespace {

constexpr qint64 kPage = 4096;

struct HookReset {
    ~HookReset() { Table::setWriteHook(nullptr); }
};

enum class Op { Insert, Edit, Delete };

const char *opName(Op op)
{
    return op == Op::Insert ? "insert" : op == Op::Edit ? "edit" : "delete";
}

QString fileOf(const QString &dir, const QString &base, const char *ext)
{
    return QDir(dir).filePath(base + QString::fromLatin1(ext));
}

// The key fields of a layout's tag, in key order.
QStringList keyFields(const tables::Layout &l)
{
    QStringList out;
    for (const QString &f : l.tag->expression.split('+'))
        out << f.trimmed();
    return out;
}

// The row's name: the first character field of 30 (hall, controller or door name).
QString nameField(const tables::Layout &l)
{
    for (const db::FieldDef &f : l.fields)
        if (f.type == 'C' && f.width == 30)
            return f.name;
    return {};
}

// A table of the layout whose rows end just before a page boundary, so that one more row needs a
// new block of the file system.
void makeTable(const QString &dir, const tables::Layout &layout)
{
    tables::createTable(dir, layout);
    Table t = tables::openDirectoryTable(dir, layout);
    const int rows = int((kPage - 1 - t.header().headerLength) / t.recordLength());
    const QStringList keys = keyFields(layout);
    const int first = t.fieldIndex(keys[0]);
    const int name = t.fieldIndex(nameField(layout));
    for (int i = 0; i < rows; ++i) {
        std::vector<std::pair<int, Value>> row = {{first, Value(QString::number(i % 100).rightJustified(2, '0'))},
                                                  {name, Value(QStringLiteral("row %1").arg(i))}};
        for (int k = 1; k < keys.size(); ++k)
            row.emplace_back(t.fieldIndex(keys[k]), Value("1"));
        t.append(row);
    }
}

// Live rows by name, in physical order.
QString names(const QString &dir, const tables::Layout &layout)
{
    const Table t = Table::open(dir, layout.fileName);
    const int name = t.fieldIndex(nameField(layout));
    QStringList out;
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            out << c.value(name).text();
    return out.join('|');
}

// The change under test, made through a table opened as the directory windows open it.
void apply(const QString &dir, const tables::Layout &layout, Op op)
{
    Table t = tables::openDirectoryTable(dir, layout);
    const int name = t.fieldIndex(nameField(layout));
    switch (op) {
    case Op::Insert: {
        std::vector<std::pair<int, Value>> row = {{name, Value("new")}};
        for (const QString &k : keyFields(layout))
            row.emplace_back(t.fieldIndex(k), Value(k == keyFields(layout)[0] ? "05" : "2"));
        t.append(row);
        break;
    }
    case Op::Edit:
        t.update(1, {{name, Value("edited")}});
        break;
    case Op::Delete:
        t.markDeleted(1);
        break;
    }
}

QString expectedAfter(const QString &joined, Op op)
{
    QStringList rows = joined.split('|');
    switch (op) {
    case Op::Insert:
        rows << "new";
        break;
    case Op::Edit:
        rows[1] = "edited";
        break;
    case Op::Delete:
        rows.removeAt(1);
        break;
    }
    return rows.join('|');
}

QStringList temporaryFiles(const QString &dir)
{
    return QDir(dir).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
}

} // namespace

// The case: on a full disk the index is the write that fails (an insert's record too,
// when it needs a new block); the files stay byte for byte, the error names the system's reason,
// and once space is freed the same change is stored once.
TEST(DirectoryTableWrites, FullDiskLeavesTableAndIndexAsTheyWere)
{
    for (const tables::Layout *layout : {&tables::spArea(), &tables::spCount(), &tables::spDoor()}) {
        for (Op op : {Op::Insert, Op::Edit, Op::Delete}) {
            SCOPED_TRACE(layout->fileName.toStdString() + " " + opName(op));
            FullDisk disk;
            if (!disk.mounted())
                GTEST_SKIP() << disk.skipReason().toStdString();
            const QString dir = disk.path();
            makeTable(dir, *layout);
            const QString base = QFileInfo(Table::find(dir, layout->fileName)).completeBaseName();
            const QString dbf = fileOf(dir, base, ".dbf");
            const QString cdx = fileOf(dir, base, ".cdx");
            const QString before = names(dir, *layout);
            const QByteArray dbfBytes = readAll(dbf);
            const QByteArray cdxBytes = readAll(cdx);
            ASSERT_FALSE(cdxBytes.isEmpty());

            // Room for 0, 1, 2 ... blocks until the change goes through.
            QStringList failed;   // the file named by each failure
            bool stored = false;
            for (qint64 blocks = 0; blocks < 8 && !stored; ++blocks) {
                SCOPED_TRACE(blocks);
                QFile::remove(disk.filePath("filler"));
                ASSERT_TRUE(disk.fill(blocks * kPage));
                try {
                    apply(dir, *layout, op);
                    stored = true;
                } catch (const DbError &e) {
                    failed << e.object();
                    EXPECT_TRUE(e.reason().contains(qt_error_string(ENOSPC))) << e.message().toStdString();
                    EXPECT_TRUE(readAll(dbf) == dbfBytes) << "the table changed on a failed write";
                    EXPECT_TRUE(readAll(cdx) == cdxBytes) << "the index changed on a failed write";
                    EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
                    EXPECT_EQ(names(dir, *layout).toStdString(), before.toStdString());
                }
            }
            ASSERT_TRUE(stored);
            EXPECT_TRUE(failed.contains(base + ".cdx")) << failed.join(' ').toStdString();
            if (op == Op::Insert) {
                EXPECT_TRUE(failed.contains(base + ".dbf")) << "the record's own write never failed: "
                                                            << failed.join(' ').toStdString();
            }
            EXPECT_EQ(names(dir, *layout).toStdString(), expectedAfter(before, op).toStdString()) << "one change after the retry";
            EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
            // The index that took the old one's place is the table's.
            QFile::remove(disk.filePath("filler"));
            EXPECT_EQ(tables::IndexDamage(dir, {QString(), base, true, layout->tag->name, layout->tag->expression,
                                                layout->tag->expression.contains('+')})
                          .toStdString(),
                      "");
        }
    }
}

// Every write of an insert, an edit and a delete failing in turn, the header's count, date and
// flags among them (which a full disk never refuses): the files stay byte for byte each time.
TEST(DirectoryTableWrites, EachFailingWriteLeavesBothFilesAsTheyWere)
{
    HookReset reset;
    const tables::Layout &layout = tables::spArea();
    for (Op op : {Op::Insert, Op::Edit, Op::Delete}) {
        SCOPED_TRACE(opName(op));
        QTemporaryDir tmp;
        const QString dir = tmp.path();
        tables::createTable(dir, layout);
        {
            Table t = tables::openDirectoryTable(dir, layout);
            for (const char *n : {"01", "02", "99"})
                t.append({{0, Value(n)}, {1, Value(QStringLiteral("hall %1").arg(n))}});
        }
        // A table whose header does not announce its index yet: the flag is one more write.
        {
            QFile f(fileOf(dir, "Sp_area", ".dbf"));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(28) && f.putChar(0));
        }
        const QString before = names(dir, layout);
        const QByteArray dbfBytes = readAll(fileOf(dir, "Sp_area", ".dbf"));
        const QByteArray cdxBytes = readAll(fileOf(dir, "Sp_area", ".cdx"));
        int failing = 1;
        for (;; ++failing) {
            SCOPED_TRACE(failing);
            ASSERT_LT(failing, 20);
            for (int part : {0, 1}) {   // nothing of the failing write, or its first byte
                int writes = 0;
                Table::setWriteHook([&](qint64 size) { return ++writes == failing ? std::min<qint64>(part, size - 1) : size; });
                bool ok = false;
                try {
                    apply(dir, layout, op);
                    ok = true;
                } catch (const DbError &) {
                }
                Table::setWriteHook(nullptr);
                if (ok) {
                    ASSERT_GT(failing, 1);
                    goto done;
                }
                EXPECT_TRUE(readAll(fileOf(dir, "Sp_area", ".dbf")) == dbfBytes);
                EXPECT_TRUE(readAll(fileOf(dir, "Sp_area", ".cdx")) == cdxBytes);
                EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
            }
        }
    done:
        EXPECT_GE(failing, op == Op::Insert ? 6 : 3) << "fewer writes than the change makes";
        EXPECT_EQ(names(dir, layout).toStdString(), expectedAfter(before, op).toStdString());
    }
}
