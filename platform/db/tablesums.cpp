// The one reading of a table (TableSums, sqlsums.h): its rows summed by key and by the ranges
// asked of one text field, in one walk, many texts answered from that.

#include "platform/db/sqlsums.h"

#include "platform/db/sqlvtab.h"
#include "platform/db/sumsranges.h"
#include "platform/db/sumsvalues.h"

#include <QFileInfo>
#include <QtEndian>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace db::sqlsums {

namespace {
struct Classes;
}

struct TableReading {
    TableReading(std::vector<FieldDef> f, std::vector<int> o, int length)
        : fields(std::move(f)), offsets(std::move(o)), recordLength(length), wholes(fields)
    {
    }

    // The rows summed by key and by class of their range field's value: a class is the values
    // that lie within the same of the ranges asked, so every range is a sum of classes.
    struct Grouping {
        std::vector<int> keyCols; // as given
        int rangeCol = -1;
        std::vector<const RangeSet *> asked;
        std::shared_ptr<const Classes> classes; // of the range field's values, for the ranges asked
        std::vector<int> ascending;
        std::unordered_map<std::string, quint32> groupOf; // key -> group
        std::vector<std::vector<std::string>> partsOf;    // per group: its key's parts
        std::vector<int> summedOf; // per whole-number field: its place among those summed, or -1
        size_t summed = 0;
        std::vector<Cell> cells;  // group x class x summed field
        Unsure unsure;
        bool keysSure = true;     // no whole-number key field holds a value that is not sure
    };
    std::shared_ptr<const sqlvtab::Snapshot> snap; // the rows, when the table was read whole
    std::vector<FieldDef> fields;
    std::vector<int> offsets;
    int recordLength = 0;
    Wholes wholes;
    std::vector<Grouping> groupings;
    mutable std::vector<std::pair<QString, int>> sumSlots; // field name as asked -> slot, -1 none

    int sumSlot(const QString &name) const
    {
        for (const auto &[n, slot] : sumSlots) {
            if (n == name)
                return slot;
        }
        const int col = fieldIndex(fields, name);
        const int slot = col >= 0 && isWhole(fields[size_t(col)]) ? wholes.slot[size_t(col)] : -1;
        sumSlots.emplace_back(name, slot);
        return slot;
    }
};

namespace {

// The bounds of every range asked cut the values into segments: below the first bound, at it,
// between it and the next, ..., above the last. Values of one segment lie within the same ranges.
struct Segments {
    std::vector<std::string> points; // ascending, once each

