/*
 * Runs SQL over a directory's tables through an in-memory SQLite connection. When the engine
 * reports an unknown table, its file is looked up in the directory and registered as a temp
 * virtual table of the dbf module, then the statement is prepared again. Query binds parameters
 * and steps the statement, with two side paths: sums that sqlsums answers directly, and statements
 * classified as adding fields, which the table layer runs itself. An authorizer refuses statements
 * that change the connection and, for ReadAndSum, anything but reads and sum. All work is limited
 * to the thread that made the Database.
 */
#include "platform/db/sql.h"

#include "platform/db/sqlsums.h"
#include "platform/db/sqltext.h"
#include "platform/db/sqlvtab.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

namespace db {

namespace {

QString engineMessage(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Statements of the programs never change the connection itself; only this layer registers
// and drops its tables.
int authorize(void *p, int action, const char *, const char *, const char *, const char *);

} // namespace

struct Database::Impl {
    explicit Impl(const QString &dir) : sums(dir) { owner.dir = dir; }

    sqlvtab::Owner owner;
    sqlsums::Answerer sums;
    bool sumShortcut = true;
    sqlite3 *db = nullptr;
    bool internal = false;
    Access access = Access::ReadWrite;
    // Captured when the connection is made; checkThread and Query::run compare against it.
    std::thread::id thread = std::this_thread::get_id();
    std::map<QString, QString> registered;                 // table name as registered -> file
    std::map<QString, std::vector<FieldDef>> layouts;      // its fields then

    void checkThread(const QString &sql) const
    {
        if (std::this_thread::get_id() != thread)
            throw SqlError(sql, QStringLiteral("a database connection serves the thread that made it only"));
    }

    // Runs a statement of this layer's own; returns the engine's message on failure.
    QString internalExec(const QString &sql)
    {
        // The flag makes authorize pass this layer's own CREATE and DROP, which program statements
        // are refused.
        internal = true;
        char *err = nullptr;
        const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err);
        internal = false;
        QString msg;
        if (rc != SQLITE_OK)
            msg = err ? QString::fromUtf8(err) : engineMessage(db);
        sqlite3_free(err);
        return msg;
    }

    void registerTable(const QString &sql, const QString &name, const QString &path)
    {
        owner.failure.reset();
        // The path goes in as hex of its UTF-8 bytes, so a quote in it cannot end the SQL literal.
        // For example "/a'b" becomes "2f612762".
        const QString msg = internalExec(QStringLiteral("CREATE VIRTUAL TABLE temp.%1 USING dbf('%2')")
                                             .arg(sqltext::quoteIdentifier(name),
                                                  QString::fromLatin1(path.toUtf8().toHex())));
        if (!msg.isEmpty())
            owner.fail(sql, msg);
        registered[name] = path;
        try {
            // Keeps the fields seen at registration for dropChangedLayouts to compare. An
            // unreadable file leaves an empty list.
            layouts[name] = sqlvtab::snapshot(path)->fields; // read by the registration just now
        } catch (const DbError &) {
            layouts[name].clear();
        }
    }

    void dropTable(const QString &name)
    {
        const QString msg = internalExec(QStringLiteral("DROP TABLE temp.%1").arg(sqltext::quoteIdentifier(name)));
        // "no such table" counts as dropped, so the name is forgotten. Any other failure keeps the
        // name for a later dropStale.
        if (msg.isEmpty() || msg.startsWith(QLatin1String("no such table"))) {
            registered.erase(name);
            layouts.erase(name);
        }
        else
            owner.staleNames.push_back(name); // in use by a running statement: later
    }

    void dropStale()
    {
        if (owner.staleNames.empty())
            return;
        std::vector<QString> names;
        // Emptying staleNames first lets dropTable put back names that are still busy without this
        // loop seeing them again. Sorting and unique drop each name once.
        names.swap(owner.staleNames);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const QString &n : names)
            dropTable(n);
    }

