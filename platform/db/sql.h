#pragma once
// SQL over the table files of one directory, in the dialect the programs write.
//
//     db::Database base(dir);                    // one per thread that runs SQL
//     db::Query q(base);
//     q.setSql("SELECT * FROM SP_COUNT WHERE NUM_COUNT = :n");
//     q.bind("n", db::Value("01"));              // values from outside are always bound
//     for (q.open(); !q.eof(); q.next())
//         ports << q.fieldByName("num_port").asInteger();
//     q.close();
//
// A table name in a statement is a table file of the directory, with or without ".dbf", in any
// letter case, bare (SP_COUNT) or quoted ('Sp_door.dbf'). Character fields read right-trimmed,
// blank numbers and empty logicals read NULL, logicals 0/1; deleted rows are never seen.
// UPDATE, DELETE (marks rows deleted) and INSERT write the file. "ALTER TABLE t ADD f
// numeric(n), ADD g numeric(m)" adds fields through the file layer (exclusive open); other DDL
// is refused. A table file is held only while a statement reads or writes it.
//
// Failures raise SqlError (a DbError) carrying the engine's message.
//
// The report's sums, "SELECT SUM(f) [AS] name FROM '<table>' WHERE <field op literal, joined by
// AND, OR and brackets>", opened with no bound values, are answered from aggregates of the
// table built in one scan and kept by the file's identity: the same value, type, NULL, column
// name and failure as SQLite gives, only sooner. A text of that shape this layer is not sure of
// (a literal of another type than its field, a value that is no plain whole number, a missing
// table or field, a sum that could overflow) goes to SQLite as it stands.

#include "platform/db/dbf.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class SqlError : public DbError {
public:
    SqlError(const QString &sql, const QString &why) : DbError(QStringLiteral("SQL"), why), sql_(sql) {}
    // A statement a table refused: the system's error number and the path refused go with it.
    SqlError(const QString &sql, const QString &why, int systemError, const QString &refused)
        : DbError(QStringLiteral("SQL"), why, systemError), sql_(sql)
    {
        setRefused(refused);
    }
    QString sql() const { return sql_; }

private:
    QString sql_;
};

// What the statements of a connection may do. ReadAndSum lets only SELECT read tables and call
// no function but SUM: a connection whose texts are joined from outside values cannot change
// anything even when a value slips past its checks.
enum class Access { ReadWrite, ReadAndSum };

// How a connection answered the texts of the report's sums (for benchmarks and tests).
struct SumCounters {
    qint64 answered = 0;     // from the aggregates
    qint64 handedOn = 0;     // of that shape, prepared by SQLite all the same
    qint64 scans = 0;        // aggregates built: one scan of a table for one statement shape
    qint64 sortedBuilds = 0; // tables sorted by a time field for texts that differ in their ranges
    qint64 rowsDecoded = 0;  // rows decoded by the scans and sorts
};

class Database {
public:
    // dir: the database directory. The connection is in memory; tables are registered in it
    // when a statement first names them.
    explicit Database(const QString &dir, Access access = Access::ReadWrite);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    const QString &directory() const;

    // Runs one statement that returns no rows (or whose rows are not wanted); the rows changed.
    int execSql(const QString &sql);

    // Off sends the report's sums to SQLite too (on by default).
    void setSumShortcut(bool on);
    const SumCounters &sumCounters() const;

    struct Impl;
    Impl *impl() const { return d_.get(); }

private:
    std::unique_ptr<Impl> d_;
};

// Bytes the aggregates of the report's sums may keep, shared by all connections (default 64 MiB).
void setSumCacheLimit(qint64 bytes);

class Query;

// One column of the current row, read the way the programs read dataset fields.
class Field {
public:
    QString asString() const;   // right-trimmed; NULL gives ""
    qint64 asInteger() const;   // NULL gives 0; reals rounded; text that is no number gives 0
    bool asBoolean() const;     // NULL gives false
    double asFloat() const;     // NULL gives 0
    bool isNull() const;
    Value value() const;        // typed: Null, integer, real or text
    QString name() const;

private:
    friend class Query;
    Field(const Query *q, int col) : q_(q), col_(col) {}
    const Query *q_;
    int col_;
};

class Query {
public:
    explicit Query(Database &db);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    // Replaces the statement; closes the query and forgets the bound values.
    void setSql(const QString &sql);
    const QString &sql() const { return sql_; }

    // Parameters: ":name" (also "@name", "$name") or "?" by position from 1.
    void bind(const QString &name, const Value &v);
    void bind(int position, const Value &v);

    // Runs the statement and stands on its first row (eof when there is none).
    void open();
    // Runs a statement without rows; returns the rows changed.
    int execSql();
    void next();
    void close();

    bool active() const { return active_; }
    bool eof() const { return eof_; }
    int rowsAffected() const { return rowsAffected_; }

    int fieldCount() const;
    QString fieldName(int i) const;
    // Column of that name without regard to case, the first of equal names; -1 when missing.
    int fieldIndex(const QString &name) const;
    // Throws SqlError when there is no such column.
    Field fieldByName(const QString &name) const;
    Field field(int i) const;

private:
    friend class Field;
    void run(bool wantRows);
    void step();

    Database &db_;
    QString sql_;
    std::vector<std::pair<QString, Value>> named_;
    std::vector<std::pair<int, Value>> positional_;
    sqlite3_stmt *stmt_ = nullptr;
    std::optional<Value> answer_; // the one row of a sum answered without SQLite
    bool active_ = false;
    bool eof_ = true;
    int rowsAffected_ = 0;
    std::vector<QString> names_;
};

} // namespace db
