#include "common/rows/minute.h"

#include "common/capacity.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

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

bool fitsInteger(qint64 v)
{
    return v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max();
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
    const auto pastRange = [](const char *field) { return Broken{QLatin1String(field), QStringLiteral("is past the range of an integer")}; };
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
    if (!fitsInteger(*low))
        return pastRange("CNT_MIN");
    if (!fitsInteger(*high))
        return pastRange("CNT_MAX");
    out.lowest = *low;
    out.highest = *high;
    out.last = col[CntLast] >= 0 ? db::parseInteger(r.raw(col[CntLast])).value_or(0) : 0;
    if (!fitsInteger(out.last))
        return pastRange("CNT_LAST");
    out.capacity.reset();
    if (col[Capacity] >= 0 && !blank(r.raw(col[Capacity]))) {
        out.capacity = db::parseInteger(r.raw(col[Capacity]));
        if (!out.capacity || *out.capacity < 0)
            return bad("CAPACITY");
        if (!fitsInteger(*out.capacity))
            return pastRange("CAPACITY");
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

bool fullMinute(const Minute &m)
{
    if (!m.capacity || *m.capacity <= 0)
        return false;
    const qint32 count = qint32(std::clamp<qint64>(m.highest, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    const int capacity = int(std::min<qint64>(*m.capacity, common::kCapacityMax));
    return common::fillOf(count, capacity, m.nearFull > 0 ? m.nearFull : common::kNearFullDefault) == common::Fill::Full;
}

Minute mergedMinute(const Minute &earlier, const Minute &later)
{
    Minute out = later;
    out.lowest = std::min(earlier.lowest, later.lowest);
    out.highest = std::max(earlier.highest, later.highest);
    if (!earlier.capacity && !later.capacity)
        return out;
    // each part judged against its own capacity, a part that kept none against none
    Minute a = earlier, b = later;
    a.capacity = std::max<qint64>(a.capacity.value_or(0), 0);
    b.capacity = std::max<qint64>(b.capacity.value_or(0), 0);
    const bool aFull = fullMinute(a), bFull = fullMinute(b);
    const Minute *kept = nullptr;
    if (aFull || bFull)
        kept = !bFull || (aFull && *a.capacity <= *b.capacity) ? &a : &b;
    else
        kept = *a.capacity >= *b.capacity ? &a : &b;
    out.capacity = kept->capacity;
    out.nearFull = kept->nearFull;
    // neither part was full: the merged row is not either
    if (!aFull && !bFull && fullMinute(out))
        out.capacity = 0;
    return out;
}

void mergeRepeatedMinutes(std::vector<Minute> &rows)
{
    // most records hold each minute once: a first look over (hall, minute) finds whether any repeats
    std::vector<bool> seen(100 * 1440);
    bool repeats = false;
    for (const Minute &m : rows) {
        if (m.hall < 0 || m.hall > 99 || m.minute < 0 || m.minute >= 1440)
            continue;
        const size_t key = size_t(m.hall) * 1440 + size_t(m.minute);
        if (seen[key]) {
            repeats = true;
            break;
        }
        seen[key] = true;
    }
    if (!repeats)
        return;
    // hall, minute and offset (kOffsetMax + 1: none) as one key
    const auto keyOf = [](const Minute &m) {
        return (qint64(m.hall) * 1440 + m.minute) * 4096 + (m.offset ? *m.offset - kOffsetMin : kOffsetMax - kOffsetMin + 1);
    };
    std::unordered_map<qint64, size_t> first;
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [it, added] = first.try_emplace(keyOf(rows[i]), kept);
        if (added)
            rows[kept++] = rows[i];
        else
            rows[it->second] = mergedMinute(rows[it->second], rows[i]);
    }
    rows.resize(kept);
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
