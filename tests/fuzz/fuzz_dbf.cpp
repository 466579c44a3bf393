// libFuzzer target for the table and index parsers: the first byte picks what the rest is.
//   0: a .dbf image parsed in memory, every visible record decoded field by field
//   1: a .cdx image, every tag walked
//   2: a .dbf file opened through the table layer, walked, its index order taken
#include "platform/db/cdx.h"
#include "platform/db/dbf.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {

void parseDbf(const QByteArray &bytes)
{
    try {
        const db::Header h = db::parseHeader(bytes, QStringLiteral("fuzz"));
        const quint32 n = db::visibleRecords(h, bytes.size());
        for (quint32 r = 0; r < n; ++r) {
            const char *rec = bytes.constData() + h.headerLength + qsizetype(r) * h.recordLength;
            for (size_t f = 0; f < h.fields.size(); ++f) {
                const QByteArrayView raw(rec + h.offsets[f], h.fields[f].width);
                const db::Value v = db::decodeField(h.fields[f], raw);
                (void)v.text();
                (void)db::parseInteger(raw);
                try {
                    (void)db::encodeField(h.fields[f], v);
                } catch (const db::DbError &) {
                }
            }
        }
    } catch (const db::DbError &) {
    }
}

void parseCdx(const QByteArray &bytes)
{
    try {
        for (const auto &tag : db::cdx::readTags(bytes, QStringLiteral("fuzz")))
            (void)db::cdx::readEntries(bytes, tag, ' ', QStringLiteral("fuzz"));
    } catch (const db::DbError &) {
    }
}

void openTable(const QByteArray &bytes)
{
    static QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("t.dbf")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write(bytes);
    f.close();
    try {
        db::OpenOptions o;
        o.readOnly = true;
        db::Table t = db::Table::open(dir.path(), QStringLiteral("T"), o);
        for (db::Cursor c(t, 3); c.next();) {
            for (int i = 0; i < int(t.fields().size()); ++i)
                (void)c.value(i);
        }
        (void)t.indexOrder();
    } catch (const db::DbError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: parseDbf(bytes); break;
    case 1: parseCdx(bytes); break;
    default: openTable(bytes); break;
    }
    return 0;
}
