#include "platform/db/dbf.h"

#include "platform/clock/clock.h"
#include "platform/db/cdx.h"
#include "platform/files/files.h"
#include "platform/text/cp1251.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

// ---------------------------------------------------------------- errors and values

DbError::DbError(const QString &what, const QString &why)
    : std::runtime_error((what + QStringLiteral(": ") + why).toStdString()),
      message_(what + QStringLiteral(": ") + why), object_(what), reason_(why)
{
}

QString Value::text() const
{
    struct V {
        QString operator()(std::monostate) const { return {}; }
        QString operator()(const QString &s) const { return s; }
        QString operator()(qint64 n) const { return QString::number(n); }
        QString operator()(double d) const { return QString::number(d, 'g', 15); }
        QString operator()(bool b) const { return b ? QStringLiteral("T") : QStringLiteral("F"); }
        QString operator()(const QDate &d) const { return d.toString(QStringLiteral("yyyyMMdd")); }
        QString operator()(const QDateTime &t) const { return t.toString(Qt::ISODateWithMs); }
    };
    return std::visit(V{}, v_);
}

qint64 Value::toInteger() const
{
    if (isInteger())
        return std::get<qint64>(v_);
    if (isReal())
        return qint64(std::llround(std::get<double>(v_)));
    if (isBool())
        return std::get<bool>(v_) ? 1 : 0;
    if (isText()) {
        bool ok = false;
        const qint64 n = std::get<QString>(v_).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

double Value::toReal() const
{
    if (isReal())
        return std::get<double>(v_);
    if (isText())
        return std::get<QString>(v_).trimmed().toDouble();
    return double(toInteger());
}

bool Value::toBool() const
{
    if (isBool())
        return std::get<bool>(v_);
    if (isInteger() || isReal())
        return toReal() != 0;
    return false;
}

// ---------------------------------------------------------------- field codec

namespace {

constexpr char kEndMarker = 0x1A;
constexpr quint8 kCodePage1251 = 0xC9;
constexpr quint8 kFlagStructuralCdx = 0x01;

quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}
quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint16(u[0] | u[1] << 8);
}
void putLe32(char *p, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}
void putLe16(char *p, quint16 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}

bool isBlank(QByteArrayView raw)
{
    return std::all_of(raw.begin(), raw.end(), [](char c) { return c == ' ' || c == '\0'; });
}

bool isBinaryType(const FieldDef &f)
{
    const char t = f.type;
    // Memo pointers of four bytes (Visual FoxPro) are binary; those of ten are digits.
    if ((t == 'M' || t == 'G' || t == 'P') && f.width == 4)
        return true;
    return t == 'I' || t == 'B' || t == 'Y' || t == 'T' || t == '0' || t == 'W' || t == 'V'
           || t == 'Q';
}

std::optional<double> parseReal(QByteArrayView raw)
{
    char buf[40];
    qsizetype n = 0;
    for (char c : raw) {
        if (c == ' ' || c == '\0')
            continue;
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
        if (n + 1 >= qsizetype(sizeof buf))
            return std::nullopt;
        buf[n++] = c;
    }
    if (n == 0)
        return std::nullopt;
    buf[n] = '\0';
    char *end = nullptr;
    const double d = std::strtod(buf, &end);
    if (end != buf + n || !std::isfinite(d))
        return std::nullopt;
    return d;
}

} // namespace

