/*
 * Builds the structured search condition that the condition buttons edit, then turns it into a
 * token list and tests dataset rows against it. `SearchConditions` keeps comparisons, connectives
 * and brackets as elements; its button methods decide where a new element goes, or return the text
 * key of a refusal. `PreparedCondition` prepares one `Comparator` per comparison and a token list
 * in element order. Each row test writes the comparison results into that list and hands it to
 * `EvaluateCondition`. `RunSearch` scans rows with it and moves the dataset to the first match.
 */
#include "server/forms/conditions.h"

#include "server/base/texts.h"

#include <QLocale>

#include <algorithm>
#include <array>

namespace server {

QString opSymbol(Op op)
{
    // Indexed by the `Op` value, so the entries follow the enum's declaration order from
    // `Contains` to `Less`.
    static const std::array<const char *, 8> symbols = {"$", "==", "=", "!=", ">=", "<=", ">", "<"};
    return QString::fromLatin1(symbols[size_t(op)]);
}

ConditionElement ConditionElement::comparison(const QString &title, const QString &field, Op op, const QString &value)
{
    ConditionElement e;
    e.title = title;
    e.field = field;
    e.value = value;
    // Called last because it builds `text` from `title` and `value`. For example, title Area,
    // `Exact` and 05 give 'Area' == 05.
    e.setOp(op);
    return e;
}

void ConditionElement::setOp(Op o)
{
    op = o;
    text = QLatin1Char('\'') + title + QStringLiteral("' ") + opSymbol(op) + QLatin1Char(' ') + value;
}

namespace {

QString joined(const std::vector<ConditionElement> &elements, QString ConditionElement::*part)
{
    QString s;
    for (const ConditionElement &e : elements)
        s += e.*part + QLatin1Char(' ');
    return s;
}

// Returns 0 both when the first element is a comparison and when there is none, so callers cannot
// tell these cases apart.
int firstComparison(const std::vector<ConditionElement> &elements)
{
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].kind == ConditionElement::Comparison)
            return int(i);
    }
    return 0;
}

ConditionElement plain(ConditionElement::Kind kind, const QString &text)
{
    ConditionElement e;
    e.kind = kind;
    e.text = e.filterText = text;
    return e;
}

} // namespace

QString SearchConditions::conditionText() const
{
    return joined(elements, &ConditionElement::text);
}

QString SearchConditions::filterExpression() const
{
    return joined(elements, &ConditionElement::filterText);
}

int SearchConditions::countBrackets() const
{
    int n = 0;
    for (const ConditionElement &e : elements)
        n += e.kind == ConditionElement::Open ? 1 : e.kind == ConditionElement::Close ? -1 : 0;
    return n;
}

void SearchConditions::place(ConditionElement c)
{
    // Whatever kind the caller set, the element placed here is always a comparison.
    c.kind = ConditionElement::Comparison;
    if (elements.empty()) {
        elements.push_back(std::move(c));
        CurrentCondition = 0;
    } else if (elements.back().kind == ConditionElement::Comparison) {
        elements.back() = std::move(c);
        CurrentCondition = int(elements.size()) - 1;
    } else if (elements.back().kind == ConditionElement::Close) {
        // After a closing bracket nothing is appended; only the comparison at `CurrentCondition`
        // is replaced, and nothing changes when that index is out of range.
        if (CurrentCondition >= 0 && CurrentCondition < int(elements.size()))
            elements[size_t(CurrentCondition)] = std::move(c);
    } else {
        elements.push_back(std::move(c));
        CurrentCondition = int(elements.size()) - 1;
    }
}

ConditionRefusal SearchConditions::connective(bool isOr, const QString &text, const QString &filterText)
{
    const ConditionElement *l = last();
    // With no elements there is nothing to join, so this returns no refusal and adds nothing.
    if (!l)
        return {};
    if (l->kind == ConditionElement::Open)
        return {isOr ? tx::v26 : tx::v25};
    ConditionElement e = plain(ConditionElement::Connective, text);
    e.filterText = filterText;
    e.isOr = isOr;
    // A second connective in a row replaces the first, so pressing ИЛИ right after И turns the И
    // into ИЛИ.
    if (l->kind == ConditionElement::Connective)
        elements.back() = std::move(e);
    else
        elements.push_back(std::move(e));
    return {};
}