    // Drops the tables whose file is gone or has other fields than when it was registered;
    // true when there was one.
    bool dropChangedLayouts()
    {
        std::vector<QString> names;
        for (const auto &[name, path] : registered) {
            try {
                // operator[] gives an empty layout for a name that has none recorded.
                if (!sqlvtab::sameLayout(sqlvtab::snapshot(path)->fields, layouts[name]))
                    names.push_back(name);
            } catch (const DbError &) {
                names.push_back(name);
            }
        }
        for (const QString &n : names)
            dropTable(n);
        return !names.empty();
    }

    void dropPath(const QString &path)
    {
        std::vector<QString> names;
        for (const auto &[name, p] : registered) {
            if (p == path)
                names.push_back(name);
        }
        for (const QString &n : names)
            dropTable(n);
        // The path is forgotten only after its names are dropped.
        sqlvtab::forget(path);
    }

    sqlite3_stmt *prepare(const QString &sql, const QString &text)
    {
        checkThread(sql);
        const QByteArray utf8 = text.toUtf8();
        bool checkedLayouts = false;
        // Each round registers at most one unknown table or checks the layouts once. A statement
        // therefore reaches "too many tables" only after 32 rounds.
        for (int round = 0; round < 32; ++round) {
            dropStale();
            sqlite3_stmt *st = nullptr;
            const char *tail = nullptr;
            const int rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &st, &tail);
            if (rc == SQLITE_OK) {
                if (!st)
                    throw SqlError(sql, QStringLiteral("empty statement"));
                // Text after the first statement must classify as Empty, such as whitespace or
                // comments; anything else is refused.
                if (sqltext::classify(QString::fromUtf8(tail)).kind != sqltext::Kind::Empty) {
                    sqlite3_finalize(st);
                    throw SqlError(sql, QStringLiteral("one statement at a time"));
                }
                return st;
            }
            const QString msg = engineMessage(db);
            static const QLatin1String noTable("no such table: ");
            if (!msg.startsWith(noTable)) {
                // A field another program added since the table was registered.
                if (msg.startsWith(QLatin1String("no such column")) && !checkedLayouts && dropChangedLayouts()) {
                    checkedLayouts = true;
                    continue;
                }
                throw SqlError(sql, msg);
            }
            const QString name = msg.mid(noTable.size());
            // A name with a slash cannot reach another folder through Table::find. A name already
            // registered but still reported missing is not registered again, so the rounds cannot
            // repeat it.
            if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || registered.count(name))
                throw SqlError(sql, msg);
            const QString path = Table::find(owner.dir, name);
            if (path.isEmpty())
                throw SqlError(sql, msg);
            registerTable(sql, name, path);
        }
        throw SqlError(sql, QStringLiteral("too many tables in one statement"));
    }

    void addFields(const QString &sql, const sqltext::Statement &st)
    {
        checkThread(sql);
        if (st.table.contains(u'/') || st.table.contains(u'\\'))
            throw SqlError(sql, QStringLiteral("no such table: ") + st.table);
        const QString path = Table::find(owner.dir, st.table);
        if (path.isEmpty())
            throw SqlError(sql, QStringLiteral("no such table: ") + st.table);
        // The duplicate check runs before addFields, so the error names the SQL column. DbError is
        // turned into SqlError, and SqlError passes through as it is.
        try {
            OpenOptions opt;
            opt.exclusive = true;
            Table t = Table::open(owner.dir, st.table, opt);
            for (const FieldDef &f : st.fields) {
                if (t.fieldIndex(f.name) >= 0)
                    throw SqlError(sql, QStringLiteral("duplicate column name: ") + f.name);
            }
            t.addFields(st.fields);
        } catch (const SqlError &) {
            throw;
        } catch (const DbError &e) {
            throw SqlError(sql, e.message());
        }
        // Drops every registration of the changed file, so the next statement registers its new
        // fields.
        dropPath(path);
    }
};

