#include "platform/db/sqlsums.h"

#include "platform/db/sqlvtab.h"

#include <QFileInfo>
#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace db::sqlsums {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the text

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

struct Token {
    enum Kind { End, Ident, String, Integer, Punct, Bad } kind = End;
    qsizetype begin = 0;
    qsizetype end = 0;
    QStringView text;  // Ident, Punct
    std::string bytes; // String: the value (ASCII only)
    qint64 number = 0; // Integer
};

bool isSpace(char16_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isIdentStart(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentPart(char16_t c)
{
    return isIdentStart(c) || (c >= '0' && c <= '9');
}

// SQLite's tokens that this reader takes; anything else (comments, other quotes, parameters,
// non-ASCII names, reals, hex numbers) is Bad, which hands the text to SQLite.
class Lexer {
public:
    explicit Lexer(QStringView s) : s_(s) {}

    Token next()
    {
        while (i_ < s_.size() && isSpace(s_[i_].unicode()))
            ++i_;
        Token t;
        t.begin = i_;
        if (i_ >= s_.size())
            return t;
        const char16_t c = s_[i_].unicode();
        if (isIdentStart(c)) {
            while (i_ < s_.size() && isIdentPart(s_[i_].unicode()))
                ++i_;
            t.kind = follows() ? Token::Bad : Token::Ident;
        } else if (c >= '0' && c <= '9') {
            quint64 v = 0;
            while (i_ < s_.size() && s_[i_] >= u'0' && s_[i_] <= u'9') {
                v = v * 10 + (s_[i_].unicode() - '0');
                if (v > quint64(std::numeric_limits<qint64>::max()))
                    return bad(t);
                ++i_;
            }
            t.number = qint64(v);
            t.kind = follows() || (i_ < s_.size() && s_[i_] == u'.') ? Token::Bad : Token::Integer;
        } else if (c == '\'') {
            t.kind = Token::String;
            for (++i_;; ++i_) {
                if (i_ >= s_.size())
                    return bad(t);
                const char16_t x = s_[i_].unicode();
                if (x == '\'') {
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == u'\'') {
                        ++i_;
                    } else {
                        ++i_;
                        break;
                    }
                }
                if (x == 0 || x >= 0x80)
                    return bad(t);
                t.bytes.push_back(char(x));
            }
        } else {
            // two-character operators first, then one-character ones
            const char16_t d = i_ + 1 < s_.size() ? s_[i_ + 1].unicode() : 0;
            const bool pair = (c == '=' && d == '=') || (c == '<' && (d == '>' || d == '='))
                              || (c == '!' && d == '=') || (c == '>' && d == '=');
            if (pair)
                i_ += 2;
            else if (c == '(' || c == ')' || c == ';' || c == '=' || c == '<' || c == '>')
                i_ += 1;
            else
                return bad(t);
            t.kind = Token::Punct;
        }
        t.end = i_;
        t.text = s_.mid(t.begin, t.end - t.begin);
        return t;
    }

private:
    // A name or number that runs on into characters SQLite reads as part of it.
    bool follows() const
    {
        if (i_ >= s_.size())
            return false;
        const char16_t c = s_[i_].unicode();
        return isIdentPart(c) || c == '$' || c >= 0x80;
    }
    Token bad(Token &t)
    {
        t.kind = Token::Bad;
        return t;
    }

    QStringView s_;
    qsizetype i_ = 0;
};

// word: upper-case letters only.
bool isWord(const Token &t, const char *word)
{
    if (t.kind != Token::Ident)
        return false;
    qsizetype i = 0;
    for (; word[i]; ++i) {
        if (i >= t.text.size() || (t.text[i].unicode() & ~char16_t(0x20)) != char16_t(word[i]))
            return false;
    }
    return i == t.text.size();
}

bool isPunct(const Token &t, char c)
{
    return t.kind == Token::Punct && t.text.size() == 1 && t.text[0] == QLatin1Char(c);
}

bool isKeyword(QStringView ident)
{
    char b[32]; // longer than any keyword
    if (ident.size() > qsizetype(sizeof b))
        return false;
    for (qsizetype i = 0; i < ident.size(); ++i)
        b[i] = char(ident[i].unicode()); // ASCII: the lexer took nothing else
    return sqlite3_keyword_check(b, int(ident.size())) != 0;
}

struct Atom {
    QStringView field;
    Op op = Op::Eq;
    bool text = false;   // a quoted literal, else a whole number
    std::string bytes;
    qint64 number = 0;
    int col = -1;        // the field's index, once the table is known
};

// And/Or over children, or one atom. Brackets leave no trace: an And inside an And is merged.
struct Node {
    enum Kind { And, Or, Leaf } kind = Leaf;
    int atom = -1;
    std::vector<int> kids;
};

struct Parsed {
    QString table;
    QStringView sumField;
    QString column;
    std::vector<Atom> atoms;
    std::vector<Node> nodes;
    int root = -1; // -1: no WHERE
};

class Parser {
public:
    explicit Parser(QStringView s) : lex_(s), s_(s) { t_ = lex_.next(); }

    std::optional<Parsed> parse()
    {
        Parsed p;
        if (!take("SELECT") || !isWord(t_, "SUM"))
            return std::nullopt;
        const qsizetype sumBegin = t_.begin;
        advance();
        if (!takePunct('(') || t_.kind != Token::Ident || isKeyword(t_.text))
            return std::nullopt;
        p.sumField = t_.text;
        advance();
        if (!isPunct(t_, ')'))
            return std::nullopt;
        p.column = s_.mid(sumBegin, t_.end - sumBegin).toString();
        advance();
        const bool as = take("AS");
        if (!isWord(t_, "FROM")) {
            if (t_.kind != Token::Ident || isKeyword(t_.text))
                return std::nullopt;
            p.column = t_.text.toString();
            advance();
        } else if (as) {
            return std::nullopt;
        }
        if (!take("FROM") || t_.kind != Token::String)
            return std::nullopt;
        p.table = QString::fromLatin1(t_.bytes.data(), qsizetype(t_.bytes.size()));
        advance();
        if (take("WHERE")) {
            p.root = orExpr(p);
            if (p.root < 0)
                return std::nullopt;
        }
        while (isPunct(t_, ';'))
            advance();
        if (t_.kind != Token::End)
            return std::nullopt;
        return p;
    }

private:
    void advance() { t_ = lex_.next(); }
    bool take(const char *word)
    {
        if (!isWord(t_, word))
            return false;
        advance();
        return true;
    }
    bool takePunct(char p)
    {
        if (!isPunct(t_, p))
            return false;
        advance();
        return true;
    }

    // Parts joined by a word: one part stands alone, several make a node, taking in the parts
    // of the same kind (brackets leave no trace).
    template <class Part>
    int joined(Parsed &p, Node::Kind kind, const char *word, Part part)
    {
        const int first = part();
        if (first < 0 || !isWord(t_, word))
            return first;
        Node n;
        n.kind = kind;
        for (int k = first;;) {
            const Node &child = p.nodes[size_t(k)];
            if (child.kind == kind)
                n.kids.insert(n.kids.end(), child.kids.begin(), child.kids.end());
            else
                n.kids.push_back(k);
            if (!take(word))
                break;
            if ((k = part()) < 0)
                return -1;
        }
        p.nodes.push_back(std::move(n));
        return int(p.nodes.size() - 1);
    }

    int orExpr(Parsed &p)
    {
        return joined(p, Node::Or, "OR", [&] { return andExpr(p); });
    }

    int andExpr(Parsed &p)
    {
        return joined(p, Node::And, "AND", [&] { return primary(p); });
    }

    int primary(Parsed &p)
    {
        if (++depth_ > 64)
            return -1;
        int k = -1;
        if (takePunct('(')) {
            k = orExpr(p);
            if (k >= 0 && !takePunct(')'))
                k = -1;
        } else {
            k = atom(p);
        }
        --depth_;
        return k;
    }

    int atom(Parsed &p)
    {
        if (t_.kind != Token::Ident || isKeyword(t_.text))
            return -1;
        Atom a;
        a.field = t_.text;
        advance();
        if (t_.kind != Token::Punct)
            return -1;
        const char16_t c = t_.text[0].unicode(), d = t_.text.size() > 1 ? t_.text[1].unicode() : 0;
        if (c == '=' || (c == '!' && d == '='))
            a.op = c == '=' ? Op::Eq : Op::Ne;
        else if (c == '<')
            a.op = d == '>' ? Op::Ne : (d == '=' ? Op::Le : Op::Lt);
        else if (c == '>')
            a.op = d == '=' ? Op::Ge : Op::Gt;
        else
            return -1;
        advance();
        if (t_.kind == Token::String) {
            a.text = true;
            a.bytes = std::move(t_.bytes);
        } else if (t_.kind == Token::Integer) {
            a.number = t_.number;
        } else {
            return -1;
        }
        advance();
        p.atoms.push_back(std::move(a));
        Node n;
        n.atom = int(p.atoms.size() - 1);
        p.nodes.push_back(std::move(n));
        return int(p.nodes.size() - 1);
    }

    Lexer lex_;
    QStringView s_;
    Token t_;
    int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The table's side: fields, the plan of one text, the row loop

bool isWhole(const FieldDef &f)
{
    return f.type == 'N' && f.decimals == 0;
}

// A whole-number field as SQLite sees it: a value, NULL (blank or garbage), or not sure (a
// fraction or a number too long for a whole one, which SQLite sums as a real).
enum class Num { Value, Null, Unsure };

inline Num decodeWhole(const FieldDef &f, const char *p, qint64 &v)
{
    const QByteArrayView raw(p, f.width);
    if (const auto x = parseInteger(raw)) {
        v = *x;
        return Num::Value;
    }
    return decodeField(f, raw).isNull() ? Num::Null : Num::Unsure;
}

// Byte order, shorter first at a common start; the values are a few bytes, too short for memcmp.
inline int compareBytes(QByteArrayView a, const std::string &b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a.data());
    const auto *y = reinterpret_cast<const unsigned char *>(b.data());
    const size_t n = std::min(size_t(a.size()), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return a.size() < qsizetype(b.size()) ? -1 : (a.size() > qsizetype(b.size()) ? 1 : 0);
}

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

// The whole-number fields of a table, each with its slot in a row's decoded values.
struct Wholes {
    std::vector<int> cols;  // field indices
    std::vector<int> slot;  // per field index: its slot, or -1
    explicit Wholes(const std::vector<FieldDef> &fields) : slot(fields.size(), -1)
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (isWhole(fields[i])) {
                slot[i] = int(cols.size());
                cols.push_back(int(i));
            }
        }
    }
};

