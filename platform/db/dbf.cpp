/*
 * Implements the table layer over a single .dbf file with at most one index tag kept in a sibling
 * .cdx file, plus a block-reading Cursor and a TableHold lock. Table::open finds the file without
 * regard to case, opens and flock()s it shared or exclusive, retries while another process renames
 * a new file into its place, reads the header and decides which tag applies. Row writes take the
 * WriteLock and go through Impl::change: the new index is built in a file of its own first, the
 * bytes to be touched are saved, the table is written, and on any failure the saved bytes are put
 * back. addFields and pack need the table opened exclusively; they write a whole new file and
 * rename it over the old one. A process-wide list of registered tags is shared under a mutex.
 */
#include "platform/db/dbf.h"

#include "platform/clock/clock.h"
#include "platform/db/cdx.h"
#include "platform/db/dbffile.h"
#include "platform/files/files.h"
#include "platform/text/cp1251.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

using namespace detail;

// ---------------------------------------------------------------- known index tags

namespace {
// Process-wide and guarded by tagsMutex; entries are keyed by a table's base name, compared by
// text::sameText, so each name has at most one entry.
std::mutex tagsMutex;
std::vector<std::pair<QString, IndexTag>> knownTags;

// Returns the first entry whose name matches the file's base name, so a full file name and a bare
// name find the same tag.
std::optional<IndexTag> registeredTag(const QString &fileName)
{
    const QString base = baseOf(fileName);
    std::lock_guard lock(tagsMutex);
    for (const auto &[name, tag] : knownTags) {
        if (text::sameText(name, base))
            return tag;
    }
    return std::nullopt;
}
} // namespace

// Overwrites the entry of an already-registered name instead of adding a second one. Table::open
// applies the tag only when the caller names none and the table has every field of the key.
void Table::registerIndexTag(const QString &tableName, const IndexTag &tag)
{
    const QString base = baseOf(tableName);
    std::lock_guard lock(tagsMutex);
    for (auto &[name, known] : knownTags) {
        if (text::sameText(name, base)) {
            known = tag;
            return;
        }
    }
    knownTags.emplace_back(base, tag);
}

// ---------------------------------------------------------------- table

struct Table::Impl {
    // The directory the table was opened from; temporary files and a computed sibling .cdx name
    // are placed here.
    QString dir;
    QString path;
    QString name;      // file name, for messages
    QString cdxPath;
    // The descriptor that carries this process's flock; replaceWith swaps it for the new file's
    // descriptor.
    Fd fd;
    // A cached copy of the header. Writes keep recordCount and flags current, but visible() always
    // reads the count from disk again.
    Header header;
    bool exclusive = false;
    // Always false for an exclusive open (see open), so exclusive opens are always read-write.
    bool readOnly = false;
    // Set only when the key resolves to character fields; unset means no index is read or written.
    std::optional<IndexTag> tag;
    bool tagUnsupported = false;   // a readable .cdx whose key this layer cannot compute
    // Positions in header.fields of the key's parts, in expression order; all are 'C' fields.
    // Empty when no tag applies.
    std::vector<int> keyFields;
    // While set, change() skips the index and raises indexDirty instead; setIndexDeferred(false)
    // or the destructor rebuilds it once.
    bool indexDeferred = false;
    bool indexDirty = false;

    // The bytes a write may change, kept to put them back when a later step fails.
    struct Saved {
        qint64 size = 0;   // of the file
        QByteArray head;   // the first 32 bytes: date, count, flags
        qint64 at = 0;     // the record area written ...
        QByteArray bytes;  // ... and its bytes before, up to the old end of the file
    };

    // The record count read from offset 4 of the file at the time of the call, passed with the
    // current file size to visibleRecords, so rows appended by another process are seen.
    quint32 visible() const;
    void writeHeaderCount(quint32 count);
    // New records written at at marked deleted, the file ended after them and the count raised
    // to count: a reader sees none of them until their flags are written live.
    void appendHidden(const QByteArray &records, qint64 at, qsizetype length, quint32 count);
    // The new index for the records as they are, with record rec read as newRecord when given
    // (rec one past the last: a record to come), written to a file of its own and synced.
    void prepareIndex(std::optional<TempFile> &out, quint32 rec = 0, const QByteArray *newRecord = nullptr) const;
    // Puts the prepared index in the old one's place.
    void commitIndex(TempFile &tmp);
    // Sets the structural-index flag at byte 28 when it is not set yet.
    void markIndexed();
    // Writes a complete index for the records as they stand; does nothing without a tag.
    void rebuildIndex();
    // Keeps the file size, the first 32 bytes and the bytes from at for up to length bytes, for
    // restore().
    Saved save(qint64 at, qint64 length) const;
    // Puts the saved bytes back; throws why when the system refuses.
    void restore(const Saved &s);
    // One write of the table, all or nothing with its index: writeTable writes record rec as
    // newRecord (and what goes with it) over the area saved from at.
    void change(quint32 rec, const QByteArray &newRecord, qint64 at, qint64 length,
                const std::function<void()> &writeTable);
    // Yields the key's field positions, or an empty vector when any part is missing or is not a
    // character field.
    std::vector<int> resolveKey(const IndexTag &t) const;
    // The key is the raw field bytes concatenated, so keys compare byte by byte at a fixed width.
    QByteArray key(const char *record) const;
    // Throws for a read-only open and for a table whose .cdx has a tag this layer cannot compute.
    void requireWritable() const;
    // Run before a rewrite: an index that cannot be replaced is refused before any file is
    // touched.
    void requireIndexReplaceable() const;
    // Puts the new table file in the old one's place and makes it the open table.
    void replaceWith(TempFile &tmp, Header &&h);
};

namespace {

// No table of the name in dir: the file looked for is named, so a message can say where.
DbError notFound(const QString &dir, const QString &name)
{
    // The refused path names the file that was looked for, with the .dbf suffix added when
    // missing: "Sp_area" in dir gives dir/Sp_area.dbf.
    DbError e(name, QStringLiteral("table not found in %1").arg(dir), ENOENT);
    const bool withSuffix = name.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive);
    e.setRefused(QDir(dir).filePath(withSuffix ? name : name + QStringLiteral(".dbf")));
    return e;
}

// Reads 32 bytes to learn the header length (little-endian at offset 8), then the whole header.
// std::max keeps at least 32 bytes when the stored length is smaller, and a short second read is
// passed on at its real length for parseHeader to judge.
Header readHeaderFrom(int fd, const QString &name)
{
    QByteArray head(32, '\0');
    if (readAt(fd, head.data(), 32, 0, name) < 32)
        throw DbError(name, QStringLiteral("not a valid table: file shorter than a header"));
    const int hl = le16(head.constData() + 8);
    QByteArray all(std::max(hl, 32), '\0');
    const qint64 got = readAt(fd, all.data(), all.size(), 0, name);
    return parseHeader(QByteArrayView(all.constData(), got), name);
}