    explicit Segments(const std::vector<const RangeSet *> &asked)
    {
        for (const RangeSet *r : asked) {
            for (const Interval &v : r->intervals) {
                for (const Bound *b : {&v.lo, &v.hi}) {
                    if (!b->infinite)
                        points.push_back(b->value);
                }
            }
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    size_t count() const { return points.size() * 2 + 1; }

    // Values of at most 8 bytes as numbers in the same order: the bytes big-endian, zero-padded,
    // then the length (a zero-padded value equals a longer one only when that one is it plus
    // zero bytes, which comes after it).
    using Packed = std::pair<quint64, quint8>;
    static Packed pack(QByteArrayView v)
    {
        quint64 n = 0;
        for (qsizetype i = 0; i < 8; ++i)
            n = n << 8 | (i < v.size() ? quint8(v[i]) : 0);
        return {n, quint8(v.size())};
    }
    // The packed points, when every point fits in 8 bytes.
    std::vector<Packed> packed;
    bool packAll()
    {
        for (const std::string &p : points) {
            if (p.size() > 8)
                return false;
            packed.push_back(pack(QByteArrayView(p)));
        }
        return true;
    }
    // of(value) for a value of at most 8 bytes, once packAll() has said yes.
    size_t ofPacked(QByteArrayView value) const
    {
        const Packed v = pack(value);
        const size_t lo = size_t(std::lower_bound(packed.begin(), packed.end(), v) - packed.begin());
        return lo < packed.size() && packed[lo] == v ? lo * 2 + 1 : lo * 2;
    }
    size_t indexOf(const std::string &point) const
    {
        return size_t(std::lower_bound(points.begin(), points.end(), point) - points.begin());
    }
    // 2i: below points[i] (above the one before); 2i + 1: at points[i].
    size_t of(QByteArrayView value) const
    {
        size_t lo = 0, hi = points.size();
        while (lo < hi) {
            const size_t m = (lo + hi) / 2;
            if (compareBytes(value, points[m]) > 0)
                lo = m + 1;
            else
                hi = m;
        }
        return lo < points.size() && compareBytes(value, points[lo]) == 0 ? lo * 2 + 1 : lo * 2;
    }
    // The segments of an interval, [first, last]; first > last when none.
    std::pair<size_t, size_t> of(const Interval &v) const
    {
        const size_t first = v.lo.infinite ? 0 : indexOf(v.lo.value) * 2 + (v.lo.inclusive ? 1 : 2);
        const size_t last = v.hi.infinite ? points.size() * 2 : indexOf(v.hi.value) * 2 + (v.hi.inclusive ? 1 : 0);
        return {first, last};
    }
};

// The classes of the values of the range field: the segments within the same ranges asked, each
// set of ranges one class. The same for every table read with those ranges, so the last made is
// kept, for all the threads reading a run's tables.
struct Classes {
    Segments segments;
    std::vector<int> classOf;                    // per segment: its class, -1 when within no range
    std::vector<std::vector<quint32>> classesOf; // per range asked: its classes
    size_t count = 0;
    bool packed = false;                         // segments.packAll() said yes

    explicit Classes(const std::vector<const RangeSet *> &asked) : segments(asked)
    {
        std::vector<std::vector<char>> within(segments.count(), std::vector<char>(asked.size(), 0));
        for (size_t k = 0; k < asked.size(); ++k) {
            for (const Interval &v : asked[k]->intervals) {
                const auto [first, last] = segments.of(v);
                for (size_t x = first; x <= last && x < within.size(); ++x)
                    within[x][k] = 1;
            }
        }
        std::map<std::vector<char>, int> classOfSet;
        classOf.assign(segments.count(), -1);
        classesOf.resize(asked.size());
        for (size_t x = 0; x < within.size(); ++x) {
            if (std::find(within[x].begin(), within[x].end(), 1) == within[x].end())
                continue; // within no range: not summed
            const auto [it, added] = classOfSet.try_emplace(within[x], int(count));
            if (added) {
                for (size_t k = 0; k < asked.size(); ++k) {
                    if (within[x][k])
                        classesOf[k].push_back(quint32(count));
                }
                ++count;
            }
            classOf[x] = it->second;
        }
        packed = segments.packAll();
    }
};

// Kept by the ranges' values, not their addresses, which a later run may give to other ranges.
std::shared_ptr<const Classes> classesFor(const std::vector<const RangeSet *> &asked)
{
    static std::mutex mutex;
    static std::vector<Intervals> lastAsked;
    static std::shared_ptr<const Classes> last;
    const std::lock_guard lock(mutex);
    const auto same = [](const RangeSet *r, const Intervals &v) { return r->intervals == v; };
    if (last && std::equal(asked.begin(), asked.end(), lastAsked.begin(), lastAsked.end(), same))
        return last;
    last = std::make_shared<const Classes>(asked);
    lastAsked.clear();
    for (const RangeSet *r : asked)
        lastAsked.push_back(r->intervals);
    return last;
}

// The key fields, range field and ranges of a grouping, checked against the table's fields;
// false when the grouping is not one answered here.
bool prepare(const std::vector<FieldDef> &fields, const QStringList &keyFields, const QString &rangeField,
             const std::vector<const Ranges *> &asked, const std::vector<const RangeSet *> &sets,
             TableReading::Grouping &g)
{
    for (const QString &name : keyFields) {
        const int col = fieldIndex(fields, name);
        if (col < 0 || (fields[size_t(col)].type != 'C' && !isWhole(fields[size_t(col)]))
            || fields[size_t(col)].width >= 255 // a part's length byte would read as no number
            || std::find(g.keyCols.begin(), g.keyCols.end(), col) != g.keyCols.end())
            return false;
        g.keyCols.push_back(col);
    }
    g.rangeCol = fieldIndex(fields, rangeField);
    if (g.rangeCol < 0 || fields[size_t(g.rangeCol)].type != 'C' || fields[size_t(g.rangeCol)].width > 255
        || std::find(g.keyCols.begin(), g.keyCols.end(), g.rangeCol) != g.keyCols.end())
        return false;
    for (size_t i = 0; i < asked.size(); ++i) {
        if (!sets[i] || !sameName(asked[i]->field(), fields[size_t(g.rangeCol)].name))
            return false;
        g.asked.push_back(sets[i]);
    }
    return true;
}

// One walk over a table's rows into a grouping's cells, row by row as they are read. A row's
// key is made only when its key fields' bytes differ from the row before; the summed fields are
// decoded in every row, as is whether they hold a value that is not sure.
class GroupingWalk {
public:
    // summed: the whole-number fields summed, as their slots; all of them when null.
    GroupingWalk(TableReading::Grouping &g, const TableReading &t, const std::vector<int> *summed)
        : g_(g), t_(t), classes_(classesOf(g)), segments_(classes_.segments),
          classOf_(classes_.classOf.data()), off_(t.offsets[size_t(g.rangeCol)]), width_(t.fields[size_t(g.rangeCol)].width)
    {
        packed_ = width_ <= 8 && classes_.packed;

        g.ascending = g.keyCols;
        std::sort(g.ascending.begin(), g.ascending.end());
        size_t at = 0;
        for (int c : g.ascending) {
            const int w = t.fields[size_t(c)].width;
            keySpans_.push_back({t.offsets[size_t(c)], w, at});
            at += size_t(w);
            // compared as a word of the record where one holds it, with the key fields near it
            const int off = t.offsets[size_t(c)];
            if (w > 8 || t.recordLength < 8 || std::endian::native != std::endian::little) {
                bytewise_.push_back(keySpans_.back());
                continue;
            }
            if (words_.empty() || off + w > words_.back().at + 8)
                words_.push_back({std::min(off, t.recordLength - 8), 0, 0});
            Word &word = words_.back();
            for (int x = off; x < off + w; ++x)
                word.mask |= quint64(0xFF) << (8 * (x - word.at));
        }
        keyBytes_.assign(at, 0);
        const size_t nw = t.wholes.cols.size();
        g.summedOf.assign(nw, -1);
        for (size_t j = 0; j < nw; ++j) {
            if (summed && std::find(summed->begin(), summed->end(), int(j)) == summed->end())
                continue;
            g.summedOf[j] = int(g.summed++);
            const int col = t.wholes.cols[j];
            Summed f{t.offsets[size_t(col)], &t.fields[size_t(col)], j};
            const int width = f.field->width;
            f.word = std::endian::native == std::endian::little && width <= 8 && f.off + width >= 8;
            f.mask = width >= 8 ? ~quint64(0) : ~quint64(0) << (8 * (8 - width));
            f.at = f.off + width - 8;
            sums_.push_back(f);
        }
        stride_ = classes_.count * g.summed;
        unsure_.assign(nw, 0);
        run_.assign(sums_.size(), Digits{});
        windowOf(t.recordLength);
        // room for as many cells as the last table had, or for a few dozen keys, made at once
        // rather than grown: fresh memory is touched only as cells are made, and costs a first
        // table more than its walk
        g.cells.reserve(std::max(cellsHint().load(std::memory_order_relaxed), std::min<size_t>(stride_ * 32, 4096)));
    }

    void row(const char *r)
    {
        ++rows_;
        quint64 differ = rows_ == 1;
        for (const Word &w : words_) {
            quint64 x;
            std::memcpy(&x, r + w.at, 8);
            differ |= (x ^ w.before) & w.mask;
        }
        for (const Span &k : bytewise_) {
            for (int x = 0; x < k.width; ++x)
                differ |= uchar(r[k.off + x]) ^ uchar(keyBytes_[k.at + size_t(x)]);
        }
        bool moved = false;
        if (differ) {
            const size_t before = group_;
            keyOf(r);
            for (Word &w : words_)
                std::memcpy(&w.before, r + w.at, 8);
            moved = group_ != before || rows_ == 1;
            if (bytewise_.empty() && words_.size() <= 2) {
                const quint64 k0 = words_[0].before & words_[0].mask;
                const quint64 k1 = words_.size() > 1 ? words_[1].before & words_[1].mask : 0;
                pairs_[pairSlot(k0, k1)] = {k0, k1, quint32(group_), true};
            }
        }
        if (!inLastSegment(r + off_)) {
            const QByteArrayView value = sqlvtab::trimmed(r + off_, width_);
            const size_t segment = packed_ ? segments_.ofPacked(value) : segments_.of(value);
            moved |= segment != segment_ || rows_ == 1;
            segment_ = segment;
            boundsOfSegment();
        }
        if (moved) {
            const int c = classOf_[segment_];
            toCell(c >= 0 ? group_ * stride_ + size_t(c) * g_.summed : kNoCell);
        }
        for (size_t j = 0; j < sums_.size(); ++j) {
            if (plainDigits(sums_[j], r, run_[j]))
                continue;
            qint64 v = 0;
            const Num n = decodeWhole(*sums_[j].field, r + sums_[j].off, v);
            if (n == Num::Value) {
                if (cell_ != kNoCell) {
                    Cell &x = g_.cells[cell_ + j];
                    x.sum = wrappingAdd(x.sum, v);
                    ++x.count;
                }
            } else if (n == Num::Unsure) {
                unsure_[sums_[j].slot] = 1;
            }
        }
        if (++runRows_ == kRunRows)
            flush();
    }

    // count records of length bytes at p, the deleted left out.
    void rows(const char *p, quint32 count, int length)
    {
        const bool words = bytewise_.empty() && !words_.empty() && words_.size() <= 2 && packed_ && width_ == 8
                           && length >= 8 && std::all_of(sums_.begin(), sums_.end(), [](const Summed &f) { return f.word; });
#if defined(__SSE2__)
        if (words && window_.at >= 0 && length == t_.recordLength)
            return rowsOfWindow(p, count, length);
#endif
        if (words && sums_.size() == 1)
            return rowsOfWords<1>(p, count, length);
        if (words && sums_.size() == 2)
            return rowsOfWords<2>(p, count, length);
        for (quint32 i = 0; i < count; ++i, p += length) {
            if (*p != '*')
                row(p);
        }
    }

    qint64 rows() const { return rows_; }

    // The fields whose values are not sure, or whose sum over all rows could overflow: a whole
    // number of the file has at most 18 digits and no more than its field's width.
    void finish()
    {
        flush();
        cellsHint().store(g_.cells.size(), std::memory_order_relaxed);
        g_.unsure = unsure_;
        for (size_t j = 0; j < g_.unsure.size(); ++j) {
            qint64 bound = 1;
            for (int d = 0; d < std::min(t_.fields[size_t(t_.wholes.cols[j])].width, 18); ++d)
                bound *= 10;
            if (rows_ > std::numeric_limits<qint64>::max() / bound)
                g_.unsure[j] = 1;
        }
        for (int col : g_.keyCols) {
            const int slot = t_.wholes.slot[size_t(col)];
            if (slot >= 0 && g_.unsure[size_t(slot)])
                g_.keysSure = false;
        }
    }

private:
    static const Classes &classesOf(TableReading::Grouping &g)
    {
        g.classes = classesFor(g.asked);
        return *g.classes;
    }

    struct Span {
        int off, width;
        size_t at; // in keyBytes_
    };
    struct Summed {
        int off;
        const FieldDef *field;
        size_t slot;
        bool word = false; // read as one word: see plainDigits()
        quint64 mask = 0;  // of the field's bytes in that word
        int at = 0;        // of that word in the record
    };

    // The group of a row whose key bytes differ from the row before: from the groups of key bytes
    // met before where they fit in a word, else made from the key's values.
    void keyOf(const char *r)
    {
        for (const Span &k : keySpans_)
            std::memcpy(keyBytes_.data() + k.at, r + k.off, size_t(k.width));
        if (keyBytes_.size() > 8) {
            newKey(r);
            return;
        }
        quint64 word = 0;
        std::memcpy(&word, keyBytes_.data(), keyBytes_.size());
        // or a few places after its own, so that the keys of a day seldom push each other out
        const size_t home = size_t((word * 0x9E3779B97F4A7C15) >> 56);
        Seen *place = &seen_[home];
        for (size_t i = 0; i < kProbes; ++i) {
            Seen &seen = seen_[(home + i) % seen_.size()];
            if (!seen.used) {
                place = &seen;
                break;
            }
            if (seen.word == word) {
                group_ = seen.group;
                return;
            }
        }
        newKey(r);
        *place = {word, quint32(group_), true};
    }

    void newKey(const char *r)
    {
        key_.clear();
        for (size_t i = 0; i < keySpans_.size(); ++i) {
            const Span &k = keySpans_[i];
            const int col = g_.ascending[i];
            const int slot = t_.wholes.slot[size_t(col)];
            if (slot < 0) {
                sqlvtab::Snapshot::appendKeyPart(key_, sqlvtab::trimmed(r + k.off, k.width));
                continue;
            }
            qint64 v = 0;
            const Num n = decodeWhole(t_.fields[size_t(col)], r + k.off, v);
            if (n == Num::Unsure)
                unsure_[size_t(slot)] = 1;
            if (n != Num::Value) {
                key_.push_back(char(0xFF)); // no number: equal to none
            } else {
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
                sqlvtab::Snapshot::appendKeyPart(key_, QByteArrayView(digits, end - digits));
            }
        }
        const auto [it, added] = g_.groupOf.try_emplace(key_, quint32(g_.groupOf.size()));
        if (added) {
            g_.cells.resize(g_.cells.size() + stride_);
            // the parts: a length byte and that many bytes, or 0xFF alone for no number
            std::vector<std::string> &parts = g_.partsOf.emplace_back();
            for (size_t at = 0; at < key_.size();) {
                const size_t n = quint8(key_[at]) == 0xFF ? 0 : quint8(key_[at]);
                parts.push_back(key_.substr(at, n + 1));
                at += n + 1;
            }
        }
        group_ = it->second;
    }

    // Whether the value lies in the segment of the row before (rows come in time order). A value
    // of all 8 bytes is its bytes big-endian, within [low, low + span) of its segment's values.
    bool inLastSegment(const char *raw) const
    {
        if (rows_ == 1 || !packed_)
            return false;
        if (width_ == 8 && raw[7] != ' ' && raw[7] != '\0')
            return qFromBigEndian<quint64>(raw) - low_ < span_;
        const Segments::Packed v = Segments::pack(sqlvtab::trimmed(raw, width_));
        const size_t i = segment_ / 2;
        if (segment_ % 2)
            return v == segments_.packed[i];
        return (i == 0 || segments_.packed[i - 1] < v) && (i == segments_.packed.size() || v < segments_.packed[i]);
    }

    // low_ and span_ of the segment now: the values of all 8 bytes that lie in it (the highest
    // of all is left out, to the search).
    void boundsOfSegment()
    {
        low_ = span_ = 0;
        if (!packed_ || width_ != 8)
            return;
        const std::vector<Segments::Packed> &p = segments_.packed;
        const size_t i = segment_ / 2;
        if (segment_ % 2) {
            low_ = p[i].first;
            span_ = p[i].second == 8 ? 1 : 0;
            return;
        }
        // above p[i - 1]: a value of 8 bytes equal to a shorter point's is above it
        const quint64 low = i == 0 ? 0 : p[i - 1].first + (p[i - 1].second == 8 ? 1 : 0);
        const quint64 high = i == p.size() ? ~quint64(0) : p[i].first; // below p[i]
        if (i > 0 && p[i - 1].second == 8 && p[i - 1].first == ~quint64(0))
            return;
        low_ = low;
        span_ = high > low ? high - low : 0;
    }

    // The cell the rows now go to: the digits summed so far go to the one before.
    void toCell(size_t cell)
    {
        if (cell == cell_)
            return;
        flush();
        cell_ = cell;
    }

    // The digits summed since the last flush into their cell: each byte's place has its weight.
    void flush()
    {
        if (runRows_ == 0)
            return; // nothing since the last
        if (cell_ != kNoCell) {
            for (size_t j = 0; j < run_.size(); ++j) {
                Digits &d = run_[j];
                if (d.count == 0)
                    continue;
                // byte b of the word weighs 10^(7 - b); lane k holds byte 2k (even) or 2k + 1 (odd)
                const auto lane = [](quint64 lanes, int k) { return (lanes >> (16 * k)) & 0xFFFF; };
                const quint64 sum = lane(d.odd, 3) + 10 * lane(d.even, 3) + 100 * lane(d.odd, 2)
                                    + 1000 * lane(d.even, 2) + 10000 * lane(d.odd, 1) + 100000 * lane(d.even, 1)
                                    + 1000000 * lane(d.odd, 0) + 10000000 * lane(d.even, 0);
                Cell &x = g_.cells[cell_ + j];
                x.sum = wrappingAdd(x.sum, qint64(sum));
                x.count += d.count;
            }
        }
        std::fill(run_.begin(), run_.end(), Digits{});
        runRows_ = 0;
    }

    // A whole number's digits summed by their place in 16-bit lanes, made a sum at flush(): a
    // place gains at most 9 a row, so kRunRows rows fit.
    struct Digits {
        quint64 even = 0, odd = 0; // the bytes 0, 2, 4, 6 and 1, 3, 5, 7 of the word
        qint64 count = 0;
    };
    static constexpr qint64 kRunRows = 4096;
    static std::atomic<size_t> &cellsHint()
    {
        static std::atomic<size_t> hint{0};
        return hint;
    }

    // A change of key alone, to a key met before: its cell taken here, without row(). False
    // when the row's key is the one now, its time leaves the segment or its key is not known.
    bool switchKey(const char *r)
    {
        if (rows_ == 0)
            return false;
        quint64 t;
        std::memcpy(&t, r + off_, 8);
        const quint64 last = t >> 56;
        if (last == ' ' || last == 0 || qFromBigEndian(t) - low_ >= span_)
            return false;
        quint64 x0, x1 = 0;
        std::memcpy(&x0, r + words_[0].at, 8);
        if (words_.size() > 1)
            std::memcpy(&x1, r + words_[1].at, 8);
        const quint64 k0 = x0 & words_[0].mask, k1 = words_.size() > 1 ? x1 & words_[1].mask : 0;
        if (k0 == (words_[0].before & words_[0].mask)
            && (words_.size() < 2 || k1 == (words_[1].before & words_[1].mask)))
            return false;
        const Pair &hit = pairs_[pairSlot(k0, k1)];
        if (!hit.used || hit.k0 != k0 || hit.k1 != k1)
            return false;
        words_[0].before = x0;
        if (words_.size() > 1)
            words_[1].before = x1;
        group_ = hit.group;
        const int c = classOf_[segment_];
        toCell(c >= 0 ? group_ * stride_ + size_t(c) * g_.summed : kNoCell);
        return true;
    }
    static size_t pairSlot(quint64 k0, quint64 k1)
    {
        return size_t(((k0 * 0x9E3779B97F4A7C15) ^ (k1 * 0xC2B2AE3D27D4EB4F)) >> 58);
    }

    // The common form of a whole number of at most 8 bytes that end 8 or more bytes into the
    // record: blanks, then only digits to the field's end. Read as one word and checked without
    // a branch per byte, its digits added to d; anything else is decodeWhole()'s.
    static bool plainDigits(const Summed &f, const char *record, Digits &d)
    {
        if (!f.word)
            return false;
        quint64 x, n;
        std::memcpy(&x, record + f.at, 8);
        if (!plainWord(x, f.mask, n))
            return false;
        d.even += n & 0x00FF00FF00FF00FF;
        d.odd += (n >> 8) & 0x00FF00FF00FF00FF;
        ++d.count;
        return true;
    }

    // Whether the field's bytes (mask) of word x are blanks, then digits to its end; n: its
    // digits' values, a byte each (blanks as 0).
    static bool plainWord(quint64 x, quint64 mask, quint64 &n)
    {
        constexpr quint64 kBit4 = 0x1010101010101010, kBlanks = 0x2020202020202020;
        constexpr quint64 kHigh = 0xF0F0F0F0F0F0F0F0, kZeros = 0x3030303030303030;
        x = (x & mask) | (kBlanks & ~mask); // the bytes before the field as blanks before it
        const quint64 digits = x & kBit4, blanks = ~x & kBit4;
        if (digits == 0 || blanks >= (digits & (~digits + 1)))
            return false; // no digit, or a blank after one (the first byte is the lowest)
        const quint64 blankBytes = (blanks >> 4) * 0xFF;
        if ((x & blankBytes) != (kBlanks & blankBytes))
            return false;
        const quint64 y = x | kBit4; // blanks as zeros
        if ((y & kHigh) != kZeros || ((y + 0x0606060606060606) & kHigh) != kZeros)
            return false;
        n = y & 0x0F0F0F0F0F0F0F0F;
        return true;
    }

    // The summed fields' bytes within 16 bytes of the record, when all of them fit there and are
    // at most 8 bytes wide: each field's bytes and its last byte as bits of those 16.
    // Whether a row has the key and segment of the rows before, in the common layout: at most
    // two key words, a range field of 8 bytes (see rowsOfWords()); made anew for each run.
    struct SameRun {
        int at0, at1, off;
        quint64 m0, m1, b0, b1, low, span;
        bool holds(const char *p) const
        {
            quint64 x0, x1, t;
            std::memcpy(&x0, p + at0, 8);
            std::memcpy(&x1, p + at1, 8);
            std::memcpy(&t, p + off, 8);
            const quint64 last = t >> 56;
            return (((x0 ^ b0) & m0) | ((x1 ^ b1) & m1)) == 0 && last != ' ' && last != 0
                   && qFromBigEndian(t) - low < span;
        }
    };
    SameRun sameRun() const
    {
        const Word none{0, 0, 0};
        const Word &w0 = words_[0], &w1 = words_.size() > 1 ? words_[1] : none;
        return {w0.at, w1.at, off_, w0.mask, w1.mask, w0.before, w1.before, low_, span_};
    }
    // Past the row that ended a run of rows taken in a loop: a row marked deleted is passed, one
    // of a key met before switches the cell and is left to the loop, any other goes to row().
    const char *afterRun(const char *p, int length)
    {
        if (*p == '*')
            return p + length;
        if (switchKey(p))
            return p;
        row(p);
        return p + length;
    }

    static constexpr quint64 kTens[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    struct Window {
        int at = -1;                           // of the 16 bytes in the record; -1: none
        unsigned fields = 0, ends = 0;
        std::vector<std::pair<int, int>> of;   // per summed field: its first byte and its end there
    };
    void windowOf(int recordLength)
    {
        if (sums_.empty() || recordLength < 16)
            return;
        int lo = recordLength, hi = 0;
        for (const Summed &f : sums_) {
            if (f.field->width > 8 || f.field->width < 1)
                return;
            lo = std::min(lo, f.off);
            hi = std::max(hi, f.off + f.field->width);
        }
        const int at = std::min(lo, recordLength - 16);
        if (at < 0 || at + 16 < hi)
            return;
        window_.at = at;
        for (const Summed &f : sums_) {
            const int first = f.off - at, end = first + f.field->width;
            window_.fields |= ((1u << f.field->width) - 1) << first;
            window_.ends |= 1u << (end - 1);
            window_.of.emplace_back(first, end);
        }
    }

#if defined(__SSE2__)
    // rows() of the common layout with the summed fields in one window (see Window): the same
    // rows taken as rowsOfWords() takes them, each row's numbers checked and their digits added
    // sixteen bytes at a time. A number is plain when its field is blanks, then digits to its end.
    void rowsOfWindow(const char *p, quint32 count, int length)
    {
        const char *const end = p + size_t(count) * size_t(length);
        const int wa = window_.at;
        const unsigned fields = window_.fields, ends = window_.ends;
        const __m128i zero = _mm_set1_epi8('0'), blank = _mm_set1_epi8(' '), nine = _mm_set1_epi8(9);
        const __m128i lowBytes = _mm_set1_epi16(0x00FF);
        while (p < end) {
            const SameRun same = sameRun();
            __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
            qint64 taken = 0;
            for (; p < end && taken < kRunRows; p += length) {
                if (*p == '*')
                    continue;
                if (rows_ == 0 || !same.holds(p))
                    break;
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + wa));
                const __m128i y = _mm_xor_si128(v, zero); // a digit's value, 0 to 9
                const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(y, nine), y);
                const unsigned d = unsigned(_mm_movemask_epi8(digit)) & fields;
                const unsigned b = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank))) & fields;
                // every byte a digit or a blank, each field ending in a digit, no digit before a blank
                if ((d | b) != fields || (d & ends) != ends || (d & (b >> 1) & ~ends) != 0)
                    break;
                const __m128i n = _mm_and_si128(y, digit);
                even = _mm_add_epi16(even, _mm_and_si128(n, lowBytes));
                odd = _mm_add_epi16(odd, _mm_srli_epi16(n, 8));
                ++taken;
            }
            windowToCell(even, odd, taken);
            rows_ += taken;
            if (p < end && taken < kRunRows)
                p = afterRun(p, length);
        }
    }

    // The digits of taken rows, summed by their place in the window (16-bit lanes: the even
    // places, then the odd ones), into the cell of the rows now.
    void windowToCell(__m128i even, __m128i odd, qint64 taken)
    {
        if (taken == 0 || cell_ == kNoCell)
            return;
        alignas(16) quint16 place[16]; // the window's places in order
        _mm_store_si128(reinterpret_cast<__m128i *>(place), _mm_unpacklo_epi16(even, odd));
        _mm_store_si128(reinterpret_cast<__m128i *>(place + 8), _mm_unpackhi_epi16(even, odd));
        for (size_t j = 0; j < sums_.size(); ++j) {
            const auto [first, end] = window_.of[j];
            quint64 sum = 0;
            for (int i = first; i < end; ++i)
                sum += place[i] * kTens[end - 1 - i];
            Cell &x = g_.cells[cell_ + j];
            x.sum = wrappingAdd(x.sum, qint64(sum));
            x.count += taken;
        }
    }
