/*
 * Turns a comparison chosen in the filter dialog into a display text and a filter text, and
 * evaluates such filter texts against records. The Parser reads comparisons joined by and and or,
 * with brackets, into a tree of Nodes. and binds tighter than or, so "a=1 or b=2 and c=3" groups
 * as a or (b and c). FilterExpression keeps the tree's root, and test walks it for each record;
 * the record's values must be in the same order as the fields given to the parser.
 */
#include "server/forms/filtertext.h"

#include <QLocale>

#include <cmath>

namespace server {

bool filterNumeric(const db::FieldDef &f)
{
    // Fields of these types take bare numbers in a filter and refuse quoted literals.
    return f.type == 'N' || f.type == 'F' || f.type == 'I' || f.type == 'B' || f.type == 'Y';
}

namespace {

QString quoted(const QString &value, bool partial)
{
    // Apostrophes are doubled, and a partial match adds "*" before the closing quote: O'K,
    // partial, gives 'O''K*'.
    return QLatin1Char('\'') + QString(value).replace(QLatin1Char('\''), QStringLiteral("''")) +
           (partial ? QStringLiteral("*'") : QStringLiteral("'"));
}

bool isNumber(const QString &text)
{
    bool ok = false;
    // The C locale makes "1.5" a number whatever the system's locale; "1,5" is not a number.
    QLocale::c().toDouble(text.trimmed(), &ok);
    return ok;
}

const char *filterOperator(Op op)
{
    switch (op) {
    case Op::NotEqual: return "<>";
    case Op::GreaterEqual: return ">=";
    case Op::LessEqual: return "<=";
    case Op::Greater: return ">";
    case Op::Less: return "<";
    default: return "=";
    }
}

// opChosen: the operator was chosen for a comparison already built; "=" then asks for a
// partial match also with an empty value.
void fill(ConditionElement &e, const db::FieldDef &def, bool opChosen)
{
    e.text = QLatin1Char('\'') + e.title + QStringLiteral("' ") + opSymbol(e.op) + QLatin1Char(' ') + e.value;
    const QString name = def.name + QLatin1Char(' ');
    const QString op = QString::fromLatin1(filterOperator(e.op)) + QLatin1Char(' ');
    // BeginsWith with an empty stored value is partial only when the operator was chosen. So an
    // empty value coming through filterComparison becomes plain equality with ''.
    const bool partial = e.op == Op::BeginsWith && (opChosen || !e.stored.isEmpty());
    const bool plainText = !filterNumeric(def) && def.type != 'L' && def.type != 'D';
    // A text longer than the field cannot be stored in it. It is replaced by dashes of the field's
    // width, compared by equality unless the operator was chosen: width 3 and "ABCD" give F =
    // '---'.
    if (plainText && e.stored.size() > def.width) {
        const QString dashes(def.width, QLatin1Char('-'));
        e.filterText = opChosen ? name + op + quoted(dashes, partial) : name + QStringLiteral("= ") + quoted(dashes, false);
        return;
    }
    // A value goes unquoted only when its stored text reads as a number and the operator is not
    // BeginsWith, giving F >= 12 rather than F >= '12'.
    if (filterNumeric(def) && e.op != Op::BeginsWith && isNumber(e.stored))
        e.filterText = name + op + e.stored.trimmed();
    else
        e.filterText = name + op + quoted(e.stored, partial);
}

} // namespace

ConditionElement filterComparison(const QString &title, const db::FieldDef &def, Op op, const QString &typed,
                                  const QString &stored)
{
    ConditionElement e;
    e.title = title;
    e.field = def.name;
    e.op = op;
    e.value = typed;
    e.stored = stored;
    fill(e, def, false);
    return e;
}

void setFilterOp(ConditionElement &e, const db::FieldDef &def, Op op)
{
    e.op = op;
    fill(e, def, true);
}

// --- Evaluator -----------------------------------------------------------------------------

struct FilterExpression::Node {
    enum Kind { And, Or, Compare } kind = Compare;
    std::shared_ptr<const Node> left, right;
    // Compare
    int field = -1;
    Op op = Op::Exact;
    bool numeric = false;   // a numeric field against a bare number
    double number = 0;
    QString text;           // the literal, partial marker removed
    bool partial = false;
    char type = 'C';

