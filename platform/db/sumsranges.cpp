#include "platform/db/sumsranges.h"

#include "platform/db/sqlsums.h"
#include "platform/db/sumsvalues.h"

#include <algorithm>
#include <memory>

namespace db::sqlsums {

namespace {

// Order of lower bounds: -inf first; at one value an inclusive bound first.
bool loBefore(const Bound &a, const Bound &b)
{
    if (a.infinite || b.infinite)
        return a.infinite && !b.infinite;
    const int c = a.value.compare(b.value);
    return c != 0 ? c < 0 : (a.inclusive && !b.inclusive);
}

// Order of upper bounds: +inf last; at one value an exclusive bound first.
bool hiBefore(const Bound &a, const Bound &b)
{
    if (a.infinite || b.infinite)
        return b.infinite && !a.infinite;
    const int c = a.value.compare(b.value);
    return c != 0 ? c < 0 : (!a.inclusive && b.inclusive);
}

bool isEmpty(const Interval &v)
{
    if (v.lo.infinite || v.hi.infinite)
        return false;
    const int c = v.lo.value.compare(v.hi.value);
    return c > 0 || (c == 0 && !(v.lo.inclusive && v.hi.inclusive));
}

// Sorts and merges overlapping intervals, so that no value is counted twice.
Intervals normalised(Intervals in)
{
    in.erase(std::remove_if(in.begin(), in.end(), isEmpty), in.end());
    std::sort(in.begin(), in.end(), [](const Interval &a, const Interval &b) { return loBefore(a.lo, b.lo); });
    Intervals out;
    for (Interval &v : in) {
        if (!out.empty()) {
            Interval &last = out.back();
            // overlaps when v starts before last ends, or at its end with one of them including it
            const bool overlaps = last.hi.infinite
                                  || (!v.lo.infinite
                                      && (v.lo.value.compare(last.hi.value) < 0
                                          || (v.lo.value == last.hi.value && (v.lo.inclusive || last.hi.inclusive))));
            if (overlaps) {
                if (hiBefore(last.hi, v.hi))
                    last.hi = v.hi;
                continue;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

Intervals ofAtom(const Atom &a)
{
    const Bound at{false, true, a.bytes};
    const Bound open{false, false, a.bytes};
    switch (a.op) {
    case Op::Eq: return {{at, at}};
    case Op::Ne: return {{Bound{}, open}, {open, Bound{}}};
    case Op::Lt: return {{Bound{}, open}};
    case Op::Le: return {{Bound{}, at}};
    case Op::Gt: return {{open, Bound{}}};
    case Op::Ge: return {{at, Bound{}}};
    }
    return {};
}

} // namespace

Intervals intersect(const Intervals &a, const Intervals &b)
{
    Intervals out;
    for (const Interval &x : a) {
        for (const Interval &y : b)
            out.push_back({loBefore(x.lo, y.lo) ? y.lo : x.lo, hiBefore(x.hi, y.hi) ? x.hi : y.hi});
    }
    return normalised(std::move(out));
}

Intervals intervalsOf(const Parsed &p, int k)
{
    const Node &n = p.nodes[size_t(k)];
    if (n.kind == Node::Leaf)
        return ofAtom(p.atoms[size_t(n.atom)]);
    Intervals acc = intervalsOf(p, n.kids.front());
    for (size_t i = 1; i < n.kids.size(); ++i) {
        Intervals next = intervalsOf(p, n.kids[i]);
        if (n.kind == Node::And) {
            acc = intersect(acc, next);
        } else {
            acc.insert(acc.end(), next.begin(), next.end());
            acc = normalised(std::move(acc));
        }
    }
    return acc;
}

std::optional<Ranges> Ranges::of(const QString &condition)
{
    // read as the WHERE of a text, so that it is read as every text is
    const QString text = QStringLiteral("SELECT SUM(X) FROM 't' WHERE ") + condition;
    const std::optional<Parsed> p = parseText(text);
    if (!p || p->root < 0 || p->atoms.empty())
        return std::nullopt;
    const QStringView field = p->atoms.front().field;
    for (const Atom &a : p->atoms) {
        if (!a.text || !sameName(a.field, field))
            return std::nullopt;
    }
    Ranges r;
    r.field_ = field.toString();
    r.set_ = std::make_shared<RangeSet>(RangeSet{intervalsOf(*p, p->root)});
    return r;
}

} // namespace db::sqlsums
