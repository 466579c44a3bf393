// Values, the field codec and the header of the table files.

#include "platform/db/dbf.h"
#include "platform/db/dbffile.h"
#include "platform/text/cp1251.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace db {

using namespace detail;

// Tells which field types hold raw bytes instead of text: a memo, general or picture pointer of
// four bytes counts as binary, one of any other width as digits.
bool detail::isBinaryType(const FieldDef &f)
{
    const char t = f.type;
    // Memo pointers of four bytes (Visual FoxPro) are binary; those of ten are digits.
    if ((t == 'M' || t == 'G' || t == 'P') && f.width == 4)
        return true;
    // Of these, decodeField reads only I, B, Y and T; the others fall to its default and read as
    // Null.
    return t == 'I' || t == 'B' || t == 'Y' || t == 'T' || t == '0' || t == 'W' || t == 'V'
           || t == 'Q';
}

// ---------------------------------------------------------------- errors and values

DbError::DbError(const QString &what, const QString &why, int systemError)
    : std::runtime_error((what + QStringLiteral(": ") + why).toStdString()),
      message_(what + QStringLiteral(": ") + why), object_(what), reason_(why), systemError_(systemError)
{
}

// object() is the field and the reason names the character through text::characterName; the
// character itself is kept so a caller can tell this refusal apart, since unheldCharacter() is
// empty for every other DbError.
DbError DbError::unheld(const QString &field, const QString &character)
{
    DbError e(field, QStringLiteral("code page 1251 has no character %1").arg(text::characterName(character)));
    e.unheld_ = character;
    return e;
}

QString DbError::systemReason() const
{
    // An error number of 0 marks the layer's own failure, so there is no system text to give.
    return systemError_ != 0 ? qt_error_string(systemError_) : QString();
}

QString Value::text() const
{
    // Each kind gets one text form: qint64 42 gives "42", a double keeps 15 significant digits,
    // bool gives "T"/"F" as an L field stores it, and a date gives yyyyMMdd, the same form
    // encodeField parses for a D field.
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
    // llround rounds halves away from zero: 2.5 gives 3, -2.5 gives -3.
    if (isReal())
        return qint64(std::llround(std::get<double>(v_)));
    if (isBool())
        return std::get<bool>(v_) ? 1 : 0;
    // Text is trimmed and read as a whole number: " 12 " gives 12, while "12.5" or "abc" fail to
    // parse and give 0.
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
    // Unparsable text gives 0.0; bool, date and Null go through toInteger (1.0/0.0 for a bool, 0
    // otherwise).
    if (isText())
        return std::get<QString>(v_).trimmed().toDouble();
    return double(toInteger());
}

bool Value::toBool() const
{
    if (isBool())
        return std::get<bool>(v_);
    // Only bool and number kinds can be true; text, even "T", reads as false here, which is why
    // encodeField reads the text of a logical itself.
    if (isInteger() || isReal())
        return toReal() != 0;
    return false;
}

// ---------------------------------------------------------------- field codec

namespace {

bool isBlank(QByteArrayView raw)
{
    // An empty view counts as blank, since all_of over no bytes holds.
    return std::all_of(raw.begin(), raw.end(), [](char c) { return c == ' ' || c == '\0'; });
}

// Keeps digits, point, signs and exponent letters and drops every space or NUL wherever it stands,
// so "1 2" reads as 12. Any other byte refuses, and so does a 40th kept byte, leaving room for the
// terminator.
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
    // strtod must use every kept byte, so "1.2.3" or "1e" is refused, and so is a result like
    // "1e999" that overflows to infinity.
    if (end != buf + n || !std::isfinite(d))
        return std::nullopt;
    return d;
}

} // namespace