#endif

    // rows() of the common layout: at most two key words, a range field of 8 bytes, Sums
    // summed fields each read as a word. A row is taken here, its state in locals, while its key
    // and segment are those of the row before and its numbers plain; any other goes to row().
    template <size_t Sums>
    void rowsOfWords(const char *p, quint32 count, int length)
    {
        const char *const end = p + size_t(count) * size_t(length);
        std::array<int, Sums> at;
        std::array<quint64, Sums> mask;
        for (size_t j = 0; j < Sums; ++j) {
            at[j] = sums_[j].at;
            mask[j] = sums_[j].mask;
        }
        while (p < end) {
            const SameRun same = sameRun();
            std::array<Digits, Sums> d{};
            qint64 taken = 0;
            const qint64 room = kRunRows - runRows_;
            for (; p < end && taken < room; p += length) {
                if (*p == '*')
                    continue;
                if (rows_ == 0 || !same.holds(p))
                    break;
                std::array<quint64, Sums> n{};
                bool plain = true;
                for (size_t j = 0; j < Sums; ++j) {
                    quint64 x;
                    std::memcpy(&x, p + at[j], 8);
                    plain &= plainWord(x, mask[j], n[j]);
                }
                if (!plain)
                    break;
                for (size_t j = 0; j < Sums; ++j) {
                    d[j].even += n[j] & 0x00FF00FF00FF00FF;
                    d[j].odd += (n[j] >> 8) & 0x00FF00FF00FF00FF;
                }
                ++taken;
            }
            for (size_t j = 0; j < Sums; ++j) {
                run_[j].even += d[j].even;
                run_[j].odd += d[j].odd;
                run_[j].count += taken;
            }
            rows_ += taken;
            runRows_ += taken;
            if (runRows_ == kRunRows)
                flush();
            if (p < end && taken < room)
                p = afterRun(p, length);
        }
    }

    TableReading::Grouping &g_;
    const TableReading &t_;
    const Classes &classes_;
    const Segments &segments_;
    const int *classOf_;
    int off_, width_;
    bool packed_ = false;
    size_t segment_ = 0;
    quint64 low_ = 0, span_ = 0; // see inLastSegment()
    static constexpr size_t kNoCell = ~size_t(0);
    size_t cell_ = kNoCell;      // of the rows now, kNoCell when they lie within no range
    std::vector<Digits> run_;    // per summed field: its digits since the last flush
    struct Pair {
        quint64 k0 = 0, k1 = 0; // the key words' bytes of a key met
        quint32 group = 0;
        bool used = false;
    };
    std::array<Pair, 64> pairs_{};
    qint64 runRows_ = 0;
    std::vector<Span> keySpans_;
    struct Word {
        int at;            // of 8 bytes in the record
        quint64 mask;      // of the key fields' bytes among them
        quint64 before;    // the 8 bytes of the row before
    };
    std::vector<Word> words_;     // the key fields up to 8 bytes wide
    std::vector<Span> bytewise_;  // the wider ones
    std::string keyBytes_; // the key fields' bytes of the row before
    struct Seen {
        quint64 word = 0; // key bytes
        quint32 group = 0;
        bool used = false;
    };
    std::array<Seen, 256> seen_{};
    static constexpr size_t kProbes = 8;
    std::string key_;
    std::vector<Summed> sums_;
    Window window_;
    size_t stride_ = 0;
    size_t group_ = 0;
    qint64 rows_ = 0;
    Unsure unsure_;
};

} // namespace

