#include "platform/db/cdx.h"

#include "platform/db/dbf.h"

#include <algorithm>
#include <set>

namespace db::cdx {

namespace {

constexpr int kNode = 512;
constexpr int kLeafHeader = 24;
constexpr int kInteriorHeader = 12;

quint32 le32(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 le16(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint16(p[0] | p[1] << 8);
}
quint32 be32(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}
void putLe32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void putLe16(QByteArray &b, qsizetype at, quint16 v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void putBe32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * (3 - i))) & 0xFF);
}

[[noreturn]] void bad(const QString &name, const QString &why)
{
    throw DbError(name, QStringLiteral("damaged index file: ") + why);
}

// Header of a compact index (the file header or a tag header) at offset.
TagInfo readHeader(const QByteArray &file, quint32 offset, const QString &name)
{
    if (qint64(offset) + 2 * kNode > file.size() || offset % kNode != 0)
        bad(name, QStringLiteral("tag header outside the file"));
    TagInfo t;
    t.headerOffset = offset;
    t.rootOffset = le32(file, offset);
    t.keyLength = le16(file, offset + 12);
    t.options = quint8(file[offset + 14]);
    t.descending = le16(file, offset + 502) != 0;
    if (t.keyLength <= 0 || t.keyLength > 240)
        bad(name, QStringLiteral("key length %1").arg(t.keyLength));
    // The pool holds the key expression, then the FOR expression, each ended by a zero byte.
    const QByteArray pool = file.mid(offset + kNode, kNode);
    const qsizetype end1 = pool.indexOf('\0');
    t.expression = QString::fromLatin1(pool.left(end1 < 0 ? pool.size() : end1));
    if (end1 >= 0) {
        const qsizetype end2 = pool.indexOf('\0', end1 + 1);
        t.forExpression = QString::fromLatin1(pool.mid(end1 + 1, end2 < 0 ? -1 : end2 - end1 - 1));
    }
    return t;
}

// Walks the leaves of the tree rooted at root from left to right.
std::vector<Entry> walk(const QByteArray &file, quint32 root, int keyLength, char fill,
                        const QString &name)
{
    const qsizetype maxNodes = file.size() / kNode;
    auto checkNode = [&](quint32 off) {
        if (off % kNode != 0 || qint64(off) + kNode > file.size() || off < quint32(2 * kNode))
            bad(name, QStringLiteral("node pointer %1 outside the file").arg(off));
    };
    // Descend along the first entries to the leftmost leaf.
    quint32 node = root;
    for (qsizetype depth = 0;; ++depth) {
        if (depth > maxNodes)
            bad(name, QStringLiteral("index tree has a loop"));
        checkNode(node);
        const quint16 attr = le16(file, node);
        if (attr & 2)
            break;
        const quint16 count = le16(file, node + 2);
        if (count == 0)
            return {};
        if (kInteriorHeader + keyLength + 8 > kNode)
            bad(name, QStringLiteral("interior entry larger than a node"));
        node = be32(file, node + kInteriorHeader + keyLength + 4);
    }

    std::vector<Entry> out;
    std::set<quint32> seen;
    while (node != 0xFFFFFFFFu) {
        checkNode(node);
        if (!seen.insert(node).second || qsizetype(seen.size()) > maxNodes)
            bad(name, QStringLiteral("leaf chain has a loop"));
        if (!(le16(file, node) & 2))
            bad(name, QStringLiteral("leaf chain reaches an interior node"));
        const int count = le16(file, node + 2);
        const quint32 recMask = le32(file, node + 14);
        const int recBits = quint8(file[node + 20]);
        const int dupBits = quint8(file[node + 21]);
        const int trailBits = quint8(file[node + 22]);
        const int bytes = quint8(file[node + 23]);
        if (bytes < 1 || bytes > 8 || recBits + dupBits + trailBits > bytes * 8 || recBits > 32
            || dupBits > 16 || trailBits > 16)
            bad(name, QStringLiteral("leaf entry layout"));
        if (kLeafHeader + count * bytes > kNode)
            bad(name, QStringLiteral("too many keys in a leaf"));
        const quint64 dupMask = (quint64(1) << dupBits) - 1;
        const quint64 trailMask = (quint64(1) << trailBits) - 1;
        int keyEnd = kNode; // key bytes are taken from the end of the node downwards
        QByteArray prev(keyLength, fill);
        for (int i = 0; i < count; ++i) {
            quint64 v = 0;
            for (int b = 0; b < bytes; ++b)
                v |= quint64(quint8(file[node + kLeafHeader + i * bytes + b])) << (8 * b);
            const quint32 rec = quint32(v & recMask);
            const int dup = int((v >> recBits) & dupMask);
            const int trail = int((v >> (recBits + dupBits)) & trailMask);
            const int stored = keyLength - dup - trail;
            if (stored < 0)
                bad(name, QStringLiteral("key counts exceed the key length"));
            keyEnd -= stored;
            if (keyEnd < kLeafHeader + count * bytes)
                bad(name, QStringLiteral("keys overlap the entries"));
            QByteArray key = prev.left(dup);
            key.append(file.constData() + node + keyEnd, stored);
            key.append(QByteArray(trail, fill));
            out.push_back({key, rec});
            prev = key;
        }
        node = le32(file, node + 8);
    }
    return out;
}