ConditionRefusal SearchConditions::openBracket()
{
    const ConditionElement *l = last();
    if (l && l->kind == ConditionElement::Close)
        return {tx::v27};
    if (l && l->kind == ConditionElement::Comparison) {
        // The bracket goes before the comparison being built so that the comparison opens the
        // group. For example, [A, И, B] becomes [A, И, (, B], and `CurrentCondition` moves from 2
        // to 3 to keep pointing at B.
        elements.insert(elements.end() - 1, plain(ConditionElement::Open, QStringLiteral("(")));
        ++CurrentCondition;
    } else {
        elements.push_back(plain(ConditionElement::Open, QStringLiteral("(")));
    }
    return {};
}

ConditionRefusal SearchConditions::closeBracket()
{
    // Checked before `back()` is read. An empty list has a bracket count of 0 and is refused here.
    if (countBrackets() <= 0)
        return {tx::v22};
    switch (elements.back().kind) {
    case ConditionElement::Open:
        return {tx::v23};
    case ConditionElement::Connective:
        // A closing bracket right after a connective is neither refused nor added.
        return {};
    default:
        elements.push_back(plain(ConditionElement::Close, QStringLiteral(")")));
        return {};
    }
}

bool SearchConditions::deleteLast()
{
    // A single element stays in place; the true result tells the caller to rebuild that comparison
    // instead.
    if (elements.size() <= 1) {
        CurrentCondition = firstComparison(elements);
        return true;
    }
    // When the list opens with "(" and its first comparison is the last element, the leading
    // bracket is removed instead of the comparison. For example, [(, A] becomes [A].
    if (elements.front().kind == ConditionElement::Open && firstComparison(elements) == int(elements.size()) - 1)
        elements.erase(elements.begin());
    else
        elements.pop_back();
    CurrentCondition = firstComparison(elements);
    return false;
}

ConditionRefusal SearchConditions::startCheck() const
{
    // Balance is checked first, so an unbalanced list that also ends in a connective reports
    // `v24`.
    if (countBrackets() != 0)
        return {tx::v24};
    if (!elements.empty() && elements.back().kind == ConditionElement::Connective)
        return {tx::v13};
    return {};
}

// --- Evaluator -----------------------------------------------------------------------------

namespace {

struct Reader {
    std::span<const Token> t;
    size_t pos = 0;

    bool operand()
    {
        if (pos >= t.size())
            throw ConditionError();
        // An operand is True, False, or a bracketed sequence that must end in its own Close token.
        // Anything else, or running out of tokens, throws.
        const Token k = t[pos++];
        if (k == Token::True || k == Token::False)
            return k == Token::True;
        if (k != Token::Open)
            throw ConditionError();
        const bool v = sequence();
        if (pos >= t.size() || t[pos] != Token::Close)
            throw ConditionError();
        ++pos;
        return v;
    }
    // Operands joined left to right, up to a ")" or the end.
    bool sequence()
    {
        bool v = operand();
        while (pos < t.size() && (t[pos] == Token::And || t[pos] == Token::Or)) {
            const bool isOr = t[pos++] == Token::Or;
            const bool w = operand();
            // There is no precedence between the two. True Or False And False gives (true or
            // false) and false, which is false.
            v = isOr ? (v || w) : (v && w);
        }
        return v;
    }
};

} // namespace

bool EvaluateCondition(std::span<const Token> tokens)
{
    Reader r{tokens};
    const bool v = r.sequence();
    // Tokens left over, such as a stray Close, make the list malformed even when a value was read.
    if (r.pos != tokens.size())
        throw ConditionError();
    return v;
}

// --- Comparator ----------------------------------------------------------------------------