std::vector<const RangeSet *> TableSums::setsOf(const std::vector<const Ranges *> &asked)
{
    std::vector<const RangeSet *> sets;
    for (const Ranges *r : asked)
        sets.push_back(r->set_.get());
    return sets;
}

std::unique_ptr<TableSums> TableSums::read(const QString &path)
{
    std::shared_ptr<const sqlvtab::Snapshot> snap;
    try {
        snap = sqlvtab::snapshot(path);
    } catch (const DbError &) {
        return nullptr;
    }
    std::unique_ptr<TableSums> t(new TableSums);
    t->d_ = std::make_unique<TableReading>(snap->fields, snap->offsets, snap->recordLength);
    t->d_->snap = std::move(snap);
    return t;
}

namespace {
// A piece of the file at a time, in a buffer the thread keeps: the rows are walked where they
// were read, never copied nor kept, and no fresh memory is touched per table. A small piece,
// made once at its size: a fresh page costs a process more than a few more reads.
constexpr quint32 kPiece = 32 * 1024;
QByteArray &pieceBuffer()
{
    thread_local QByteArray buffer;
    if (buffer.capacity() < qsizetype(kPiece))
        buffer.reserve(kPiece);
    return buffer;
}
} // namespace

void TableSums::prepareThread()
{
    QByteArray &buffer = pieceBuffer();
    buffer.resize(kPiece);
    std::memset(buffer.data(), 0, kPiece);
}

