#pragma once
// Inside of the SQL layer: the decoded-table cache and the SQLite module over table files.

#include "platform/db/dbf.h"
#include "platform/files/files.h"

#include <QString>

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace db::sqlvtab {

// The visible records of one table file as read at one moment.
class Snapshot {
public:
    QString path;
    using Key = files::Identity;
    Key key;
    std::vector<FieldDef> fields;
    std::vector<int> offsets;  // of each field in a record, the deletion flag counted
    int recordLength = 0;
    QByteArray raw;            // all visible records, deleted ones included
    std::vector<quint32> live; // record numbers of the rows not deleted, ascending
    bool settled = false;      // read from a file left alone long enough to be kept by its key

    const char *record(quint32 rec) const { return raw.constData() + qsizetype(rec) * recordLength; }
    // Positions in live of the rows whose fields cols hold each key, ascending. A key is made of
    // each field's part: one byte of its length, then a character field's trimmed bytes or a
    // whole number's digits (0xFF alone when the field holds no whole number).
    struct Postings {
        std::unordered_map<std::string, std::pair<quint32, quint32>> ranges; // key -> [begin, end)
        std::vector<quint32> positions;                                        // grouped by key
        // The positions of key, ascending; empty when no row has it.
        std::pair<const quint32 *, size_t> find(const std::string &key) const
        {
            const auto it = ranges.find(key);
            if (it == ranges.end())
                return {nullptr, 0};
            return {positions.data() + it->second.first, it->second.second - it->second.first};
        }
    };
    std::shared_ptr<const Postings> postings(const std::vector<int> &cols) const;
    static void appendKeyPart(std::string &key, QByteArrayView part)
    {
        key.push_back(char(part.size()));
        key.append(part.data(), size_t(part.size()));
    }
    qint64 bytes() const { return raw.size() + qint64(live.size()) * 4; }

    Snapshot() = default;
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ~Snapshot(); // gives its buffers back for the next table read: fresh memory is slow to touch

private:
    mutable std::mutex mutex_;
    mutable std::map<std::vector<int>, std::shared_ptr<const Postings>> postings_;
};

// The records of path now: from the cache when the file is unchanged since it was read (same
// device, inode, size, change and modification times, and not written within the last two
// seconds before that read), else read again. Throws DbError when the file is missing or damaged.
std::shared_ptr<const Snapshot> snapshot(const QString &path);
// The identity of the file at path now; false when there is no such file.
bool fileKey(const QString &path, Snapshot::Key &key);
// Forgets the cached records of path (after a write through this process).
void forget(const QString &path);
// Bytes the cache may keep (default 16 MiB).
void setCacheLimit(qint64 bytes);

// The trimmed bytes of a character field.
inline QByteArrayView trimmed(const char *p, int width)
{
    while (width > 0 && (p[width - 1] == ' ' || p[width - 1] == '\0'))
        --width;
    return QByteArrayView(p, width);
}

// How a field reads in SQL: its column's kind, and a whole number's value.
enum class Kind { Text, Integer, Number, Logical, Other };
Kind kindOf(const FieldDef &f);
// Integer value of a field as the column gives it; nullopt for NULL or a value that is no
// whole number.
std::optional<qint64> integerOf(const FieldDef &f, const char *p);

// Registration of the module "dbf" on a connection: CREATE VIRTUAL TABLE temp."name" USING
// dbf('<file path as hex of its UTF-8>').
struct Owner {
    QString dir;
    std::vector<QString> staleNames;          // tables whose file went away or changed layout
    std::vector<struct Vtab *> writers;       // tables holding a write handle this statement
    std::optional<DbError> failure;           // the table layer's refusal that ended a statement
    // The statement's error, with the system's error number and full path of a table refused.
    [[noreturn]] void fail(const QString &sql, const QString &why);
    void releaseWriters();
};
int registerModule(sqlite3 *db, Owner *owner);

// The text SQLite holds for a value that is not a number: dates in ISO form, UTF-8.
QByteArray sqlText(const Value &v);

// Same fields in the same order: names without regard to case, types, widths, decimals.
bool sameLayout(const std::vector<FieldDef> &a, const std::vector<FieldDef> &b);

} // namespace db::sqlvtab