namespace {

int authorize(void *p, int action, const char *arg1, const char *arg2, const char *, const char *)
{
    const auto *d = static_cast<Database::Impl *>(p);
    // The layer's own statements pass every check.
    if (d->internal)
        return SQLITE_OK;
    // ReadAndSum allows reads, the sum function and the engine's own schema update, and denies
    // everything else.
    if (d->access == Access::ReadAndSum) {
        if (action == SQLITE_SELECT || action == SQLITE_READ)
            return SQLITE_OK;
        if (action == SQLITE_FUNCTION && arg2 && sqlite3_stricmp(arg2, "sum") == 0)
            return SQLITE_OK;
        // SQLite's own schema entry when it connects a registered table again; statements
        // themselves may never write the schema tables.
        if (action == SQLITE_UPDATE && arg1 && sqlite3_strnicmp(arg1, "sqlite_", 7) == 0)
            return SQLITE_OK;
        return SQLITE_DENY;
    }
    switch (action) {
    case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TABLE: case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE: case SQLITE_CREATE_TEMP_TRIGGER: case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_VIEW: case SQLITE_DROP_INDEX: case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX: case SQLITE_DROP_TEMP_TABLE: case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW: case SQLITE_DROP_TRIGGER: case SQLITE_DROP_VIEW: case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION: case SQLITE_ATTACH: case SQLITE_DETACH: case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX: case SQLITE_ANALYZE: case SQLITE_CREATE_VTABLE: case SQLITE_DROP_VTABLE:
    case SQLITE_SAVEPOINT:
        return SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
}

} // namespace

Database::Database(const QString &dir, Access access) : d_(std::make_unique<Impl>(dir))
{
    d_->access = access;
    // NOMUTEX leaves thread discipline to checkThread and the thread test in run.
    const int rc = sqlite3_open_v2(":memory:", &d_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may leave the handle null when memory ran out; the message then comes from
        // here.
        const QString msg = d_->db ? engineMessage(d_->db) : QStringLiteral("out of memory");
        sqlite3_close(d_->db);
        throw SqlError(QString(), msg);
    }
    sqlvtab::registerModule(d_->db, &d_->owner);
    // The authorizer gets the Impl pointer that authorize casts back.
    sqlite3_set_authorizer(d_->db, authorize, d_.get());
}

Database::~Database()
{
    // Writers held by the virtual tables are let go before the connection closes.
    d_->owner.releaseWriters();
    sqlite3_close_v2(d_->db);
}

const QString &Database::directory() const
{
    return d_->owner.dir;
}

int Database::execSql(const QString &sql)
{
    Query q(*this);
    q.setSql(sql);
    return q.execSql();
}

void Database::setSumShortcut(bool on)
{
    d_->sumShortcut = on;
}

const SumCounters &Database::sumCounters() const
{
    return d_->sums.counters();
}

void setSumCacheLimit(qint64 bytes)
{
    sqlsums::setCacheLimit(bytes);
}

// ---------------------------------------------------------------------------------------------

Query::Query(Database &db) : db_(db) {}

Query::~Query()
{
    close();
}

void Query::setSql(const QString &sql)
{
    // A new text drops both kinds of bindings as well as any open statement.
    close();
    sql_ = sql;
    named_.clear();
    positional_.clear();
}

void Query::bind(const QString &name, const Value &v)
{
    // Binding a name again replaces its value and keeps its place.
    for (auto &[n, value] : named_) {
        if (n == name) {
            value = v;
            return;
        }
    }
    named_.emplace_back(name, v);
}

void Query::bind(int position, const Value &v)
{
    for (auto &[p, value] : positional_) {
        if (p == position) {
            value = v;
            return;
        }
    }
    positional_.emplace_back(position, v);
}

namespace {

int bindOne(sqlite3_stmt *st, int i, const Value &v)
{
    if (v.isNull())
        return sqlite3_bind_null(st, i);
    if (v.isInteger())
        return sqlite3_bind_int64(st, i, v.toInteger());
    if (v.isReal())
        return sqlite3_bind_double(st, i, v.toReal());
    if (v.isBool())
        return sqlite3_bind_int(st, i, v.toBool() ? 1 : 0);
    // Remaining values go as text. SQLITE_TRANSIENT makes SQLite copy u, which ends with this
    // call.
    const QByteArray u = sqlvtab::sqlText(v);
    return sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

} // namespace

void Query::open()
{
    run(true);
}

int Query::execSql()
{
    run(false);
    return rowsAffected_;
}

void Query::run(bool wantRows)
{
    close();
    Database::Impl &d = *db_.impl();
    // A text the sums take is one plain SELECT: no need to sort it first. On another thread
    // SQLite's path gives the refusal.
    if (wantRows && d.sumShortcut && named_.empty() && positional_.empty()
        && std::this_thread::get_id() == d.thread) {
        if (auto a = d.sums.answer(sql_)) {
            names_ = {a->column};
            answer_ = std::move(a->value);
            rowsAffected_ = sqlite3_changes(d.db);
            active_ = true;
            eof_ = false;
            return;
        }
    }
    const sqltext::Statement st = sqltext::classify(sql_);
    switch (st.kind) {
    case sqltext::Kind::Empty:
        throw SqlError(sql_, QStringLiteral("empty statement"));
    case sqltext::Kind::Refused:
        throw SqlError(sql_, st.reason);
    case sqltext::Kind::AddFields:
        if (d.access != Access::ReadWrite)
            throw SqlError(sql_, QStringLiteral("not authorized"));
        if (wantRows)
            throw SqlError(sql_, QStringLiteral("the statement returns no rows"));
        d.addFields(sql_, st);
        rowsAffected_ = 0;
        return;
    default:
        break;
    }
    // The rewritten text is what gets prepared; sql_ stays the text used in errors.
    const QString text = sqltext::keepJoinOrder(sql_);
    for (int attempt = 0;; ++attempt) {
        stmt_ = d.prepare(sql_, text);
        for (const auto &[name, v] : named_) {
            int i = 0;
            // A prefixed name is looked up as given. A bare name tries ":", "@" and "$" in that
            // order, so bind("id") matches ":id" or "@id".
            if (name.startsWith(u':') || name.startsWith(u'@') || name.startsWith(u'$')) {
                i = sqlite3_bind_parameter_index(stmt_, name.toUtf8().constData());
            } else {
                for (const char *prefix : {":", "@", "$"}) {
                    i = sqlite3_bind_parameter_index(stmt_, (prefix + name.toUtf8()).constData());
                    if (i)
                        break;
                }
            }
            if (i == 0) {
                close();
                throw SqlError(sql_, QStringLiteral("no parameter %1 in the statement").arg(name));
            }
            bindOne(stmt_, i, v);
        }
        for (const auto &[pos, v] : positional_) {
            // Positions run from 1 to the statement's parameter count; anything outside throws
            // after closing.
            if (pos < 1 || pos > sqlite3_bind_parameter_count(stmt_)) {
                close();
                throw SqlError(sql_, QStringLiteral("no parameter %1 in the statement").arg(pos));
            }
            bindOne(stmt_, pos, v);
        }
        d.owner.failure.reset();
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW && !wantRows) {
            // execSql steps through and discards all rows so the statement runs to its end.
            while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
            }
        }
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
            rowsAffected_ = sqlite3_changes(d.db);
            names_.clear();
            for (int i = 0, n = sqlite3_column_count(stmt_); i < n; ++i)
                names_.push_back(QString::fromUtf8(sqlite3_column_name(stmt_, i)));
            if (!wantRows) {
                close();
                return;
            }
            active_ = true;
            eof_ = rc == SQLITE_DONE;
            if (eof_) {
                // Resetting at once ends the statement's hold on its tables before the caller
                // closes the query.
                sqlite3_reset(stmt_); // the tables are let go at once
                d.owner.releaseWriters();
            }
            return;
        }
        const QString msg = engineMessage(d.db);
        // Read before close, which finalizes the statement.
        const bool readOnly = sqlite3_stmt_readonly(stmt_);
        close();
        // A table file replaced or gone since it was registered: register it afresh once.
        if (attempt == 0 && readOnly && !d.owner.staleNames.empty())
            continue;
        d.dropStale();
        d.owner.fail(sql_, msg);
    }
}