    bool test(const std::vector<db::Value> &record) const;
};

namespace {

// Uses only == and <, so any type with those operators serves; Greater is tested as b < a.
template <typename T>
bool compare(Op op, const T &a, const T &b)
{
    switch (op) {
    case Op::NotEqual: return !(a == b);
    case Op::GreaterEqual: return !(a < b);
    case Op::LessEqual: return !(b < a);
    case Op::Greater: return b < a;
    case Op::Less: return a < b;
    default: return a == b;
    }
}

QStringView rightTrimmed(const QString &s)
{
    // Only trailing spaces are dropped, so a stored value padded with spaces equals the literal
    // without them; leading spaces still count.
    qsizetype n = s.size();
    while (n > 0 && s[n - 1] == u' ')
        --n;
    return QStringView(s).left(n);
}

class Parser {
public:
    Parser(const QString &text, const std::vector<db::FieldDef> &fields) : s_(text), fields_(fields) {}

    std::shared_ptr<const FilterExpression::Node> parse()
    {
        auto root = orList();
        skip();
        // Text left after a complete expression is an error rather than being ignored, so a stray
        // closing bracket fails.
        if (p_ != s_.size())
            throw FilterError("text after the expression");
        return root;
    }

private:
    using NodePtr = std::shared_ptr<const FilterExpression::Node>;

