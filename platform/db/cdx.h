#pragma once
// FoxPro structural compound index files (.cdx): a reader for any tag and a writer of one tag.
//
// Layout (all nodes 512 bytes; header fields little-endian, interior entries big-endian):
//   0x000  file header (512) + its expression pool (512): a compact index whose keys are the
//          tag names (10 bytes) and whose "record numbers" are the offsets of the tag headers;
//          options 0xE0 (compact | compound | structural), signature 1
//   0x400  root leaf of that tag directory
//   0x600  tag header (512) + key/FOR expression pool (512): "EXPR\0" then "FOR\0"
//   0xA00  the tag's leaves, then its interior levels up to the root
// Leaf (exterior) node: attributes (2 leaf, |1 root), key count, left and right neighbours (-1),
// free bytes, record-number mask, duplicate and trailing masks, their bit counts and the bytes
// per entry; entries grow from byte 24, key bytes grow down from byte 511. Each entry packs the
// record number (low bits), the count of bytes shared with the previous key, and the count of
// trailing fill bytes dropped (blanks for character keys, zero bytes for binary ones).
// Interior node: attributes (0, |1 root), count, neighbours, then per child the full key of the
// child's last entry, its record number and the child's offset (both 4 bytes big-endian).
//
// What this writer chooses as FoxPro does: free-list pointers 0, bit counts for duplicate and
// trailing counts just wide enough for the key length, record-number bits filling the entry's
// whole bytes, ascending order, no FOR clause, machine (byte) collation.

#include <QByteArray>
#include <QString>

#include <vector>

namespace db::cdx {

struct TagInfo {
    QString name;
    QString expression;
    QString forExpression;
    int keyLength = 0;
    quint8 options = 0;
    bool descending = false;
    quint32 headerOffset = 0;
    quint32 rootOffset = 0;
};

struct Entry {
    QByteArray key;   // keyLength bytes
    quint32 recno;    // as in the file: 1 = first record
};

// Throw DbError (what = name) when the file is not a readable compound index.
std::vector<TagInfo> readTags(const QByteArray &file, const QString &name);
// Entries in index order. fill is the byte that trailing counts stand for.
std::vector<Entry> readEntries(const QByteArray &file, const TagInfo &tag, char fill,
                               const QString &name);

// A whole .cdx with one ascending tag over character keys; entries must be sorted already.
QByteArray build(const QString &tagName, const QString &expression, int keyLength,
                 const std::vector<Entry> &sorted);

} // namespace db::cdx
