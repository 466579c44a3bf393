/*
 * Builds the aggregates the sums layer answers from, out of one table snapshot. Both scan and
 * sortRows walk the live rows in file order through a KeyWalk, which decodes each row's
 * whole-number fields once and rebuilds the key string only when the raw key bytes differ from the
 * row before. scan filters rows through a Check tree and adds the passing ones into their key's
 * cells with wrapping sums. sortRows instead counting-sorts rows by group, stable-sorts each group
 * by one text field, and stores prefix sums and counts, so sumOver answers any range of that field
 * with two binary seeks per interval.
 */
#include "platform/db/sumsaggregate.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace db::sqlsums {

namespace {

// Maps a three-way comparison to the operator, e.g. Le with cmp -1 gives true, Gt with cmp 0 gives
// false.
inline bool holds(Op op, int cmp)
{
    switch (op) {
    case Op::Eq: return cmp == 0;
    case Op::Ne: return cmp != 0;
    case Op::Lt: return cmp < 0;
    case Op::Le: return cmp <= 0;
    case Op::Gt: return cmp > 0;
    case Op::Ge: return cmp >= 0;
    }
    return false;
}

// One row's whole numbers, decoded once.
struct Row {
    const char *record = nullptr;
    std::vector<qint64> values;
    std::vector<char> isNull;
};

// The conditions checked per row: a tree over atoms, each with its place in the record.
class Check {
public:
    // Leaves are built in the order of p.atoms, so a node's atom index is also its index in
    // leaves_; text atoms get slot -1. nodes_ and each leaf's bytes point into p, so p must
    // outlive the Check.
    Check(const Parsed &p, const sqlvtab::Snapshot &s, const Wholes &w, const std::vector<int> &conjuncts)
        : nodes_(p.nodes)
    {
        for (const Atom &a : p.atoms) {
            leaves_.push_back({s.offsets[size_t(a.col)], s.fields[size_t(a.col)].width,
                               a.text ? -1 : w.slot[size_t(a.col)], a.op, &a.bytes, a.number});
        }
        for (int k : conjuncts)
            add(k);
    }

    // The flat atoms are tried first, then each OR branch; the first failure ends the check.
    bool holdsFor(const Row &r) const
    {
        for (int a : all_) {
            if (!leafHolds(leaves_[size_t(a)], r))
                return false;
        }
        for (int k : branches_) {
            if (!nodeHolds(k, r))
                return false;
        }
        return true;
    }

private:
    struct Leaf {
        int off;
        int width;
        int slot; // of a whole-number field; -1 for a character field
        Op op;
        const std::string *bytes;
        qint64 number;
    };

    // Sorts the conditions that must all hold into single ones and OR nodes.
    void add(int k)
    {
        const Node &n = nodes_[size_t(k)];
        // E.g. (a AND (b AND c)) AND (d OR e) gives all_ = a, b, c and branches_ = the OR node.
        if (n.kind == Node::Leaf)
            all_.push_back(n.atom);
        else if (n.kind == Node::And)
            for (int kid : n.kids)
                add(kid);
        else
            branches_.push_back(k);
    }

    // Character fields compare their trimmed bytes with compareBytes; whole numbers compare by
    // value.
    static bool leafHolds(const Leaf &a, const Row &r)
    {
        if (a.slot < 0)
            return holds(a.op, compareBytes(sqlvtab::trimmed(r.record + a.off, a.width), *a.bytes));
        if (r.isNull[size_t(a.slot)])
            return false; // NULL compares as unknown, which AND and OR without NOT treat as false
        const qint64 v = r.values[size_t(a.slot)];
        return holds(a.op, v < a.number ? -1 : (v > a.number ? 1 : 0));
    }

    bool nodeHolds(int k, const Row &r) const
    {
        const Node &n = nodes_[size_t(k)];
        if (n.kind == Node::Leaf)
            return leafHolds(leaves_[size_t(n.atom)], r);
        // For an AND the first false child returns false, for an OR the first true child returns
        // true; with no deciding child the result is true for AND and false for an OR (an empty OR
        // fails).
        const bool all = n.kind == Node::And;
        for (int kid : n.kids) {
            if (nodeHolds(kid, r) != all)
                return !all;
        }
        return all;
    }