// Prefers an existing .cdx of any case. Otherwise it builds a name whose suffix case follows the
// table's: "AREA.DBF" gives "AREA.CDX", "Area.Dbf" gives "Area.cdx", since the test for ".DBF" is
// case-sensitive.
QString siblingCdx(const QString &dir, const QString &dbfFile)
{
    const QString base = baseOf(dbfFile);
    const QString found = files::findNoCase(dir, base + QStringLiteral(".cdx"));
    if (!found.isEmpty())
        return QDir(dir).filePath(found);
    const bool upper = dbfFile.endsWith(QLatin1String(".DBF"));
    return QDir(dir).filePath(base + (upper ? QStringLiteral(".CDX") : QStringLiteral(".cdx")));
}

// Returns an empty array when the file cannot be opened; cdx::readTags then judges the empty
// bytes.
QByteArray readWholeFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

quint32 Table::Impl::visible() const
{
    char count[4];
    // A file too short to hold the count shows no rows.
    if (readAt(fd.get(), count, 4, 4, name) < 4)
        return 0;
    Header h = header;
    h.recordCount = le32(count);
    return visibleRecords(h, fileSize(fd.get(), name));
}

// The count first (one aligned 4-byte write inside the first sector; skipped when it stands
// already), then the date of the last update.
void Table::Impl::writeHeaderCount(quint32 count)
{
    // The count is written only when it differs, so an update that leaves it unchanged writes the
    // date alone.
    if (count != header.recordCount) {
        char c[4];
        putLe32(c, count);
        writeAt(fd.get(), c, 4, 4, name);
        header.recordCount = count;
    }
    // Bytes 1 to 3 hold the year less 1900, then the month and the day, from the clock seam's
    // current date.
    char date[3];
    const QDate today = clock_seam::now().date();
    date[0] = char(today.year() - 1900);
    date[1] = char(today.month());
    date[2] = char(today.day());
    writeAt(fd.get(), date, 3, 1, name);
}

// Splits the expression at '+' and trims each part: "NUM + NAME" resolves to the positions of NUM
// and NAME. When a name occurs twice among the fields, the last match wins. One unusable part
// empties the whole result.
std::vector<int> Table::Impl::resolveKey(const IndexTag &t) const
{
    std::vector<int> out;
    const QStringList parts = t.expression.split(QLatin1Char('+'));
    for (const QString &part : parts) {
        const QString field = part.trimmed();
        int found = -1;
        for (size_t i = 0; i < header.fields.size(); ++i) {
            if (text::sameText(header.fields[i].name, field))
                found = int(i);
        }
        if (found < 0 || header.fields[size_t(found)].type != 'C')
            return {};
        out.push_back(found);
    }
    return out;
}

QByteArray Table::Impl::key(const char *record) const
{
    QByteArray k;
    for (int f : keyFields)
        k.append(record + header.offsets[size_t(f)], header.fields[size_t(f)].width);
    return k;
}

// Every record's first byte is set to '*' at steps of length: with length 50 and three records,
// bytes 0, 50 and 100. The end marker follows, then the count at offset 4. The caller writes the
// live bytes over them afterwards.
void Table::Impl::appendHidden(const QByteArray &records, qint64 at, qsizetype length, quint32 count)
{
    QByteArray bytes = records;
    for (qsizetype i = 0; i < bytes.size(); i += length)
        bytes[i] = '*';
    bytes.append(kEndMarker);
    writeAt(fd.get(), bytes.constData(), bytes.size(), at, name);
    // A file longer than the new end would keep old bytes past the end marker; truncating ends it
    // just after the marker.
    if (fileSize(fd.get(), name) > at + bytes.size()) {
        if (::ftruncate(fd.get(), at + bytes.size()) != 0)
            throw systemFailure(name, QStringLiteral("cannot write: "), errno);
    }
    char c[4];
    putLe32(c, count);
    writeAt(fd.get(), c, 4, 4, name);
    header.recordCount = count;
}

void Table::Impl::requireWritable() const
{
    if (readOnly)
        throw DbError(name, QStringLiteral("table is open for reading only"));
    if (tagUnsupported)
        throw DbError(name, QStringLiteral("its index cannot be kept up to date, so it is not written"));
}

// A rewrite of the table replaces its index after the table: an index this user may only read
// is refused before either is touched.
void Table::Impl::requireIndexReplaceable() const
{
    // Without a tag, no index is replaced.
    if (!tag)
        return;
    // cdxPath is empty when open found no index; the name the sibling would have is checked
    // instead.
    const QString cdx = cdxPath.isEmpty() ? siblingCdx(dir, QFileInfo(path).fileName()) : cdxPath;
    if (!files::mayReplace(cdx))
        throw systemFailure(QFileInfo(cdx).fileName(), QStringLiteral("cannot write: "), errno, cdx);
}

// Reads every visible record in blocks of 1024, deleted ones included, and gives each an entry
// with its 1-based record number. tag must be set and cdxPath filled in, since both are used
// directly. The built file is synced before returning, so commitIndex only has to rename it.
void Table::Impl::prepareIndex(std::optional<TempFile> &out, quint32 rec, const QByteArray *newRecord) const
{
    const quint32 n = visible();
    std::vector<cdx::Entry> entries;
    entries.reserve(size_t(n) + 1);
    const int rl = header.recordLength;
    QByteArray buf;
    for (quint32 first = 0; first < n; first += 1024) {
        const quint32 count = std::min<quint32>(1024, n - first);
        buf.resize(qsizetype(count) * rl);
        readAt(fd.get(), buf.data(), buf.size(), header.headerLength + qint64(first) * rl, name);
        for (quint32 i = 0; i < count; ++i)
            entries.push_back({key(buf.constData() + qsizetype(i) * rl), first + i + 1});
    }
    // Replaces the key of an existing record, or adds one past the end: for an append, rec equals
    // n, so the new entry has number n + 1.
    if (newRecord) {
        if (rec < entries.size())
            entries[rec].key = key(newRecord->constData());
        else
            entries.push_back({key(newRecord->constData()), rec + 1});
    }
    // The sort is stable, so equal keys stay in ascending record number, the same order
    // indexOrder() gives.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const cdx::Entry &a, const cdx::Entry &b) { return a.key < b.key; });
    int keyLength = 0;
    for (int f : keyFields)
        keyLength += header.fields[size_t(f)].width;
    // The key length is the sum of the key fields' widths, the same bytes key() concatenates.
    const QByteArray file = cdx::build(tag->name, tag->expression, keyLength, entries);
    const QString cdxName = QFileInfo(cdxPath).fileName();
    out.emplace(dir, cdxName, cdxName);
    out->keepAccessOf(cdxPath, cdxName);
    writeAt(out->fd.get(), file.constData(), file.size(), 0, cdxName);
    out->sync(cdxName);
}

// rename() replaces the old index in one step; keep is set only after it succeeds, and the
// directory is synced so the new name lasts.
void Table::Impl::commitIndex(TempFile &tmp)
{
    const QString cdxName = QFileInfo(cdxPath).fileName();
    if (::rename(QFile::encodeName(tmp.path).constData(), QFile::encodeName(cdxPath).constData()) != 0)
        throw systemFailure(cdxName, QStringLiteral("cannot replace the index file: "), errno, dir);
    tmp.keep = true;
    syncDir(dir); // the new index's name on disk too
}

