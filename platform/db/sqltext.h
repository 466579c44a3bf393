#pragma once
// Reading the dialect of the statements the programs write, before SQLite sees them:
// which kind a statement is, the table-upgrade form of ALTER TABLE that the file layer carries
// out itself, and the join order of a FROM list.

#include "platform/db/dbf.h"

#include <QString>

#include <vector>

namespace db::sqltext {

enum class Kind {
    Empty,     // nothing but blanks, comments and ';'
    Select,    // SELECT, VALUES, WITH
    Modify,    // INSERT, UPDATE, DELETE, REPLACE
    AddFields, // ALTER TABLE t ADD f type(n), ADD g type(m) ...
    Refused,   // any other statement (DDL, PRAGMA, ATTACH, transactions ...)
};

struct Statement {
    Kind kind = Kind::Empty;
    QString table;                 // AddFields: the table as written (quotes removed)
    std::vector<FieldDef> fields;  // AddFields: the new fields in order
    QString reason;                // Refused: why, in a sentence
};

Statement classify(const QString &sql);

// A FROM list "a, b" joins its tables in the order written: each comma of a FROM list becomes
// CROSS JOIN, which SQLite never reorders. Commas elsewhere (select lists, IN lists, function
// arguments, texts) are left alone. Returns sql unchanged when there is nothing to change.
QString keepJoinOrder(const QString &sql);

// "name" with embedded quotes doubled, for a statement of our own.
QString quoteIdentifier(const QString &name);

} // namespace db::sqltext
