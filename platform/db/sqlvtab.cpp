#include "platform/db/sqlvtab.h"
#include "platform/db/sql.h"

#include "platform/db/sqltext.h"
#include "platform/text/cp1251.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace db::sqlvtab {

// ---------------------------------------------------------------------------------------------
// How a field reads in SQL

Kind kindOf(const FieldDef &f)
{
    switch (f.type) {
    case 'C':
        return Kind::Text;
    case 'N':
        return f.decimals == 0 ? Kind::Integer : Kind::Number;
    case 'F':
    case 'B':
    case 'Y':
        return Kind::Number;
    case 'I':
        return Kind::Integer;
    case 'L':
        return Kind::Logical;
    default:
        return Kind::Other;
    }
}

// Integer value of a field as the column gives it; nullopt for NULL or a value that is no
// whole number.
std::optional<qint64> integerOf(const FieldDef &f, const char *p)
{
    const QByteArrayView raw(p, f.width);
    if (f.type == 'N' && f.decimals == 0) {
        if (auto v = parseInteger(raw))
            return v;
    }
    const Value v = decodeField(f, raw);
    if (v.isInteger())
        return v.toInteger();
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isReal() && v.toReal() == double(qint64(v.toReal())))
        return qint64(v.toReal());
    return std::nullopt;
}

