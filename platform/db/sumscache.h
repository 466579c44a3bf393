#pragma once
// Inside of the sums (sqlsums.h): the cache of aggregates, by table file and its identity, shared
// by the connections of the process. Kept on the same rule as the decoded rows (sqlvtab.h):
// only for a file that has settled, and dropped when the file is no longer as it was.

#include "platform/db/sumsaggregate.h"

#include <QString>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace db::sqlsums {

struct Entry {
    sqlvtab::Snapshot::Key key;
    std::vector<FieldDef> fields;
    std::map<std::string, std::shared_ptr<const Sums>> sums;     // by statement shape
    std::map<std::string, std::shared_ptr<const Sorted>> sorted; // by key fields and sort field
    qint64 bytes = 0;
};

struct Store {
    std::mutex mutex;
    std::list<QString> lru; // most recent first
    std::unordered_map<QString, std::pair<Entry, std::list<QString>::iterator>> byPath;
    qint64 bytes = 0;
    qint64 limit = qint64(64) << 20;

    void trim()
    {
        while (bytes > limit && !lru.empty()) {
            const auto it = byPath.find(lru.back());
            bytes -= it->second.first.bytes;
            byPath.erase(it);
            lru.pop_back();
        }
    }
    // The entry of path when it was made for the file as it is now (key).
    Entry *find(const QString &path, const sqlvtab::Snapshot::Key &key)
    {
        const auto it = byPath.find(path);
        if (it == byPath.end() || !(it->second.first.key == key))
            return nullptr;
        lru.splice(lru.begin(), lru, it->second.second);
        return &it->second.first;
    }
    Entry &entryFor(const sqlvtab::Snapshot &s)
    {
        auto it = byPath.find(s.path);
        if (it != byPath.end() && !(it->second.first.key == s.key)) {
            bytes -= it->second.first.bytes;
            lru.erase(it->second.second);
            byPath.erase(it);
            it = byPath.end();
        }
        if (it == byPath.end()) {
            lru.push_front(s.path);
            it = byPath.emplace(s.path, std::make_pair(Entry{}, lru.begin())).first;
            it->second.first.key = s.key;
            it->second.first.fields = s.fields;
        }
        return it->second.first;
    }
    template <class T>
    void keep(const sqlvtab::Snapshot &s, std::map<std::string, std::shared_ptr<const T>> Entry::*part,
              const std::string &name, const std::shared_ptr<const T> &value)
    {
        if (!s.settled || value->bytes() > limit)
            return;
        Entry &e = entryFor(s);
        if ((e.*part).emplace(name, value).second) {
            e.bytes += value->bytes();
            bytes += value->bytes();
        }
        trim();
    }
};

// The one cache of the process; its mutex is held across every use.
Store &store();

} // namespace db::sqlsums
