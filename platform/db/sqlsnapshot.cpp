// The decoded-table cache of the SQL layer: the visible records of a table file as read at one
// moment, kept by the file's identity, with their postings by key.

#include "platform/db/sqlvtab.h"

#include <QFileInfo>

#include <time.h>

#include <charconv>
#include <cstring>
#include <list>

namespace db::sqlvtab {

namespace {

// The key part of one field: a character field's trimmed bytes, a whole number's digits.
void appendFieldKey(std::string &key, const FieldDef &f, const char *p)
{
    if (kindOf(f) == Kind::Text) {
        Snapshot::appendKeyPart(key, trimmed(p, f.width));
        return;
    }
    const auto v = integerOf(f, p);
    if (!v) {
        key.push_back(char(0xFF)); // no number: never equal to one
        return;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *v).ptr;
    Snapshot::appendKeyPart(key, QByteArrayView(digits, end - digits));
}

struct Cache {
    using List = std::list<std::shared_ptr<const Snapshot>>;
    std::mutex mutex;
    List lru; // most recent first
    std::unordered_map<QString, List::iterator> byPath;
    qint64 bytes = 0;
    qint64 limit = qint64(16) << 20;

    void erase(List::iterator it)
    {
        bytes -= (*it)->bytes();
        byPath.erase((*it)->path);
        lru.erase(it);
    }
};

Cache &cache()
{
    static Cache c;
    return c;
}

qint64 nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool statKey(const QString &path, Snapshot::Key &k)
{
    return files::identity(path, k);
}


void trimCache(Cache &c)
{
    while (c.bytes > c.limit && !c.lru.empty())
        c.erase(std::prev(c.lru.end()));
}

} // namespace

namespace {

// Buffers of tables let go, kept for the next tables read.
struct Pool {
    std::mutex mutex;
    std::vector<QByteArray> raws;
    std::vector<std::vector<quint32>> lists;
};

// Never destroyed: the cache's tables give their buffers back to it during exit.
Pool &pool()
{
    static Pool *p = new Pool;
    return *p;
}

constexpr size_t kPooled = 4;

} // namespace

Snapshot::~Snapshot()
{
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    if (p.raws.size() < kPooled && raw.isDetached())
        p.raws.push_back(std::move(raw));
    if (p.lists.size() < kPooled)
        p.lists.push_back(std::move(live));
}

std::shared_ptr<const Snapshot::Postings> Snapshot::postings(const std::vector<int> &cols) const
{
    std::lock_guard lock(mutex_);
    if (auto it = postings_.find(cols); it != postings_.end())
        return it->second;
    // A counting sort of the rows by key. Rows of one key often come together, so the hash is
    // asked only when the key changes.
    auto post = std::make_shared<Postings>();
    std::vector<quint32> ids(live.size());
    std::vector<quint32> counts;
    std::string key;
    quint32 id = 0;
    const char *prev = nullptr;
    for (quint32 i = 0; i < live.size(); ++i) {
        const char *r = record(live[i]);
        bool same = prev != nullptr;
        for (size_t k = 0; same && k < cols.size(); ++k) {
            const int off = offsets[size_t(cols[k])];
            same = std::memcmp(r + off, prev + off, size_t(fields[size_t(cols[k])].width)) == 0;
        }
        prev = r;
        if (!same) {
            key.clear();
            for (int c : cols)
                appendFieldKey(key, fields[size_t(c)], r + offsets[size_t(c)]);
            const auto [it, added] = post->ranges.try_emplace(key, quint32(counts.size()), 0);
            if (added)
                counts.push_back(0);
            id = it->second.first;
        }
        ids[i] = id;
        ++counts[id];
    }
    std::vector<quint32> start(counts.size());
    quint32 sum = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        start[k] = sum;
        sum += counts[k];
    }
    for (auto &[k, range] : post->ranges) {
        const quint32 kid = range.first;
        range = {start[kid], start[kid] + counts[kid]};
    }
    post->positions.resize(live.size());
    for (quint32 i = 0; i < live.size(); ++i)
        post->positions[start[ids[i]]++] = i;
    postings_.emplace(cols, post);
    return post;
}

std::shared_ptr<const Snapshot> snapshot(const QString &path)
{
    Snapshot::Key k;
    const QString name = QFileInfo(path).fileName();
    if (!statKey(path, k))
        throw DbError(name, QStringLiteral("table not found"));
    Cache &c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (const auto found = c.byPath.find(path); found != c.byPath.end()) {
            const auto it = found->second;
            if ((*it)->key == k) {
                c.lru.splice(c.lru.begin(), c.lru, it);
                return c.lru.front();
            }
            c.erase(it);
        }
    }
    const qint64 readAt = nowNs();
    const QFileInfo fi(path);
    OpenOptions opt;
    opt.readOnly = true;
    Table t = Table::open(fi.absolutePath(), fi.fileName(), opt);
    auto s = std::make_shared<Snapshot>();
    {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        if (!p.raws.empty()) {
            s->raw = std::move(p.raws.back());
            p.raws.pop_back();
        }
        if (!p.lists.empty()) {
            s->live = std::move(p.lists.back());
            s->live.clear();
            p.lists.pop_back();
        }
    }
    s->path = path;
    s->key = k;
    s->fields = t.fields();
    s->offsets = t.header().offsets;
    s->recordLength = t.recordLength();
    const quint32 n = t.recordCount();
    const quint32 got = t.readRaw(0, n, s->raw);
    s->live.reserve(got);
    for (quint32 r = 0; r < got; ++r) {
        if (s->record(r)[0] != '*')
            s->live.push_back(r);
    }
    Snapshot::Key after;
    // A file changed just before it was read may change again without its times moving.
    const bool settled = k.settledAt(readAt);
    if (settled && statKey(path, after) && after == k) {
        s->settled = true;
        std::lock_guard lock(c.mutex);
        if (const auto found = c.byPath.find(path); found != c.byPath.end())
            c.erase(found->second); // read meanwhile by another thread
        c.lru.push_front(s);
        c.byPath[path] = c.lru.begin();
        c.bytes += s->bytes();
        trimCache(c);
    }
    return s;
}

bool fileKey(const QString &path, Snapshot::Key &key)
{
    return statKey(path, key);
}

void forget(const QString &path)
{
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    if (const auto found = c.byPath.find(path); found != c.byPath.end())
        c.erase(found->second);
}

void setCacheLimit(qint64 bytes)
{
    Cache &c = cache();
    std::lock_guard lock(c.mutex);
    c.limit = bytes;
    trimCache(c);
}

} // namespace db::sqlvtab