Value decodeField(const FieldDef &f, QByteArrayView raw)
{
    switch (f.type) {
    case 'C': {
        qsizetype n = raw.size();
        while (n > 0 && (raw[n - 1] == ' ' || raw[n - 1] == '\0'))
            --n;
        return Value(text::fromCp1251(raw.first(n)));
    }
    case 'N':
    case 'F': {
        if (isBlank(raw))
            return {};
        if (f.decimals == 0) {
            if (const auto i = parseInteger(raw))
                return Value(*i);
        }
        if (const auto d = parseReal(raw))
            return Value(*d);
        return {}; // garbage, such as the asterisks of an overflow, reads as no value
    }
    case 'L':
        if (raw.isEmpty())
            return {};
        switch (raw[0]) {
        case 'T': case 't': case 'Y': case 'y':
            return Value(true);
        case 'F': case 'f': case 'N': case 'n':
            return Value(false);
        default:
            return {};
        }
    case 'D': {
        if (raw.size() < 8 || isBlank(raw))
            return {};
        const QDate d = QDate::fromString(QString::fromLatin1(raw.first(8)), QStringLiteral("yyyyMMdd"));
        return d.isValid() ? Value(d) : Value();
    }
    case 'I':
        if (raw.size() < 4)
            return {};
        return Value(qint64(qint32(le32(raw.data()))));
    case 'B': {
        if (raw.size() < 8)
            return {};
        double d;
        std::memcpy(&d, raw.data(), 8);
        return Value(d);
    }
    case 'Y': {
        if (raw.size() < 8)
            return {};
        qint64 v;
        std::memcpy(&v, raw.data(), 8);
        return Value(double(v) / 10000.0);
    }
    case 'T': {
        if (raw.size() < 8)
            return {};
        const qint64 jd = qint32(le32(raw.data()));
        const qint64 ms = qint32(le32(raw.data() + 4));
        if (jd == 0 && ms == 0)
            return {};
        const QDate d = QDate::fromJulianDay(jd);
        if (!d.isValid() || ms < 0 || ms >= 86400000)
            return {};
        return Value(QDateTime(d, QTime::fromMSecsSinceStartOfDay(int(ms))));
    }
    default:
        return {};
    }
}

QByteArray encodeField(const FieldDef &f, const Value &v)
{
    auto fail = [&](const QString &why) { throw DbError(f.name, why); };
    switch (f.type) {
    case 'C': {
        const QByteArray b = text::toCp1251(v.text());
        if (b.size() > f.width)
            fail(QStringLiteral("text longer than %1 characters").arg(f.width));
        return b + QByteArray(f.width - b.size(), ' ');
    }
    case 'N':
    case 'F': {
        if (v.isNull() || (v.isText() && v.text().trimmed().isEmpty()))
            return QByteArray(f.width, ' ');
        QByteArray digits;
        if (v.isInteger() && f.decimals == 0) {
            digits = QByteArray::number(v.toInteger());
        } else {
            bool ok = true;
            const double d = v.isText() ? v.text().trimmed().toDouble(&ok) : v.toReal();
            if (!ok || !std::isfinite(d))
                fail(QStringLiteral("'%1' is not a number").arg(v.text()));
            digits = QByteArray::number(d, 'f', f.decimals);
            if (digits == "-0" || (digits.startsWith("-0.") && digits.count('0') == digits.size() - 2))
                digits.remove(0, 1);
        }
        if (v.isText() && f.decimals == 0 && v.text().trimmed().toDouble() != std::floor(v.text().trimmed().toDouble()))
            fail(QStringLiteral("'%1' is not a whole number").arg(v.text()));
        if (digits.size() > f.width)
            fail(QStringLiteral("%1 does not fit in %2 digits").arg(QString::fromLatin1(digits)).arg(f.width));
        return QByteArray(f.width - digits.size(), ' ') + digits;
    }
    case 'L':
        if (v.isNull())
            return QByteArray(f.width, ' ');
        if (v.isText()) {
            const QString t = v.text().trimmed().toUpper();
            if (t.isEmpty())
                return QByteArray(f.width, ' ');
            if (t == QLatin1String("T") || t == QLatin1String("TRUE") || t == QLatin1String("Y"))
                return QByteArray("T") + QByteArray(f.width - 1, ' ');
            if (t == QLatin1String("F") || t == QLatin1String("FALSE") || t == QLatin1String("N"))
                return QByteArray("F") + QByteArray(f.width - 1, ' ');
            fail(QStringLiteral("'%1' is not a logical value").arg(v.text()));
        }
        return QByteArray(v.toBool() ? "T" : "F") + QByteArray(f.width - 1, ' ');
    case 'D': {
        if (v.isNull())
            return QByteArray(f.width, ' ');
        QDate d = v.isDate() ? v.date() : v.isDateTime() ? v.dateTime().date() : QDate();
        if (v.isText()) {
            if (v.text().trimmed().isEmpty())
                return QByteArray(f.width, ' ');
            d = QDate::fromString(v.text().trimmed(), QStringLiteral("yyyyMMdd"));
        }
        if (!d.isValid() || d.year() < 1 || d.year() > 9999)
            fail(QStringLiteral("'%1' is not a date").arg(v.text()));
        return d.toString(QStringLiteral("yyyyMMdd")).toLatin1();
    }
    case 'I': {
        QByteArray b(4, '\0');
        const qint64 n = v.toInteger();
        if (n < INT32_MIN || n > INT32_MAX)
            fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(n));
        putLe32(b.data(), quint32(qint32(n)));
        return b;
    }
    default:
        fail(QStringLiteral("fields of type %1 cannot be written").arg(QChar::fromLatin1(f.type)));
    }
    return {};
}

