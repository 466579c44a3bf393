#pragma once
// dBASE/FoxPro tables (.dbf) with an optional structural compound index (.cdx) of one tag.
//
// How a cursor uses a table (the SQL layer walks tables this way):
//
//     db::Table t = db::Table::open(dir, "Orders");           // shared, case of name ignored
//     const int col = t.fieldIndex("QTY");                    // -1 when missing
//     for (db::Cursor c(t); c.next();) {                      // physical order, read in blocks
//         if (c.deleted()) continue;
//         db::Value v = c.value(col);                         // typed; Null for blank N, empty L
//     }
//     for (quint32 rec : t.indexOrder()) ...                  // order of the index tag
//     t.update(rec, {{col, db::Value(QStringLiteral("2"))}}); // write some fields of a row
//     t.markDeleted(rec);  t.append({...});                   // delete / insert
//
// Record numbers count from 0 in this API (FoxPro counts from 1 on disk, in the .cdx).
// Deleted rows keep their record numbers until a pack; the index includes them, as FoxPro's does.
// A Table belongs to one thread at a time; another thread opens its own. Each open holds the
// shared lock, so an exclusive open (pack, add fields) in this process fails as well while any
// other Table object of the same file is open.
// Text is 1251 on disk and QString here, whatever code page mark a foreign file carries.
// Errors are DbError: object() names the table or file, reason() says why.
//
// File rules kept here:
// - a reader sees min(header count, whole records in the file), so a torn append is invisible;
// - an append writes the record marked deleted and the end marker first, then the header's
//   count, then the record's live flag: other readers (which count whole records, or read up to
//   the end marker) pass over a row that is not complete and counted;
// - a rewrite (add fields, pack) goes to a new file that replaces the old only when complete;
// - a table holds a shared flock while open; pack and add-field need an exclusive one, taken at
//   open time and refused at once while another process holds the table;
// - writers of one table serialise on a write lock (an OFD byte-range lock, independent of flock);
// - a write (append, update, delete mark) is all or nothing: the table's bytes it overwrites and
//   its header are kept, and any failure puts them back before it is reported;
// - a write of a table with a known index tag writes the new .cdx to a file of its own and syncs
//   it first (where a full disk shows), then the table's bytes, synced, and only then renames
//   the new .cdx over the old one: the .dbf and the .cdx change together or not at all;
// - other writes are not synced one by one: a writer that tells others its rows are stored
//   calls sync().

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace db {

// Every failure of the layer: what failed (table or file) and why. A failure the system
// reported carries its error number too.
class DbError : public std::runtime_error {
public:
    DbError(const QString &what, const QString &why, int systemError = 0);
    QString message() const { return message_; }
    QString object() const { return object_; }
    QString reason() const { return reason_; }
    // The system's error number (errno), 0 for a failure of the layer's own.
    int systemError() const { return systemError_; }
    // The system's reason alone, in the language of Qt's translation in use; empty without one.
    QString systemReason() const;
    // The path the system refused when it is not the file named by object() (the folder a new
    // file could not be made in, a temporary file); empty otherwise.
    QString refused() const { return refused_; }
    void setRefused(const QString &path) { refused_ = path; }
    // A text refused because 1251 has no byte for one of its characters: object() is the
    // field, unheldCharacter() that character (one code point); empty for any other refusal.
    static DbError unheld(const QString &field, const QString &character);
    QString unheldCharacter() const { return unheld_; }

private:
    QString message_;
    QString object_;
    QString reason_;
    int systemError_ = 0;
    QString refused_;
    QString unheld_;
};

struct FieldDef {
    QString name;      // at most 10 characters; stored as given, matched without regard to case
    char type = 'C';   // written: C, N, L, D; read besides: I, F, T, M, B, Y and others as raw
    int width = 1;     // C 1..254, N 1..20, L 1, D 8
    int decimals = 0;  // N only

    bool operator==(const FieldDef &) const = default;
};

// One typed value. Null stands for a blank number, an empty logical, a blank date.
class Value {
public:
    Value() = default;
    explicit Value(const QString &text) : v_(text) {}
    explicit Value(const char *text) : v_(QString::fromUtf8(text)) {}
    explicit Value(qint64 number) : v_(number) {}
    explicit Value(int number) : v_(qint64(number)) {}
    explicit Value(double number) : v_(number) {}
    explicit Value(bool flag) : v_(flag) {}
    explicit Value(const QDate &date) : v_(date) {}
    explicit Value(const QDateTime &stamp) : v_(stamp) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isText() const { return std::holds_alternative<QString>(v_); }
    bool isInteger() const { return std::holds_alternative<qint64>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isDate() const { return std::holds_alternative<QDate>(v_); }
    bool isDateTime() const { return std::holds_alternative<QDateTime>(v_); }

    QString text() const;                // any kind as text; Null gives ""
    qint64 toInteger() const;            // numbers (real rounded), bool 0/1, text parsed; else 0
    double toReal() const;
    bool toBool() const;                 // Null (an empty logical) reads as false
    QDate date() const { return isDate() ? std::get<QDate>(v_) : QDate(); }
    QDateTime dateTime() const { return isDateTime() ? std::get<QDateTime>(v_) : QDateTime(); }

    bool operator==(const Value &) const = default;

private:
    std::variant<std::monostate, QString, qint64, double, bool, QDate, QDateTime> v_;
};

// The tag of a structural index: its name and key, a character field or "F1+F2+..." of them.
struct IndexTag {
    QString name;
    QString expression;

    bool operator==(const IndexTag &) const = default;
};

// Decoding and encoding of single fields, shared by the table and the fuzz target.
Value decodeField(const FieldDef &f, QByteArrayView raw);
// Throws DbError (what = field name) when the value does not fit the field.
QByteArray encodeField(const FieldDef &f, const Value &v);
// The fast path for numbers: [blanks][sign]digits[blanks]; blank or garbage gives nullopt,
// never a read outside raw.
inline std::optional<qint64> parseInteger(QByteArrayView raw)
{
    const char *p = raw.data();
    const char *const end = p + raw.size();
    while (p < end && *p == ' ')
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    const char *const digits = p;
    quint64 v = 0;   // unsigned: a long run of digits wraps harmlessly before it is refused
    for (; p < end; ++p) {
        const unsigned d = unsigned(uchar(*p)) - '0';
        if (d > 9)
            break;
        v = v * 10 + d;
    }
    if (p == digits || p - digits > 18)
        return std::nullopt;
    while (p < end && (*p == ' ' || *p == '\0'))
        ++p;
    if (p != end)
        return std::nullopt;
    return negative ? -qint64(v) : qint64(v);
}

// Parsed header of a .dbf image. Throws DbError when the header cannot be trusted.
struct Header {
    quint8 version = 0x03;
    QDate lastUpdate;
    quint32 recordCount = 0;    // as the header says
    quint16 headerLength = 0;
    quint16 recordLength = 0;
    quint8 flags = 0;           // byte 28: bit 0 = structural .cdx
    quint8 codePage = 0;        // byte 29: 0xC9 = 1251
    std::vector<FieldDef> fields;
    std::vector<int> offsets;   // of each field inside a record (after the deletion flag)
};
Header parseHeader(QByteArrayView bytes, const QString &name);
// Records visible to readers: the smaller of the header's count and the whole records present.
quint32 visibleRecords(const Header &h, qint64 fileSize);

struct OpenOptions {
    bool exclusive = false;
    bool readOnly = false;
    // The tag the table should carry. When set, a missing or damaged .cdx is rebuilt at the next
    // write; when not set, a tag registered for the table's name is used (when the header
    // announces an index or a .cdx exists), else the tag of a readable .cdx is kept up to date.
    std::optional<IndexTag> index;
};

struct PackOptions {
    bool emptyLogicalsToFalse = false;
};

class Table {
public:
    // dir + name, name with or without ".dbf", matched without regard to case.
    static Table open(const QString &dir, const QString &name, const OpenOptions &opt = {});
    // Creates a new empty table; the name keeps the spelling asked for. Refuses an existing one.
    // Made only once its name is on disk: a directory the system cannot sync leaves no table.
    static void create(const QString &dir, const QString &name, const std::vector<FieldDef> &fields,
                       const std::optional<IndexTag> &index = std::nullopt);
    // Path of the existing table file for dir + name, or empty.
    static QString find(const QString &dir, const QString &name);

    Table(Table &&) noexcept;
    Table &operator=(Table &&) noexcept;
    ~Table();

    const QString &path() const;
    QString name() const;                       // file name without directory
    const std::vector<FieldDef> &fields() const;
    int fieldIndex(const QString &name) const;  // without regard to case; -1 when missing
    int recordLength() const;
    bool exclusive() const;
    std::optional<IndexTag> indexTag() const;
    const Header &header() const;

    // Count of whole records visible now (header and file size read again).
    quint32 recordCount() const;
    // The header's record count and the file's size read together under the writers' lock, so
    // that a row being appended is not taken for a file that disagrees with its header.
    struct Extent {
        quint32 headerCount = 0;
        qint64 fileSize = 0;
    };
    Extent extent() const;

    // Raw records [first, first + count) into out (count * recordLength bytes); returns how many.
    quint32 readRaw(quint32 first, quint32 count, QByteArray &out) const;
    // The same without looking at the header's count again: for a cursor that took
    // recordCount() once. Still stops at the end of the file.
    quint32 readRawUnchecked(quint32 first, quint32 count, QByteArray &out) const;
    bool isDeleted(quint32 rec) const;
    Value value(quint32 rec, int field) const;
    std::vector<Value> values(quint32 rec) const;

    // Fields not given are blank (spaces; zeros for binary types). Returns the record number.
    quint32 append(const std::vector<std::pair<int, Value>> &fields);
    quint32 appendRow(const std::vector<Value> &row);  // in field order; shorter rows blank the rest
    void update(quint32 rec, const std::vector<std::pair<int, Value>> &fields);
    void markDeleted(quint32 rec, bool deleted = true);
    // Many rows in one write, all or none: the same bytes as append() and markDeleted() row
    // by row, under one write lock, the rows made live or deleted by their flags only once the
    // rest stands. An indexed table goes row by row.
    quint32 appendAll(const std::vector<std::vector<std::pair<int, Value>>> &rows);
    // Marks every row not deleted; returns how many.
    quint32 markAllDeleted();

    // Rows rewritten and rows appended as one change, all or none, for a writer that first reads
    // what stands: plan runs under the table's write lock (other writers, in this process or
    // another, wait) and may read the table through this object; its writes follow under the
    // same hold. Each rewritten row is one write of the whole record, so a reader sees it old or
    // new, never half; appended rows are made live by their flags only once the rest stands.
    // Returns the record number of the first appended row. Unindexed tables only.
    struct RowChanges {
        std::vector<std::pair<quint32, std::vector<std::pair<int, Value>>>> updates;
        std::vector<std::vector<std::pair<int, Value>>> appends;
    };
    quint32 changeRows(const std::function<RowChanges()> &plan);

    // Exclusive only: rewrite with new blank fields after the present ones.
    void addFields(const std::vector<FieldDef> &fields);
    // Exclusive only: drop deleted rows, rebuild the index.
    void pack(const PackOptions &opt = {});
    // Write a new .cdx for the tag now (or drop it when tag is empty: flag byte cleared).
    void setIndex(const std::optional<IndexTag> &tag);
    // While deferred, writes do not rebuild the .cdx; turning it off (or closing the table)
    // rebuilds it once. For a run of writes, such as one SQL statement over many rows.
    void setIndexDeferred(bool deferred);

    // The tag a table of this name carries, for every later open in this process that names
    // none: a missing or damaged .cdx of such a table is then rebuilt at its next write.
    static void registerIndexTag(const QString &tableName, const IndexTag &tag);

    // Record numbers in the order of the index tag (key, then record number); physical order
    // when the table has no tag.
    std::vector<quint32> indexOrder() const;
    QByteArray indexKey(quint32 rec) const;

    // Puts the rows and the header written so far on disk (fdatasync), so that what depends on
    // them may be written after. Throws when the system cannot: they are then not stored.
    void sync();

    // Called before each write system call with its size; may throw to simulate a failure after
    // writing a part (tests only). Returns how many bytes to let through (size = all).
    using WriteHook = std::function<qint64(qint64 size)>;
    static void setWriteHook(WriteHook hook);
    // Called before each sync() with the table's file name, and before the directory sync that
    // puts a new table's name on disk with the directory's path (tests and benchmarks only).
    // Returns 0 to sync, -1 to leave the sync out, or an errno value to fail with it as the
    // system would.
    using SyncHook = std::function<int(const QString &fileName)>;
    static void setSyncHook(SyncHook hook);

    struct Impl;

private:
    explicit Table(std::unique_ptr<Impl> d);
    std::unique_ptr<Impl> d_;
};

// A lock a program holds on a table file of its own across several steps (empty, fill, read
// back), so that another copy, in another process or where the file system passes fcntl locks
// on, on another machine, waits until it is done. Independent of the open and write locks: the
// holder opens the table as usual meanwhile. A hold is on the file itself: one taken on a file
// that a pack has just replaced is taken again on the new one.
class TableHold {
public:
    // The hold, when no other holds it; nullopt while another does. Throws DbError when the
    // table is missing or its file cannot be opened for writing.
    static std::optional<TableHold> tryTake(const QString &dir, const QString &name);

    TableHold(TableHold &&o) noexcept;
    TableHold &operator=(TableHold &&o) noexcept;
    TableHold(const TableHold &) = delete;
    TableHold &operator=(const TableHold &) = delete;
    ~TableHold();   // releases it

    const QString &path() const { return path_; }

    // Puts a new empty table of the fields, without index, in the place of the held file (a
    // .cdx beside it goes too); the hold passes to the new file. Throws DbError when it cannot:
    // before the new file has the name, the held one is as it was.
    void replace(const std::vector<FieldDef> &fields);

private:
    TableHold(QString dir, QString path, int fd) : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
    QString dir_, path_;
    int fd_ = -1;
};

// Walks the records in physical order, reading them in blocks.
class Cursor {
public:
    // blockRecords 0: about 256 KiB per read.
    explicit Cursor(const Table &t, quint32 blockRecords = 0);
    bool next()
    {
        if (rec_ + 1 < blockFirst_ + blockCount_ && rec_ != quint32(-1)) {
            ++rec_;
            ++inBlock_;
            return true;
        }
        return nextBlock();
    }
    quint32 recno() const { return rec_; }
    bool deleted() const { return rowPtr()[0] == '*'; }
    Value value(int field) const;
    // The field's bytes in the current record; empty for a field number out of range.
    QByteArrayView raw(int field) const
    {
        if (unsigned(field) >= unsigned(slices_.size()))
            return {};
        const Slice s = slices_[size_t(field)];
        return QByteArrayView(rowPtr() + s.offset, s.width);
    }
    // The whole current record, deletion flag first (Table::recordLength() bytes).
    const char *record() const { return rowPtr(); }
    std::optional<qint64> integer(int field) const { return parseInteger(raw(field)); }

private:
    bool nextBlock();
    const char *rowPtr() const { return buf_.constData() + qsizetype(inBlock_) * reclen_; }
    struct Slice {
        int offset;
        int width;
    };
    const Table &t_;
    const Header &h_;
    std::vector<Slice> slices_;
    quint32 block_;
    quint32 total_;
    quint32 rec_ = quint32(-1);
    quint32 blockFirst_ = 0;
    quint32 blockCount_ = 0;
    quint32 inBlock_ = 0;
    int reclen_;
    QByteArray buf_;
};

} // namespace db
