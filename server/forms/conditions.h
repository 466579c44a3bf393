#pragma once
// The condition that the search and filter dialogs build, kept structured (field, operator,
// value, connective, bracket) so that a value keeps every character typed, and what runs it:
// the condition buttons, the evaluator of И/ИЛИ, the comparator and the search loop.
//
//     SearchConditions c;
//     c.place(ConditionElement::comparison(title, "NUM_AREA", Op::Exact, "05"));
//     c.connective(false, "И", "and");               // 0, or the text key of a refusal
//     RunSearch(dataset, c, SearchFrom::Start, keepGoing);  // the found row becomes current
//
// The evaluator reads И and ИЛИ with equal precedence from left to right, the innermost bracket
// first: A ИЛИ B И C is (A or B) and C. Every comparison is computed, none is skipped.

#include "platform/db/dataset.h"

#include <QString>

#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace server {

// Operator codes of the search dialog (the filter dialog has no Contains: its codes are one less).
enum class Op { Contains, Exact, BeginsWith, NotEqual, GreaterEqual, LessEqual, Greater, Less };
// "$", "==", "=", "!=", ">=", "<=", ">", "<".
QString opSymbol(Op op);

struct ConditionElement {
    enum Kind : quint8 { Comparison = 0, Connective = 1, Open = 2, Close = 3 };
    Kind kind = Comparison;
    QString text;         // as shown
    QString filterText;   // in the filter grammar
    // A comparison: the column title, the dataset's field, the operator and the value as typed.
    QString title, field;
    Op op = Op::Contains;
    QString value;
    QString stored;       // the filter's value: the stored text or the typed one
    bool isOr = false;    // a connective: ИЛИ

    // "'" + title + "' " + symbol + " " + value.
    static ConditionElement comparison(const QString &title, const QString &field, Op op, const QString &value);
    void setOp(Op o);
};

// A refusal of a condition button or a start; key is the interface text to show.
struct ConditionRefusal {
    int key = 0;
    explicit operator bool() const { return key != 0; }
};

struct SearchConditions {
    std::vector<ConditionElement> elements;
    int CurrentCondition = 0;

    bool empty() const { return elements.empty(); }
    const ConditionElement *last() const { return elements.empty() ? nullptr : &elements.back(); }
    // Every element's text followed by one blank.
    QString conditionText() const;
    // Every element's filter text followed by one blank.
    QString filterExpression() const;
    // Opening brackets less closing ones.
    int countBrackets() const;

    // A newly built comparison: replaces a last comparison, follows a connective or "(", or
    // replaces the one at CurrentCondition after ")".
    void place(ConditionElement c);
    // The buttons. connective: И (isOr false) or ИЛИ; text and filter text of the element.
    ConditionRefusal connective(bool isOr, const QString &text, const QString &filterText);
    ConditionRefusal openBracket();
    ConditionRefusal closeBracket();
    // Removes the last element; true when the single comparison must be built anew instead.
    bool deleteLast();
    // The checks before a search: bracket balance, then a connective at the end.
    ConditionRefusal startCheck() const;
};

// Tokens of the evaluator.
enum class Token : quint8 { False, True, And, Or, Open, Close };
// Throws ConditionError on a malformed list (an operand missing, a bracket unclosed).
bool EvaluateCondition(std::span<const Token> tokens);

// A condition that cannot run; message() is the text for the operator (empty: the list is
// malformed, which the start checks normally refuse first).
class ConditionError : public std::runtime_error {
public:
    explicit ConditionError(const QString &message = {})
        : std::runtime_error(message.toStdString()), message_(message) {}
    QString message() const { return message_; }

private:
    QString message_;
};

// One comparison prepared once for a dataset: the field resolved, the value trimmed and
// lower-cased, a number read once. Numeric fields (N, F, I, B, Y without a display hook)
// compare as numbers under ==, !=, >=, <=, >, <; everything else compares the shown text.
class Comparator {
public:
    // numberMessage: the text for a value or field that is not a number ("%s": column title,
    // "%c": line feed). Throws ConditionError when the typed value is not a number.
    Comparator(const db::Dataset &data, const ConditionElement &e, const QString &numberMessage);
    // Throws ConditionError when the field of a numeric comparison holds no number.
    bool test(const db::Dataset &data, int row) const;

private:
    QString error() const;
    int field_ = -1;
    Op op_;
    QString value_;
    bool numeric_ = false;
    double number_ = 0;
    QString title_, message_;
};

// A condition ready to test rows: its comparisons and its token program.
class PreparedCondition {
public:
    PreparedCondition(const db::Dataset &data, const SearchConditions &c, const QString &numberMessage);
    bool test(const db::Dataset &data, int row) const;

private:
    std::vector<Comparator> comparators_;
    std::vector<int> places_;   // token index of each comparator
    mutable std::vector<Token> tokens_;
};

enum class SearchFrom { Start, Forward, Backward };
enum class SearchOutcome { Found, NotFound, Stopped };
// Tests the rows from the first one, or from the row after (before) the current one, which is
// never tested. keepGoing(rejected) is asked after each rejected row; false stops the scan.
// Found: the row becomes current. Otherwise the current row stays; reached (when given) is then
// the row the scan had moved on to when it was stopped (the last or first row at the table's
// end), -1 when it was not stopped.
// Throws ConditionError.
SearchOutcome RunSearch(db::Dataset &data, const SearchConditions &c, SearchFrom from,
                        const QString &numberMessage, const std::function<bool(int)> &keepGoing = {},
                        int *reached = nullptr);

} // namespace server