int bitsFor(quint64 n)
{
    int b = 0;
    while ((quint64(1) << b) <= n)
        ++b;
    return b;
}

struct LeafLayout {
    int recBits, dupBits, trailBits, bytes;
};

LeafLayout layoutFor(int keyLength, quint32 maxRec)
{
    LeafLayout l;
    l.dupBits = l.trailBits = bitsFor(quint64(keyLength));
    const int need = bitsFor(maxRec) + 2 * l.dupBits;
    l.bytes = std::max(2, (need + 7) / 8);
    l.recBits = std::min(32, l.bytes * 8 - 2 * l.dupBits);
    return l;
}

// Builds leaves for sorted entries at consecutive offsets from first; returns the nodes.
std::vector<QByteArray> buildLeaves(const std::vector<Entry> &entries, int keyLength, char fill,
                                    const LeafLayout &l, std::vector<qsizetype> &lastIndex)
{
    std::vector<QByteArray> nodes;
    qsizetype i = 0;
    do {
        QByteArray node(kNode, '\0');
        putLe16(node, 0, 2);
        putLe32(node, 4, 0xFFFFFFFFu);
        putLe32(node, 8, 0xFFFFFFFFu);
        putLe32(node, 14, l.recBits >= 32 ? 0xFFFFFFFFu : (quint32(1) << l.recBits) - 1);
        node[18] = char((1 << l.dupBits) - 1);
        node[19] = char((1 << l.trailBits) - 1);
        node[20] = char(l.recBits);
        node[21] = char(l.dupBits);
        node[22] = char(l.trailBits);
        node[23] = char(l.bytes);
        int free = kNode - kLeafHeader;
        int count = 0;
        int keyEnd = kNode;
        const QByteArray *prev = nullptr;
        for (; i < qsizetype(entries.size()); ++i) {
            const QByteArray &key = entries[size_t(i)].key;
            int trail = 0;
            while (trail < keyLength && key[keyLength - 1 - trail] == fill)
                ++trail;
            int dup = 0;
            if (prev) {
                while (dup < keyLength - trail && key[dup] == (*prev)[dup])
                    ++dup;
            }
            const int stored = keyLength - dup - trail;
            if (l.bytes + stored > free)
                break;
            quint64 v = quint64(entries[size_t(i)].recno) | quint64(dup) << l.recBits
                        | quint64(trail) << (l.recBits + l.dupBits);
            for (int b = 0; b < l.bytes; ++b)
                node[kLeafHeader + count * l.bytes + b] = char((v >> (8 * b)) & 0xFF);
            keyEnd -= stored;
            std::copy(key.constData() + dup, key.constData() + dup + stored, node.data() + keyEnd);
            free -= l.bytes + stored;
            ++count;
            prev = &key;
        }
        putLe16(node, 2, quint16(count));
        putLe16(node, 12, quint16(free));
        nodes.push_back(node);
        lastIndex.push_back(i - 1);
    } while (i < qsizetype(entries.size()));
    return nodes;
}

void link(std::vector<QByteArray> &level, quint32 firstOffset)
{
    for (size_t k = 0; k < level.size(); ++k) {
        putLe32(level[k], 4, k == 0 ? 0xFFFFFFFFu : firstOffset + quint32(k - 1) * kNode);
        putLe32(level[k], 8, k + 1 == level.size() ? 0xFFFFFFFFu : firstOffset + quint32(k + 1) * kNode);
    }
}

