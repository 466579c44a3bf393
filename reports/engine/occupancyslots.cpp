/*
 * Stores the slots of a streamed occupancy run as fixed 72-byte records, one per table line, so a
 * line's place is its row times the record size. reserve decides where they live: a vector for up
 * to kInMemory lines, else an unlinked temporary file into which any records already held are
 * copied. put turns slots into records at their rows, and at and range turn them back. at keeps
 * one block of kBlock lines under lock_, so reading in order costs one read per block.
 */
#include "reports/engine/occupancy.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace reports {

namespace {

// A slot as a record of fixed length: its times as seconds of the wall clock, its figures,
// which of them it has.
} // namespace

// Six 64-bit fields then six 32-bit ones: 48 + 24 = 72 bytes with no padding, which the
// static_assert keeps as the file's record length.
struct OccupancySlots::Record {
    qint64 start, peakAt, peak, lowest, capacity, capacityHighest;
    qint32 minutes, atOrAbove, withoutData, capacityUnknown, peakOffset;
    quint32 flags;
};
using Record = OccupancySlots::Record;
static_assert(sizeof(Record) == 72);

namespace {

// One bit per optional figure, because a stored 0 cannot tell "none" from a real zero.
enum : quint32 { HasPeak = 1, HasLowest = 2, HasCapacity = 4, HasHighest = 8, HasAtOrAbove = 16, HasOffset = 32, Damaged = 64, HasPeakAt = 128 };

// 1024 lines of 72 bytes: 73,728 bytes per read.
constexpr size_t kBlock = 1024;   // lines read at once

// Record {} zeroes every field, so a figure the slot lacks is stored as 0 with its flag clear.
Record recordOf(const OccupancySlot &s)
{
    Record r {};
    r.start = s.start.toSecsSinceEpoch();
    if (s.peakAt.isValid()) {
        r.peakAt = s.peakAt.toSecsSinceEpoch();
        r.flags |= HasPeakAt;
    }
    const auto put = [&r](auto &to, const auto &v, quint32 flag) {
        if (v) {
            to = *v;
            r.flags |= flag;
        }
    };
    put(r.peak, s.peak, HasPeak);
    put(r.lowest, s.lowest, HasLowest);
    put(r.capacity, s.capacity, HasCapacity);
    put(r.capacityHighest, s.capacityHighest, HasHighest);
    put(r.atOrAbove, s.atOrAbove, HasAtOrAbove);
    put(r.peakOffset, s.peakOffset, HasOffset);
    r.minutes = s.minutes;
    r.withoutData = s.withoutData;
    r.capacityUnknown = s.capacityUnknown;
    if (s.damaged)
        r.flags |= Damaged;
    return r;
}

// A flag left clear leaves its optional empty. An all-zero record, a line never written, gives a
// slot with no figures, start at second 0 and minutes 0. Times come back as UTC date-times of the
// stored seconds.
OccupancySlot slotOf(const Record &r)
{
    OccupancySlot s;
    s.start = QDateTime::fromSecsSinceEpoch(r.start, QTimeZone::utc());
    if (r.flags & HasPeakAt)
        s.peakAt = QDateTime::fromSecsSinceEpoch(r.peakAt, QTimeZone::utc());
    if (r.flags & HasPeak)
        s.peak = r.peak;
    if (r.flags & HasLowest)
        s.lowest = r.lowest;
    if (r.flags & HasCapacity)
        s.capacity = r.capacity;
    if (r.flags & HasHighest)
        s.capacityHighest = r.capacityHighest;
    if (r.flags & HasAtOrAbove)
        s.atOrAbove = r.atOrAbove;
    if (r.flags & HasOffset)
        s.peakOffset = r.peakOffset;
    s.minutes = r.minutes;
    s.withoutData = r.withoutData;
    s.capacityUnknown = r.capacityUnknown;
    s.damaged = r.flags & Damaged;
    return s;
}

QString systemReason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

std::shared_ptr<OccupancySlots> OccupancySlots::create()
{
    return std::shared_ptr<OccupancySlots>(new OccupancySlots);
}

// Called by one thread before any put. In memory the vector only grows, so put can assign its rows
// without resizing while other threads do the same.
bool OccupancySlots::reserve(size_t lines, QString *why)
{
    if (fd_ < 0 && lines <= kInMemory) {
        if (memory_.size() < lines)
            memory_.resize(lines, Record {});
        return true;
    }
    // Over the limit for the first time: records already held are written at row 0 on, and the
    // swap frees the vector's memory. Later calls find fd_ set and return true, since pwrite
    // extends the file as needed.
    if (fd_ < 0) {
        QByteArray name = QDir(QDir::tempPath()).filePath(QStringLiteral("ovimetra-occupancy-XXXXXX")).toLocal8Bit();
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            if (why)
                *why = QDir::tempPath() + QStringLiteral(": ") + systemReason(errno);
            return false;
        }
        // Gone from the folder at once: the figures leave with the process, however it ends.
        ::unlink(name.constData());
        std::vector<Record> held;
        held.swap(memory_);
        if (!held.empty() && !write(0, held, why))
            return false;
    }
    return true;
}