// ---------------------------------------------------------------- header

Header parseHeader(QByteArrayView bytes, const QString &name)
{
    auto bad = [&](const QString &why) { throw DbError(name, QStringLiteral("not a valid table: ") + why); };
    if (bytes.size() < 32)
        bad(QStringLiteral("file shorter than a header"));
    Header h;
    const char *p = bytes.data();
    h.version = quint8(p[0]);
    h.lastUpdate = QDate(1900 + quint8(p[1]), std::clamp<int>(quint8(p[2]), 1, 12),
                         std::clamp<int>(quint8(p[3]), 1, 28));
    h.recordCount = le32(p + 4);
    h.headerLength = le16(p + 8);
    h.recordLength = le16(p + 10);
    h.flags = quint8(p[28]);
    h.codePage = quint8(p[29]);
    if (h.headerLength < 32 + 32 + 1)
        bad(QStringLiteral("header length %1").arg(h.headerLength));
    if (h.recordLength < 2)
        bad(QStringLiteral("record length %1").arg(h.recordLength));
    if (bytes.size() < h.headerLength)
        bad(QStringLiteral("file shorter than its header"));
    int offset = 1;
    for (qsizetype at = 32; at + 32 <= h.headerLength; at += 32) {
        if (p[at] == 0x0D)
            break;
        FieldDef f;
        const char *n = p + at;
        qsizetype len = 0;
        while (len < 11 && n[len] != '\0')
            ++len;
        f.name = text::fromCp1251(QByteArrayView(n, len)).trimmed();
        f.type = char(std::toupper(uchar(p[at + 11])));
        f.width = quint8(p[at + 16]);
        f.decimals = quint8(p[at + 17]);
        if (f.type == 'C' && f.decimals > 0 && h.version != 0x30 && h.version != 0x31 && h.version != 0x32) {
            // Character fields wider than 255 keep the high byte of the width in the decimals.
            f.width += f.decimals * 256;
            f.decimals = 0;
        } else if (f.type == 'C') {
            f.decimals = 0;
        }
        if (f.width == 0)
            bad(QStringLiteral("field %1 has no width").arg(f.name));
        if (offset + f.width > h.recordLength)
            bad(QStringLiteral("fields longer than the record length %1").arg(h.recordLength));
        h.offsets.push_back(offset);
        offset += f.width;
        h.fields.push_back(f);
    }
    if (h.fields.empty())
        bad(QStringLiteral("no fields"));
    return h;
}

quint32 visibleRecords(const Header &h, qint64 fileSize)
{
    const qint64 whole = fileSize > h.headerLength ? (fileSize - h.headerLength) / h.recordLength : 0;
    return quint32(std::min<qint64>(h.recordCount, whole));
}

// ---------------------------------------------------------------- file helpers