// One row's whole numbers, decoded once.
struct Row {
    const char *record = nullptr;
    std::vector<qint64> values;
    std::vector<char> isNull;
};

// The conditions checked per row: a tree over atoms, each with its place in the record.
class Check {
public:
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
        if (n.kind == Node::Leaf)
            all_.push_back(n.atom);
        else if (n.kind == Node::And)
            for (int kid : n.kids)
                add(kid);
        else
            branches_.push_back(k);
    }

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

// Sums of a field that could overflow are never handed out (see KeyWalk::unsure); until then
// they wrap instead of being undefined.
inline qint64 wrappingAdd(qint64 a, qint64 b)
{
    return qint64(quint64(a) + quint64(b));
}

// The sum and the count of values of each whole-number field.
struct Cell {
    qint64 sum = 0;
    qint64 count = 0;
};

// Per whole-number field: whether some row holds a value that is not sure.
using Unsure = std::vector<char>;

// Rows grouped by key, walked in file order; the key string of a row is made only when its key
// fields differ from the row before.
class KeyWalk {
public:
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
            row_.isNull[j] = n != Num::Value;
            row_.values[j] = n == Num::Value ? v : 0;
            if (n == Num::Unsure)
                unsure_[j] = 1;
        }
        if (!same) {
            key_.clear();
            for (int c : keyCols_) {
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

// One scan's result: per key, per whole-number field, the sum and count over the rows that pass.
struct Sums {
    Unsure unsure;
    std::unordered_map<std::string, std::vector<Cell>> byKey;
    qint64 bytes() const { return qint64(byKey.size()) * qint64(64 + unsure.size() * sizeof(Cell)); }
};

std::shared_ptr<const Sums> scan(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w,
                                 const Check &check)
{
    auto out = std::make_shared<Sums>();
    KeyWalk walk(s, keyCols, w);
    std::vector<Cell> *cells = nullptr;
    const size_t n = w.cols.size();
    for (quint32 i = 0; i < s.live.size(); ++i) {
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

// Intervals of a text field's values (trimmed bytes in byte order).
struct Bound {
    bool infinite = true;
    bool inclusive = false;
    std::string value;
};
struct Interval {
    Bound lo, hi;
};
using Intervals = std::vector<Interval>; // disjoint, ascending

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

// Each key's rows sorted by one text field, with prefix sums and counts of every whole-number
// field over that order.
struct Sorted {
    Unsure unsure;
    int width = 0;
    size_t wholes = 0;
    std::unordered_map<std::string, std::pair<quint32, quint32>> byKey; // -> rows [begin, end)
    std::vector<char> values;   // the field's bytes per row, width each
    std::vector<quint8> lengths;
    std::vector<qint64> sums;   // (rows + 1) x wholes
    std::vector<quint32> counts;

    QByteArrayView value(quint32 i) const { return QByteArrayView(values.data() + size_t(i) * size_t(width), lengths[i]); }
    qint64 bytes() const
    {
        return qint64(values.size() + lengths.size() + sums.size() * 8 + counts.size() * 4 + byKey.size() * 64);
    }
    // First row of [b, e) whose value is not before the bound (after it when after is set).
    quint32 seek(quint32 b, quint32 e, const std::string &bound, bool after) const
    {
        while (b < e) {
            const quint32 m = b + (e - b) / 2;
            const int c = compareBytes(value(m), bound);
            if (c < 0 || (after && c == 0))
                b = m + 1;
            else
                e = m;
        }
        return b;
    }
};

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
        std::vector<quint32> fill(start.begin(), start.end() - 1);
        for (quint32 i = 0; i < n; ++i)
            order[fill[group[i]]++] = i;
    }
    const int off = s.offsets[size_t(col)];
    auto valueOf = [&](quint32 i) { return sqlvtab::trimmed(s.record(s.live[i]) + off, out->width); };
    auto before = [&](quint32 a, quint32 b) { return valueOf(a).compare(valueOf(b)) < 0; };
    for (size_t k = 0; k < sizes.size(); ++k) {
        const auto b = order.begin() + qsizetype(start[k]), e = order.begin() + qsizetype(start[k + 1]);
        if (!std::is_sorted(b, e, before))
            std::stable_sort(b, e, before);
    }
    out->values.resize(n * size_t(out->width));
    out->lengths.resize(n);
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

Cell sumOver(const Sorted &s, const std::pair<quint32, quint32> &rows, const Intervals &ranges, size_t slot)
{
    Cell c;
    for (const Interval &v : ranges) {
        const quint32 b = v.lo.infinite ? rows.first : s.seek(rows.first, rows.second, v.lo.value, !v.lo.inclusive);
        const quint32 e = v.hi.infinite ? rows.second : s.seek(b, rows.second, v.hi.value, v.hi.inclusive);
        if (e <= b)
            continue;
        c.sum += s.sums[e * s.wholes + slot] - s.sums[b * s.wholes + slot];
        c.count += s.counts[e * s.wholes + slot] - s.counts[b * s.wholes + slot];
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// The cache of aggregates, by table file and its identity

struct Entry {
    sqlvtab::Snapshot::Key key;
    std::vector<FieldDef> fields;
    std::map<std::string, std::shared_ptr<const Sums>> sums;     // by statement shape
    std::map<std::string, std::shared_ptr<const Sorted>> sorted; // by key fields and sort field
    qint64 bytes = 0;
};

struct Store {
    std::mutex mutex;
    std::list<QString> lru; // most recent first
    std::unordered_map<QString, std::pair<Entry, std::list<QString>::iterator>> byPath;
    qint64 bytes = 0;
    qint64 limit = qint64(64) << 20;

    void trim()
    {
        while (bytes > limit && !lru.empty()) {
            const auto it = byPath.find(lru.back());
            bytes -= it->second.first.bytes;
            byPath.erase(it);
            lru.pop_back();
        }
    }
    // The entry of path when it was made for the file as it is now (key).
    Entry *find(const QString &path, const sqlvtab::Snapshot::Key &key)
    {
        const auto it = byPath.find(path);
        if (it == byPath.end() || !(it->second.first.key == key))
            return nullptr;
        lru.splice(lru.begin(), lru, it->second.second);
        return &it->second.first;
    }
    Entry &entryFor(const sqlvtab::Snapshot &s)
    {
        auto it = byPath.find(s.path);
        if (it != byPath.end() && !(it->second.first.key == s.key)) {
            bytes -= it->second.first.bytes;
            lru.erase(it->second.second);
            byPath.erase(it);
            it = byPath.end();
        }
        if (it == byPath.end()) {
            lru.push_front(s.path);
            it = byPath.emplace(s.path, std::make_pair(Entry{}, lru.begin())).first;
            it->second.first.key = s.key;
            it->second.first.fields = s.fields;
        }
        return it->second.first;
    }
    template <class T>
    void keep(const sqlvtab::Snapshot &s, std::map<std::string, std::shared_ptr<const T>> Entry::*part,
              const std::string &name, const std::shared_ptr<const T> &value)
    {
        if (!s.settled || value->bytes() > limit)
            return;
        Entry &e = entryFor(s);
        if ((e.*part).emplace(name, value).second) {
            e.bytes += value->bytes();
            bytes += value->bytes();
        }
        trim();
    }
};

Store &store()
{
    static Store s;
    return s;
}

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

void appendNumber(std::string &s, qint64 v)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    s.append(digits, end);
}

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

// Names without regard to the case of ASCII letters, as SQLite compares them.
bool sameName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    const auto fold = [](char16_t c) { return c >= 'a' && c <= 'z' ? char16_t(c - 32) : c; };
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (fold(a[i].unicode()) != fold(b[i].unicode()))
            return false;
    }
    return true;
}

int fieldIndex(const std::vector<FieldDef> &fields, QStringView name)
{
    int found = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (sameName(fields[i].name, name)) {
            if (found >= 0)
                return -1; // two fields of one name: SQLite refuses the table
            found = int(i);
        }
    }
    return found;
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
        a.sums = scan(*snap, plan.keyCols, w, Check(p, *snap, w, plan.conjuncts));
        ++counters.scans;
        std::lock_guard lock(st.mutex);
        st.keep(*snap, &Entry::sums, plan.shape, a.sums);
    }
    return a;
}

} // namespace