void Table::Impl::markIndexed()
{
    if (!(header.flags & kFlagStructuralCdx)) {
        const char flags = char(header.flags | kFlagStructuralCdx);
        writeAt(fd.get(), &flags, 1, 28, name);
        header.flags = quint8(flags);
    }
}

// Fills in cdxPath when open left it empty, then builds, commits and flags the index in that
// order.
void Table::Impl::rebuildIndex()
{
    if (!tag)
        return;
    if (cdxPath.isEmpty())
        cdxPath = siblingCdx(dir, QFileInfo(path).fileName());
    std::optional<TempFile> tmp;
    prepareIndex(tmp);
    commitIndex(*tmp);
    markIndexed();
}

// length may run past the end of the file: appends pass the largest qint64, and the bytes kept run
// to the old end. When at lies beyond the end, nothing is kept; each array is cut to what was
// actually read.
Table::Impl::Saved Table::Impl::save(qint64 at, qint64 length) const
{
    Saved s;
    s.size = fileSize(fd.get(), name);
    s.head.resize(32);
    s.head.resize(readAt(fd.get(), s.head.data(), 32, 0, name));
    s.at = at;
    s.bytes.resize(std::max<qint64>(0, std::min(length, s.size - at)));
    s.bytes.resize(readAt(fd.get(), s.bytes.data(), s.bytes.size(), at, name));
    return s;
}

// Truncates a file that grew, then writes back the saved bytes and the head, and reloads count and
// flags into the cached header. Every step is tried even after one fails; the error reported is
// the last one recorded, and a write of zero bytes is reported as ENOSPC.
void Table::Impl::restore(const Saved &s)
{
    // Not through the test hook: putting back bytes that were there needs no new space.
    int failure = 0;
    const auto put = [&](const QByteArray &bytes, qint64 at) {
        for (qint64 done = 0; done < bytes.size();) {
            const ssize_t n = ::pwrite(fd.get(), bytes.constData() + done, size_t(bytes.size() - done), at + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = n < 0 ? errno : ENOSPC;
                return;
            }
            done += n;
        }
    };
    struct stat st {};
    // Only a file that grew past its saved size is cut; putting the saved bytes back restores the
    // rest.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > s.size && ::ftruncate(fd.get(), s.size) != 0)
        failure = errno;
    put(s.bytes, s.at);
    put(s.head, 0);
    if (s.head.size() == 32) {
        header.recordCount = le32(s.head.constData() + 4);
        header.flags = quint8(s.head[28]);
    }
    if (failure != 0)
        throw systemFailure(name, QStringLiteral("cannot put the table back as it was: "), failure);
}

// The order is: build the index file, save the bytes, write the table, set the index flag, sync
// the table, rename the index into place. A throw at any step before the rename leaves the
// prepared index unused and the old index in place.
void Table::Impl::change(quint32 rec, const QByteArray &newRecord, qint64 at, qint64 length,
                         const std::function<void()> &writeTable)
{
    // The index first, in a file of its own: where the disk is full this is what fails, with
    // nothing of the table written yet.
    std::optional<TempFile> index;
    // A deferred index is neither built nor committed here; only indexDirty records that it is
    // stale.
    const bool indexed = tag && !indexDeferred;
    if (indexed) {
        if (cdxPath.isEmpty())
            cdxPath = siblingCdx(dir, QFileInfo(path).fileName());
        prepareIndex(index, rec, &newRecord);
    }
    // Saved after the index is prepared, so a failure in preparing leaves the table untouched with
    // nothing to restore.
    const Saved before = save(at, length);
    try {
        writeTable();
        if (indexed) {
            markIndexed();
            // On disk before the new index takes the old one's place, so that a write the
            // system refuses late (a network share) is still taken back.
            syncData(fd.get(), name);
            commitIndex(*index);
        } else if (indexDeferred) {
            indexDirty = tag.has_value();
        }
    } catch (const DbError &e) {
        try {
            restore(before);
        } catch (const DbError &back) {
            throw DbError(e.object(), e.reason() + QStringLiteral("; ") + back.reason(), e.systemError());
        }
        throw;
    } catch (...) {
        restore(before);
        throw;
    }
}

