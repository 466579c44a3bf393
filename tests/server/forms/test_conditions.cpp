// The condition core of the search and filter dialogs on a real door table: the evaluator, the
// condition buttons, the comparator (numbers as numbers, values with any character) and the
// search loop forward, backward and from the start.

#include "common/tables.h"
#include "server/base/texts.h"
#include "server/forms/conditions.h"
#include "server/forms/filtertext.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace server;
using db::Value;

namespace {

// The message shape for a value that is not a number: %s takes the field's caption and %c a line
// break, so for "Период" it becomes "bad 'Период'", a newline, then "again".
const QString kNumberMessage = QStringLiteral("bad '%s'%cagain");

// No operator binds tighter: the tokens are read left to right, so "true or false and false"
// becomes (true or false) and false, which is false, while brackets are worked out first.
TEST(Conditions, EvaluatorReadsLeftToRightInnermostBracketFirst)
{
    using T = Token;
    struct Case {
        const char *name;
        std::vector<Token> tokens;
        bool result;
    } cases[] = {
        {"single true", {T::True}, true},
        {"single false", {T::False}, false},
        {"A or B and C: true false false", {T::True, T::Or, T::False, T::And, T::False}, false},
        {"A and B or C: false true true", {T::False, T::And, T::True, T::Or, T::True}, true},
        {"A and (B or C)", {T::True, T::And, T::Open, T::False, T::Or, T::True, T::Close}, true},
        {"(A or B) and C", {T::Open, T::True, T::Or, T::False, T::Close, T::And, T::False}, false},
        {"nested", {T::Open, T::False, T::Or, T::Open, T::True, T::And, T::True, T::Close, T::Close}, true},
        {"bracketed single", {T::Open, T::False, T::Close}, false},
        {"long run", {T::True, T::And, T::True, T::And, T::True, T::And, T::True, T::And, T::True, T::And,
                      T::True, T::And, T::True, T::And, T::True, T::Or, T::False}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EvaluateCondition(c.tokens), c.result) << c.name;
    // A trailing connective, an unclosed bracket, a lone closing bracket and an empty list all
    // throw ConditionError instead of giving a result.
    for (const std::vector<Token> &bad : {std::vector<Token>{T::True, T::And}, {T::Open, T::True}, {T::Close}, {}})
        EXPECT_THROW(EvaluateCondition(bad), ConditionError);
}

// Replays button presses on a SearchConditions and checks the condition text after them and the
// refusal left by the last press.
TEST(Conditions, ButtonsBuildTheConditionOrRefuse)
{
    // Every placed comparison is the same Exact test on one field, shown as "'№ зала 1' == v".
    const auto cmp = [](const char *value) {
        return ConditionElement::comparison(QStringLiteral("№ зала 1"), QStringLiteral("NUM_AREA_1"), Op::Exact,
                                            QString::fromUtf8(value));
    };
    struct Case {
        const char *name;
        const char *actions;   // c: place a comparison, &: И, |: ИЛИ, (, ), d: delete last
        const char *text;
        int refusal;           // of the last action
    } cases[] = {
        {"second comparison replaces the first", "cc", "'№ зала 1' == v ", 0},
        {"and, then comparison", "c&c", "'№ зала 1' == v И '№ зала 1' == v ", 0},
        {"or replaces and", "c&|", "'№ зала 1' == v ИЛИ ", 0},
        {"and twice", "c&&", "'№ зала 1' == v И ", 0},
        {"bracket goes before the comparison", "c(", "( '№ зала 1' == v ", 0},
        {"and after an open bracket", "c&(&", "'№ зала 1' == v И ( ", tx::v25},
        {"or after an open bracket", "c&(|", "'№ зала 1' == v И ( ", tx::v26},
        {"close without open", "c)", "'№ зала 1' == v ", tx::v22},
        {"close right after open", "c&()", "'№ зала 1' == v И ( ", tx::v23},
        {"close after a connective", "c(c&)", "( '№ зала 1' == v И ", 0},
        {"open after close", "(c)(", "( '№ зала 1' == v ) ", tx::v27},
        {"close balanced", "(c&c)", "( '№ зала 1' == v И '№ зала 1' == v ) ", 0},
        {"delete the last", "c&cd", "'№ зала 1' == v И ", 0},
        {"delete drops the leading bracket", "(cd", "'№ зала 1' == v ", 0},
    };
    // Each case starts from empty conditions; a comparison or a deletion resets r, so only a
    // refusal from the last press remains.
    for (const Case &c : cases) {
        SearchConditions s;
        ConditionRefusal r;
        for (const char *a = c.actions; *a; ++a) {
            switch (*a) {
            case 'c': s.place(cmp("v")); r = {}; break;
            case '&': r = s.connective(false, QStringLiteral("И"), QStringLiteral("and")); break;
            case '|': r = s.connective(true, QStringLiteral("ИЛИ"), QStringLiteral("or")); break;
            case '(': r = s.openBracket(); break;
            case ')': r = s.closeBracket(); break;
            case 'd': s.deleteLast(); r = {}; break;
            }
        }
        EXPECT_EQ(s.conditionText(), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(r.key, c.refusal) << c.name;
    }
    // Deleting the only comparison returns true and keeps one element, so the comparison can be
    // built again.
    SearchConditions one;
    one.place(cmp("v"));
    EXPECT_TRUE(one.deleteLast());   // the single comparison is built anew, not removed
    EXPECT_EQ(one.elements.size(), 1u);

    // startCheck refuses an unclosed bracket with v24 and, once the bracket is closed, a trailing
    // connective with v13.
    SearchConditions open;
    open.openBracket();
    open.place(cmp("v"));
    EXPECT_EQ(open.startCheck().key, tx::v24);
    open.closeBracket();
    open.connective(false, QStringLiteral("И"), QStringLiteral("and"));
    EXPECT_EQ(open.startCheck().key, tx::v13);
}

// Fixture with four doors of controller "01" numbered 1 to 4; a result such as "24" lists the
// numbers of the doors that matched.
class Search : public ::testing::Test {
protected:
    QTemporaryDir dir;
    db::Dataset doors;

    void SetUp() override
    {
        tables::createTable(dir.path(), tables::spDoor());
        {
        db::Table t = tables::openDirectoryTable(dir.path(), tables::spDoor());
        //                 name           period sens  direction
        const std::vector<std::tuple<const char *, int, int, int>> rows = {
            {"  Main", 300, 128, 0}, {"Side", 9, 40, 1}, {"", 60, 50, 0}, {"x' or 1->2", 10, 49, 1}};
        int door = 1;
        // The name, direction, period and sensitivity go into fields 2, 5, 6 and 14 of the door
        // layout; the other fields keep default values.
        for (const auto &[name, period, sens, direction] : rows) {
            std::vector<Value> v(tables::spDoor().fields.size());
            v[0] = Value("01");
            v[1] = Value(QString::number(door++));
            v[2] = Value(name);
            v[5] = Value(direction);
            v[6] = Value(period);
            v[14] = Value(sens);
            t.appendRow(v);
        }
        }
        // DIRECTION is shown as text: 1 reads "2->1" and anything else "1->2", and search
        // comparisons see that text.
        doors.setGetText(QStringLiteral("DIRECTION"), [](const Value &v) {
            return v.toInteger() == 1 ? QStringLiteral("2->1") : QStringLiteral("1->2");
        });
        doors.open(dir.path(), tables::spDoor().fileName);
    }
    // The doors a single comparison finds, by door number.
    QString matching(const char *field, Op op, const QString &value)
    {
        SearchConditions c;
        c.place(ConditionElement::comparison(QStringLiteral("T"), QString::fromLatin1(field), op, value));
        // The condition is prepared once against the dataset and then tested row by row, and the
        // number of each door that passes is appended.
        const PreparedCondition p(doors, c, kNumberMessage);
        QString found;
        for (int row = 0; row < doors.recordCount(); ++row)
            found += p.test(doors, row) ? doors.textAt(row, 1) : QString();
        return found;
    }
};

// Numeric fields are compared as numbers and other fields as their shown text, without case and
// without the field's leading blanks.
TEST_F(Search, ComparatorComparesNumbersAsNumbersAndTextAsShown)
{
    struct Case {
        const char *field;
        Op op;
        const char *value;
        const char *doors;
    } cases[] = {
        {"PERIOD", Op::GreaterEqual, "9", "1234"},   // 300 is not below 9
        {"PERIOD", Op::Less, "60", "24"},
        {"PERIOD", Op::Exact, "300", "1"},
        {"PERIOD", Op::NotEqual, " 300 ", "234"},
        {"SENS_CLOSE", Op::Less, "50", "24"},         // 128 is not below 50
        {"SENS_CLOSE", Op::Greater, "49.5", "13"},
        {"NAME_DOOR", Op::Contains, "", "3"},         // an empty value: only the empty name
        {"NAME_DOOR", Op::Contains, "AI", "1"},
        {"NAME_DOOR", Op::BeginsWith, "", ""},
        {"NAME_DOOR", Op::BeginsWith, "si", "2"},
        {"NAME_DOOR", Op::Exact, "MAIN", "1"},        // leading blanks of the field and case ignored
        {"NAME_DOOR", Op::Greater, "r", "24"},        // text order
        {"NAME_DOOR", Op::Contains, "x' or 1->2", "4"},
        {"DIRECTION", Op::Exact, "1->2", "13"},       // shown text, not a number
        {"DIRECTION", Op::Contains, "2->1", "24"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matching(c.field, c.op, QString::fromUtf8(c.value)), QString::fromLatin1(c.doors))
            << c.field << " " << opSymbol(c.op).toStdString() << " " << c.value;
}

// The error comes up before any row is moved to, so the current row stays 1.
TEST_F(Search, ANonNumericValueUnderANumericComparisonStopsWithItsMessage)
{
    SearchConditions c;
    c.place(ConditionElement::comparison(QStringLiteral("Период"), QStringLiteral("PERIOD"), Op::GreaterEqual,
                                         QStringLiteral("abc")));
    doors.moveTo(1);
    try {
        RunSearch(doors, c, SearchFrom::Start, kNumberMessage);
        FAIL() << "no error";
    } catch (const ConditionError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("bad 'Период'\nagain"));
    }
    EXPECT_EQ(doors.row(), 1);
}

TEST_F(Search, SearchesFromTheStartForwardAndBackwardNeverTestingTheCurrentRow)
{
    // Every door has a period below 100 or a sensitivity of 128, so each row matches and the
    // results show only where each search starts and which way it goes.
    SearchConditions c;   // period below 100 or sensitivity 128
    c.place(ConditionElement::comparison(QStringLiteral("P"), QStringLiteral("PERIOD"), Op::Less, QStringLiteral("100")));
    c.connective(true, QStringLiteral("ИЛИ"), QStringLiteral("or"));
    c.place(ConditionElement::comparison(QStringLiteral("S"), QStringLiteral("SENS_CLOSE"), Op::Exact, QStringLiteral("128")));
    struct Case {
        const char *name;
        int from;
        SearchFrom direction;
        SearchOutcome outcome;
        int row;
    } cases[] = {
        {"from the start finds the first row", 2, SearchFrom::Start, SearchOutcome::Found, 0},
        {"forward skips the current row", 1, SearchFrom::Forward, SearchOutcome::Found, 2},
        {"backward skips the current row", 2, SearchFrom::Backward, SearchOutcome::Found, 1},
        {"forward on the last row", 3, SearchFrom::Forward, SearchOutcome::NotFound, 3},
        {"backward on the first row", 0, SearchFrom::Backward, SearchOutcome::NotFound, 0},
    };
    // A search that finds nothing leaves the dataset on the row it started from.
    for (const Case &k : cases) {
        doors.moveTo(k.from);
        EXPECT_EQ(RunSearch(doors, c, k.direction, kNumberMessage), k.outcome) << k.name;
        EXPECT_EQ(doors.row(), k.row) << k.name;
    }
    // Stopped after the first rejected row: the current row stays.
    SearchConditions none;
    none.place(ConditionElement::comparison(QStringLiteral("N"), QStringLiteral("NAME_DOOR"), Op::Exact, QStringLiteral("zzz")));
    doors.moveTo(1);
    // The callback is given a running count and returns whether to go on; it refuses when given 1,
    // so the search reports Stopped.
    QList<int> counts;
    EXPECT_EQ(RunSearch(doors, none, SearchFrom::Start, kNumberMessage, [&](int n) { counts << n; return n < 1; }),
              SearchOutcome::Stopped);
    EXPECT_EQ(counts, (QList<int>{0, 1}));
    EXPECT_EQ(doors.row(), 1);
}

// The filter hides every row, so the dataset has no records and the search from the start finds
// nothing.
TEST_F(Search, AnEmptyTableFindsNothing)
{
    doors.setFilter([](const std::vector<Value> &) { return false; });
    SearchConditions c;
    c.place(ConditionElement::comparison(QStringLiteral("N"), QStringLiteral("NAME_DOOR"), Op::Contains, {}));
    EXPECT_EQ(RunSearch(doors, c, SearchFrom::Start, kNumberMessage), SearchOutcome::NotFound);
}

// filterComparison turns a comparison into filter text: BeginsWith adds '*', a numeric field with
// a number stays unquoted, quotes inside a value are doubled, and anything else for a numeric
// field is quoted.
TEST(Filter, FilterTextOfAComparison)
{
    const auto &fields = tables::spDoor().fields;
    // A name that is not in the layout gives a default FieldDef.
    const auto def = [&](const char *name) {
        for (const db::FieldDef &f : fields) {
            if (f.name == QLatin1String(name))
                return f;
        }
        return db::FieldDef{};
    };
    struct Case {
        const char *field;
        Op op;
        const char *value;
        const char *text;
    } cases[] = {
        {"NAME_DOOR", Op::BeginsWith, "abc", "NAME_DOOR = 'abc*'"},
        {"NAME_DOOR", Op::BeginsWith, "", "NAME_DOOR = ''"},
        {"NAME_DOOR", Op::Exact, "abc", "NAME_DOOR = 'abc'"},
        {"NAME_DOOR", Op::NotEqual, "a", "NAME_DOOR <> 'a'"},
        {"PERIOD", Op::Exact, "5", "PERIOD = 5"},
        {"PERIOD", Op::GreaterEqual, "300", "PERIOD >= 300"},
        {"NUM_AREA_1", Op::Less, "123", "NUM_AREA_1 = '--'"},   // longer than its field
        {"NAME_DOOR", Op::Exact, "x' or NAME_DOOR <> 'x", "NAME_DOOR = 'x'' or NAME_DOOR <> ''x'"},
        {"PERIOD", Op::Exact, "5 or PERIOD > 0", "PERIOD = '5 or PERIOD > 0'"},
    };
    for (const Case &c : cases) {
        const ConditionElement e = filterComparison(QStringLiteral("T"), def(c.field), c.op, QString::fromUtf8(c.value),
                                                    QString::fromUtf8(c.value));
        EXPECT_EQ(e.filterText, QString::fromUtf8(c.text)) << c.field << " " << c.value;
    }
    // setFilterOp rewrites only the filter text; the shown text stays "'T' == ab" from the Exact
    // operator.
    ConditionElement e = filterComparison(QStringLiteral("T"), def("NAME_DOOR"), Op::BeginsWith, "ab", "ab");
    setFilterOp(e, def("NAME_DOOR"), Op::Exact);
    EXPECT_EQ(e.filterText, QStringLiteral("NAME_DOOR = 'ab'"));
    EXPECT_EQ(e.text, QStringLiteral("'T' == ab"));
    setFilterOp(e, def("NAME_DOOR"), Op::BeginsWith);
    EXPECT_EQ(e.filterText, QStringLiteral("NAME_DOOR = 'ab*'"));
    // "=" chosen again on an empty value asks for any beginning; built with it, for an empty name.
    ConditionElement empty = filterComparison(QStringLiteral("T"), def("NAME_DOOR"), Op::BeginsWith, "", "");
    EXPECT_EQ(empty.filterText, QStringLiteral("NAME_DOOR = ''"));
    setFilterOp(empty, def("NAME_DOOR"), Op::Exact);
    EXPECT_EQ(empty.filterText, QStringLiteral("NAME_DOOR = ''"));
    setFilterOp(empty, def("NAME_DOOR"), Op::BeginsWith);
    EXPECT_EQ(empty.filterText, QStringLiteral("NAME_DOOR = '*'"));
}

// FilterExpression parses the text once against the table's fields and then tests raw row values;
// here "(DIRECTION = 1 )" matches the stored 1 of doors 2 and 4, not their shown text.
TEST_F(Search, FilterSelectsItsRowsAndKeepsValuesLiteral)
{
    struct Case {
        const char *filter;
        const char *doors;
    } cases[] = {
        {"(NAME_DOOR = 'Si*' )", "2"},
        {"(NAME_DOOR = '' )", "3"},
        {"(PERIOD >= 9 )", "1234"},                               // 300 as a number
        {"(SENS_CLOSE < 50 )", "24"},                             // 128 is not below 50
        {"(PERIOD = 300 or PERIOD = 9 and SENS_CLOSE < 45 )", "12"},   // "and" binds first
        {"(PERIOD < 100 and ( SENS_CLOSE > 45 or PERIOD = 300 ) )", "34"},
        {"(NAME_DOOR = 'x'' or 1->2' )", "4"},
        {"(NAME_DOOR = 'x'' or NAME_DOOR <> ''x' )", ""},       // the quote stays in the value
        {"(NUM_AREA_1 = '--' )", ""},
        {"(DIRECTION = 1 )", "24"},
    };
    for (const Case &c : cases) {
        const FilterExpression f(QString::fromUtf8(c.filter), doors.tableFields());
        doors.setFilter([f](const std::vector<Value> &r) { return f.test(r); });
        QString found;
        for (int row = 0; row < doors.recordCount(); ++row)
            found += doors.textAt(row, 1);
        EXPECT_EQ(found, QString::fromLatin1(c.doors)) << c.filter;
    }
    // A quoted value for a numeric field, an unclosed quote, an unknown field, a trailing "and",
    // empty brackets and text after the closing bracket are each refused while parsing.
    for (const char *bad : {"(PERIOD = '5 or PERIOD > 0' )", "(NAME_DOOR = 'open )", "(NOPE = 1 )",
                            "(PERIOD = 5 and )", "( )", "(NAME_DOOR = 'a' ) or"})
        EXPECT_THROW(FilterExpression(QString::fromLatin1(bad), doors.tableFields()), FilterError) << bad;
}

// Nesting up to 100 brackets and up to 1001 terms is accepted; one more of either, or far more,
// throws FilterError.
TEST_F(Search, FilterTextsBeyondAnyFilterAreRefusedNotAStackOverflow)
{
    auto brackets = [](int depth) {
        return QString(depth, u'(') + "PERIOD = 1" + QString(depth, u')');
    };
    auto terms = [](int count) {
        QString t = "PERIOD = 1";
        for (int i = 1; i < count; ++i)
            t += " or PERIOD = 1";
        return t;
    };
    const std::vector<db::FieldDef> fields = doors.tableFields();
    std::vector<Value> row(fields.size());
    // Only PERIOD, found by name without case, is set to 1, so "PERIOD = 1" holds for the row and
    // every other field keeps a default value.
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name.compare("PERIOD", Qt::CaseInsensitive) == 0)
            row[i] = Value(qint64(1));
    EXPECT_TRUE(FilterExpression(brackets(100), fields).test(row));
    EXPECT_TRUE(FilterExpression(terms(1001), fields).test(row));
    for (const QString &text : {brackets(101), brackets(200000), terms(1002), terms(200000)})
        EXPECT_THROW(FilterExpression(text, fields), FilterError) << text.size();
}

} // namespace
