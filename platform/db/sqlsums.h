#pragma once
// Inside of the SQL layer: the report's sums answered without running them row by row.
//
// A text of the form
//     SELECT SUM(f) [AS] name FROM '<table>' [WHERE <conditions>] [;]
// whose conditions are AND, OR and brackets of "field op literal" (op one of = == <> != < <= >
// >=) is answered from an aggregate of the table: the equalities at the top level make the
// group key, the rest is checked per row, and one scan sums every whole-number field for every
// key, so the texts that differ only in their key values or summed field share one scan.
// Where one table is asked with several conditions on one text field (the ranges of a time
// split, the hours of a last-hours report), each key's rows are sorted by that field once and a
// range is answered from prefix sums.
//
// Anything this is not sure of goes to SQLite unchanged: another shape, a literal whose type is
// not its field's, a field that is not a character or whole-number field, a value that is not a
// plain whole number, a sum that could overflow, a missing table or field. So the answer,
// its type, NULL and column name are SQLite's, and every failure is SQLite's own.
//
// Aggregates are kept by the table file's identity, on the same rule as the decoded rows
// (sqlvtab.h), in a cache of their own shared by the connections of the process.

#include "platform/db/sql.h"

#include <QString>

#include <optional>
#include <string>
#include <unordered_map>

namespace db::sqlsums {

struct Answer {
    QString column; // the alias, else the expression as written
    Value value;    // the sum, or NULL when no row has a value
};

// One per connection: its memo of table files and of the statement shapes it has seen.
class Answerer {
public:
    explicit Answerer(const QString &dir) : dir_(dir) {}

    // The single row of sql when it is a summation text answered here; nullopt hands it to SQLite.
    std::optional<Answer> answer(const QString &sql);

    const SumCounters &counters() const { return counters_; }

private:
    QString pathOf(const QString &table);

    QString dir_;
    SumCounters counters_;
    std::unordered_map<QString, QString> paths_;          // table name as written -> file
    std::unordered_map<std::string, std::string> shapes_; // key fields and range field -> first condition
};

// Bytes the cache of aggregates may keep (default 64 MiB); 0 empties it.
void setCacheLimit(qint64 bytes);

} // namespace db::sqlsums
