// File access of the table layer: positioned reads and writes, locks, new files, header bytes.

#include "platform/db/dbffile.h"

#include "platform/clock/clock.h"
#include "platform/text/cp1251.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

namespace db::detail {
namespace {

// The mutex guards both hooks below. Each function holds it only while reading and calling a hook,
// and never during its own system call.
std::mutex hookMutex;
Table::WriteHook writeHook;
Table::SyncHook syncHook;

// A valid name has 1 to 10 ASCII characters: a letter first, then letters, digits or underscores.
// For example "AMOUNT_1" passes, while "1AMOUNT" and "_X" fail. Ten matches the name bytes
// buildHeader copies into each field descriptor.
bool validFieldName(const QString &n)
{
    if (n.isEmpty() || n.size() > 10 || !(n[0].isLetter() && n[0].unicode() < 128))
        return false;
    return std::all_of(n.begin(), n.end(), [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('_'));
    });
}

} // namespace

QString errnoText(int e)
{
    return qt_error_string(e);
}

DbError systemFailure(const QString &name, const QString &what, int e, const QString &refused)
{
    DbError error(name, what + errnoText(e), e);
    error.setRefused(refused);
    return error;
}

void writeAt(int fd, const char *data, qint64 size, qint64 offset, const QString &name)
{
    // A write hook gets the full size and returns how many bytes really reach the file, clamped
    // into [0, size]. A hook returning 100 for a 512-byte write lets 100 bytes through and then
    // throws "write interrupted", as a cut-off write would.
    qint64 allowed = size;
    {
        std::lock_guard lock(hookMutex);
        if (writeHook)
            allowed = std::clamp<qint64>(writeHook(size), 0, size);
    }
    qint64 done = 0;
    // pwrite may write less than asked, so the loop advances by what was written. A zero return
    // sets no errno and is reported as ENOSPC.
    while (done < allowed) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(allowed - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw systemFailure(name, QStringLiteral("cannot write: "), n < 0 ? errno : ENOSPC);
        done += n;
    }
    if (allowed < size)
        throw DbError(name, QStringLiteral("cannot write: write interrupted"));
}

void syncData(int fd, const QString &name)
{
    // The hook's answer decides the sync. 0 lets fdatasync run, -1 skips it without error, and any
    // other value is thrown as if fdatasync had failed with that error number.
    int failure = 0;
    {
        std::lock_guard lock(hookMutex);
        if (syncHook)
            failure = syncHook(name);
    }
    if (failure == -1)
        return;
    if (failure == 0 && ::fdatasync(fd) != 0)
        failure = errno;
    if (failure != 0)
        throw systemFailure(name, QStringLiteral("cannot write to disk: "), failure);
}

// Stops early only at end of file, so the result is below size exactly when the file is shorter.
// For example, 100 bytes asked at offset 950 of a 1000-byte file returns 50; callers must compare.
qint64 readAt(int fd, char *data, qint64 size, qint64 offset, const QString &name)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw systemFailure(name, QStringLiteral("cannot read: "), errno);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

qint64 fileSize(int fd, const QString &name)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw systemFailure(name, QStringLiteral("cannot read: "), errno);
    return st.st_size;
}

// The suffix match ignores case, so "ORDERS.DBF" gives "ORDERS" and "orders" stays as it is. Only
// one suffix is removed.
QString baseOf(const QString &name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive))
        base.chop(4);
    return base;
}

