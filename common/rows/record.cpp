/*
 * Field-level checks and conversions that the row readers share: tests for blank or NUL-bearing
 * bytes, decoding of text fields, integer and clock-time parsing, and printable text for the
 * Broken messages they build. wholeNumber reports a fault by setting the caller's Broken and
 * returning nothing, so a caller can chain several reads and stop at the first fault.
 */
#include "common/rows/record.h"

#include <algorithm>

namespace rowmodel {

QString Record::text(int col) const
{
    QByteArrayView v = raw(col);
    if (v.isEmpty())
        return {};
    const db::FieldDef &f = h_.fields[size_t(col)];
    // Text fields lose trailing blanks and NUL padding. Pure ASCII is read directly as Latin-1;
    // any byte of 0x80 or above sends the field through decodeField with its definition.
    if (f.type == 'C') {
        while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\0'))
            v.chop(1);
        if (std::all_of(v.begin(), v.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            return QString::fromLatin1(v).trimmed();
    }
    return db::decodeField(f, v).text().trimmed();
}

bool blank(QByteArrayView v)
{
    // True for an empty view as well.
    return std::all_of(v.begin(), v.end(), [](char ch) { return ch == ' ' || ch == '\0'; });
}

bool holdsNul(QByteArrayView v)
{
    return std::find(v.begin(), v.end(), '\0') != v.end();
}

bool nulInText(QByteArrayView v)
{
    // E.g. "AB\0C  \0" is cut to "AB\0C" and holds a NUL; "AB\0\0" is cut to "AB" and does not.
    qsizetype n = v.size();
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0'))
        --n;
    return holdsNul(v.first(n));
}

QString printable(QByteArrayView v)
{
    // trimmed() drops leading and trailing whitespace before control bytes and DEL are replaced.
    QByteArray out = v.toByteArray().trimmed();
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return QString::fromLatin1(out);
}

std::optional<qint64> wholeNumber(QByteArrayView v, const char *field, std::optional<Broken> &broken)
{
    // A blank field reads as 0 and leaves broken untouched; this function only ever sets broken,
    // never clears it.
    if (blank(v))
        return 0;
    const std::optional<qint64> n = db::parseInteger(v);
    if (!n) {
        broken = Broken{QLatin1String(field), QStringLiteral("is not a number: \"%1\"").arg(printable(v))};
        return std::nullopt;
    }
    // E.g. "2147483648" parses as a number but is refused here.
    if (*n < -2147483648LL || *n > 2147483647LL) {
        broken = Broken{QLatin1String(field), QStringLiteral("is past the range of an integer")};
        return std::nullopt;
    }
    return n;
}

int secondsOfDay(QByteArrayView text)
{
    int parts[3] = {0, 0, 0};
    int n = 0;
    int digits = 0;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            // A part stops taking digits once past 99, so long runs of non-zero digits fail while
            // leading zeros do not. Blanks anywhere are skipped, so "1 2:30" reads as 12:30.
            if (n > 2 || parts[n] > 99)
                return -1;
            parts[n] = parts[n] * 10 + (ch - '0');
            ++digits;
        } else if (ch == ':') {
            // An empty part, as in ":30" or "12::30", is refused.
            if (digits == 0)
                return -1;
            ++n;
            digits = 0;
        } else if (ch != ' ') {
            return -1;
        }
    }
    // At least one colon is required; e.g. "8:5" gives 8*3600 + 5*60 = 29100.
    if (n < 1 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return -1;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

} // namespace rowmodel
