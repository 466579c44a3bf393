#include "common/rows/minute.h"

#include "common/capacity.h"

#include <algorithm>

namespace rowmodel {

namespace {

// Whether the rest of a file past its counted rows is nothing, the end marker, or rows a writer
// stopped short of counting (marked deleted, so no reader takes them).
bool onlyUncountedRows(const db::Table &t, const db::Header &h, const db::Table::Extent &e)
{
    const qint64 extra = e.fileSize - h.headerLength - qint64(e.headerCount) * h.recordLength;
    if (extra == 0 || extra == 1)
        return true;
    if (extra < 0 || (extra % h.recordLength != 0 && extra % h.recordLength != 1))
        return false;
    const qint64 rows = extra / h.recordLength;
    QByteArray raw;
    if (rows > 8 || t.readRawUnchecked(e.headerCount, quint32(rows), raw) != quint32(rows))
        return false;
    for (qint64 r = 0; r < rows; ++r)
        if (raw[qsizetype(r * h.recordLength)] != '*')
            return false;
    return true;
}

} // namespace

std::array<int, MinuteFields> minuteColumns(const db::Table &t)
{
    std::array<int, MinuteFields> col {};
    for (size_t i = 0; i < MinuteFields; ++i)
        col[i] = t.fieldIndex(QString::fromLatin1(kMinuteFieldNames[i]));
    if (col[Area] < 0 || col[Time] < 0 || col[CntMin] < 0 || col[CntMax] < 0)
        throw db::DbError(t.name(), QStringLiteral("not an occupancy table"));
    return col;
}

int minuteOfDay(QByteArrayView raw)
{
    if (raw.size() < 5 || raw[2] != ':')
        return -1;
    auto digit = [&](int i) { return raw[i] >= '0' && raw[i] <= '9' ? raw[i] - '0' : -100; };
    const int h = digit(0) * 10 + digit(1);
    const int m = digit(3) * 10 + digit(4);
    if (h < 0 || h > 23 || m < 0 || m > 59)
        return -1;
    return h * 60 + m;
}

std::optional<Broken> readMinute(const Record &r, const std::array<int, MinuteFields> &col, Minute &out)
{
    const auto bad = [](const char *field) { return Broken{QLatin1String(field), {}}; };
    const QByteArrayView area = r.raw(col[Area]);
    if (area.size() != 2 || area[0] < '0' || area[0] > '9' || area[1] < '0' || area[1] > '9')
        return bad("AREA");
    out.hall = (area[0] - '0') * 10 + (area[1] - '0');
    if ((out.minute = minuteOfDay(r.raw(col[Time]))) < 0)
        return bad("TIME");
    const std::optional<qint64> low = db::parseInteger(r.raw(col[CntMin])), high = db::parseInteger(r.raw(col[CntMax]));
    if (!low)
        return bad("CNT_MIN");
    if (!high)
        return bad("CNT_MAX");
    out.lowest = *low;
    out.highest = *high;
    out.last = col[CntLast] >= 0 ? db::parseInteger(r.raw(col[CntLast])).value_or(0) : 0;
    out.capacity.reset();
    if (col[Capacity] >= 0 && !blank(r.raw(col[Capacity]))) {
        out.capacity = db::parseInteger(r.raw(col[Capacity]));
        if (!out.capacity || *out.capacity < 0)
            return bad("CAPACITY");
    }
    const std::optional<qint64> near = col[NearFull] >= 0 ? db::parseInteger(r.raw(col[NearFull])) : std::nullopt;
    out.nearFull = near && *near >= common::kNearFullMin && *near <= common::kNearFullMax ? int(*near) : 0;
    out.offset.reset();
    if (col[UtcOff] >= 0 && !blank(r.raw(col[UtcOff]))) {
        const std::optional<qint64> o = db::parseInteger(r.raw(col[UtcOff]));
        if (!o || *o < kOffsetMin || *o > kOffsetMax)
            return bad("UTCOFF");
        out.offset = int(*o);
    }
    return std::nullopt;
}

std::optional<TableDamage> minuteTableDamage(const db::Table &t)
{
    const db::Header &h = t.header();
    qint64 fields = 1;
    for (const db::FieldDef &f : h.fields)
        fields += f.width;
    if (fields != h.recordLength)
        return TableDamage{TableDamage::Why::RecordLength, h.recordLength, fields};
    const db::Table::Extent e = t.extent();
    if (onlyUncountedRows(t, h, e))
        return std::nullopt;
    const qint64 whole = std::max<qint64>(e.fileSize - h.headerLength, 0) / h.recordLength;
    const bool shorter = e.fileSize < h.headerLength + qint64(e.headerCount) * h.recordLength;
    return TableDamage{shorter ? TableDamage::Why::Short : TableDamage::Why::Long, e.headerCount, whole};
}

} // namespace rowmodel