void syncDir(const QString &dir)
{
    // An open or fsync failure passes without a report; syncNewName is the variant that throws.
    Fd d(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        ::fsync(d.get());
}

void syncNewName(const QString &dir, const QString &name)
{
    // Uses the same hook convention as syncData, but the hook is asked with the directory's path.
    int failure = 0;
    {
        std::lock_guard lock(hookMutex);
        if (syncHook)
            failure = syncHook(dir);
    }
    if (failure == -1)
        return;
    if (failure == 0) {
        Fd d(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() < 0 || ::fsync(d.get()) != 0)
            failure = errno;
        // A file system that cannot sync a directory keeps its names by its own rules.
        if (failure == EINVAL || failure == ENOTSUP)
            failure = 0;
    }
    if (failure != 0)
        throw systemFailure(name, QStringLiteral("cannot write to disk: "), failure);
}

void checkFields(const std::vector<FieldDef> &fields, const QString &name)
{
    if (fields.empty())
        throw DbError(name, QStringLiteral("a table needs at least one field"));
    // Starts at 1 for the flag byte that leads each record; buildHeader also starts field offsets
    // at 1.
    int length = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef &f = fields[i];
        auto bad = [&](const QString &why) { throw DbError(name, QStringLiteral("field %1: %2").arg(f.name, why)); };
        if (!validFieldName(f.name))
            bad(QStringLiteral("invalid name"));
        for (size_t j = 0; j < i; ++j) {
            // Each name is compared with every earlier one, so the second of a pair is the one
            // reported.
            if (text::sameText(fields[j].name, f.name))
                bad(QStringLiteral("name used twice"));
        }
        switch (f.type) {
        case 'C':
            if (f.width < 1 || f.width > 254 || f.decimals != 0)
                bad(QStringLiteral("character width must be 1 to 254"));
            break;
        case 'N':
            // Width 10 allows 0 to 8 decimals. Width 1 allows none, since any positive decimals
            // exceed 1 - 2.
            if (f.width < 1 || f.width > 20 || f.decimals < 0 || (f.decimals > 0 && f.decimals > f.width - 2))
                bad(QStringLiteral("numeric width 1 to 20, decimals below width - 1"));
            break;
        case 'L':
            if (f.width != 1 || f.decimals != 0)
                bad(QStringLiteral("logical width must be 1"));
            break;
        case 'D':
            if (f.width != 8 || f.decimals != 0)
                bad(QStringLiteral("date width must be 8"));
            break;
        default:
            bad(QStringLiteral("type %1 cannot be created").arg(QChar::fromLatin1(f.type)));
        }
        length += f.width;
    }
    // For example, 20 fields of width 200 give 1 + 4000 = 4001 bytes and are refused.
    if (length > 4000)
        throw DbError(name, QStringLiteral("record longer than 4000 bytes"));
}

QByteArray buildHeader(const Header &base, const std::vector<FieldDef> &fields, quint32 count,
                       const QByteArray &tail)
{
    // A 32-byte file header comes first, then one 32-byte descriptor per field, the 0x0D
    // terminator and the tail. Three fields and a 263-byte tail give 32 + 96 + 1 + 263 = 392.
    const int headerLength = 32 + 32 * int(fields.size()) + 1 + int(tail.size());
    QByteArray h(headerLength, '\0');
    char *p = h.data();
    p[0] = char(base.version);
    const QDate today = clock_seam::now().date();
    // The date of last change is stored as year minus 1900, month and day, one byte each.
    p[1] = char(today.year() - 1900);
    p[2] = char(today.month());
    p[3] = char(today.day());
    putLe32(p + 4, count);
    putLe16(p + 8, quint16(headerLength));
    int offset = 1;
    for (const FieldDef &f : fields)
        offset += f.width;
    putLe16(p + 10, quint16(offset));
    p[28] = char(base.flags);
    p[29] = char(base.codePage);
    offset = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
        char *d = p + 32 + 32 * i;
        // The name is upper-cased, converted to CP1251 and cut to 10 bytes. Byte 10 stays zero
        // from the fill and ends the name.
        const QByteArray n = text::toCp1251(fields[i].name.toUpper()).left(10);
        std::memcpy(d, n.constData(), size_t(n.size()));
        d[11] = fields[i].type;
        putLe32(d + 12, quint32(offset));
        d[16] = char(fields[i].width & 0xFF);
        // For character fields byte 17 holds the high byte of the width; for the other types it
        // holds the decimals.
        d[17] = char(fields[i].type == 'C' ? (fields[i].width >> 8) : fields[i].decimals);
        offset += fields[i].width;
    }
    p[32 + 32 * fields.size()] = 0x0D;
    std::memcpy(p + 32 + 32 * fields.size() + 1, tail.constData(), size_t(tail.size()));
    return h;
}

QByteArray blankRecord(const Header &h)
{
    // Every byte starts as a space, which also leaves the flag byte blank. Binary fields are then
    // zeroed at their offsets.
    QByteArray r(h.recordLength, ' ');
    for (size_t i = 0; i < h.fields.size(); ++i) {
        if (isBinaryType(h.fields[i]))
            std::memset(r.data() + h.offsets[i], 0, size_t(h.fields[i].width));
    }
    return r;
}

void setWriteHook(Table::WriteHook hook)
{
    std::lock_guard lock(hookMutex);
    // An empty hook switches it off, because callers test the hook before calling it.
    writeHook = std::move(hook);
}

void setSyncHook(Table::SyncHook hook)
{
    std::lock_guard lock(hookMutex);
    syncHook = std::move(hook);
}

} // namespace db::detail