    void skip()
    {
        while (p_ < s_.size() && s_[p_].isSpace())
            ++p_;
    }
    bool word(const char *w)
    {
        skip();
        const QString ww = QString::fromLatin1(w);
        if (s_.mid(p_, ww.size()).compare(ww, Qt::CaseInsensitive) != 0)
            return false;
        const qsizetype end = p_ + ww.size();
        // A word must end before a letter, digit or underscore, so "order" is not read as "or".
        if (end < s_.size() && (s_[end].isLetterOrNumber() || s_[end] == u'_'))
            return false;
        p_ = end;
        return true;
    }
    NodePtr join(FilterExpression::Node::Kind kind, NodePtr l, NodePtr r)
    {
        // Parsing, testing and freeing the tree recurse once per join and bracket: both are
        // bounded far above what a filter needs, so no text can exhaust the stack.
        if (++joins_ > kMaxJoins)
            throw FilterError("too many conditions");
        auto n = std::make_shared<FilterExpression::Node>();
        n->kind = kind;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }
    NodePtr orList()
    {
        NodePtr n = andList();
        while (word("or"))
            n = join(FilterExpression::Node::Or, n, andList());
        return n;
    }
    NodePtr andList()
    {
        NodePtr n = primary();
        while (word("and"))
            n = join(FilterExpression::Node::And, n, primary());
        return n;
    }
    NodePtr primary()
    {
        skip();
        if (p_ < s_.size() && s_[p_] == u'(') {
            ++p_;
            if (++depth_ > kMaxDepth)
                throw FilterError("brackets nested too deeply");
            NodePtr n = orList();
            --depth_;
            skip();
            if (p_ >= s_.size() || s_[p_] != u')')
                throw FilterError("a bracket is not closed");
            ++p_;
            return n;
        }
        return comparison();
    }
    NodePtr comparison()
    {
        auto n = std::make_shared<FilterExpression::Node>();
        const qsizetype start = p_;
        while (p_ < s_.size() && (s_[p_].isLetterOrNumber() || s_[p_] == u'_'))
            ++p_;
        const QString name = s_.mid(start, p_ - start);
        // Names match in any case. The loop does not stop at a match, so a later field with the
        // same name wins.
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name.compare(name, Qt::CaseInsensitive) == 0) {
                n->field = int(i);
                n->type = fields_[i].type;
            }
        }
        if (n->field < 0)
            throw FilterError("no such field");
        skip();
        // Two-character operators are tried before one-character ones, so "<=" is not read as "<"
        // followed by "=".
        static const std::pair<const char *, Op> ops[] = {{"<>", Op::NotEqual}, {">=", Op::GreaterEqual},
                                                          {"<=", Op::LessEqual}, {"=", Op::Exact},
                                                          {">", Op::Greater}, {"<", Op::Less}};
        bool found = false;
        for (const auto &[symbol, op] : ops) {
            const QString sym = QString::fromLatin1(symbol);
            if (s_.mid(p_, sym.size()) == sym) {
                n->op = op;
                p_ += sym.size();
                found = true;
                break;
            }
        }
        if (!found)
            throw FilterError("no operator");
        skip();
        if (p_ < s_.size() && s_[p_] == u'\'') {
            ++p_;
            QString lit;
            for (;;) {
                if (p_ >= s_.size())
                    throw FilterError("a literal is not closed");
                if (s_[p_] == u'\'') {
                    // A doubled apostrophe inside a literal stands for one: 'O''K' reads as O'K.
                    if (p_ + 1 < s_.size() && s_[p_ + 1] == u'\'') {
                        lit += u'\'';
                        p_ += 2;
                        continue;
                    }
                    ++p_;
                    break;
                }
                lit += s_[p_++];
            }
            if (filterNumeric(fields_[size_t(n->field)]))
                throw FilterError("a text for a numeric field");
            // Only "=" with a trailing "*" makes a prefix match; with any other operator the star
            // stays part of the text.
            if (n->op == Op::Exact && lit.endsWith(u'*')) {
                n->partial = true;
                lit.chop(1);
            }
            n->text = lit;
        } else {
            const qsizetype begin = p_;
            // A bare number is the run of digits, points and signs. "12abc" reads 12 and then
            // fails at "abc" as text after the expression.
            while (p_ < s_.size() && (s_[p_].isDigit() || s_[p_] == u'.' || s_[p_] == u'-' || s_[p_] == u'+'))
                ++p_;
            bool ok = false;
            n->number = QLocale::c().toDouble(s_.mid(begin, p_ - begin), &ok);
            if (!ok || !filterNumeric(fields_[size_t(n->field)]))
                throw FilterError("not a number");
            n->numeric = true;
        }
        return n;
    }

    static constexpr int kMaxJoins = 1000;
    static constexpr int kMaxDepth = 100;

    const QString &s_;
    const std::vector<db::FieldDef> &fields_;
    qsizetype p_ = 0;
    int joins_ = 0;
    int depth_ = 0;
};

} // namespace

bool FilterExpression::Node::test(const std::vector<db::Value> &record) const
{
    switch (kind) {
    case And:
        return left->test(record) && right->test(record);
    case Or:
        return left->test(record) || right->test(record);
    case Compare:
        break;
    }
    const db::Value &v = record[size_t(field)];
    // A null numeric value matches no comparison, not even <>.
    if (numeric) {
        if (v.isNull())
            return false;
        return compare(op, v.toReal(), number);
    }
    if (type == 'L') {
        // A logical literal starting with T or Y, in any case, means true; anything else means
        // false. A null value matches nothing.
        const bool want = text.startsWith(u'T', Qt::CaseInsensitive) || text.startsWith(u'Y', Qt::CaseInsensitive);
        return !v.isNull() && compare(op, v.toBool(), want);
    }
    const QString stored = v.text();
    const QStringView s = rightTrimmed(stored);
    // The prefix match is case-sensitive and runs on the right-trimmed stored text.
    if (partial)
        return s.startsWith(text);
    return compare(op, s, QStringView(text));
}

FilterExpression::FilterExpression(const QString &text, const std::vector<db::FieldDef> &fields)
    : root_(Parser(text, fields).parse())
{
}

bool FilterExpression::test(const std::vector<db::Value> &record) const
{
    return root_->test(record);
}

} // namespace server
