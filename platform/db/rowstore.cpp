/*
 * Serves records of a Table from a cache of fixed-size blocks. record() turns a record number into
 * a block index and tries the last block used, then searches the rest. A miss reads the block from
 * the table, evicting the least recently stamped block once the cap is reached. value() and
 * values() decode fields from the cached bytes on every call. reset() sets the block geometry from
 * the record length; invalidate() only drops the blocks.
 */
#include "platform/db/rowstore.h"

#include <algorithm>

namespace db {

namespace {
// Big enough that a scan reads in few calls, small enough that a grid's screen costs little.
constexpr qsizetype kBlockBytes = 64 * 1024;
} // namespace

void RowStore::reset(const Table *table, quint32 count)
{
    table_ = table;
    count_ = table ? count : 0;
    recordLength_ = table ? std::max(1, table->recordLength()) : 1;
    // For a record length of 300, a block holds 65536 / 300 = 218 records. The cap is then 8 MiB /
    // (218 × 300) = 128 blocks, and never below 4.
    blockRecords_ = quint32(std::max<qsizetype>(1, kBlockBytes / recordLength_));
    keptBlocks_ = size_t(std::max<qsizetype>(4, keptBytes_ / (qsizetype(blockRecords_) * recordLength_)));
    blocks_.clear();
    blocks_.shrink_to_fit();
    last_ = 0;
}

void RowStore::invalidate()
{
    blocks_.clear();
    last_ = 0;
}

const char *RowStore::record(quint32 rec) const
{
    if (!table_ || rec >= count_)
        return nullptr;
    const quint32 index = rec / blockRecords_;
    const quint32 at = rec % blockRecords_;
    const auto inBlock = [&](Block &b) -> const char * {
        b.used = ++clock_;
        // A block read short holds fewer than blockRecords_ records, and a position past its
        // records gives nullptr. Each touch takes a new stamp from clock_ for eviction.
        return at < b.records ? b.bytes.constData() + qsizetype(at) * recordLength_ : nullptr;
    };
    if (last_ < blocks_.size() && blocks_[last_].index == index)
        return inBlock(blocks_[last_]);
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].index == index) {
            last_ = i;
            return inBlock(blocks_[i]);
        }
    }
    Block b;
    b.index = index;
    const quint32 first = index * blockRecords_;
    try {
        ++reads_;
        // The last block is shorter. With 1000 records and 218 per block, block 4 starts at 872
        // and reads min(218, 128) = 128 records.
        b.records = table_->readRawUnchecked(first, std::min(blockRecords_, count_ - first), b.bytes);
    } catch (const DbError &) {
        return nullptr;   // not kept: the next ask tries the file again
    }
    if (blocks_.size() < keptBlocks_) {
        blocks_.push_back(std::move(b));
        last_ = blocks_.size() - 1;
    } else {
        // Evicts the block with the oldest stamp, and the new block takes its slot.
        last_ = size_t(std::min_element(blocks_.begin(), blocks_.end(), [](const Block &x, const Block &y) {
                           return x.used < y.used;
                       }) - blocks_.begin());
        blocks_[last_] = std::move(b);
    }
    return inBlock(blocks_[last_]);
}

Value RowStore::value(quint32 rec, int field) const
{
    const char *r = record(rec);
    if (!r)
        return {};
    const Header &h = table_->header();
    if (field < 0 || size_t(field) >= h.fields.size())
        return {};
    const FieldDef &f = h.fields[size_t(field)];
    return decodeField(f, QByteArrayView(r + h.offsets[size_t(field)], f.width));
}

std::vector<Value> RowStore::values(quint32 rec) const
{
    if (!table_)
        return {};
    const Header &h = table_->header();
    std::vector<Value> out(h.fields.size());
    if (const char *r = record(rec)) {
        for (size_t i = 0; i < h.fields.size(); ++i)
            out[i] = decodeField(h.fields[i], QByteArrayView(r + h.offsets[i], h.fields[i].width));
    }
    return out;
}

} // namespace db