namespace {

const char *sqlType(const FieldDef &f)
{
    switch (kindOf(f)) {
    case Kind::Integer:
    case Kind::Logical:
        return "INTEGER";
    case Kind::Number:
        return "REAL";
    default:
        return "TEXT";
    }
}

bool isAscii(const unsigned char *p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (p[i] >= 0x80)
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The module

namespace {

void setError(sqlite3_vtab *vt, const QString &msg)
{
    sqlite3_free(vt->zErrMsg);
    vt->zErrMsg = sqlite3_mprintf("%s", msg.toUtf8().constData());
}

} // namespace

struct Vtab {
    sqlite3_vtab base {};
    Owner *owner = nullptr;
    sqlite3 *db = nullptr;
    QString name;      // as registered
    QString path;
    std::vector<FieldDef> fields;
    std::optional<Table> writer;
};

namespace {

// Ends a statement's writes to one table: its index is rebuilt once, the handle let go.
void closeWriter(Vtab *v)
{
    if (!v->writer)
        return;
    try {
        v->writer->setIndexDeferred(false);
    } catch (const DbError &) {
        // the rows are written; the index is made again at the next write or pack
    }
    v->writer.reset();
    forget(v->path);
}

} // namespace

void Owner::fail(const QString &sql, const QString &why)
{
    if (std::optional<DbError> cause = std::exchange(failure, std::nullopt)) {
        const QString refused = !cause->refused().isEmpty() ? cause->refused()
                                : QFileInfo(cause->object()).isAbsolute() ? cause->object()
                                                                         : QDir(dir).filePath(cause->object());
        throw SqlError(sql, why, cause->systemError(), refused);
    }
    throw SqlError(sql, why);
}

void Owner::releaseWriters()
{
    for (Vtab *v : writers)
        closeWriter(v);
    writers.clear();
}

namespace {

// One condition the cursor checks itself, in the bytes of the file.
struct Cond {
    int col = 0;
    unsigned char op = SQLITE_INDEX_CONSTRAINT_EQ;
    bool in = false;
    Kind kind = Kind::Text;
};

// idxStr: per argv entry seven digits: field (3), operator (2), IN (1), kind (1).
constexpr int kPlanWidth = 7;

QByteArray encodePlan(const std::vector<Cond> &conds)
{
    QByteArray s;
    char part[16];
    for (const Cond &c : conds) {
        std::snprintf(part, sizeof part, "%03d%02d%d%d", c.col % 1000, int(c.op) % 100, c.in ? 1 : 0, int(c.kind));
        s += part;
    }
    return s;
}

void decodePlan(const char *s, std::vector<Cond> &out)
{
    out.clear();
    if (!s)
        return;
    const size_t n = std::strlen(s) / kPlanWidth;
    auto digits = [](const char *p, int count) {
        int v = 0;
        for (int i = 0; i < count; ++i)
            v = v * 10 + (p[i] - '0');
        return v;
    };
    for (size_t i = 0; i < n; ++i) {
        const char *p = s + i * kPlanWidth;
        Cond c;
        c.col = digits(p, 3);
        c.op = static_cast<unsigned char>(digits(p + 3, 2));
        c.in = p[5] == '1';
        c.kind = static_cast<Kind>(p[6] - '0');
        out.push_back(c);
    }
}

// A condition with its values, ready to test records.
struct Test {
    int col;
    int off;
    int width;
    unsigned char op;
    Kind kind;
    std::vector<QByteArray> texts;  // 1251 bytes; any of them (EQ, IN) or the bound (range)
    std::vector<qint64> numbers;
    bool never = false;             // no value can match (e.g. a text with no 1251 form)
};

struct Cursor {
    sqlite3_vtab_cursor base {};
    std::shared_ptr<const Snapshot> snap;
    std::shared_ptr<const Snapshot::Postings> postingsHold;
    std::vector<Test> tests;
    const quint32 *candidates = nullptr; // positions in live, or all of live
    std::vector<quint32> merged;
    std::vector<Cond> conds;
    size_t at = 0;
    size_t end = 0;
    bool useCandidates = false;
    quint32 rec = 0;
    bool eof = true;
};

bool passes(const Test &t, const Snapshot &s, const char *record)
{
    if (t.never)
        return false;
    const char *p = record + t.off;
    if (t.kind == Kind::Text) {
        const QByteArrayView v = trimmed(p, t.width);
        if (t.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            for (const QByteArray &x : t.texts) {
                if (v == QByteArrayView(x))
                    return true;
            }
            return false;
        }
        const int cmp = v.compare(QByteArrayView(t.texts.front()));
        switch (t.op) {
        case SQLITE_INDEX_CONSTRAINT_GT: return cmp > 0;
        case SQLITE_INDEX_CONSTRAINT_GE: return cmp >= 0;
        case SQLITE_INDEX_CONSTRAINT_LT: return cmp < 0;
        case SQLITE_INDEX_CONSTRAINT_LE: return cmp <= 0;
        default: return true;
        }
    }
    const auto v = integerOf(s.fields[size_t(t.col)], p);
    if (!v)
        return false;
    return std::find(t.numbers.begin(), t.numbers.end(), *v) != t.numbers.end();
}

// Text value of a bound or literal operand in the file's bytes; false when it has none that
// this cursor can compare exactly.
bool textOperand(sqlite3_value *v, bool range, QByteArray &out, bool &never)
{
    if (sqlite3_value_type(v) != SQLITE_TEXT)
        return false;
    const auto *p = sqlite3_value_text(v);
    const int n = sqlite3_value_bytes(v);
    if (isAscii(p, n)) {
        out = QByteArray(reinterpret_cast<const char *>(p), n);
        return true;
    }
    if (range)
        return false; // byte order of 1251 and UTF-8 differ beyond ASCII
    const QString s = QString::fromUtf8(reinterpret_cast<const char *>(p), n);
    out = text::toCp1251(s);
    if (text::fromCp1251(out) != s)
        never = true; // no field can hold it
    return true;
}

int xConnect(sqlite3 *db, void *aux, int argc, const char *const *argv, sqlite3_vtab **out, char **err)
{
    auto *owner = static_cast<Owner *>(aux);
    auto vt = std::make_unique<Vtab>();
    vt->owner = owner;
    vt->db = db;
    vt->name = QString::fromUtf8(argv[2]);
    // The file travels as the table's argument, in hex so that no quote can break it; the
    // connection may connect the table again whenever it reloads its schema.
    if (argc > 3) {
        QByteArray arg(argv[3]);
        if (arg.size() >= 2 && arg.startsWith('\'') && arg.endsWith('\''))
            arg = arg.mid(1, arg.size() - 2);
        vt->path = QString::fromUtf8(QByteArray::fromHex(arg));
    }
    if (vt->path.isEmpty()) {
        *err = sqlite3_mprintf("table %s is not a table file of the database directory", argv[2]);
        return SQLITE_ERROR;
    }
    try {
        vt->fields = snapshot(vt->path)->fields; // read once: the first statement uses it
    } catch (const DbError &e) {
        owner->failure = e;
        *err = sqlite3_mprintf("%s", e.message().toUtf8().constData());
        return SQLITE_ERROR;
    }
    QString schema = QStringLiteral("CREATE TABLE x(");
    for (size_t i = 0; i < vt->fields.size(); ++i) {
        if (i)
            schema += u',';
        schema += sqltext::quoteIdentifier(vt->fields[i].name) + u' ' + QLatin1String(sqlType(vt->fields[i]));
    }
    schema += u')';
    const int rc = sqlite3_declare_vtab(db, schema.toUtf8().constData());
    if (rc != SQLITE_OK) {
        *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    *out = &vt.release()->base;
    return SQLITE_OK;
}

int xDisconnect(sqlite3_vtab *base)
{
    auto *vt = reinterpret_cast<Vtab *>(base);
    auto &w = vt->owner->writers;
    w.erase(std::remove(w.begin(), w.end(), vt), w.end());
    delete vt;
    return SQLITE_OK;
}

int xBestIndex(sqlite3_vtab *base, sqlite3_index_info *info)
{
    auto *vt = reinterpret_cast<Vtab *>(base);
    std::vector<Cond> conds;
    bool equality = false;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto &c = info->aConstraint[i];
        if (!c.usable || c.iColumn < 0 || size_t(c.iColumn) >= vt->fields.size())
            continue;
        const Kind kind = kindOf(vt->fields[size_t(c.iColumn)]);
        const bool eq = c.op == SQLITE_INDEX_CONSTRAINT_EQ;
        const bool range = c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE
                           || c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE;
        if (kind == Kind::Text) {
            if (!eq && !range)
                continue;
            const char *coll = sqlite3_vtab_collation(info, i);
            if (coll && sqlite3_stricmp(coll, "BINARY") != 0)
                continue;
        } else if (kind == Kind::Integer || kind == Kind::Logical) {
            if (!eq)
                continue;
        } else {
            continue;
        }
        Cond cond;
        cond.col = c.iColumn;
        cond.op = c.op;
        cond.kind = kind;
        bool omit = false;
        if (eq && sqlite3_vtab_in(info, i, -1)) {
            sqlite3_vtab_in(info, i, 1);
            cond.in = true;
        } else {
            sqlite3_value *rhs = nullptr;
            if (sqlite3_vtab_rhs_value(info, i, &rhs) == SQLITE_OK && rhs) {
                // A literal: checked here once whether the cursor compares it exactly as SQLite
                // would; then SQLite need not test it again.
                const int type = sqlite3_value_type(rhs);
                if (kind == Kind::Text) {
                    if (type != SQLITE_TEXT)
                        continue;
                    QByteArray bytes;
                    bool never = false;
                    if (!textOperand(rhs, range, bytes, never))
                        continue;
                    omit = true;
                } else {
                    if (type != SQLITE_INTEGER)
                        continue;
                    omit = true;
                }
            }
        }
        equality = equality || eq;
        conds.push_back(cond);
        info->aConstraintUsage[i].argvIndex = int(conds.size());
        info->aConstraintUsage[i].omit = omit;
    }
    // The costs stay close to a full scan so that SQLite never prefers answering an OR by
    // several passes, which would change the order of the rows.
    info->estimatedCost = conds.empty() ? 1000000.0 : (equality ? 700000.0 : 900000.0);
    info->estimatedRows = conds.empty() ? 100000 : (equality ? 1000 : 50000);
    if (!conds.empty()) {
        const QByteArray plan = encodePlan(conds);
        info->idxStr = sqlite3_mprintf("%s", plan.constData());
        info->needToFreeIdxStr = 1;
    }
    return SQLITE_OK;
}

int xOpen(sqlite3_vtab *, sqlite3_vtab_cursor **out)
{
    auto *c = new Cursor;
    *out = &c->base;
    return SQLITE_OK;
}

int xClose(sqlite3_vtab_cursor *base)
{
    delete reinterpret_cast<Cursor *>(base);
    return SQLITE_OK;
}

void advance(Cursor *c)
{
    const Snapshot &s = *c->snap;
    while (c->at < c->end) {
        const quint32 pos = c->useCandidates ? c->candidates[c->at] : quint32(c->at);
        ++c->at;
        const quint32 rec = s.live[pos];
        const char *r = s.record(rec);
        bool ok = true;
        for (const Test &t : c->tests) {
            if (!passes(t, s, r)) {
                ok = false;
                break;
            }
        }
        if (ok) {
            c->rec = rec;
            c->eof = false;
            return;
        }
    }
    c->eof = true;
}

// The table as this statement sees it: one state of it, however often an outer loop asks again.
int takeSnapshot(Cursor *c, Vtab *vt)
{
    if (c->snap)
        return SQLITE_OK;
    try {
        c->snap = snapshot(vt->path);
    } catch (const DbError &e) {
        if (!QFileInfo::exists(vt->path))
            vt->owner->staleNames.push_back(vt->name);
        vt->owner->failure = e;
        setError(&vt->base, e.message());
        return SQLITE_ERROR;
    }
    if (!sameLayout(c->snap->fields, vt->fields)) {
        vt->owner->staleNames.push_back(vt->name);
        c->snap.reset();
        setError(&vt->base, QStringLiteral("%1: the fields of the table have changed").arg(vt->name));
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

// The tests of the plan with the values SQLite hands over, in the bytes of the file.
void buildTests(Cursor *c, const Snapshot &s, const char *idxStr, int argc, sqlite3_value **argv)
{
    c->tests.clear();
    std::vector<Cond> &conds = c->conds;
    decodePlan(idxStr, conds);
    for (int i = 0; i < argc && size_t(i) < conds.size(); ++i) {
        const Cond &cond = conds[size_t(i)];
        Test t;
        t.col = cond.col;
        t.off = s.offsets[size_t(cond.col)];
        t.width = s.fields[size_t(cond.col)].width;
        t.op = cond.in ? SQLITE_INDEX_CONSTRAINT_EQ : cond.op;
        t.kind = cond.kind;
        const bool range = t.op != SQLITE_INDEX_CONSTRAINT_EQ;
        bool usable = true;
        auto take = [&](sqlite3_value *v) {
            if (sqlite3_value_type(v) == SQLITE_NULL)
                return; // compares as unknown: matches nothing
            if (t.kind == Kind::Text) {
                QByteArray b;
                bool never = false;
                if (!textOperand(v, range, b, never)) {
                    usable = false;
                    return;
                }
                if (!never)
                    t.texts.push_back(b);
            } else {
                if (sqlite3_value_type(v) != SQLITE_INTEGER) {
                    usable = false;
                    return;
                }
                t.numbers.push_back(sqlite3_value_int64(v));
            }
        };
        if (cond.in) {
            sqlite3_value *v = nullptr;
            int rc = sqlite3_vtab_in_first(argv[i], &v);
            for (; rc == SQLITE_OK && v; rc = sqlite3_vtab_in_next(argv[i], &v))
                take(v);
            if (rc != SQLITE_OK && rc != SQLITE_DONE)
                usable = false;
        } else {
            take(argv[i]);
        }
        // A test this cursor cannot make exactly is left to SQLite, which checks every
        // condition it was not told to omit; omitted ones are always exact (see xBestIndex).
        if (!usable)
            continue;
        if (t.kind == Kind::Text ? t.texts.empty() : t.numbers.empty())
            t.never = true;
        c->tests.push_back(std::move(t));
    }
}

// Where the walk starts: the rows whose fields equal every single value asked (one list of the
// table's postings for those fields), else the rows of an IN list of texts, else every row; in
// file order either way. The tests a list answers by its making are dropped.
void chooseCandidates(Cursor *c, const Snapshot &s)
{
    c->useCandidates = false;
    c->end = s.live.size();
    c->postingsHold.reset();
    std::vector<int> eqCols;
    std::vector<size_t> eqTests;
    for (size_t ti = 0; ti < c->tests.size(); ++ti) {
        const Test &t = c->tests[ti];
        if (t.never) {
            c->end = 0;
            eqTests.clear();
            break;
        }
        const bool single = t.kind == Kind::Text ? t.texts.size() == 1 : t.numbers.size() == 1;
        if (t.op == SQLITE_INDEX_CONSTRAINT_EQ && single
            && std::find(eqCols.begin(), eqCols.end(), t.col) == eqCols.end()) {
            eqCols.push_back(t.col);
            eqTests.push_back(ti);
        }
    }
    if (!eqTests.empty()) {
        // the same order of fields for every statement that asks for the same fields
        std::vector<size_t> order(eqTests.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return eqCols[a] < eqCols[b]; });
        std::vector<int> cols;
        std::string key;
        for (size_t i : order) {
            cols.push_back(eqCols[i]);
            const Test &t = c->tests[eqTests[i]];
            if (t.kind == Kind::Text)
                Snapshot::appendKeyPart(key, QByteArrayView(t.texts[0]));
            else
                Snapshot::appendKeyPart(key, QByteArray::number(t.numbers[0]));
        }
        c->postingsHold = s.postings(cols);
        const auto [rows, count] = c->postingsHold->find(key);
        c->candidates = rows;
        c->useCandidates = true;
        c->end = count;
        // the rows of the list pass those tests by their making
        std::sort(eqTests.begin(), eqTests.end());
        for (auto i = eqTests.rbegin(); i != eqTests.rend(); ++i)
            c->tests.erase(c->tests.begin() + qsizetype(*i));
    } else if (c->end != 0) {
        for (size_t ti = 0; ti < c->tests.size(); ++ti) {
            const Test &t = c->tests[ti];
            if (t.kind != Kind::Text || t.op != SQLITE_INDEX_CONSTRAINT_EQ)
                continue;
            auto post = s.postings({t.col});
            c->merged.clear();
            for (const QByteArray &x : t.texts) {
                std::string k;
                Snapshot::appendKeyPart(k, QByteArrayView(x));
                const auto [rows, count] = post->find(k);
                c->merged.insert(c->merged.end(), rows, rows + count);
            }
            std::sort(c->merged.begin(), c->merged.end());
            c->merged.erase(std::unique(c->merged.begin(), c->merged.end()), c->merged.end());
            c->candidates = c->merged.data();
            c->useCandidates = true;
            c->end = c->merged.size();
            c->tests.erase(c->tests.begin() + qsizetype(ti));
            break;
        }
    }
}

int xFilter(sqlite3_vtab_cursor *base, int, const char *idxStr, int argc, sqlite3_value **argv)
{
    auto *c = reinterpret_cast<Cursor *>(base);
    c->tests.clear();
    c->eof = true;
    if (const int rc = takeSnapshot(c, reinterpret_cast<Vtab *>(base->pVtab)); rc != SQLITE_OK)
        return rc;
    buildTests(c, *c->snap, idxStr, argc, argv);
    chooseCandidates(c, *c->snap);
    c->at = 0;
    advance(c);
    return SQLITE_OK;
}

int xNext(sqlite3_vtab_cursor *base)
{
    advance(reinterpret_cast<Cursor *>(base));
    return SQLITE_OK;
}

int xEof(sqlite3_vtab_cursor *base)
{
    return reinterpret_cast<Cursor *>(base)->eof;
}

int xColumn(sqlite3_vtab_cursor *base, sqlite3_context *ctx, int col)
{
    auto *c = reinterpret_cast<Cursor *>(base);
    const Snapshot &s = *c->snap;
    if (col < 0 || size_t(col) >= s.fields.size())
        return SQLITE_OK;
    // An UPDATE asks for columns it will not change: leave them out.
    if (sqlite3_vtab_nochange(ctx))
        return SQLITE_OK;
    const FieldDef &f = s.fields[size_t(col)];
    const char *p = s.record(c->rec) + s.offsets[size_t(col)];
    switch (kindOf(f)) {
    case Kind::Text: {
        const QByteArrayView v = trimmed(p, f.width);
        if (isAscii(reinterpret_cast<const unsigned char *>(v.data()), int(v.size()))) {
            sqlite3_result_text(ctx, v.data(), int(v.size()), SQLITE_TRANSIENT);
        } else {
            const QByteArray u = text::fromCp1251(v).toUtf8();
            sqlite3_result_text(ctx, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        }
        return SQLITE_OK;
    }
    case Kind::Integer:
        if (f.type == 'N') {
            if (const auto v = parseInteger(QByteArrayView(p, f.width))) {
                sqlite3_result_int64(ctx, *v);
                return SQLITE_OK;
            }
        }
        break;
    default:
        break;
    }
    const Value v = decodeField(f, QByteArrayView(p, f.width));
    if (v.isNull())
        sqlite3_result_null(ctx);
    else if (v.isInteger())
        sqlite3_result_int64(ctx, v.toInteger());
    else if (v.isBool())
        sqlite3_result_int(ctx, v.toBool() ? 1 : 0);
    else if (v.isReal())
        sqlite3_result_double(ctx, v.toReal());
    else {
        const QByteArray u = sqlText(v);
        sqlite3_result_text(ctx, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    return SQLITE_OK;
}

int xRowid(sqlite3_vtab_cursor *base, sqlite3_int64 *rowid)
{
    *rowid = reinterpret_cast<Cursor *>(base)->rec;
    return SQLITE_OK;
}

Value fromSql(sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return Value(qint64(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
        return Value(sqlite3_value_double(v));
    default:
        return Value(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_value_text(v)),
                                       sqlite3_value_bytes(v)));
    }
}

int xUpdate(sqlite3_vtab *base, int argc, sqlite3_value **argv, sqlite3_int64 *rowid)
{
    auto *vt = reinterpret_cast<Vtab *>(base);
    try {
        if (!vt->writer) {
            const QFileInfo fi(vt->path);
            vt->writer.emplace(Table::open(fi.absolutePath(), fi.fileName()));
            vt->writer->setIndexDeferred(true); // one index rebuild per statement, not per row
            vt->owner->writers.push_back(vt);
            if (!sameLayout(vt->writer->fields(), vt->fields)) {
                vt->owner->staleNames.push_back(vt->name);
                throw DbError(vt->name, QStringLiteral("the fields of the table have changed"));
            }
        }
        Table &t = *vt->writer;
        if (argc == 1) {
            t.markDeleted(quint32(sqlite3_value_int64(argv[0])));
            return SQLITE_OK;
        }
        std::vector<std::pair<int, Value>> values;
        for (int i = 2; i < argc; ++i) {
            if (sqlite3_value_nochange(argv[i]))
                continue;
            values.emplace_back(i - 2, fromSql(argv[i]));
        }
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
            if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
                throw DbError(vt->name, QStringLiteral("a new row cannot be given a record number"));
            *rowid = t.append(values);
            return SQLITE_OK;
        }
        if (sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1]))
            throw DbError(vt->name, QStringLiteral("the record number of a row cannot change"));
        t.update(quint32(sqlite3_value_int64(argv[0])), values);
        return SQLITE_OK;
    } catch (const DbError &e) {
        vt->owner->failure = e;
        setError(base, e.message());
        return SQLITE_ERROR;
    }
}

// A statement's writes end with its transaction; the write handle goes with them.
int xEnd(sqlite3_vtab *base)
{
    auto *vt = reinterpret_cast<Vtab *>(base);
    if (vt->writer) {
        closeWriter(vt);
        auto &w = vt->owner->writers;
        w.erase(std::remove(w.begin(), w.end(), vt), w.end());
    }
    return SQLITE_OK;
}

int xBegin(sqlite3_vtab *)
{
    return SQLITE_OK;
}

sqlite3_module makeModule()
{
    sqlite3_module m {};
    m.iVersion = 1;
    m.xCreate = xConnect;
    m.xConnect = xConnect;
    m.xBestIndex = xBestIndex;
    m.xDisconnect = xDisconnect;
    m.xDestroy = xDisconnect;
    m.xOpen = xOpen;
    m.xClose = xClose;
    m.xFilter = xFilter;
    m.xNext = xNext;
    m.xEof = xEof;
    m.xColumn = xColumn;
    m.xRowid = xRowid;
    m.xUpdate = xUpdate;
    m.xBegin = xBegin;
    m.xSync = xBegin;
    m.xCommit = xEnd;
    m.xRollback = xEnd;
    return m;
}

} // namespace

int registerModule(sqlite3 *db, Owner *owner)
{
    static const sqlite3_module module = makeModule();
    return sqlite3_create_module_v2(db, "dbf", &module, owner, nullptr);
}

QByteArray sqlText(const Value &v)
{
    QString t;
    if (v.isDate())
        t = v.date().toString(Qt::ISODate);
    else if (v.isDateTime())
        t = v.dateTime().toString(Qt::ISODate);
    else
        t = v.text();
    return t.toUtf8();
}

bool sameLayout(const std::vector<FieldDef> &a, const std::vector<FieldDef> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].width != b[i].width || a[i].decimals != b[i].decimals
            || a[i].name.compare(b[i].name, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

} // namespace db::sqlvtab