OccupancySlots::~OccupancySlots()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool OccupancySlots::put(size_t row, std::span<const OccupancySlot> lines, QString *why)
{
    if (fd_ < 0) {
        for (size_t i = 0; i < lines.size(); ++i)
            memory_.at(row + i) = recordOf(lines[i]);
        return true;
    }
    std::vector<Record> records;
    records.reserve(lines.size());
    for (const OccupancySlot &s : lines)
        records.push_back(recordOf(s));
    return write(row, records, why);
}

// pwrite takes its own offset, so threads putting different rows share no file position. Short
// writes continue where they stopped, EINTR is retried, and a write of 0 bytes is reported as
// ENOSPC.
bool OccupancySlots::write(size_t row, const std::vector<Record> &records, QString *why)
{
    const char *bytes = reinterpret_cast<const char *>(records.data());
    size_t left = records.size() * sizeof(Record);
    off_t at = off_t(row * sizeof(Record));
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (why)
                *why = QDir::tempPath() + QStringLiteral(": ") + systemReason(n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes += n;
        left -= size_t(n);
        at += n;
    }
    return true;
}

std::vector<OccupancySlot> OccupancySlots::range(size_t first, size_t count) const
{
    std::vector<OccupancySlot> out;
    out.reserve(count);
    if (fd_ < 0) {
        for (size_t i = first; i < first + count; ++i)
            out.push_back(i < memory_.size() ? reports::slotOf(memory_[i]) : OccupancySlot());
        return out;
    }
    // A read that ends early zero-fills the rest, so lines past the file's end come back as slots
    // without figures.
    std::vector<Record> records(count);
    char *bytes = reinterpret_cast<char *>(records.data());
    size_t left = count * sizeof(Record);
    off_t at = off_t(first * sizeof(Record));
    while (left > 0) {
        const ssize_t n = ::pread(fd_, bytes, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // never written (a line past the end): a slot without figures
            std::memset(bytes, 0, left);
            break;
        }
        bytes += n;
        left -= size_t(n);
        at += n;
    }
    for (const Record &r : records)
        out.push_back(reports::slotOf(r));
    return out;
}

OccupancySlot OccupancySlots::at(size_t row) const
{
    if (fd_ < 0)
        return row < memory_.size() ? reports::slotOf(memory_[row]) : OccupancySlot();
    const std::lock_guard<std::mutex> locked(lock_);
    if (row < blockFirst_ || row >= blockFirst_ + block_.size()) {
        blockFirst_ = row / kBlock * kBlock;
        block_ = range(blockFirst_, kBlock);
    }
    return block_[row - blockFirst_];
}

} // namespace reports