std::unique_ptr<TableSums> TableSums::readGrouped(const QString &path, const QStringList &keyFields,
                                                  const QString &rangeField, const std::vector<const Ranges *> &asked,
                                                  const QStringList &sumFields, int &grouping)
{
    grouping = -1;
    QByteArray &buffer = pieceBuffer();
    try {
        const QFileInfo fi(path);
        OpenOptions opt;
        opt.readOnly = true;
        const Table table = Table::open(fi.absolutePath(), fi.fileName(), opt);
        std::unique_ptr<TableSums> t(new TableSums);
        t->d_ = std::make_unique<TableReading>(table.fields(), table.header().offsets, table.recordLength());
        TableReading &d = *t->d_;
        TableReading::Grouping g;
        if (!prepare(d.fields, keyFields, rangeField, asked, setsOf(asked), g))
            return t;
        std::vector<int> summed;
        for (const QString &name : sumFields) {
            const int col = fieldIndex(d.fields, name);
            if (col >= 0 && d.wholes.slot[size_t(col)] >= 0)
                summed.push_back(d.wholes.slot[size_t(col)]);
        }
        GroupingWalk walk(g, d, &summed);
        // the rows there were when it was opened: a writer appends after them
        const quint32 n = table.recordCount();
        const int length = std::max(d.recordLength, 1);
        const quint32 perPiece = std::max<quint32>(1, kPiece / quint32(length));
        for (quint32 first = 0; first < n;) {
            const quint32 got = table.readRawUnchecked(first, std::min(perPiece, n - first), buffer);
            if (got == 0)
                break;
            walk.rows(buffer.constData(), got, d.recordLength);
            first += got;
        }
        walk.finish();
        t->rowsDecoded_ += walk.rows();
        d.groupings.push_back(std::move(g));
        grouping = 0;
        return t;
    } catch (const DbError &) {
        return nullptr;
    }
}

