#pragma once
// Large tables for tests: the records written after the header in one go (an append per row
// would take minutes for a million rows), and sparse tables whose header counts more records
// than any test could write (the file is extended without writing: its records read as zeros).

#include "platform/db/dbf.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace testsupport {

// Writes raw bytes into a field of a record, as a damaged file would hold them.
inline void patchField(const QString &dir, const QString &name, quint32 rec, int field, const QByteArray &bytes)
{
    qint64 at = 0;
    {
        const db::Table t = db::Table::open(dir, name);
        at = t.header().headerLength + qint64(rec) * t.recordLength() + t.header().offsets[size_t(field)];
    }
    QFile f(QDir(dir).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Sets the header's record count and the file's length for count records (+ the end marker).
inline void setRecordCount(const QString &path, const db::Header &h, quint32 count)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    const char bytes[4] = {char(count), char(count >> 8), char(count >> 16), char(count >> 24)};
    ASSERT_TRUE(file.seek(4));
    ASSERT_EQ(file.write(bytes, 4), 4);
    ASSERT_TRUE(file.resize(h.headerLength + qint64(count) * h.recordLength + 1));
}

// Makes table name in dir with rows records; fill(i, record) writes record i whole, its deletion
// flag first (the record comes blank: ' ' then spaces). With a tag, the .cdx is built at the end.
inline void writeTable(const QString &dir, const QString &name, const std::vector<db::FieldDef> &fields,
                       quint32 rows, const std::function<void(quint32, char *)> &fill,
                       const std::optional<db::IndexTag> &tag = std::nullopt)
{
    db::Table::create(dir, name, fields);
    const QString path = db::Table::find(dir, name);
    db::Header h = db::Table::open(dir, name).header();
    QByteArray bytes(qsizetype(rows) * h.recordLength + 1, ' ');
    for (quint32 i = 0; i < rows; ++i)
        fill(i, bytes.data() + qsizetype(i) * h.recordLength);
    bytes[bytes.size() - 1] = char(0x1A);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
        ASSERT_TRUE(file.seek(h.headerLength));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    ASSERT_NO_FATAL_FAILURE(setRecordCount(path, h, rows));
    if (tag)
        db::Table::open(dir, name).setIndex(tag);
}

// An existing table's header count and length set to count records, written or not.
inline void makeSparse(const QString &dir, const QString &name, quint32 count)
{
    const db::Header h = db::Table::open(dir, name).header();
    setRecordCount(db::Table::find(dir, name), h, count);
}

} // namespace testsupport
