#pragma once
// The records of an open table, read when they are asked for: a block of neighbouring records is
// read in one call and the blocks used last are kept (about 8 MiB), and a value is decoded from
// the block's bytes each time it is asked for. A table of millions of rows thus costs the blocks
// in use, not its values; a small table ends up wholly in the kept blocks.
//
//     db::RowStore rows;
//     rows.reset(&table, table.recordCount());   // the records visible now; table outlives it
//     db::Value v = rows.value(rec, field);       // Null when the record cannot be read
//     table.update(...);  rows.invalidate();       // after a write through the table
//
// A record that cannot be read (an I/O error, a file cut short by someone else) reads as blank:
// the callers are a grid painting and a search, where an exception has no one to go to.
// One thread at a time, like the table.

#include "platform/db/dbf.h"

#include <QByteArray>

#include <vector>

namespace db {

class RowStore {
public:
    // keptBytes: about how much of the table's bytes stays read (at least four blocks).
    explicit RowStore(qsizetype keptBytes = 8 << 20) : keptBytes_(keptBytes) {}

    // Serves records [0, count) of table; a null table serves nothing.
    void reset(const Table *table = nullptr, quint32 count = 0);
    // Forgets the bytes read, so the next values come from the file again.
    void invalidate();
    quint32 count() const { return count_; }

    Value value(quint32 rec, int field) const;
    std::vector<Value> values(quint32 rec) const;

    // Reads so far (for tests: a block is read once while it stays kept).
    quint64 blockReads() const { return reads_; }

private:
    struct Block {
        quint32 index = 0;
        quint32 records = 0;
        quint64 used = 0;
        QByteArray bytes;
    };
    // The record's bytes, or nullptr when it cannot be read.
    const char *record(quint32 rec) const;

    const Table *table_ = nullptr;
    quint32 count_ = 0;
    quint32 blockRecords_ = 1;
    int recordLength_ = 0;
    qsizetype keptBytes_;
    size_t keptBlocks_ = 4;
    mutable std::vector<Block> blocks_;
    mutable size_t last_ = 0;   // the block used last, tried first
    mutable quint64 clock_ = 0;
    mutable quint64 reads_ = 0;
};

} // namespace db