namespace {

std::mutex hookMutex;
Table::WriteHook writeHook;

QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

// Writes through the test hook; a short write is a failure.
void writeAt(int fd, const char *data, qint64 size, qint64 offset, const QString &name)
{
    qint64 allowed = size;
    {
        std::lock_guard lock(hookMutex);
        if (writeHook)
            allowed = std::clamp<qint64>(writeHook(size), 0, size);
    }
    qint64 done = 0;
    while (done < allowed) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(allowed - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw DbError(name, QStringLiteral("cannot write: ") + errnoText(errno));
        done += n;
    }
    if (allowed < size)
        throw DbError(name, QStringLiteral("cannot write: write interrupted"));
}

qint64 readAt(int fd, char *data, qint64 size, qint64 offset, const QString &name)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw DbError(name, QStringLiteral("cannot read: ") + errnoText(errno));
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
        throw DbError(name, QStringLiteral("cannot read: ") + errnoText(errno));
    return st.st_size;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Serialises writers of one file between processes; OFD locks do not mix with flock.
class WriteLock {
public:
    WriteLock(int fd, const QString &name) : fd_(fd)
    {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x7FFFFFFE;
        fl.l_len = 1;
        while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR)
                throw DbError(name, QStringLiteral("cannot lock for writing: ") + errnoText(errno));
        }
    }
    ~WriteLock()
    {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x7FFFFFFE;
        fl.l_len = 1;
        ::fcntl(fd_, F_OFD_SETLK, &fl);
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

private:
    int fd_;
};

QString baseOf(const QString &name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive))
        base.chop(4);
    return base;
}

// A new file in dir for a rewrite; removed again unless released.
struct TempFile {
    QString path;
    Fd fd;
    bool keep = false;
    TempFile(const QString &dir, const QString &stem, const QString &name)
    {
        for (int i = 0; i < 100 && fd.get() < 0; ++i) {
            path = QDir(dir).filePath(QStringLiteral(".%1.%2.%3.tmp").arg(stem).arg(::getpid()).arg(i));
            fd = Fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.get() < 0 && errno != EEXIST)
                break;
        }
        if (fd.get() < 0)
            throw DbError(name, QStringLiteral("cannot create a new file in %1: %2").arg(dir, errnoText(errno)));
    }
    ~TempFile()
    {
        if (!keep)
            ::unlink(QFile::encodeName(path).constData());
    }
    void sync(const QString &name)
    {
        if (::fsync(fd.get()) != 0)
            throw DbError(name, QStringLiteral("cannot write: ") + errnoText(errno));
    }
};

void syncDir(const QString &dir)
{
    Fd d(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        ::fsync(d.get());
}

bool validFieldName(const QString &n)
{
    if (n.isEmpty() || n.size() > 10 || !(n[0].isLetter() && n[0].unicode() < 128))
        return false;
    return std::all_of(n.begin(), n.end(), [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('_'));
    });
}

void checkFields(const std::vector<FieldDef> &fields, const QString &name)
{
    if (fields.empty())
        throw DbError(name, QStringLiteral("a table needs at least one field"));
    int length = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef &f = fields[i];
        auto bad = [&](const QString &why) { throw DbError(name, QStringLiteral("field %1: %2").arg(f.name, why)); };
        if (!validFieldName(f.name))
            bad(QStringLiteral("invalid name"));
        for (size_t j = 0; j < i; ++j) {
            if (text::sameText(fields[j].name, f.name))
                bad(QStringLiteral("name used twice"));
        }
        switch (f.type) {
        case 'C':
            if (f.width < 1 || f.width > 254 || f.decimals != 0)
                bad(QStringLiteral("character width must be 1 to 254"));
            break;
        case 'N':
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
    if (length > 4000)
        throw DbError(name, QStringLiteral("record longer than 4000 bytes"));
}

// Header bytes for fields; keeps extra bytes (the Visual FoxPro back link) from an older header.
QByteArray buildHeader(const Header &base, const std::vector<FieldDef> &fields, quint32 count,
                       const QByteArray &tail)
{
    const int headerLength = 32 + 32 * int(fields.size()) + 1 + int(tail.size());
    QByteArray h(headerLength, '\0');
    char *p = h.data();
    p[0] = char(base.version);
    const QDate today = clock_seam::now().date();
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
        const QByteArray n = text::toCp1251(fields[i].name.toUpper()).left(10);
        std::memcpy(d, n.constData(), size_t(n.size()));
        d[11] = fields[i].type;
        putLe32(d + 12, quint32(offset));
        d[16] = char(fields[i].width & 0xFF);
        d[17] = char(fields[i].type == 'C' ? (fields[i].width >> 8) : fields[i].decimals);
        offset += fields[i].width;
    }
    p[32 + 32 * fields.size()] = 0x0D;
    std::memcpy(p + 32 + 32 * fields.size() + 1, tail.constData(), size_t(tail.size()));
    return h;
}

