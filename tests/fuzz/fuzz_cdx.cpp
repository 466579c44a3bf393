// libFuzzer target for the structural index (.cdx) as it is found beside a table: the input is
// the .cdx of a small hall table, read by the table layer when the table is opened and by the
// index reader itself (every tag, every entry).
#include "platform/db/cdx.h"
#include "platform/db/dbf.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {

const QString kTable = QStringLiteral("Sp_area.dbf");

// A table whose header announces its structural index, made once.
const QTemporaryDir &tableDir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        db::Table::create(dir.path(), kTable,
                          {{QStringLiteral("NUM_AREA"), 'C', 2, 0}, {QStringLiteral("NAME_AREA"), 'C', 30, 0}},
                          db::IndexTag{QStringLiteral("NUM_AREA"), QStringLiteral("NUM_AREA")});
        db::Table t = db::Table::open(dir.path(), kTable);
        for (const char *n : {"05", "01", "12", "03"})
            t.appendRow({db::Value(n), db::Value("hall")});
        return true;
    }();
    (void)made;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QTemporaryDir &dir = tableDir();

    try {
        for (const auto &tag : db::cdx::readTags(bytes, QStringLiteral("fuzz"))) {
            (void)db::cdx::readEntries(bytes, tag, ' ', QStringLiteral("fuzz"));
            (void)db::cdx::readEntries(bytes, tag, '\0', QStringLiteral("fuzz"));
        }
    } catch (const db::DbError &) {
    }

    QFile f(dir.filePath(QStringLiteral("Sp_area.cdx")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    f.write(bytes);
    f.close();
    try {
        db::OpenOptions o;
        o.readOnly = true;
        const db::Table t = db::Table::open(dir.path(), kTable, o);
        (void)t.indexTag();
        for (quint32 rec : t.indexOrder())
            (void)t.indexKey(rec);
    } catch (const db::DbError &) {
    }
    return 0;
}