Value decodeField(const FieldDef &f, QByteArrayView raw)
{
    switch (f.type) {
    // Trailing spaces and NULs are trimmed, leading ones kept, and the bytes are read as 1251.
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
        // Only a field without decimals takes the integer path: "  42" gives qint64 42. "4.5" in
        // such a field, or a run of more than 18 digits, falls through to parseReal and reads as a
        // real.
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
        // Only the first byte counts; a blank or '?' reads as Null, the empty logical.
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
        // The first 8 bytes must form a real yyyyMMdd date; month 13 or day 32 reads as Null.
        const QDate d = QDate::fromString(QString::fromLatin1(raw.first(8)), QStringLiteral("yyyyMMdd"));
        return d.isValid() ? Value(d) : Value();
    }
    case 'I':
        if (raw.size() < 4)
            return {};
        // Four bytes, little-endian, signed: 0xFFFFFFFF reads as -1.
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
        // Currency is an integer in ten-thousandths: 12345 reads as 1.2345.
        return Value(double(v) / 10000.0);
    }
    case 'T': {
        if (raw.size() < 8)
            return {};
        // A Julian day then milliseconds since midnight, both signed little-endian; all zero is an
        // empty stamp, and milliseconds outside 0..86399999 read as Null. The QDateTime is built
        // in local time.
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
    // Throws with the field name as object(), so fail never returns.
    auto fail = [&](const QString &why) { throw DbError(f.name, why); };
    switch (f.type) {
    case 'C': {
        // A character 1251 lacks is refused, never stored as '?'.
        if (const QString c = text::firstUnheld(v.text()); !c.isEmpty())
            throw DbError::unheld(f.name, c);
        // The text of any kind is stored, so 42 becomes "42", left-justified and padded with
        // spaces; 1251 has one byte per character, so the width check counts characters.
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
        // An integer into a field without decimals is written as its digits: 42 in width 5 gives "
        // 42". Anything else is formatted with exactly f.decimals places, so 3.14159 with 2 gives
        // "3.14".
        if (v.isInteger() && f.decimals == 0) {
            digits = QByteArray::number(v.toInteger());
        } else {
            bool ok = true;
            const double d = v.isText() ? v.text().trimmed().toDouble(&ok) : v.toReal();
            if (!ok || !std::isfinite(d))
                fail(QStringLiteral("'%1' is not a number").arg(v.text()));
            digits = QByteArray::number(d, 'f', f.decimals);
            // A negative value that rounds to zero loses its sign: -0.001 with 2 decimals formats
            // as "-0.00", which has 3 zeros, its size 5 less 2, so "0.00" is stored.
            if (digits == "-0" || (digits.startsWith("-0.") && digits.count('0') == digits.size() - 2))
                digits.remove(0, 1);
        }
        // Text for a field without decimals must be whole: "2.5" is refused, "2.0" is stored as
        // "2"; a real 2.5, not text, is only rounded by the formatting.
        if (v.isText() && f.decimals == 0 && v.text().trimmed().toDouble() != std::floor(v.text().trimmed().toDouble()))
            fail(QStringLiteral("'%1' is not a whole number").arg(v.text()));
        // Sign and point count in the width: 123.45 needs 6 bytes, so width 5 refuses it instead
        // of storing an overflow.
        if (digits.size() > f.width)
            fail(QStringLiteral("%1 does not fit in %2 digits").arg(QString::fromLatin1(digits)).arg(f.width));
        return QByteArray(f.width - digits.size(), ' ') + digits;
    }
    case 'L':
        // Null or blank text gives spaces, the empty logical that reads back as Null; text must be
        // T, TRUE, Y, F, FALSE or N in any case, and other kinds go through toBool, so a date
        // writes F.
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
        // A stamp gives its date part, text must be yyyyMMdd, and any other kind leaves an invalid
        // date that is refused.
        QDate d = v.isDate() ? v.date() : v.isDateTime() ? v.dateTime().date() : QDate();
        if (v.isText()) {
            if (v.text().trimmed().isEmpty())
                return QByteArray(f.width, ' ');
            d = QDate::fromString(v.text().trimmed(), QStringLiteral("yyyyMMdd"));
        }
        // Years 1..9999 keep the form at exactly 8 digits, which is what is returned whatever
        // f.width says.
        if (!d.isValid() || d.year() < 1 || d.year() > 9999)
            fail(QStringLiteral("'%1' is not a date").arg(v.text()));
        return d.toString(QStringLiteral("yyyyMMdd")).toLatin1();
    }
    case 'I': {
        QByteArray b(4, '\0');
        // Goes through toInteger, so 2.6 is stored as 3 and unparsable text as 0 rather than
        // refused.
        const qint64 n = v.toInteger();
        if (n < INT32_MIN || n > INT32_MAX)
            fail(QStringLiteral("%1 does not fit a 32-bit integer").arg(n));
        putLe32(b.data(), quint32(qint32(n)));
        return b;
    }
    default:
        fail(QStringLiteral("fields of type %1 cannot be written").arg(QChar::fromLatin1(f.type)));
    }
    // Only reached in form: every path of the switch returns or throws.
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
    // Bytes 1..3 hold the year less 1900, month and day; the month is clamped to 1..12 and the day
    // to 1..28, so the date is valid for any bytes, e.g. day 31 becomes 28.
    h.lastUpdate = QDate(1900 + quint8(p[1]), std::clamp<int>(quint8(p[2]), 1, 12),
                         std::clamp<int>(quint8(p[3]), 1, 28));
    h.recordCount = le32(p + 4);
    h.headerLength = le16(p + 8);
    h.recordLength = le16(p + 10);
    h.flags = quint8(p[28]);
    h.codePage = quint8(p[29]);
    // The fixed 32 bytes, one 32-byte field descriptor and the terminator need at least 65.
    if (h.headerLength < 32 + 32 + 1)
        bad(QStringLiteral("header length %1").arg(h.headerLength));
    // A record holds at least its deletion flag and one byte of data.
    if (h.recordLength < 2)
        bad(QStringLiteral("record length %1").arg(h.recordLength));
    if (bytes.size() < h.headerLength)
        bad(QStringLiteral("file shorter than its header"));
    int offset = 1;
    // Descriptors follow in 32-byte steps up to the 0x0D terminator; one that would run past
    // headerLength is not read.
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
        // Outside versions 0x30..0x32, a wide character field keeps its width's high byte in
        // decimals: width 44 with decimals 1 gives 300.
        if (f.type == 'C' && f.decimals > 0 && h.version != 0x30 && h.version != 0x31 && h.version != 0x32) {
            // Character fields wider than 255 keep the high byte of the width in the decimals.
            f.width += f.decimals * 256;
            f.decimals = 0;
        } else if (f.type == 'C') {
            f.decimals = 0;
        }
        if (f.width == 0)
            bad(QStringLiteral("field %1 has no width").arg(f.name));
        // Offsets start at 1, after the flag; with record length 11, widths 4 and 6 take offsets 1
        // and 5 and end at 11, which fits.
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
    // Trailing bytes such as the end marker do not make a record: header 97, record 20 and a file
    // of 158 bytes give 61 / 20 = 3 whole, and a header count of 5 is cut to 3. The division
    // relies on recordLength being at least 2, as parseHeader requires.
    const qint64 whole = fileSize > h.headerLength ? (fileSize - h.headerLength) / h.recordLength : 0;
    return quint32(std::min<qint64>(h.recordCount, whole));
}

} // namespace db