TableSums::~TableSums() = default;

const std::vector<FieldDef> &TableSums::fields() const
{
    return d_->fields;
}

int TableSums::grouping(const QStringList &keyFields, const QString &rangeField, const std::vector<const Ranges *> &asked)
{
    TableReading::Grouping g;
    if (!d_->snap || !prepare(d_->fields, keyFields, rangeField, asked, setsOf(asked), g))
        return -1;
    for (size_t i = 0; i < d_->groupings.size(); ++i) {
        const TableReading::Grouping &o = d_->groupings[i];
        if (o.keyCols == g.keyCols && o.rangeCol == g.rangeCol && o.asked == g.asked)
            return int(i);
    }
    const sqlvtab::Snapshot &snap = *d_->snap;
    GroupingWalk walk(g, *d_, nullptr);
    for (quint32 i = 0; i < snap.live.size(); ++i)
        walk.row(snap.record(snap.live[i]));
    walk.finish();
    rowsDecoded_ += qint64(snap.live.size());
    d_->groupings.push_back(std::move(g));
    return int(d_->groupings.size() - 1);
}

TableSums::Match TableSums::match(int grouping, const QStringList &fields, const std::vector<Literal> &values) const
{
    const TableReading::Grouping &g = d_->groupings.at(size_t(grouping));
    Match m;
    if (values.size() != size_t(fields.size()))
        return m;
    std::vector<std::pair<size_t, std::string>> parts; // by place in the ascending key
    for (size_t i = 0; i < values.size(); ++i) {
        const int col = fieldIndex(d_->fields, fields[qsizetype(i)]);
        const auto at = std::find(g.ascending.begin(), g.ascending.end(), col);
        if (col < 0 || at == g.ascending.end())
            return m;
        const size_t place = size_t(at - g.ascending.begin());
        if (std::any_of(parts.begin(), parts.end(), [&](const auto &p) { return p.first == place; }))
            return m;
        const FieldDef &f = d_->fields[size_t(col)];
        const Literal &v = values[i];
        std::string part;
        if (v.text) {
            // what the text's reader takes; anything else goes to SQLite with its text
            for (const char c : v.bytes) {
                if (c <= 0 || c == '\'')
                    return m;
            }
            if (f.type != 'C')
                return m;
            sqlvtab::Snapshot::appendKeyPart(part, QByteArrayView(v.bytes));
        } else {
            if (!isWhole(f) || v.number < 0)
                return m;
            std::string digits;
            appendNumber(digits, v.number);
            sqlvtab::Snapshot::appendKeyPart(part, QByteArrayView(digits));
        }
        parts.emplace_back(place, std::move(part));
    }
    std::sort(parts.begin(), parts.end());
    m.valid = true;
    if (parts.size() == g.ascending.size()) {
        for (const auto &[place, part] : parts)
            m.key += part;
    } else {
        m.parts = std::move(parts);
    }
    return m;
}

