#pragma once
// The filter text of the filter dialog and our own evaluator of it, applied to a dataset through
// its filter hook. The text never reaches SQL.
//
//     ConditionElement e = filterComparison("№ зала", def, Op::Exact, "05", "05");
//     e.filterText                                        // NUM_AREA = '05'
//     const FilterExpression f("(NUM_AREA = '05' )", table.tableFields());   // throws FilterError
//     table.setFilter([f](const auto &record) { return f.test(record); });
//
// Grammar: comparisons "FIELD op literal" (op: = <> >= <= > <) joined by "and" and "or" ("and"
// binds first) and grouped by brackets. A quoted literal doubles its quotes ('it''s') and is a
// literal whatever it holds; a trailing * in it asks for a partial match (the field begins with
// the rest). A number is written bare and compares numerically with a numeric field. Text
// compares with the stored text (blanks on the right ignored), by character codes.

#include "platform/db/dbf.h"
#include "server/directories/conditions.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace server {

// Numeric in the filter: floating-point and integer fields.
bool filterNumeric(const db::FieldDef &f);

// A comparison of the filter dialog: Text from the typed value, filter text from the stored
// value; a text value longer than its field becomes "--..." matched with "=" whatever the operator.
ConditionElement filterComparison(const QString &title, const db::FieldDef &def, Op op, const QString &typed,
                                  const QString &stored);
// Changes the operator of a comparison built by filterComparison.
void setFilterOp(ConditionElement &e, const db::FieldDef &def, Op op);

class FilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FilterExpression {
public:
    // Throws FilterError for a text outside the grammar or a field the table lacks.
    FilterExpression(const QString &text, const std::vector<db::FieldDef> &fields);
    bool test(const std::vector<db::Value> &record) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

} // namespace server