// Syncs the new file and takes an exclusive flock on it before the rename, so anyone opening the
// new name meets the lock at once. Moving tmp.fd closes the old descriptor and with it the old
// file's lock. keyFields is resolved again because field positions may have moved.
void Table::Impl::replaceWith(TempFile &tmp, Header &&h)
{
    tmp.sync(name);
    if (::flock(tmp.fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw systemFailure(name, QStringLiteral("cannot lock the new file: "), errno);
    if (::rename(QFile::encodeName(tmp.path).constData(), QFile::encodeName(path).constData()) != 0)
        throw systemFailure(name, QStringLiteral("cannot replace the table file: "), errno, dir);
    tmp.keep = true;
    syncDir(dir);
    fd = std::move(tmp.fd);
    header = std::move(h);
    if (tag)
        keyFields = resolveKey(*tag);
}

Table::Table(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
Table::Table(Table &&) noexcept = default;
Table &Table::operator=(Table &&) noexcept = default;

// A dirty deferred index is rebuilt when the table goes away; a DbError is dropped.
Table::~Table()
{
    if (d_ && d_->indexDirty) {
        try {
            d_->rebuildIndex();
        } catch (const DbError &) {
            // Left for the next write or pack; a destructor cannot report it.
        }
    }
}

// indexDirty is cleared only after the rebuild succeeds, so a failed rebuild leaves it for the
// destructor to try again.
void Table::setIndexDeferred(bool deferred)
{
    d_->indexDeferred = deferred;
    if (!deferred && d_->indexDirty) {
        WriteLock lock(d_->fd.get(), d_->name);
        d_->rebuildIndex();
        d_->indexDirty = false;
    }
}

// Looks for the base name plus ".dbf" without regard to case, so "area", "AREA.DBF" and "Area.dbf"
// find the same file; empty when there is none.
QString Table::find(const QString &dir, const QString &name)
{
    const QString found = files::findNoCase(dir, baseOf(name) + QStringLiteral(".dbf"));
    return found.isEmpty() ? QString() : QDir(dir).filePath(found);
}

// Opens the file and locks it, then reads the header and settles the index. The tag comes from the
// caller, else from the registry, else from an announced .cdx holding exactly one usable tag.
Table Table::open(const QString &dir, const QString &name, const OpenOptions &opt)
{
    auto d = std::make_unique<Impl>();
    d->dir = dir;
    d->exclusive = opt.exclusive;
    // An exclusive open is always read-write, whatever readOnly asks.
    d->readOnly = opt.readOnly && !opt.exclusive;
    for (int attempt = 0;; ++attempt) {
        d->path = find(dir, name);
        d->name = d->path.isEmpty() ? name : QFileInfo(d->path).fileName();
        if (d->path.isEmpty() || !QFileInfo(d->path).isFile())
            throw notFound(dir, name);
        const QByteArray p = QFile::encodeName(d->path);
        // A read-only open asks the system for reading only, so the descriptor itself cannot
        // write.
        d->fd = Fd(::open(p.constData(), (d->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (d->fd.get() < 0)
            throw systemFailure(d->name, QStringLiteral("cannot open: "), errno);
        // The lock is not waited for; EWOULDBLOCK gets a message matching which side holds the
        // conflicting lock.
        if (::flock(d->fd.get(), (opt.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                throw DbError(d->name,
                              opt.exclusive ? QStringLiteral("table is in use by another program")
                                            : QStringLiteral("table is opened exclusively by another program"),
                              EWOULDBLOCK);
            throw systemFailure(d->name, QStringLiteral("cannot lock: "), errno);
        }
        // A rewrite by another process may have replaced the file between open and lock.
        struct stat a {}, b {};
        // When the descriptor and the path name the same inode on the same device, no rename came
        // between open and lock. Otherwise the loop opens the new file; assigning d->fd closes the
        // old descriptor and drops its lock.
        if (::fstat(d->fd.get(), &a) == 0 && ::stat(p.constData(), &b) == 0 && a.st_ino == b.st_ino
            && a.st_dev == b.st_dev)
            break;
        // Attempts 0 to 10 may retry, so the error comes after twelve opens that each found a
        // replaced file.
        if (attempt > 10)
            throw DbError(d->name, QStringLiteral("table keeps being replaced"));
    }
    d->header = readHeaderFrom(d->fd.get(), d->name);
    // The .cdx is looked for only when the header announces it or the caller names a tag:
    // a day table is opened without searching the directory for a sibling.
    const bool announced = d->header.flags & kFlagStructuralCdx;
    if (announced || opt.index)
        d->cdxPath = siblingCdx(dir, QFileInfo(d->path).fileName());

    // A tag the caller names is used as given; a registered one is dropped when its key does not
    // resolve on this table.
    std::optional<IndexTag> known = opt.index;
    if (!known) {
        // A registered tag applies only to a table that has the fields of its key.
        known = registeredTag(QFileInfo(d->path).fileName());
        if (known && d->resolveKey(*known).empty())
            known.reset();
    }
    // The tag applies when the header announces an index, the caller names one, or a sibling .cdx
    // exists. A named tag whose key is not all character fields throws rather than being ignored.
    if (known && (announced || opt.index || QFileInfo::exists(siblingCdx(dir, QFileInfo(d->path).fileName())))) {
        if (d->cdxPath.isEmpty())
            d->cdxPath = siblingCdx(dir, QFileInfo(d->path).fileName());
        d->tag = known;
        d->keyFields = d->resolveKey(*known);
        if (d->keyFields.empty())
            throw DbError(d->name, QStringLiteral("index key %1 is not made of character fields").arg(known->expression));
    } else if (announced && QFileInfo::exists(d->cdxPath)) {
        try {
            const QByteArray file = readWholeFile(d->cdxPath);
            const auto tags = cdx::readTags(file, QFileInfo(d->cdxPath).fileName());
            if (tags.size() == 1) {
                const IndexTag t{tags[0].name, tags[0].expression};
                d->keyFields = d->resolveKey(t);
                if (!d->keyFields.empty() && tags[0].forExpression.isEmpty() && !tags[0].descending
                    && !(tags[0].options & 0x01))
                    d->tag = t;
                else
                    d->tagUnsupported = true;
            } else if (!tags.empty()) {
                d->tagUnsupported = true;
            }
        } catch (const DbError &) {
            // A damaged index is not a reason to refuse the data; it is replaced only when
            // the caller names the tag.
        }
    }
    return Table(std::move(d));
}

namespace {

// A table of the fields without rows: its header and end marker.
QByteArray emptyTableBytes(const std::vector<FieldDef> &fields)
{
    Header base;
    base.version = 0x03;
    base.codePage = kCodePage1251;
    QByteArray bytes = buildHeader(base, fields, 0, {});
    bytes.append(kEndMarker);
    return bytes;
}

} // namespace

// The name gets ".dbf" unless it has it. find() refuses a table of the same name in any case. The
// file is written and synced under a temporary name, then linked to its real name; the index, when
// asked for, is built by an exclusive open afterwards.
void Table::create(const QString &dir, const QString &name, const std::vector<FieldDef> &fields,
                   const std::optional<IndexTag> &index)
{
    const QString fileName = name.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive) ? name : name + QStringLiteral(".dbf");
    if (!find(dir, name).isEmpty())
        throw DbError(fileName, QStringLiteral("table already exists"));
    if (!QFileInfo(dir).isDir())
        throw DbError(fileName, QStringLiteral("directory %1 does not exist").arg(dir));
    checkFields(fields, fileName);
    const QByteArray bytes = emptyTableBytes(fields);
    {
        // The block ends the temporary file's life before the new table is opened again below.
        TempFile tmp(dir, fileName, fileName);
        writeAt(tmp.fd.get(), bytes.constData(), bytes.size(), 0, fileName);
        tmp.sync(fileName);
        // link() refuses an existing name, so two creators cannot overwrite each other.
        const QString target = QDir(dir).filePath(fileName);
        if (::link(QFile::encodeName(tmp.path).constData(), QFile::encodeName(target).constData()) != 0)
            throw errno == EEXIST ? DbError(fileName, QStringLiteral("table already exists"))
                                  : systemFailure(fileName, QStringLiteral("cannot create: "), errno, dir);
        // The temporary file's lock is on the new table now: let it go at once.
        ::unlink(QFile::encodeName(tmp.path).constData());
        tmp.keep = true;
        tmp.fd.reset();
        // The table counts as made only once its name is on disk.
        try {
            // On a failure to sync the name, the new table is unlinked so no half-made table is
            // left behind.
            syncNewName(dir, fileName);
        } catch (const DbError &) {
            ::unlink(QFile::encodeName(target).constData());
            throw;
        }
    }
    if (index) {
        OpenOptions o;
        o.exclusive = true;
        o.index = index;
        // setIndex() builds the index over zero rows, creating the .cdx and setting the header
        // flag.
        open(dir, fileName, o).setIndex(index);
    }
}

const QString &Table::path() const { return d_->path; }
QString Table::name() const { return d_->name; }
const std::vector<FieldDef> &Table::fields() const { return d_->header.fields; }
int Table::recordLength() const { return d_->header.recordLength; }
bool Table::exclusive() const { return d_->exclusive; }
std::optional<IndexTag> Table::indexTag() const { return d_->tag; }
const Header &Table::header() const { return d_->header; }

// First field whose name matches without regard to case; -1 when none does.
int Table::fieldIndex(const QString &name) const
{
    const auto &f = d_->header.fields;
    for (size_t i = 0; i < f.size(); ++i) {
        if (text::sameText(f[i].name, name))
            return int(i);
    }
    return -1;
}

// Read from disk on each call, so it follows other processes' appends.
quint32 Table::recordCount() const { return d_->visible(); }

// Takes an OFD read lock on a byte far past any record, waiting for it and retrying on EINTR. The
// scope guard releases it on every exit, a throw from readAt included. A file too short for the
// count gives headerCount 0.
Table::Extent Table::extent() const
{
    // A read lock on the writers' byte: writers wait for it, readers do not wait for each other.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x7FFFFFFE;
    fl.l_len = 1;
    const int fd = d_->fd.get();
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR)
            throw systemFailure(d_->name, QStringLiteral("cannot lock for reading: "), errno);
    }
    const auto unlock = qScopeGuard([fd] {
        struct flock u {};
        u.l_type = F_UNLCK;
        u.l_whence = SEEK_SET;
        u.l_start = 0x7FFFFFFE;
        u.l_len = 1;
        ::fcntl(fd, F_OFD_SETLK, &u);
    });
    Extent e;
    char count[4];
    e.headerCount = readAt(fd, count, 4, 4, d_->name) < 4 ? 0 : le32(count);
    e.fileSize = fileSize(fd, d_->name);
    return e;
}

// Clamps to the visible count: with 10 visible rows, first 8 and count 1024 reads 2; a first at or
// past 10 clears out and returns 0.
quint32 Table::readRaw(quint32 first, quint32 count, QByteArray &out) const
{
    const quint32 n = d_->visible();
    if (first >= n) {
        out.clear();
        return 0;
    }
    return readRawUnchecked(first, std::min(count, n - first), out);
}

// Does not check the header count; a short read is cut to whole records: 130 bytes read with
// length 50 gives 2 records and 100 bytes.
quint32 Table::readRawUnchecked(quint32 first, quint32 count, QByteArray &out) const
{
    const int rl = d_->header.recordLength;
    out.resize(qsizetype(count) * rl);
    const qint64 got = readAt(d_->fd.get(), out.data(), out.size(), d_->header.headerLength + qint64(first) * rl, d_->name);
    count = quint32(got / rl);
    out.resize(qsizetype(count) * rl);
    return count;
}

namespace {
// The message counts records from 1, so record 0 is reported as record 1.
QByteArray readRecord(const Table &t, quint32 rec)
{
    QByteArray r;
    if (t.readRaw(rec, 1, r) != 1)
        throw DbError(t.name(), QStringLiteral("record %1 does not exist").arg(rec + 1));
    return r;
}
} // namespace

// A record is deleted when its flag byte is '*'.
bool Table::isDeleted(quint32 rec) const { return readRecord(*this, rec)[0] == '*'; }

// An out-of-range field throws before the record is read; the value is decoded from the field's
// slice of the record.
Value Table::value(quint32 rec, int field) const
{
    if (field < 0 || size_t(field) >= d_->header.fields.size())
        throw DbError(d_->name, QStringLiteral("no field number %1").arg(field));
    const QByteArray r = readRecord(*this, rec);
    const FieldDef &f = d_->header.fields[size_t(field)];
    return decodeField(f, QByteArrayView(r.constData() + d_->header.offsets[size_t(field)], f.width));
}

// Reads the record once and decodes every field in field order.
std::vector<Value> Table::values(quint32 rec) const
{
    const QByteArray r = readRecord(*this, rec);
    std::vector<Value> out;
    for (size_t i = 0; i < d_->header.fields.size(); ++i) {
        const FieldDef &f = d_->header.fields[i];
        out.push_back(decodeField(f, QByteArrayView(r.constData() + d_->header.offsets[i], f.width)));
    }
    return out;
}

namespace {
// Each value is encoded over its field's bytes; a later pair for the same field overwrites an
// earlier one. A bad field number throws before anything is written, since patch runs before the
// write starts.
void patch(const Header &h, QByteArray &record, const std::vector<std::pair<int, Value>> &fields, const QString &name)
{
    for (const auto &[i, v] : fields) {
        if (i < 0 || size_t(i) >= h.fields.size())
            throw DbError(name, QStringLiteral("no field number %1").arg(i));
        const QByteArray b = encodeField(h.fields[size_t(i)], v);
        std::memcpy(record.data() + h.offsets[size_t(i)], b.constData(), size_t(b.size()));
    }
}
} // namespace

// The record is built before the lock is taken; n is read under the lock, so the returned 0-based
// record number is the one actually written. Passing the largest length saves everything from at
// to the end of the file.
quint32 Table::append(const std::vector<std::pair<int, Value>> &fields)
{
    d_->requireWritable();
    QByteArray record = blankRecord(d_->header);
    patch(d_->header, record, fields, d_->name);
    WriteLock lock(d_->fd.get(), d_->name);
    const quint32 n = d_->visible();
    const qint64 at = d_->header.headerLength + qint64(n) * d_->header.recordLength;
    // rec is n, so prepareIndex adds the new key as record n + 1.
    d_->change(n, record, at, std::numeric_limits<qint64>::max(), [&] {
        // Readers differ in what makes a row exist: this layer trusts the header's count,
        // others read whole records up to the file's end or up to an end marker. So the row
        // is written marked deleted (every reader passes over it, even torn), then counted,
        // and only then made live by its one flag byte.
        QByteArray bytes = record;
        bytes[0] = '*';
        bytes.append(kEndMarker);
        writeAt(d_->fd.get(), bytes.constData(), bytes.size(), at, d_->name);
        if (fileSize(d_->fd.get(), d_->name) > at + bytes.size()) {
            if (::ftruncate(d_->fd.get(), at + bytes.size()) != 0)
                throw systemFailure(d_->name, QStringLiteral("cannot write: "), errno);
        }
        char count[4];
        putLe32(count, n + 1);
        writeAt(d_->fd.get(), count, 4, 4, d_->name);
        d_->header.recordCount = n + 1;
        // Writes the record's own first byte over the '*' written above, making the row live only
        // after it is counted.
        writeAt(d_->fd.get(), record.constData(), 1, at, d_->name);
        // The count already stands at n + 1 here, so only the date is written.
        d_->writeHeaderCount(n + 1);
    });
    return n;
}

// Value i goes to field i; a longer row throws from patch for the first missing field.
quint32 Table::appendRow(const std::vector<Value> &row)
{
    std::vector<std::pair<int, Value>> f;
    for (size_t i = 0; i < row.size(); ++i)
        f.emplace_back(int(i), row[i]);
    return append(f);
}

// The record is read and patched under the lock, so fields not named keep the values another
// writer left.
void Table::update(quint32 rec, const std::vector<std::pair<int, Value>> &fields)
{
    d_->requireWritable();
    WriteLock lock(d_->fd.get(), d_->name);
    QByteArray record = readRecord(*this, rec);
    patch(d_->header, record, fields, d_->name);
    const qint64 at = d_->header.headerLength + qint64(rec) * d_->header.recordLength;
    d_->change(rec, record, at, record.size(), [&] {
        writeAt(d_->fd.get(), record.constData(), record.size(), at, d_->name);
        // The count normally stays as it is, so this mostly stamps the date.
        d_->writeHeaderCount(d_->visible());
    });
}

// Only the flag byte is written and saved. prepareIndex reads deleted records as well, so the
// rebuilt index keeps the key of a record marked deleted.
void Table::markDeleted(quint32 rec, bool deleted)
{
    d_->requireWritable();
    WriteLock lock(d_->fd.get(), d_->name);
    QByteArray record = readRecord(*this, rec);
    record[0] = deleted ? '*' : ' ';
    const qint64 at = d_->header.headerLength + qint64(rec) * d_->header.recordLength;
    d_->change(rec, record, at, 1, [&] {
        writeAt(d_->fd.get(), record.constData(), 1, at, d_->name);
        d_->writeHeaderCount(d_->visible());
    });
}

// With a live index each row goes through append(), which rebuilds the whole index each time;
// otherwise all rows are built, hidden, counted and made live in one change().
quint32 Table::appendAll(const std::vector<std::vector<std::pair<int, Value>>> &rows)
{
    d_->requireWritable();
    if (d_->tag && !d_->indexDeferred) {
        quint32 first = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const quint32 rec = append(rows[i]);
            if (i == 0)
                first = rec;
        }
        return first;
    }
    const qsizetype length = d_->header.recordLength;
    QByteArray records;
    records.reserve(qsizetype(rows.size()) * length + 1);
    for (const auto &fields : rows) {
        QByteArray record = blankRecord(d_->header);
        patch(d_->header, record, fields, d_->name);
        records += record;
    }
    WriteLock lock(d_->fd.get(), d_->name);
    const quint32 n = d_->visible();
    if (rows.empty())
        return n;
    const quint32 count = n + quint32(rows.size());
    const qint64 at = d_->header.headerLength + qint64(n) * length;
    // No index is built in this branch, so only the first record is passed as newRecord.
    d_->change(n, records.left(length), at, std::numeric_limits<qint64>::max(), [&] {
        // as append() does each: written marked deleted, counted, then made live by the flags
        d_->appendHidden(records, at, length, count);
        // One write of the whole block puts the live flags and the data over the hidden records.
        writeAt(d_->fd.get(), records.constData(), records.size(), at, d_->name);
        d_->writeHeaderCount(count);
    });
    return n;
}

// With a live index, rows are marked one by one through markDeleted(). Otherwise the live rows are
// found in blocks of 4096, and the span from the first live row to the last is read, flagged and
// written back in one change(). Returns the number of rows marked.
quint32 Table::markAllDeleted()
{
    d_->requireWritable();
    const qsizetype length = d_->header.recordLength;
    if (d_->tag && !d_->indexDeferred) {
        quint32 marked = 0;
        // recordCount() is read again on each pass, so the loop follows the count on disk.
        for (quint32 rec = 0; rec < recordCount(); ++rec) {
            if (!isDeleted(rec)) {
                markDeleted(rec);
                ++marked;
            }
        }
        return marked;
    }
    WriteLock lock(d_->fd.get(), d_->name);
    const quint32 n = d_->visible();
    // the records from the first row not deleted to the last
    std::vector<quint32> live;
    QByteArray piece;
    for (quint32 first = 0; first < n;) {
        const quint32 got = readRawUnchecked(first, std::min<quint32>(n - first, 4096), piece);
        // A file shorter than its count ends the scan where the records end.
        if (got == 0)
            break;
        for (quint32 i = 0; i < got; ++i) {
            if (piece[qsizetype(i) * length] != '*')
                live.push_back(first + i);
        }
        first += got;
    }
    if (live.empty())
        return 0;
    // With live rows 3 and 7 the span is 5 records from row 3, and flags are set at offsets 0 and
    // 4 × length of the area.
    const qint64 at = d_->header.headerLength + qint64(live.front()) * length;
    QByteArray area;
    const quint32 span = live.back() - live.front() + 1;
    if (readRawUnchecked(live.front(), span, area) != span)
        throw DbError(d_->name, QStringLiteral("record %1 does not exist").arg(live.back() + 1));
    for (const quint32 rec : live)
        area[qsizetype(rec - live.front()) * length] = '*';
    d_->change(live.front(), area.left(length), at, area.size(), [&] {
        // only flags change: the records between are written back as they are
        writeAt(d_->fd.get(), area.constData(), area.size(), at, d_->name);
        d_->writeHeaderCount(d_->visible());
    });
    return quint32(live.size());
}

// Refused for any table with a tag, deferred or not. plan() runs under the write lock, so it sees
// the rows as no other writer can change them. Returns the 0-based number of the first appended
// row, which is the old count.
quint32 Table::changeRows(const std::function<RowChanges()> &plan)
{
    d_->requireWritable();
    if (d_->tag)
        throw DbError(d_->name, QStringLiteral("rows changed together need a table without an index"));
    const qsizetype length = d_->header.recordLength;
    WriteLock lock(d_->fd.get(), d_->name);
    const RowChanges changes = plan();
    const quint32 n = d_->visible();
    // The new bytes of every row rewritten, and its bytes before, to put back on a failure.
    std::vector<std::pair<qint64, QByteArray>> rewritten, old;
    for (const auto &[rec, fields] : changes.updates) {
        // Each update is checked against the count before anything is written; its old bytes are
        // kept for putting back.
        if (rec >= n)
            throw DbError(d_->name, QStringLiteral("record %1 does not exist").arg(rec + 1));
        QByteArray record = readRecord(*this, rec);
        old.emplace_back(d_->header.headerLength + qint64(rec) * length, record);
        patch(d_->header, record, fields, d_->name);
        rewritten.emplace_back(old.back().first, std::move(record));
    }
    QByteArray records;
    for (const auto &fields : changes.appends) {
        QByteArray record = blankRecord(d_->header);
        patch(d_->header, record, fields, d_->name);
        records += record;
    }
    // With nothing to update or append, nothing is written and the date stays as it was.
    if (rewritten.empty() && records.isEmpty())
        return n;
    const quint32 count = n + quint32(changes.appends.size());
    const qint64 at = d_->header.headerLength + qint64(n) * length;
    const Impl::Saved before = d_->save(at, std::numeric_limits<qint64>::max());
    // Puts back the rows and the rest; the rows not yet rewritten get their own bytes again.
    const auto putBack = [&] {
        int failure = 0;
        for (const auto &[where, bytes] : old) {
            for (qint64 put = 0; put < bytes.size();) {
                const ssize_t w = ::pwrite(d_->fd.get(), bytes.constData() + put, size_t(bytes.size() - put), where + put);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    failure = w < 0 ? errno : ENOSPC;
                    break;
                }
                put += w;
            }
        }
        d_->restore(before);
        if (failure != 0)
            throw systemFailure(d_->name, QStringLiteral("cannot put the table back as it was: "), failure);
    };
    try {
        if (!records.isEmpty()) {
            // as appendAll() does: written marked deleted and counted first
            d_->appendHidden(records, at, length, count);
        }
        for (const auto &[where, bytes] : rewritten)
            writeAt(d_->fd.get(), bytes.constData(), bytes.size(), where, d_->name);
        if (!records.isEmpty())
            writeAt(d_->fd.get(), records.constData(), records.size(), at, d_->name);
        d_->writeHeaderCount(count);
    } catch (const DbError &e) {
        try {
            putBack();
        } catch (const DbError &back) {
            throw DbError(e.object(), e.reason() + QStringLiteral("; ") + back.reason(), e.systemError());
        }
        throw;
    } catch (...) {
        putBack();
        throw;
    }
    return n;
}

// Builds a copy of the table with the new fields after the old ones and renames it into place.
// Refused without an exclusive open, for a name that is already used (compared without regard to
// case), and when the record length with its flag byte would pass 65500 or the field count 255.
void Table::addFields(const std::vector<FieldDef> &added)
{
    if (!d_->exclusive)
        throw DbError(d_->name, QStringLiteral("adding fields needs the table opened exclusively"));
    d_->requireWritable();
    d_->requireIndexReplaceable();
    std::vector<FieldDef> all = d_->header.fields;
    all.insert(all.end(), added.begin(), added.end());
    // Only the new fields are checked: the present ones may carry types this layer does not
    // create, and they are copied as they are.
    for (const FieldDef &f : d_->header.fields) {
        for (const FieldDef &a : added) {
            if (text::sameText(f.name, a.name))
                throw DbError(d_->name, QStringLiteral("field %1 exists already").arg(a.name));
        }
    }
    checkFields(added, d_->name);
    int length = 1;
    for (const FieldDef &f : all)
        length += f.width;
    if (length > 65500 || all.size() > 255)
        throw DbError(d_->name, QStringLiteral("too many fields for one table"));
    const Header &old = d_->header;
    // The old field descriptors end after the 32-byte header, 32 bytes per field and one
    // terminator byte: four fields end at 161. Header bytes beyond that are carried over into the
    // new header.
    const int oldEnd = 32 + 32 * int(old.fields.size()) + 1;
    QByteArray head(old.headerLength, '\0');
    readAt(d_->fd.get(), head.data(), head.size(), 0, d_->name);
    const QByteArray tail = head.mid(oldEnd);
    const quint32 n = d_->visible();
    QByteArray newHead = buildHeader(old, all, n, tail);
    Header h = parseHeader(newHead, d_->name);
    TempFile tmp(d_->dir, d_->name, d_->name);
    tmp.keepAccessOf(d_->path, d_->name);
    writeAt(tmp.fd.get(), newHead.constData(), newHead.size(), 0, d_->name);
    // New fields follow the old ones, so the tail of a blank record in the new layout fills each
    // copied record.
    const QByteArray blank = blankRecord(h).mid(old.recordLength);
    QByteArray in, out;
    qint64 at = h.headerLength;
    for (quint32 first = 0; first < n; first += 1024) {
        const quint32 count = readRaw(first, 1024, in);
        out.clear();
        for (quint32 i = 0; i < count; ++i) {
            out.append(in.constData() + qsizetype(i) * old.recordLength, old.recordLength);
            out.append(blank);
        }
        writeAt(tmp.fd.get(), out.constData(), out.size(), at, d_->name);
        at += out.size();
    }
    writeAt(tmp.fd.get(), &kEndMarker, 1, at, d_->name);
    d_->replaceWith(tmp, std::move(h));
    // The rebuild runs after the new file is in place, so keys are read from the new layout.
    d_->rebuildIndex();
}

// Copies only records not marked deleted into a new file, with the flag byte cleared, then renames
// it into place and rebuilds the index, since record numbers change.
void Table::pack(const PackOptions &opt)
{
    if (!d_->exclusive)
        throw DbError(d_->name, QStringLiteral("packing needs the table opened exclusively"));
    d_->requireWritable();
    d_->requireIndexReplaceable();
    const Header &old = d_->header;
    QByteArray head(old.headerLength, '\0');
    readAt(d_->fd.get(), head.data(), head.size(), 0, d_->name);
    const quint32 n = d_->visible();
    std::vector<int> logicals;
    for (size_t i = 0; i < old.fields.size(); ++i) {
        if (old.fields[i].type == 'L')
            logicals.push_back(old.offsets[i]);
    }
    TempFile tmp(d_->dir, d_->name, d_->name);
    tmp.keepAccessOf(d_->path, d_->name);
    QByteArray in, out;
    qint64 at = old.headerLength;
    quint32 kept = 0;
    for (quint32 first = 0; first < n; first += 1024) {
        const quint32 count = readRaw(first, 1024, in);
        out.clear();
        for (quint32 i = 0; i < count; ++i) {
            const char *r = in.constData() + qsizetype(i) * old.recordLength;
            if (r[0] == '*')
                continue;
            const qsizetype start = out.size();
            out.append(r, old.recordLength);
            out[start] = ' ';
            if (opt.emptyLogicalsToFalse) {
                for (int off : logicals) {
                    // strchr finds the string's terminator for a NUL byte, so c == '\0' is tested
                    // on its own; any other byte outside "TtYyFfNn" becomes 'F' as well.
                    const char c = out[start + off];
                    if (!std::strchr("TtYyFfNn", c) || c == '\0')
                        out[start + off] = 'F';
                }
            }
            ++kept;
        }
        writeAt(tmp.fd.get(), out.constData(), out.size(), at, d_->name);
        at += out.size();
    }
    // The end marker follows the kept records; the header, written after it, carries the date and
    // the count of records kept.
    writeAt(tmp.fd.get(), &kEndMarker, 1, at, d_->name);
    // Header last, with the count of what was written.
    const QDate today = clock_seam::now().date();
    head[1] = char(today.year() - 1900);
    head[2] = char(today.month());
    head[3] = char(today.day());
    putLe32(head.data() + 4, kept);
    writeAt(tmp.fd.get(), head.constData(), head.size(), 0, d_->name);
    Header h = old;
    h.recordCount = kept;
    d_->replaceWith(tmp, std::move(h));
    try {
        // The index is rebuilt from the packed file.
        d_->rebuildIndex();
    } catch (...) {
        // The old index points at records that moved: better none, and not announced, than a
        // wrong one. The next pack or write with the tag known writes it again.
        ::unlink(QFile::encodeName(d_->cdxPath).constData());
        const char flags = char(d_->header.flags & ~kFlagStructuralCdx);
        if (::pwrite(d_->fd.get(), &flags, 1, 28) == 1)
            d_->header.flags = quint8(flags);
        throw;
    }
}

// No tag removes the .cdx and clears the header flag; a tag is checked to resolve to character
// fields before it replaces the current one and the index is rebuilt. Works under the write lock
// but does not need an exclusive open.
void Table::setIndex(const std::optional<IndexTag> &tag)
{
    if (d_->readOnly)
        throw DbError(d_->name, QStringLiteral("table is open for reading only"));
    WriteLock lock(d_->fd.get(), d_->name);
    if (d_->cdxPath.isEmpty())
        d_->cdxPath = siblingCdx(d_->dir, QFileInfo(d_->path).fileName());
    if (!tag) {
        d_->tag.reset();
        d_->tagUnsupported = false;
        ::unlink(QFile::encodeName(d_->cdxPath).constData());
        const char flags = char(d_->header.flags & ~kFlagStructuralCdx);
        writeAt(d_->fd.get(), &flags, 1, 28, d_->name);
        d_->header.flags = quint8(flags);
        return;
    }
    const std::vector<int> k = d_->resolveKey(*tag);
    if (k.empty())
        throw DbError(d_->name, QStringLiteral("index key %1 is not made of character fields").arg(tag->expression));
    d_->tag = tag;
    d_->keyFields = k;
    d_->tagUnsupported = false;
    d_->rebuildIndex();
}

// Without a tag, physical order. With one, the records' keys (deleted ones included) are sorted in
// memory, stably, so equal keys keep record order. The order is cut to the keys actually read, so
// a file shorter than its count gives no numbers past its end.
std::vector<quint32> Table::indexOrder() const
{
    const quint32 n = d_->visible();
    std::vector<quint32> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (!d_->tag)
        return order;
    std::vector<QByteArray> keys;
    keys.reserve(n);
    QByteArray buf;
    const int rl = d_->header.recordLength;
    for (quint32 first = 0; first < n; first += 1024) {
        const quint32 count = readRaw(first, 1024, buf);
        for (quint32 i = 0; i < count; ++i)
            keys.push_back(d_->key(buf.constData() + qsizetype(i) * rl));
    }
    order.resize(keys.size());
    std::stable_sort(order.begin(), order.end(), [&](quint32 a, quint32 b) { return keys[a] < keys[b]; });
    return order;
}

QByteArray Table::indexKey(quint32 rec) const
{
    // Empty without a tag.
    if (!d_->tag)
        return {};
    return d_->key(readRecord(*this, rec).constData());
}

void Table::sync()
{
    syncData(d_->fd.get(), d_->name);
}

void Table::setWriteHook(WriteHook hook)
{
    // The hook is handed to detail::setWriteHook.
    detail::setWriteHook(std::move(hook));
}

void Table::setSyncHook(SyncHook hook)
{
    detail::setSyncHook(std::move(hook));
}

// ---------------------------------------------------------------- cursor

Cursor::Cursor(const Table &t, quint32 blockRecords)
    : t_(t),
      h_(t.header()),
      block_(blockRecords ? blockRecords : std::max<quint32>(1, quint32((256 * 1024) / t.recordLength()))),
      total_(t.recordCount()),
      reclen_(t.recordLength())
{
    // Each field's offset and width are kept for raw(). The default block holds as many records as
    // fit in 256 KiB, at least one: a length of 100 gives 2621. total_ is the count at
    // construction.
    for (size_t i = 0; i < h_.fields.size(); ++i)
        slices_.push_back({h_.offsets[i], h_.fields[i].width});
}

// The block starts at the record after rec_ and holds at most block_ records; past total_, or when
// nothing can be read, it returns false.
bool Cursor::nextBlock()
{
    const quint32 nextRec = rec_ + 1;
    if (nextRec >= total_)
        return false;
    blockFirst_ = nextRec;
    blockCount_ = t_.readRawUnchecked(nextRec, std::min(block_, total_ - nextRec), buf_);
    if (blockCount_ == 0) {
        total_ = nextRec; // the file shrank under us: stop cleanly
        return false;
    }
    rec_ = nextRec;
    inBlock_ = 0;
    return true;
}

// A field out of range gives an empty Value here rather than throwing as Table::value does.
Value Cursor::value(int field) const
{
    if (field < 0 || size_t(field) >= h_.fields.size())
        return {};
    return decodeField(h_.fields[size_t(field)], raw(field));
}

// --- TableHold ----------------------------------------------------------------------------------

namespace {

// One byte far beyond any record, below the write lock's.
constexpr off_t kHoldByte = 0x7FFFFFFD;

// 0 when taken, EAGAIN while another holds it, else the error.
int lockHold(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHoldByte;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return EAGAIN;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

// Returns nullopt when another holder has the byte, and throws for a missing file, a path that is
// not a file, or another error. The same inode check as open() guards against a renamed-in file; a
// retry drops the old descriptor and so its lock.
std::optional<TableHold> TableHold::tryTake(const QString &dir, const QString &name)
{
    for (int attempt = 0;; ++attempt) {
        const QString path = Table::find(dir, name);
        if (path.isEmpty())
            throw notFound(dir, name);
        const QString file = QFileInfo(path).fileName();
        if (!QFileInfo(path).isFile())
            throw DbError(file, QStringLiteral("not a file"));
        const QByteArray p = QFile::encodeName(path);
        Fd fd(::open(p.constData(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0)
            throw systemFailure(file, QStringLiteral("cannot open: "), errno);
        if (const int e = lockHold(fd.get()); e == EAGAIN)
            return std::nullopt;
        else if (e != 0)
            throw systemFailure(file, QStringLiteral("cannot lock: "), e);
        // A pack or a replacement may have put another file in its place meanwhile.
        struct stat a {}, b {};
        if (::fstat(fd.get(), &a) == 0 && ::stat(p.constData(), &b) == 0 && a.st_ino == b.st_ino
            && a.st_dev == b.st_dev)
            return TableHold(dir, path, fd.release());
        if (attempt > 10)
            throw DbError(file, QStringLiteral("table keeps being replaced"));
    }
}

// The source's descriptor becomes -1 so its destructor closes nothing.
TableHold::TableHold(TableHold &&o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1))
{
}

// The current descriptor is closed first, dropping its lock, before the other hold's is taken
// over.
TableHold &TableHold::operator=(TableHold &&o) noexcept
{
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        dir_ = std::move(o.dir_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

TableHold::~TableHold()
{
    if (fd_ >= 0)
        ::close(fd_);   // the last descriptor of its open file: the lock goes with it
}

// Writes an empty table with the given fields under a temporary name and takes the hold lock on it
// before the rename, so the hold passes to the new file without a gap. The .cdx is looked up
// before the rename and removed after it, since its keys belong to the old file.
void TableHold::replace(const std::vector<FieldDef> &fields)
{
    const QString file = QFileInfo(path_).fileName();
    checkFields(fields, file);
    const QByteArray bytes = emptyTableBytes(fields);
    TempFile tmp(dir_, file, file);
    tmp.keepAccessOf(path_, file);
    writeAt(tmp.fd.get(), bytes.constData(), bytes.size(), 0, file);
    tmp.sync(file);
    // Held before it has its name, so a copy waiting for the old file waits on.
    if (const int e = lockHold(tmp.fd.get()); e != 0)
        throw systemFailure(file, QStringLiteral("cannot lock the new file: "), e, tmp.path);
    const QString cdx = files::findNoCase(dir_, baseOf(file) + QStringLiteral(".cdx"));
    if (::rename(QFile::encodeName(tmp.path).constData(), QFile::encodeName(path_).constData()) != 0)
        throw systemFailure(file, QStringLiteral("cannot replace the table file: "), errno, dir_);
    tmp.keep = true;
    // The temporary file's own lock goes with its name: the holder opens the table as usual.
    ::flock(tmp.fd.get(), LOCK_UN);
    ::close(std::exchange(fd_, tmp.fd.release()));
    if (!cdx.isEmpty())
        ::unlink(QFile::encodeName(QDir(dir_).filePath(cdx)).constData());
    // The directory sync makes the new name and the removed index last.
    syncDir(dir_);
}

} // namespace db