    const std::vector<Node> &nodes_;
    std::vector<Leaf> leaves_; // per atom
    std::vector<int> all_;     // atoms that must all hold
    std::vector<int> branches_; // OR nodes that must hold
};

// Rows grouped by key, walked in file order; the key string of a row is made only when its key
// fields differ from the row before.
class KeyWalk {
public:
    // Only references are kept, so the fields, offsets, key columns and w must outlive the walk.
    // Slot j of the row's values belongs to field w.cols[j].
    KeyWalk(const std::vector<FieldDef> &fields, const std::vector<int> &offsets, const std::vector<int> &keyCols,
            const Wholes &w)
        : fields_(fields), offsets_(offsets), keyCols_(keyCols), w_(w)
    {
        for (int c : keyCols)
            keySpans_.emplace_back(offsets[size_t(c)], fields[size_t(c)].width);
        for (int c : w.cols)
            wholeFields_.emplace_back(offsets[size_t(c)], &fields[size_t(c)]);
        row_.values.resize(w.cols.size());
        row_.isNull.resize(w.cols.size());
        unsure_.assign(w.cols.size(), 0);
    }
    KeyWalk(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w)
        : KeyWalk(s.fields, s.offsets, keyCols, w)
    {
    }

    // Decodes the record r, the next row; true when its key differs from the row before.
    bool step(const char *r)
    {
        ++rows_;
        // The first row always starts a new key because prev_ is null. Raw bytes are compared, so
        // keys that differ only in trailing blanks count as new but build the same key string;
        // callers' try_emplace then finds the existing entry.
        bool same = prev_ != nullptr;
        for (const auto &[off, width] : keySpans_) {
            for (int x = 0; same && x < width; ++x)
                same = r[off + x] == prev_[off + x];
        }
        prev_ = r;
        row_.record = r;
        for (size_t j = 0; j < wholeFields_.size(); ++j) {
            qint64 v = 0;
            const Num n = decodeWhole(*wholeFields_[j].second, r + wholeFields_[j].first, v);
            // An unsure value and no value are both NULL to the sums; an unsure one also marks its
            // field for unsure().
            row_.isNull[j] = n != Num::Value;
            row_.values[j] = n == Num::Value ? v : 0;
            if (n == Num::Unsure)
                unsure_[j] = 1;
        }
        if (!same) {
            key_.clear();
            for (int c : keyCols_) {
                // A slot of -1 marks a character field.
                const int s = w_.slot[size_t(c)];
                if (s < 0) {
                    sqlvtab::Snapshot::appendKeyPart(key_, sqlvtab::trimmed(r + offsets_[size_t(c)], fields_[size_t(c)].width));
                } else if (row_.isNull[size_t(s)]) {
                    key_.push_back(char(0xFF)); // no number: equal to none
                } else {
                    char digits[24];
                    const auto end = std::to_chars(digits, digits + sizeof digits, row_.values[size_t(s)]).ptr;
                    sqlvtab::Snapshot::appendKeyPart(key_, QByteArrayView(digits, end - digits));
                }
            }
        }
        return !same;
    }
    bool step(const sqlvtab::Snapshot &s, quint32 i) { return step(s.record(s.live[i])); }

    const Row &row() const { return row_; }
    const std::string &key() const { return key_; }

    // The fields whose values are not sure, or whose sum over all rows could overflow: a whole
    // number of the file has at most 18 digits and no more than its field's width.
    Unsure unsure() const
    {
        Unsure u = unsure_;
        for (size_t j = 0; j < u.size(); ++j) {
            // bound is 10^min(width, 18), the largest magnitude one value can reach; e.g. width 5
            // gives 100000, and more than 92233720368547 rows could then overflow a sum.
            qint64 bound = 1;
            for (int d = 0; d < std::min(fields_[size_t(w_.cols[j])].width, 18); ++d)
                bound *= 10;
            if (rows_ > std::numeric_limits<qint64>::max() / bound)
                u[j] = 1;
        }
        return u;
    }

private:
    const std::vector<FieldDef> &fields_;
    const std::vector<int> &offsets_;
    const std::vector<int> &keyCols_;
    const Wholes &w_;
    std::vector<std::pair<int, int>> keySpans_; // offset and width of each key field
    std::vector<std::pair<int, const FieldDef *>> wholeFields_;
    const char *prev_ = nullptr;
    qint64 rows_ = 0;
    Row row_;
    std::string key_;
    Unsure unsure_;
};

} // namespace

// cells points into byKey's current entry; references to unordered_map elements survive rehashing,
// so adding a later key does not invalidate it.
std::shared_ptr<const Sums> scan(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w,
                                 const Parsed &p, const std::vector<int> &conjuncts)
{
    const Check check(p, s, w, conjuncts);
    auto out = std::make_shared<Sums>();
    KeyWalk walk(s, keyCols, w);
    std::vector<Cell> *cells = nullptr;
    const size_t n = w.cols.size();
    for (quint32 i = 0; i < s.live.size(); ++i) {
        // The walk must step over every row, even ones the check rejects, so its previous-row
        // comparison and key stay right. A key whose rows all fail still gets cells with zero
        // counts.
        if (walk.step(s, i))
            cells = &out->byKey.try_emplace(walk.key(), n).first->second;
        const Row &r = walk.row();
        if (!check.holdsFor(r))
            continue;
        for (size_t j = 0; j < n; ++j) {
            if (!r.isNull[j]) {
                (*cells)[j].sum = wrappingAdd((*cells)[j].sum, r.values[j]);
                ++(*cells)[j].count;
            }
        }
    }
    out->unsure = walk.unsure();
    return out;
}