std::optional<Answer> Answerer::answer(const QString &sql)
{
    std::optional<Parsed> parsed = Parser(sql).parse();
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

// ---------------------------------------------------------------------------------------------
// Many texts of one table from one reading

struct RangeSet {
    Intervals intervals;
};

std::optional<Ranges> Ranges::of(const QString &condition)
{
    // read as the WHERE of a text, so that it is read as every text is
    const QString text = QStringLiteral("SELECT SUM(X) FROM 't' WHERE ") + condition;
    const std::optional<Parsed> p = Parser(text).parse();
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
        std::vector<std::vector<quint32>> classesOf; // per range asked
        size_t classes = 0;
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

} // namespace

namespace {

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
        : g_(g), t_(t), segments_(g.asked), off_(t.offsets[size_t(g.rangeCol)]), width_(t.fields[size_t(g.rangeCol)].width)
    {
        // the classes: segments within the same ranges asked, each set of ranges one class
        std::vector<std::vector<char>> within(segments_.count(), std::vector<char>(g.asked.size(), 0));
        for (size_t k = 0; k < g.asked.size(); ++k) {
            for (const Interval &v : g.asked[k]->intervals) {
                const auto [first, last] = segments_.of(v);
                for (size_t x = first; x <= last && x < within.size(); ++x)
                    within[x][k] = 1;
            }
        }
        std::map<std::vector<char>, int> classOfSet;
        classOf_.assign(segments_.count(), -1);
        g.classesOf.resize(g.asked.size());
        for (size_t x = 0; x < within.size(); ++x) {
            if (std::find(within[x].begin(), within[x].end(), 1) == within[x].end())
                continue; // within no range: not summed
            const auto [it, added] = classOfSet.try_emplace(within[x], int(g.classes));
            if (added) {
                for (size_t k = 0; k < g.asked.size(); ++k) {
                    if (within[x][k])
                        g.classesOf[k].push_back(quint32(g.classes));
                }
                ++g.classes;
            }
            classOf_[x] = it->second;
        }
        packed_ = width_ <= 8 && segments_.packAll();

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
            sums_.push_back(f);
        }
        stride_ = g.classes * g.summed;
        unsure_.assign(nw, 0);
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
        if (differ) {
            keyOf(r);
            for (Word &w : words_)
                std::memcpy(&w.before, r + w.at, 8);
        }
        if (!inLastSegment(r + off_)) {
            const QByteArrayView value = sqlvtab::trimmed(r + off_, width_);
            segment_ = packed_ ? segments_.ofPacked(value) : segments_.of(value);
        }
        const int c = classOf_[segment_];
        Cell *cells = c >= 0 ? g_.cells.data() + group_ * stride_ + size_t(c) * g_.summed : nullptr;
        for (size_t j = 0; j < sums_.size(); ++j) {
            qint64 v = 0;
            const Num n = plainWhole(sums_[j], r, v)
                              ? Num::Value
                              : decodeWhole(*sums_[j].field, r + sums_[j].off, v);
            if (n == Num::Value) {
                if (cells) {
                    cells[j].sum = wrappingAdd(cells[j].sum, v);
                    ++cells[j].count;
                }
            } else if (n == Num::Unsure) {
                unsure_[sums_[j].slot] = 1;
            }
        }
    }

    qint64 rows() const { return rows_; }

    // The fields whose values are not sure, or whose sum over all rows could overflow: a whole
    // number of the file has at most 18 digits and no more than its field's width.
    void finish()
    {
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
    struct Span {
        int off, width;
        size_t at; // in keyBytes_
    };
    struct Summed {
        int off;
        const FieldDef *field;
        size_t slot;
        bool word = false; // read as one word: see plainWhole()
        quint64 mask = 0;  // of the field's bytes in that word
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
        Seen &seen = seen_[size_t((word * 0x9E3779B97F4A7C15) >> 58)];
        if (seen.used && seen.word == word) {
            group_ = seen.group;
            return;
        }
        newKey(r);
        seen = {word, quint32(group_), true};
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

    // Whether the value lies in the segment of the row before (rows come in time order).
    bool inLastSegment(const char *raw) const
    {
        if (rows_ == 1 || !packed_)
            return false;
        Segments::Packed v;
        if (width_ == 8 && raw[7] != ' ' && raw[7] != '\0') {
            v = {qFromBigEndian<quint64>(raw), 8}; // a full value: its bytes big-endian
        } else {
            v = Segments::pack(sqlvtab::trimmed(raw, width_));
        }
        const size_t i = segment_ / 2;
        if (segment_ % 2)
            return v == segments_.packed[i];
        return (i == 0 || segments_.packed[i - 1] < v) && (i == segments_.packed.size() || v < segments_.packed[i]);
    }

    // The common form of a whole number of at most 8 bytes that end 8 or more bytes into the
    // record: blanks, then only digits to the field's end. Read as one word and checked without
    // a branch per byte; anything else is decodeWhole()'s.
    static bool plainWhole(const Summed &f, const char *record, qint64 &v)
    {
        if (!f.word)
            return false;
        constexpr quint64 kBit4 = 0x1010101010101010, kBlanks = 0x2020202020202020;
        constexpr quint64 kHigh = 0xF0F0F0F0F0F0F0F0, kZeros = 0x3030303030303030;
        quint64 x;
        std::memcpy(&x, record + f.off + f.field->width - 8, 8);
        x = (x & f.mask) | (kBlanks & ~f.mask); // the bytes before the field as blanks before it
        const quint64 digits = x & kBit4, blanks = ~x & kBit4;
        if (digits == 0 || blanks >= (digits & (~digits + 1)))
            return false; // no digit, or a blank after one (the first byte is the lowest)
        const quint64 blankBytes = (blanks >> 4) * 0xFF;
        if ((x & blankBytes) != (kBlanks & blankBytes))
            return false;
        const quint64 y = x | kBit4; // blanks as zeros
        if ((y & kHigh) != kZeros || ((y + 0x0606060606060606) & kHigh) != kZeros)
            return false;
        quint64 n = y & 0x0F0F0F0F0F0F0F0F;
        n = (n * 2561) >> 8;
        n = ((n & 0x00FF00FF00FF00FF) * 6553601) >> 16;
        n = ((n & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
        v = qint64(n);
        return true;
    }

    TableReading::Grouping &g_;
    const TableReading &t_;
    Segments segments_;
    std::vector<int> classOf_;
    int off_, width_;
    bool packed_ = false;
    size_t segment_ = 0;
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
    std::array<Seen, 64> seen_{};
    std::string key_;
    std::vector<Summed> sums_;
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

std::unique_ptr<TableSums> TableSums::readGrouped(const QString &path, const QStringList &keyFields,
                                                  const QString &rangeField, const std::vector<const Ranges *> &asked,
                                                  const QStringList &sumFields, int &grouping)
{
    grouping = -1;
    // A piece of the file at a time, in a buffer the thread keeps: the rows are walked where they
    // were read, never copied nor kept, and no fresh memory is touched per table.
    static constexpr quint32 kPiece = 64 * 1024;
    thread_local QByteArray buffer;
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
            const char *p = buffer.constData();
            for (quint32 i = 0; i < got; ++i, p += d.recordLength) {
                if (*p != '*')
                    walk.row(p);
            }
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
        const Cell *cells = g.cells.data() + group * g.classes * ns;
        for (size_t r = 0; r < g.asked.size(); ++r) {
            for (const quint32 k : g.classesOf[r]) {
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

void setCacheLimit(qint64 bytes)
{
    Store &st = store();
    std::lock_guard lock(st.mutex);
    st.limit = bytes;
    st.trim();
}

} // namespace db::sqlsums