void Query::next()
{
    if (!active_ || eof_)
        return;
    if (answer_) {
        // The shortcut answer is a single row, so one next() ends it.
        eof_ = true;
        return;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return;
    Database::Impl &d = *db_.impl();
    if (rc == SQLITE_DONE) {
        eof_ = true;
        sqlite3_reset(stmt_);
        d.owner.releaseWriters();
        return;
    }
    const QString msg = engineMessage(d.db);
    close();
    // A failure while stepping closes the query and drops stale names before throwing.
    d.dropStale();
    throw SqlError(sql_, msg);
}

void Query::close()
{
    if (stmt_) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        // Writers are let go only when a statement existed.
        db_.impl()->owner.releaseWriters();
    }
    answer_.reset();
    active_ = false;
    eof_ = true;
}

int Query::fieldCount() const
{
    return int(names_.size());
}

QString Query::fieldName(int i) const
{
    return i >= 0 && size_t(i) < names_.size() ? names_[size_t(i)] : QString();
}

int Query::fieldIndex(const QString &name) const
{
    for (size_t i = 0; i < names_.size(); ++i) {
        // Matching ignores case, and the first match wins.
        if (names_[i].compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

Field Query::fieldByName(const QString &name) const
{
    const int i = fieldIndex(name);
    if (i < 0)
        throw SqlError(sql_, QStringLiteral("field '%1' not found").arg(name));
    return Field(this, i);
}

Field Query::field(int i) const
{
    if (i < 0 || size_t(i) >= names_.size())
        throw SqlError(sql_, QStringLiteral("field %1 not found").arg(i));
    return Field(this, i);
}

// ---------------------------------------------------------------------------------------------

Value Field::value() const
{
    // For a shortcut answer the single value stands for the one row.
    if (q_->answer_)
        return q_->active_ && !q_->eof_ ? *q_->answer_ : Value();
    sqlite3_stmt *st = q_->stmt_;
    if (!st || !q_->active_ || q_->eof_)
        return {};
    switch (sqlite3_column_type(st, col_)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return Value(qint64(sqlite3_column_int64(st, col_)));
    case SQLITE_FLOAT:
        return Value(sqlite3_column_double(st, col_));
    // Text and blobs both come back as UTF-8 text.
    default: {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col_));
        return Value(QString::fromUtf8(p, sqlite3_column_bytes(st, col_)));
    }
    }
}

QString Field::name() const
{
    return q_->fieldName(col_);
}

bool Field::isNull() const
{
    return value().isNull();
}

QString Field::asString() const
{
    const Value v = value();
    // Reals keep 15 significant digits, so 0.1 + 0.2 gives "0.3". Trailing spaces are removed, as
    // in "ABC  " to "ABC", while leading ones stay.
    QString s = v.isReal() ? QString::number(v.toReal(), 'g', 15) : v.text();
    qsizetype n = s.size();
    while (n > 0 && s[n - 1] == u' ')
        --n;
    s.truncate(n);
    return s;
}

qint64 Field::asInteger() const
{
    const Value v = value();
    if (v.isText()) {
        bool ok = false;
        // " 42 " gives 42. "3.6" fails as an integer, then reads as 3.6 and rounds to 4. "abc" and
        // "inf" give 0.
        const qint64 n = v.text().trimmed().toLongLong(&ok);
        if (ok)
            return n;
        const double d = v.text().trimmed().toDouble(&ok);
        return ok && std::isfinite(d) ? std::llround(d) : 0;
    }
    return v.toInteger();
}

bool Field::asBoolean() const
{
    const Value v = value();
    if (v.isText()) {
        const QString t = v.text().trimmed().toUpper();
        // "yes" and "F" are false; only these four spellings count, after trimming and
        // upper-casing.
        return t == u"T" || t == u"TRUE" || t == u"Y" || t == u"1";
    }
    if (v.isReal())
        return v.toReal() != 0;
    return v.toInteger() != 0;
}

double Field::asFloat() const
{
    const Value v = value();
    if (v.isText()) {
        bool ok = false;
        const double d = v.text().trimmed().toDouble(&ok);
        // Text that does not parse as a number gives 0.0.
        return ok ? d : 0.0;
    }
    return v.toReal();
}

} // namespace db