// The tree of one compact index, its nodes starting at firstOffset; returns nodes and root.
QByteArray buildTree(const std::vector<Entry> &entries, int keyLength, char fill, quint32 firstOffset,
                     quint32 &root)
{
    quint32 maxRec = 0;
    for (const Entry &e : entries)
        maxRec = std::max(maxRec, e.recno);
    const LeafLayout l = layoutFor(keyLength, maxRec);
    std::vector<qsizetype> last;
    std::vector<QByteArray> level = buildLeaves(entries, keyLength, fill, l, last);
    QByteArray out;
    quint32 offset = firstOffset;
    // Children of the next level: their last key, its record number, their offset.
    struct Child {
        QByteArray key;
        quint32 recno;
        quint32 offset;
    };
    std::vector<Child> children;
    for (size_t k = 0; k < level.size(); ++k) {
        const Entry *e = last[k] >= 0 ? &entries[size_t(last[k])] : nullptr;
        children.push_back({e ? e->key : QByteArray(keyLength, fill), e ? e->recno : 0,
                            offset + quint32(k) * kNode});
    }
    const int perInterior = std::max(2, (kNode - kInteriorHeader) / (keyLength + 8));
    while (true) {
        link(level, offset);
        if (level.size() == 1) {
            putLe16(level[0], 0, quint16(le16(level[0], 0) | 1));
            for (const QByteArray &n : level)
                out.append(n);
            root = offset;
            return out;
        }
        for (const QByteArray &n : level)
            out.append(n);
        offset += quint32(level.size()) * kNode;
        std::vector<QByteArray> up;
        std::vector<Child> upChildren;
        for (size_t c = 0; c < children.size(); c += size_t(perInterior)) {
            QByteArray node(kNode, '\0');
            const size_t n = std::min(children.size() - c, size_t(perInterior));
            putLe16(node, 2, quint16(n));
            for (size_t j = 0; j < n; ++j) {
                const Child &ch = children[c + j];
                const qsizetype at = kInteriorHeader + qsizetype(j) * (keyLength + 8);
                std::copy(ch.key.constBegin(), ch.key.constEnd(), node.data() + at);
                putBe32(node, at + keyLength, ch.recno);
                putBe32(node, at + keyLength + 4, ch.offset);
            }
            const Child &lastChild = children[c + n - 1];
            upChildren.push_back({lastChild.key, lastChild.recno, offset + quint32(up.size()) * kNode});
            up.push_back(node);
        }
        level = std::move(up);
        children = std::move(upChildren);
    }
}

void writeHeader(QByteArray &file, quint32 at, quint32 root, int keyLength, quint8 options,
                 const QByteArray &expression)
{
    putLe32(file, at, root);
    putLe16(file, at + 12, quint16(keyLength));
    file[at + 14] = char(options);
    file[at + 15] = 1;
    const quint16 exprLen = quint16(expression.size() + 1);
    putLe16(file, at + 504, exprLen);
    putLe16(file, at + 506, 1);
    putLe16(file, at + 510, exprLen);
    std::copy(expression.constBegin(), expression.constEnd(), file.data() + at + kNode);
}

} // namespace

std::vector<TagInfo> readTags(const QByteArray &file, const QString &name)
{
    if (file.size() < 3 * kNode || file.size() % kNode != 0)
        bad(name, QStringLiteral("size %1 is not a whole number of nodes").arg(file.size()));
    const TagInfo dir = readHeader(file, 0, name);
    if (!(dir.options & 0x40))
        bad(name, QStringLiteral("not a compound index"));
    std::vector<TagInfo> tags;
    for (const Entry &e : walk(file, dir.rootOffset, dir.keyLength, ' ', name)) {
        TagInfo t = readHeader(file, e.recno, name);
        t.name = QString::fromLatin1(e.key).trimmed();
        tags.push_back(t);
    }
    return tags;
}

std::vector<Entry> readEntries(const QByteArray &file, const TagInfo &tag, char fill, const QString &name)
{
    return walk(file, tag.rootOffset, tag.keyLength, fill, name);
}

QByteArray build(const QString &tagName, const QString &expression, int keyLength,
                 const std::vector<Entry> &sorted)
{
    constexpr quint32 kTagHeader = 3 * kNode;
    constexpr quint32 kTagNodes = 5 * kNode;
    QByteArray file(kTagNodes, '\0');

    // Tag directory: one entry, the tag name padded to 10, pointing at the tag header.
    QByteArray dirKey = tagName.toUpper().toLatin1().left(10);
    dirKey.append(QByteArray(10 - dirKey.size(), ' '));
    quint32 dirRoot = 0;
    const QByteArray dirTree = buildTree({{dirKey, kTagHeader}}, 10, ' ', 2 * kNode, dirRoot);
    writeHeader(file, 0, dirRoot, 10, 0xE0, QByteArray());
    std::copy(dirTree.constBegin(), dirTree.constEnd(), file.data() + 2 * kNode);

    quint32 root = 0;
    const QByteArray tree = buildTree(sorted, keyLength, ' ', kTagNodes, root);
    writeHeader(file, kTagHeader, root, keyLength, 0x60, expression.toLatin1());
    file.append(tree);
    return file;
}

} // namespace db::cdx
