// libFuzzer target for the one reading of a day table: records made of the input (each repeated
// as its first byte says, so that runs of one key and time form) read a piece at a time, against
// the same table read whole and walked row by row; the two must answer alike.
#include "platform/db/dbf.h"
#include "platform/db/sqlsums.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using db::sqlsums::Ranges;
using db::sqlsums::TableSums;

const std::vector<db::FieldDef> kFields = {
    {"num_count", 'C', 2, 0}, {"num_door", 'C', 1, 0}, {"event_time", 'C', 8, 0}, {"count_1", 'N', 5, 0},
    {"count_2", 'N', 5, 0},   {"direction", 'N', 1, 0}, {"num_area_1", 'C', 2, 0}, {"num_area_2", 'C', 2, 0}};
constexpr int kLength = 27;

bool write(const QString &path, const QByteArray &records, quint32 count)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const QByteArray header = f.read(32);
    if (header.size() < 32)
        return false;
    const qint64 headerLength = quint8(header[8]) | quint8(header[9]) << 8;
    const char n[4] = {char(count & 0xFF), char((count >> 8) & 0xFF), char((count >> 16) & 0xFF), char(count >> 24)};
    return f.seek(headerLength) && f.write(records + '\x1A') == records.size() + 1 && f.seek(4) && f.write(n, 4) == 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const std::vector<Ranges> ranges = [] {
        std::vector<Ranges> r;
        for (const char *c : {"EVENT_TIME >= '10:00:00' AND EVENT_TIME <= '10:59:59'", "EVENT_TIME > '10:00:00' OR EVENT_TIME < '1'",
                              "EVENT_TIME = '11:00'", "EVENT_TIME < '12:00:00' OR EVENT_TIME = '23:59:59'"})
            r.push_back(*Ranges::of(QString::fromLatin1(c)));
        return r;
    }();
    std::vector<const Ranges *> asked;
    for (const Ranges &r : ranges)
        asked.push_back(&r);

    QByteArray records;
    quint32 count = 0;
    for (size_t at = 0; at + kLength + 1 <= size && count < 20000; at += kLength + 1) {
        const int times = 1 + data[at] % 64;
        for (int i = 0; i < times; ++i, ++count)
            records.append(reinterpret_cast<const char *>(data + at + 1), kLength);
    }
    const QString path = dir.filePath(QStringLiteral("t.dbf"));
    QFile::remove(path);
    db::Table::create(dir.path(), QStringLiteral("t.dbf"), kFields);
    if (!write(path, records, count))
        return 0;

    const QStringList door = {"NUM_COUNT", "NUM_DOOR", "DIRECTION"};
    int p = -2;
    const std::unique_ptr<TableSums> pieces = TableSums::readGrouped(path, door, "EVENT_TIME", asked,
                                                                     {"COUNT_1", "COUNT_2"}, p);
    const std::unique_ptr<TableSums> whole = TableSums::read(path);
    if (!pieces || !whole || p < 0)
        return 0;
    const int g = whole->grouping(door, "EVENT_TIME", asked);
    if (g < 0 || pieces->rowsDecoded() != whole->rowsDecoded())
        std::abort();
    const auto text = [](const char *s) { return TableSums::Literal{true, QByteArray(s), 0}; };
    const std::vector<std::pair<QStringList, std::vector<TableSums::Literal>>> keys = {
        {door, {text("01"), text("1"), TableSums::Literal{false, {}, 0}}},
        {door, {text("01"), text("1"), TableSums::Literal{false, {}, 1}}},
        {{"NUM_COUNT"}, {text("01")}},
        {{"NUM_DOOR"}, {text("1")}}};
    for (const auto &[fields, values] : keys) {
        for (const char *field : {"COUNT_1", "COUNT_2"}) {
            std::vector<TableSums::Sum> a, b;
            const bool answered = whole->sumAll(g, whole->match(g, fields, values), field, a);
            if (pieces->sumAll(p, pieces->match(p, fields, values), field, b) != answered)
                std::abort();
            for (size_t i = 0; answered && i < a.size(); ++i) {
                if (a[i].null != b[i].null || a[i].value != b[i].value)
                    std::abort();
            }
        }
    }
    return 0;
}