std::shared_ptr<const Sorted> sortRows(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w,
                                       int col)
{
    auto out = std::make_shared<Sorted>();
    const size_t n = s.live.size();
    const size_t nw = w.cols.size();
    out->width = s.fields[size_t(col)].width;
    out->wholes = nw;
    // decode each row once, noting its group
    KeyWalk walk(s, keyCols, w);
    std::vector<quint32> group(n);
    std::vector<quint32> sizes;
    std::vector<qint64> values(n * nw);
    std::vector<char> nulls(n * nw);
    quint32 g = 0;
    for (quint32 i = 0; i < n; ++i) {
        if (walk.step(s, i)) {
            // byKey maps each key to its group number, in order of first appearance, until the
            // loop below replaces it with the group's row range.
            const auto [it, added] = out->byKey.try_emplace(walk.key(), quint32(sizes.size()), 0);
            if (added)
                sizes.push_back(0);
            g = it->second.first;
        }
        group[i] = g;
        ++sizes[g];
        std::copy(walk.row().values.begin(), walk.row().values.end(), values.begin() + qsizetype(i * nw));
        std::copy(walk.row().isNull.begin(), walk.row().isNull.end(), nulls.begin() + qsizetype(i * nw));
    }
    out->unsure = walk.unsure();
    // a counting sort by group, then each group by the field's value
    std::vector<quint32> start(sizes.size() + 1, 0);
    for (size_t k = 0; k < sizes.size(); ++k)
        start[k + 1] = start[k] + sizes[k];
    for (auto &[key, range] : out->byKey)
        range = {start[range.first], start[range.first + 1]};
    std::vector<quint32> order(n);
    {
        // fill holds each group's next free position; placing rows in file order keeps file order
        // within a group, which stable_sort keeps for equal values.
        std::vector<quint32> fill(start.begin(), start.end() - 1);
        for (quint32 i = 0; i < n; ++i)
            order[fill[group[i]]++] = i;
    }
    const int off = s.offsets[size_t(col)];
    auto valueOf = [&](quint32 i) { return sqlvtab::trimmed(s.record(s.live[i]) + off, out->width); };
    auto before = [&](quint32 a, quint32 b) { return valueOf(a).compare(valueOf(b)) < 0; };
    for (size_t k = 0; k < sizes.size(); ++k) {
        const auto b = order.begin() + qsizetype(start[k]), e = order.begin() + qsizetype(start[k + 1]);
        // A group already in order is left as is, skipping the sort.
        if (!std::is_sorted(b, e, before))
            std::stable_sort(b, e, before);
    }
    out->values.resize(n * size_t(out->width));
    out->lengths.resize(n);
    // Entry 0 is zero and entry i+1 holds the total over the first i+1 sorted rows, so the total
    // over sorted rows [b, e) is entry e minus entry b.
    out->sums.assign((n + 1) * nw, 0);
    out->counts.assign((n + 1) * nw, 0);
    for (size_t i = 0; i < n; ++i) {
        const quint32 r = order[i];
        const QByteArrayView v = valueOf(r);
        std::memcpy(out->values.data() + i * size_t(out->width), v.data(), size_t(v.size()));
        out->lengths[i] = quint8(v.size());
        for (size_t j = 0; j < nw; ++j) {
            const bool isNull = nulls[r * nw + j];
            out->sums[(i + 1) * nw + j] = wrappingAdd(out->sums[i * nw + j], isNull ? 0 : values[r * nw + j]);
            out->counts[(i + 1) * nw + j] = out->counts[i * nw + j] + (isNull ? 0 : 1);
        }
    }
    return out;
}

// A lower bound that excludes its value seeks with after set to skip equal rows; an inclusive
// upper bound does so to take them in. E.g. values a, b, b, c with the interval b to b inclusive
// gives b = 1, e = 3.
Cell sumOver(const Sorted &s, const std::pair<quint32, quint32> &rows, const Intervals &ranges, size_t slot)
{
    Cell c;
    for (const Interval &v : ranges) {
        const quint32 b = v.lo.infinite ? rows.first : s.seek(rows.first, rows.second, v.lo.value, !v.lo.inclusive);
        const quint32 e = v.hi.infinite ? rows.second : s.seek(b, rows.second, v.hi.value, v.hi.inclusive);
        // An interval whose upper bound falls before its lower one adds nothing.
        if (e <= b)
            continue;
        c.sum += s.sums[e * s.wholes + slot] - s.sums[b * s.wholes + slot];
        c.count += s.counts[e * s.wholes + slot] - s.counts[b * s.wholes + slot];
    }
    return c;
}

} // namespace db::sqlsums
