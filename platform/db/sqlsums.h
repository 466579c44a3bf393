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

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

// Many summation texts over one table answered from one reading of it, without making or
// reading their texts: each is
//     SELECT SUM(<sum field>) FROM '<table>' WHERE <key field> = <literal> AND ... AND (<condition>)
// where the condition compares one character field with text literals. Every answer is the one
// SQLite gives that text. Where the table or a field falls outside this (missing, twice, of
// another type, a value that is not sure), the texts are to go to SQLite: grouping() gives -1
// or sumAll() false. A TableSums is used by one thread at a time; Ranges may be shared.

struct RangeSet;

// The values of one character field a condition keeps.
class Ranges {
public:
    // condition: AND, OR and brackets of "field op 'text'" over one field; nullopt otherwise.
    static std::optional<Ranges> of(const QString &condition);
    const QString &field() const { return field_; }

private:
    friend class TableSums;
    QString field_;
    std::shared_ptr<const RangeSet> set_;
};

struct TableReading;

class TableSums {
public:
    // The table file at path as it is now; null when it cannot be read.
    static std::unique_ptr<TableSums> read(const QString &path);
    // The same with one grouping (see grouping()) of the fields sumFields made as the file is
    // read, a piece at a time, without keeping its rows: grouping is 0, or -1 when the grouping
    // is not one answered here; sumAll() of another field gives false. The rows are those the
    // table held when it was opened. A later grouping() of it gives -1.
    static std::unique_ptr<TableSums> readGrouped(const QString &path, const QStringList &keyFields,
                                                  const QString &rangeField,
                                                  const std::vector<const Ranges *> &asked,
                                                  const QStringList &sumFields, int &grouping);
    // The memory readGrouped() reads into on this thread, made and touched now: a thread that
    // will read tables makes it while its run is still getting ready.
    static void prepareThread();
    ~TableSums();

    // The rows summed by the values of the key fields, for each of the ranges asked of the range
    // field, in one walk; -1 when a field is missing, named twice, or not of a kind answered
    // here, or a range is of another field.
    int grouping(const QStringList &keyFields, const QString &rangeField, const std::vector<const Ranges *> &asked);

    // A key value: a quoted text for a character field, a whole number for a number field.
    struct Literal {
        bool text = true;
        QByteArray bytes;
        qint64 number = 0;
    };
    // The rows of a grouping whose fields hold the values given: some or all of its key fields.
    struct Match {
        bool valid = false;  // false: a field is not the grouping's, or a value's kind is not its
                             // field's, or a text is not plain ASCII
        std::string key;     // all of the key fields: the key
        std::vector<std::pair<size_t, std::string>> parts; // some: each one's place and part
    };
    Match match(int grouping, const QStringList &fields, const std::vector<Literal> &values) const;

    struct Sum {
        bool answered = false; // false: the text goes to SQLite
        bool null = true;      // no row has a value
        qint64 value = 0;
    };
    // The sums of the rows matched within every range the grouping was asked for, in that
    // order; false when any of them goes to SQLite.
    bool sumAll(int grouping, const Match &match, const QString &sumField, std::vector<Sum> &out) const;

    // Rows decoded by the groupings.
    qint64 rowsDecoded() const { return rowsDecoded_; }
    // The table's fields: a match() holds for the groupings alike of every table of these.
    const std::vector<FieldDef> &fields() const;

private:
    TableSums() = default;
    static std::vector<const RangeSet *> setsOf(const std::vector<const Ranges *> &asked);
    std::unique_ptr<TableReading> d_;
    qint64 rowsDecoded_ = 0;
};

// Bytes the cache of aggregates may keep (default 64 MiB); 0 empties it.
void setCacheLimit(qint64 bytes);

} // namespace db::sqlsums
