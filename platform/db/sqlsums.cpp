// The planning of one summation text: its fields found in the table, its key, the aggregate it
// is answered from, and the answer.

#include "platform/db/sqlsums.h"

#include "platform/db/sqlvtab.h"
#include "platform/db/sumsaggregate.h"
#include "platform/db/sumscache.h"
#include "platform/db/sumsparse.h"
#include "platform/db/sumsranges.h"
#include "platform/db/sumsvalues.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace db::sqlsums {

namespace {

// The text's fields found in the table, the key and what is checked per row.
struct Plan {
    int sumSlot = -1;
    std::vector<int> keyCols;     // ascending
    std::string key;              // the key of the text's values
    std::vector<int> conjuncts;   // checked per row
    std::vector<int> used;        // slots of whole-number fields the text relies on
    int rangeCol = -1;            // the one text field of every condition checked per row
    std::string shape;            // key fields and conditions, as one name
};

void describe(const Parsed &p, int k, std::string &out)
{
    const Node &n = p.nodes[size_t(k)];
    if (n.kind == Node::Leaf) {
        const Atom &a = p.atoms[size_t(n.atom)];
        out += 'f';
        appendNumber(out, a.col);
        out += char('0' + int(a.op));
        if (a.text) {
            out += 's';
            appendNumber(out, qint64(a.bytes.size()));
            out += ':';
            out += a.bytes;
        } else {
            out += 'n';
            appendNumber(out, a.number);
        }
        return;
    }
    out += n.kind == Node::And ? "&(" : "|(";
    for (int kid : n.kids) {
        describe(p, kid, out);
        out += ',';
    }
    out += ')';
}

std::optional<Plan> planOf(Parsed &p, const std::vector<FieldDef> &fields, const Wholes &w)
{
    Plan plan;
    const int sumCol = fieldIndex(fields, p.sumField);
    if (sumCol < 0 || !isWhole(fields[size_t(sumCol)]))
        return std::nullopt;
    plan.sumSlot = w.slot[size_t(sumCol)];
    plan.used.push_back(plan.sumSlot);
    for (Atom &a : p.atoms) {
        a.col = fieldIndex(fields, a.field);
        if (a.col < 0)
            return std::nullopt;
        const FieldDef &f = fields[size_t(a.col)];
        if (a.text ? f.type != 'C' : !isWhole(f))
            return std::nullopt; // SQLite would convert one side: left to it
        if (!a.text)
            plan.used.push_back(w.slot[size_t(a.col)]);
    }
    // the equalities at the top level make the key, the rest is checked per row
    std::vector<std::pair<int, std::string>> keyParts;
    if (p.root >= 0) {
        const Node &root = p.nodes[size_t(p.root)];
        const std::vector<int> top = root.kind == Node::And ? root.kids : std::vector<int>{p.root};
        for (int k : top) {
            const Node &n = p.nodes[size_t(k)];
            const Atom *a = n.kind == Node::Leaf ? &p.atoms[size_t(n.atom)] : nullptr;
            if (a && a->op == Op::Eq) {
                std::string part;
                if (a->text) {
                    sqlvtab::Snapshot::appendKeyPart(part, QByteArrayView(a->bytes));
                } else {
                    std::string digits;
                    appendNumber(digits, a->number);
                    sqlvtab::Snapshot::appendKeyPart(part, QByteArrayView(digits));
                }
                keyParts.emplace_back(a->col, std::move(part));
            } else {
                plan.conjuncts.push_back(k);
            }
        }
    }
    std::sort(keyParts.begin(), keyParts.end());
    for (const auto &[col, part] : keyParts) {
        plan.keyCols.push_back(col);
        plan.key += part;
    }
    for (int col : plan.keyCols) {
        plan.shape += 'k';
        appendNumber(plan.shape, col);
    }
    plan.shape += '/';
    for (int k : plan.conjuncts) {
        describe(p, k, plan.shape);
        plan.shape += ';';
    }
    // one text field in every condition checked per row: ranges of it can be answered by sorting
    std::vector<int> stack(plan.conjuncts);
    while (!stack.empty()) {
        const Node &n = p.nodes[size_t(stack.back())];
        stack.pop_back();
        if (n.kind != Node::Leaf) {
            stack.insert(stack.end(), n.kids.begin(), n.kids.end());
            continue;
        }
        const Atom &a = p.atoms[size_t(n.atom)];
        if (!a.text || (plan.rangeCol >= 0 && plan.rangeCol != a.col)) {
            plan.rangeCol = -2;
            break;
        }
        plan.rangeCol = a.col;
    }
    if (plan.rangeCol < 0 || fields[size_t(plan.rangeCol)].width > 255)
        plan.rangeCol = -1;
    return plan;
}

Value valueOf(const Cell &c)
{
    return c.count == 0 ? Value() : Value(c.sum);
}

bool sure(const Unsure &u, const std::vector<int> &used)
{
    return std::none_of(used.begin(), used.end(), [&](int s) { return u[size_t(s)] != 0; });
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString Answerer::pathOf(const QString &table)
{
    if (const auto it = paths_.find(table); it != paths_.end())
        return it->second;
    if (table.isEmpty() || table.contains(u'/') || table.contains(u'\\')
        || table.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
        return {};
    const QString path = Table::find(dir_, table);
    if (!path.isEmpty())
        paths_[table] = path;
    return path;
}

namespace {

// Texts of one shape that differ in their ranges of one text field are summed by sorting each
// key's rows by that field once; the name of that sort, or empty. shapes: per connection, the
// first conditions seen for each key and field.
std::string sortingName(const Plan &plan, std::unordered_map<std::string, std::string> &shapes)
{
    if (plan.rangeCol < 0)
        return {};
    std::string name;
    for (int col : plan.keyCols) {
        name += 'k';
        appendNumber(name, col);
    }
    name += "/s";
    appendNumber(name, plan.rangeCol);
    const auto [it, added] = shapes.try_emplace(name, plan.shape);
    if (added || (!it->second.empty() && it->second == plan.shape))
        return {};
    it->second.clear(); // seen with several ranges: every table of the shape is sorted
    return name;
}

// What a text is answered from: sums for its shape, or its key's rows sorted for its ranges.
struct Aggregate {
    std::shared_ptr<const Sums> sums;
    std::shared_ptr<const Sorted> sorted;
    const Unsure &unsure() const { return sums ? sums->unsure : sorted->unsure; }
};

// The aggregate kept for the file as it is (key), else built now from snap or a fresh read;
// nullopt when the table cannot be read or has changed its fields meanwhile.
std::optional<Aggregate> aggregateFor(const QString &path, const sqlvtab::Snapshot::Key &key,
                                      std::shared_ptr<const sqlvtab::Snapshot> snap, const Parsed &p,
                                      const std::vector<FieldDef> &fields, const Wholes &w, const Plan &plan,
                                      const std::string &sortName, SumCounters &counters)
{
    Store &st = store();
    Aggregate a;
    {
        std::lock_guard lock(st.mutex);
        if (const Entry *e = st.find(path, key)) {
            if (const auto it = e->sums.find(plan.shape); it != e->sums.end())
                a.sums = it->second;
            else if (const auto s = e->sorted.find(sortName); !sortName.empty() && s != e->sorted.end())
                a.sorted = s->second;
        }
    }
    if (a.sums || a.sorted)
        return a;
    try {
        if (!snap)
            snap = sqlvtab::snapshot(path);
    } catch (const DbError &) {
        return std::nullopt;
    }
    if (!sqlvtab::sameLayout(snap->fields, fields))
        return std::nullopt;
    counters.rowsDecoded += qint64(snap->live.size());
    if (!sortName.empty()) {
        a.sorted = sortRows(*snap, plan.keyCols, w, plan.rangeCol);
        ++counters.sortedBuilds;
        std::lock_guard lock(st.mutex);
        st.keep(*snap, &Entry::sorted, sortName, a.sorted);
    } else {
        a.sums = scan(*snap, plan.keyCols, w, p, plan.conjuncts);
        ++counters.scans;
        std::lock_guard lock(st.mutex);
        st.keep(*snap, &Entry::sums, plan.shape, a.sums);
    }
    return a;
}

} // namespace

std::optional<Answer> Answerer::answer(const QString &sql)
{
    std::optional<Parsed> parsed = parseText(sql);
    if (!parsed)
        return std::nullopt;
    Parsed &p = *parsed;
    const auto handOn = [this]() -> std::optional<Answer> {
        ++counters_.handedOn;
        return std::nullopt;
    };
    const QString path = pathOf(p.table);
    sqlvtab::Snapshot::Key key;
    if (path.isEmpty())
        return handOn();
    if (!sqlvtab::fileKey(path, key)) {
        paths_.erase(p.table); // renamed or gone: looked for afresh next time
        return handOn();
    }
    // the fields: kept with the aggregates of the file as it is, else read now
    std::shared_ptr<const sqlvtab::Snapshot> snap;
    std::vector<FieldDef> fields;
    {
        Store &st = store();
        std::lock_guard lock(st.mutex);
        if (const Entry *e = st.find(path, key))
            fields = e->fields;
    }
    try {
        if (fields.empty()) {
            snap = sqlvtab::snapshot(path);
            fields = snap->fields;
            key = snap->key;
        }
    } catch (const DbError &) {
        return handOn();
    }
    const Wholes w(fields);
    const std::optional<Plan> plan = planOf(p, fields, w);
    if (!plan)
        return handOn();
    const std::string sortName = sortingName(*plan, shapes_);
    const std::optional<Aggregate> a = aggregateFor(path, key, snap, p, fields, w, *plan, sortName, counters_);
    if (!a || !sure(a->unsure(), plan->used))
        return handOn();
    Cell cell;
    if (a->sums) {
        if (const auto it = a->sums->byKey.find(plan->key); it != a->sums->byKey.end())
            cell = it->second[size_t(plan->sumSlot)];
    } else if (const auto it = a->sorted->byKey.find(plan->key); it != a->sorted->byKey.end()) {
        Intervals ranges{{Bound{}, Bound{}}};
        for (int k : plan->conjuncts)
            ranges = intersect(ranges, intervalsOf(p, k));
        cell = sumOver(*a->sorted, it->second, ranges, size_t(plan->sumSlot));
    }
    ++counters_.answered;
    return Answer{p.column, valueOf(cell)};
}

} // namespace db::sqlsums