QByteArray blankRecord(const Header &h)
{
    QByteArray r(h.recordLength, ' ');
    for (size_t i = 0; i < h.fields.size(); ++i) {
        if (isBinaryType(h.fields[i]))
            std::memset(r.data() + h.offsets[i], 0, size_t(h.fields[i].width));
    }
    return r;
}

} // namespace

// ---------------------------------------------------------------- known index tags

namespace {
std::mutex tagsMutex;
std::vector<std::pair<QString, IndexTag>> knownTags;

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
    QString dir;
    QString path;
    QString name;      // file name, for messages
    QString cdxPath;
    Fd fd;
    Header header;
    bool exclusive = false;
    bool readOnly = false;
    std::optional<IndexTag> tag;
    bool tagUnsupported = false;   // a readable .cdx whose key this layer cannot compute
    std::vector<int> keyFields;
    bool indexDeferred = false;
    bool indexDirty = false;

    quint32 visible() const;
    void indexAfterWrite()
    {
        if (indexDeferred)
            indexDirty = tag.has_value();
        else
            rebuildIndex();
    }
    void writeHeaderCount(quint32 count);
    void rebuildIndex();
    std::vector<int> resolveKey(const IndexTag &t) const;
    QByteArray key(const char *record) const;
    void requireWritable() const;
    void replaceWith(TempFile &tmp, Header &&h);
};

namespace {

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

QString siblingCdx(const QString &dir, const QString &dbfFile)
{
    const QString base = baseOf(dbfFile);
    const QString found = files::findNoCase(dir, base + QStringLiteral(".cdx"));
    if (!found.isEmpty())
        return QDir(dir).filePath(found);
    const bool upper = dbfFile.endsWith(QLatin1String(".DBF"));
    return QDir(dir).filePath(base + (upper ? QStringLiteral(".CDX") : QStringLiteral(".cdx")));
}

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
    if (count != header.recordCount) {
        char c[4];
        putLe32(c, count);
        writeAt(fd.get(), c, 4, 4, name);
        header.recordCount = count;
    }
    char date[3];
    const QDate today = clock_seam::now().date();
    date[0] = char(today.year() - 1900);
    date[1] = char(today.month());
    date[2] = char(today.day());
    writeAt(fd.get(), date, 3, 1, name);
}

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

void Table::Impl::requireWritable() const
{
    if (readOnly)
        throw DbError(name, QStringLiteral("table is open for reading only"));
    if (tagUnsupported)
        throw DbError(name, QStringLiteral("its index cannot be kept up to date, so it is not written"));
}