bool TableSums::sumAll(int grouping, const Match &m, const QString &sumField, std::vector<Sum> &out) const
{
    const TableReading::Grouping &g = d_->groupings.at(size_t(grouping));
    const int slot = d_->sumSlot(sumField);
    out.assign(g.asked.size(), Sum{});
    if (!m.valid || slot < 0 || g.summedOf[size_t(slot)] < 0 || !g.keysSure || g.unsure[size_t(slot)])
        return false;
    const size_t ns = g.summed;
    const size_t at = size_t(g.summedOf[size_t(slot)]);
    std::vector<Cell> sums(g.asked.size());
    const auto add = [&](quint32 group) {
        const Cell *cells = g.cells.data() + group * g.classes->count * ns;
        for (size_t r = 0; r < g.asked.size(); ++r) {
            for (const quint32 k : g.classes->classesOf[r]) {
                sums[r].sum = wrappingAdd(sums[r].sum, cells[k * ns + at].sum);
                sums[r].count += cells[k * ns + at].count;
            }
        }
    };
    if (m.parts.empty()) {
        if (const auto it = g.groupOf.find(m.key); it != g.groupOf.end())
            add(it->second);
    } else {
        for (quint32 group = 0; group < g.partsOf.size(); ++group) {
            const std::vector<std::string> &parts = g.partsOf[group];
            if (std::all_of(m.parts.begin(), m.parts.end(), [&](const auto &p) { return parts[p.first] == p.second; }))
                add(group);
        }
    }
    for (size_t r = 0; r < g.asked.size(); ++r)
        out[r] = Sum{true, sums[r].count == 0, sums[r].sum};
    return true;
}

} // namespace db::sqlsums