namespace {

bool numericType(char type)
{
    return type == 'N' || type == 'F' || type == 'I' || type == 'B' || type == 'Y';
}

std::optional<double> toNumber(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    double d = QLocale().toDouble(t, &ok);
    if (!ok)
        d = QLocale::c().toDouble(QString(t).replace(QLatin1Char(','), QLatin1Char('.')), &ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

QStringView leftTrimmed(const QString &s)
{
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    return QStringView(s).mid(i);
}

// Uses only == and <, so it works both for doubles and for `QStringView`.
template <typename T>
bool ordered(Op op, const T &a, const T &b)
{
    switch (op) {
    case Op::Exact:
        return a == b;
    case Op::NotEqual:
        return !(a == b);
    case Op::GreaterEqual:
        return !(a < b);
    case Op::LessEqual:
        return !(b < a);
    case Op::Greater:
        return b < a;
    case Op::Less:
        return a < b;
    default:
        return false;
    }
}

} // namespace

Comparator::Comparator(const db::Dataset &data, const ConditionElement &e, const QString &numberMessage)
    : field_(data.fieldIndex(e.field)), op_(e.op), value_(e.value.trimmed().toLower()), title_(e.title),
      message_(numberMessage)
{
    if (field_ < 0)
        throw ConditionError();
    // Contains and BeginsWith always compare text, whatever the field type.
    const bool ordering = op_ != Op::Contains && op_ != Op::BeginsWith;
    numeric_ = ordering && !data.isLookup(field_) && !data.hasGetText(field_) &&
               numericType(data.tableFields()[size_t(field_)].type);
    if (numeric_) {
        const std::optional<double> n = toNumber(value_);
        if (!n)
            throw ConditionError(error());
        number_ = *n;
    }
}

QString Comparator::error() const
{
    return QString(message_).replace(QStringLiteral("%s"), title_).replace(QStringLiteral("%c"), QStringLiteral("\n"));
}

bool Comparator::test(const db::Dataset &data, int row) const
{
    if (numeric_) {
        const db::Value v = data.valueAt(row, field_);
        if (v.isNull())
            throw ConditionError(error());
        // A value that is neither integer nor real is parsed from its text. Text that cannot be
        // parsed becomes NaN and raises the same error as a null value.
        const double d = v.isInteger() || v.isReal() ? v.toReal() : toNumber(v.text()).value_or(qQNaN());
        if (qIsNaN(d))
            throw ConditionError(error());
        return ordered(op_, d, number_);
    }
    const QString shown = data.textAt(row, field_);
    switch (op_) {
    case Op::Contains:
        // With an empty value, this is true only when the shown text equals the value as it
        // stands.
        return (!value_.isEmpty() && shown.toLower().contains(value_)) || shown == value_;
    case Op::BeginsWith:
        return !value_.isEmpty() && shown.toLower().startsWith(value_);
    default: {
        const QString lower = leftTrimmed(shown).toString().toLower();
        // The comparison is textual, on the left-trimmed, lower-cased shown text. For example,
        // "05" sorts before "5".
        return ordered(op_, QStringView(lower), QStringView(value_));
    }
    }
}

PreparedCondition::PreparedCondition(const db::Dataset &data, const SearchConditions &c, const QString &numberMessage)
{
    tokens_.reserve(c.elements.size());
    for (const ConditionElement &e : c.elements) {
        switch (e.kind) {
        case ConditionElement::Comparison:
            // Each comparison takes a False placeholder token; `places_` records its index so that
            // `test` can overwrite that slot for each row.
            places_.push_back(int(tokens_.size()));
            comparators_.emplace_back(data, e, numberMessage);
            tokens_.push_back(Token::False);
            break;
        case ConditionElement::Connective:
            tokens_.push_back(e.isOr ? Token::Or : Token::And);
            break;
        case ConditionElement::Open:
            tokens_.push_back(Token::Open);
            break;
        case ConditionElement::Close:
            tokens_.push_back(Token::Close);
            break;
        }
    }
}

bool PreparedCondition::test(const db::Dataset &data, int row) const
{
    // Every comparator runs before evaluation, so a numeric error in any comparison throws even
    // when the rest would decide the result.
    for (size_t i = 0; i < comparators_.size(); ++i)
        tokens_[size_t(places_[i])] = comparators_[i].test(data, row) ? Token::True : Token::False;
    return EvaluateCondition(tokens_);
}

SearchOutcome RunSearch(db::Dataset &data, const SearchConditions &c, SearchFrom from, const QString &numberMessage,
                        const std::function<bool(int)> &keepGoing, int *reached)
{
    if (reached)
        *reached = -1;
    // Built before the scan, so a typed value that is not a number throws before any row is
    // tested.
    const PreparedCondition condition(data, c, numberMessage);
    const int rows = data.recordCount();
    const int step = from == SearchFrom::Backward ? -1 : 1;
    int row = from == SearchFrom::Start ? 0 : data.row() + step;
    // Forward and Backward need a current row; without one the search reports `NotFound` without
    // scanning.
    if (from != SearchFrom::Start && data.row() < 0)
        return SearchOutcome::NotFound;
    int rejected = 0;
    for (; row >= 0 && row < rows; row += step) {
        if (condition.test(data, row)) {
            data.moveTo(row);
            return SearchOutcome::Found;
        }
        // `keepGoing` receives the count of rows rejected before this one: 0, 1, 2 and so on.
        if (keepGoing && !keepGoing(rejected++)) {
            if (reached)
                *reached = std::clamp(row + step, 0, rows - 1);
            return SearchOutcome::Stopped;
        }
    }
    return SearchOutcome::NotFound;
}

} // namespace server