void Table::Impl::rebuildIndex()
{
    if (!tag)
        return;
    if (cdxPath.isEmpty())
        cdxPath = siblingCdx(dir, QFileInfo(path).fileName());
    const quint32 n = visible();
    std::vector<cdx::Entry> entries;
    entries.reserve(n);
    const int rl = header.recordLength;
    QByteArray buf;
    for (quint32 first = 0; first < n; first += 1024) {
        const quint32 count = std::min<quint32>(1024, n - first);
        buf.resize(qsizetype(count) * rl);
        readAt(fd.get(), buf.data(), buf.size(), header.headerLength + qint64(first) * rl, name);
        for (quint32 i = 0; i < count; ++i)
            entries.push_back({key(buf.constData() + qsizetype(i) * rl), first + i + 1});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const cdx::Entry &a, const cdx::Entry &b) { return a.key < b.key; });
    int keyLength = 0;
    for (int f : keyFields)
        keyLength += header.fields[size_t(f)].width;
    const QByteArray file = cdx::build(tag->name, tag->expression, keyLength, entries);
    const QString cdxName = QFileInfo(cdxPath).fileName();
    TempFile tmp(dir, cdxName, cdxName);
    writeAt(tmp.fd.get(), file.constData(), file.size(), 0, cdxName);
    tmp.sync(cdxName);
    if (::rename(QFile::encodeName(tmp.path).constData(), QFile::encodeName(cdxPath).constData()) != 0)
        throw DbError(cdxName, QStringLiteral("cannot replace the index file: ") + errnoText(errno));
    tmp.keep = true;
    if (!(header.flags & kFlagStructuralCdx)) {
        const char flags = char(header.flags | kFlagStructuralCdx);
        writeAt(fd.get(), &flags, 1, 28, name);
        header.flags = quint8(flags);
    }
}

void Table::Impl::replaceWith(TempFile &tmp, Header &&h)
{
    tmp.sync(name);
    if (::flock(tmp.fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw DbError(name, QStringLiteral("cannot lock the new file: ") + errnoText(errno));
    if (::rename(QFile::encodeName(tmp.path).constData(), QFile::encodeName(path).constData()) != 0)
        throw DbError(name, QStringLiteral("cannot replace the table file: ") + errnoText(errno));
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

void Table::setIndexDeferred(bool deferred)
{
    d_->indexDeferred = deferred;
    if (!deferred && d_->indexDirty) {
        WriteLock lock(d_->fd.get(), d_->name);
        d_->rebuildIndex();
        d_->indexDirty = false;
    }
}

QString Table::find(const QString &dir, const QString &name)
{
    const QString found = files::findNoCase(dir, baseOf(name) + QStringLiteral(".dbf"));
    return found.isEmpty() ? QString() : QDir(dir).filePath(found);
}

Table Table::open(const QString &dir, const QString &name, const OpenOptions &opt)
{
    auto d = std::make_unique<Impl>();
    d->dir = dir;
    d->exclusive = opt.exclusive;
    d->readOnly = opt.readOnly && !opt.exclusive;
    for (int attempt = 0;; ++attempt) {
        d->path = find(dir, name);
        d->name = d->path.isEmpty() ? name : QFileInfo(d->path).fileName();
        if (d->path.isEmpty() || !QFileInfo(d->path).isFile())
            throw DbError(name, QStringLiteral("table not found in %1").arg(dir));
        const QByteArray p = QFile::encodeName(d->path);
        d->fd = Fd(::open(p.constData(), (d->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (d->fd.get() < 0)
            throw DbError(d->name, QStringLiteral("cannot open: ") + errnoText(errno));
        if (::flock(d->fd.get(), (opt.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                throw DbError(d->name, opt.exclusive ? QStringLiteral("table is in use by another program")
                                                     : QStringLiteral("table is opened exclusively by another program"));
            throw DbError(d->name, QStringLiteral("cannot lock: ") + errnoText(errno));
        }
        // A rewrite by another process may have replaced the file between open and lock.
        struct stat a {}, b {};
        if (::fstat(d->fd.get(), &a) == 0 && ::stat(p.constData(), &b) == 0 && a.st_ino == b.st_ino
            && a.st_dev == b.st_dev)
            break;
        if (attempt > 10)
            throw DbError(d->name, QStringLiteral("table keeps being replaced"));
    }
    d->header = readHeaderFrom(d->fd.get(), d->name);
    // The .cdx is looked for only when the header announces it or the caller names a tag:
    // a day table is opened without searching the directory for a sibling.
    const bool announced = d->header.flags & kFlagStructuralCdx;
    if (announced || opt.index)
        d->cdxPath = siblingCdx(dir, QFileInfo(d->path).fileName());

    std::optional<IndexTag> known = opt.index;
    if (!known) {
        // A registered tag applies only to a table that has the fields of its key.
        known = registeredTag(QFileInfo(d->path).fileName());
        if (known && d->resolveKey(*known).empty())
            known.reset();
    }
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

void Table::create(const QString &dir, const QString &name, const std::vector<FieldDef> &fields,
                   const std::optional<IndexTag> &index)
{
    const QString fileName = name.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive) ? name : name + QStringLiteral(".dbf");
    if (!find(dir, name).isEmpty())
        throw DbError(fileName, QStringLiteral("table already exists"));
    if (!QFileInfo(dir).isDir())
        throw DbError(fileName, QStringLiteral("directory %1 does not exist").arg(dir));
    checkFields(fields, fileName);
    Header base;
    base.version = 0x03;
    base.codePage = kCodePage1251;
    QByteArray bytes = buildHeader(base, fields, 0, {});
    bytes.append(kEndMarker);
    {
        TempFile tmp(dir, fileName, fileName);
        writeAt(tmp.fd.get(), bytes.constData(), bytes.size(), 0, fileName);
        tmp.sync(fileName);
        // link() refuses an existing name, so two creators cannot overwrite each other.
        const QString target = QDir(dir).filePath(fileName);
        if (::link(QFile::encodeName(tmp.path).constData(), QFile::encodeName(target).constData()) != 0)
            throw DbError(fileName, errno == EEXIST ? QStringLiteral("table already exists")
                                                    : QStringLiteral("cannot create: ") + errnoText(errno));
        syncDir(dir);
    }
    if (index) {
        OpenOptions o;
        o.exclusive = true;
        o.index = index;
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

int Table::fieldIndex(const QString &name) const
{
    const auto &f = d_->header.fields;
    for (size_t i = 0; i < f.size(); ++i) {
        if (text::sameText(f[i].name, name))
            return int(i);
    }
    return -1;
}

quint32 Table::recordCount() const { return d_->visible(); }

quint32 Table::readRaw(quint32 first, quint32 count, QByteArray &out) const
{
    const quint32 n = d_->visible();
    if (first >= n) {
        out.clear();
        return 0;
    }
    return readRawUnchecked(first, std::min(count, n - first), out);
}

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
QByteArray readRecord(const Table &t, quint32 rec)
{
    QByteArray r;
    if (t.readRaw(rec, 1, r) != 1)
        throw DbError(t.name(), QStringLiteral("record %1 does not exist").arg(rec + 1));
    return r;
}
} // namespace

bool Table::isDeleted(quint32 rec) const { return readRecord(*this, rec)[0] == '*'; }

Value Table::value(quint32 rec, int field) const
{
    if (field < 0 || size_t(field) >= d_->header.fields.size())
        throw DbError(d_->name, QStringLiteral("no field number %1").arg(field));
    const QByteArray r = readRecord(*this, rec);
    const FieldDef &f = d_->header.fields[size_t(field)];
    return decodeField(f, QByteArrayView(r.constData() + d_->header.offsets[size_t(field)], f.width));
}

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

quint32 Table::append(const std::vector<std::pair<int, Value>> &fields)
{
    d_->requireWritable();
    QByteArray record = blankRecord(d_->header);
    patch(d_->header, record, fields, d_->name);
    WriteLock lock(d_->fd.get(), d_->name);
    const quint32 n = d_->visible();
    const qint64 at = d_->header.headerLength + qint64(n) * d_->header.recordLength;
    // Readers differ in what makes a row exist: this layer trusts the header's count, others
    // read whole records up to the file's end or up to an end marker. So the row is written
    // marked deleted (every reader passes over it, even torn), then counted, and only then
    // made live by its one flag byte.
    const char live = record[0];
    record[0] = '*';
    record.append(kEndMarker);
    writeAt(d_->fd.get(), record.constData(), record.size(), at, d_->name);
    if (fileSize(d_->fd.get(), d_->name) > at + record.size()) {
        if (::ftruncate(d_->fd.get(), at + record.size()) != 0)
            throw DbError(d_->name, QStringLiteral("cannot write: ") + errnoText(errno));
    }
    char count[4];
    putLe32(count, n + 1);
    writeAt(d_->fd.get(), count, 4, 4, d_->name);
    d_->header.recordCount = n + 1;
    writeAt(d_->fd.get(), &live, 1, at, d_->name);
    d_->writeHeaderCount(n + 1);
    d_->indexAfterWrite();
    return n;
}

quint32 Table::appendRow(const std::vector<Value> &row)
{
    std::vector<std::pair<int, Value>> f;
    for (size_t i = 0; i < row.size(); ++i)
        f.emplace_back(int(i), row[i]);
    return append(f);
}

void Table::update(quint32 rec, const std::vector<std::pair<int, Value>> &fields)
{
    d_->requireWritable();
    WriteLock lock(d_->fd.get(), d_->name);
    QByteArray record = readRecord(*this, rec);
    patch(d_->header, record, fields, d_->name);
    writeAt(d_->fd.get(), record.constData(), record.size(),
            d_->header.headerLength + qint64(rec) * d_->header.recordLength, d_->name);
    d_->writeHeaderCount(d_->visible());
    d_->indexAfterWrite();
}

void Table::markDeleted(quint32 rec, bool deleted)
{
    d_->requireWritable();
    WriteLock lock(d_->fd.get(), d_->name);
    readRecord(*this, rec);
    const char flag = deleted ? '*' : ' ';
    writeAt(d_->fd.get(), &flag, 1, d_->header.headerLength + qint64(rec) * d_->header.recordLength, d_->name);
    d_->writeHeaderCount(d_->visible());
    d_->indexAfterWrite();
}

void Table::addFields(const std::vector<FieldDef> &added)
{
    if (!d_->exclusive)
        throw DbError(d_->name, QStringLiteral("adding fields needs the table opened exclusively"));
    d_->requireWritable();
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
    const int oldEnd = 32 + 32 * int(old.fields.size()) + 1;
    QByteArray head(old.headerLength, '\0');
    readAt(d_->fd.get(), head.data(), head.size(), 0, d_->name);
    const QByteArray tail = head.mid(oldEnd);
    const quint32 n = d_->visible();
    QByteArray newHead = buildHeader(old, all, n, tail);
    Header h = parseHeader(newHead, d_->name);
    TempFile tmp(d_->dir, d_->name, d_->name);
    writeAt(tmp.fd.get(), newHead.constData(), newHead.size(), 0, d_->name);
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
    d_->rebuildIndex();
}

void Table::pack(const PackOptions &opt)
{
    if (!d_->exclusive)
        throw DbError(d_->name, QStringLiteral("packing needs the table opened exclusively"));
    d_->requireWritable();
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
    if (!d_->tag)
        return {};
    return d_->key(readRecord(*this, rec).constData());
}

void Table::setWriteHook(WriteHook hook)
{
    std::lock_guard lock(hookMutex);
    writeHook = std::move(hook);
}

// ---------------------------------------------------------------- cursor

Cursor::Cursor(const Table &t, quint32 blockRecords)
    : t_(t),
      h_(t.header()),
      block_(blockRecords ? blockRecords : std::max<quint32>(1, quint32((256 * 1024) / t.recordLength()))),
      total_(t.recordCount()),
      reclen_(t.recordLength())
{
    for (size_t i = 0; i < h_.fields.size(); ++i)
        slices_.push_back({h_.offsets[i], h_.fields[i].width});
}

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

Value Cursor::value(int field) const
{
    if (field < 0 || size_t(field) >= h_.fields.size())
        return {};
    return decodeField(h_.fields[size_t(field)], raw(field));
}

} // namespace db
