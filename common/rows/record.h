#pragma once
// What the row readers share: a record's bytes field by field, a table's columns found by name,
// and the verdict on a row that cannot be taken.

#include "platform/db/dbf.h"

#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>
#include <span>

namespace rowmodel {

// Why a row cannot be taken: its field and what is wrong with it.
struct Broken {
    QString field;
    QString what;      // "is not a number"; empty: the field alone names it
    QString text() const { return what.isEmpty() ? field : field + u' ' + what; }
};

// One record of a table: its bytes as stored, deletion flag first.
class Record {
public:
    Record(const db::Table &t, const char *bytes) : h_(t.header()), bytes_(bytes) {}
    Record(const db::Header &h, const char *bytes) : h_(h), bytes_(bytes) {}
    bool deleted() const { return bytes_[0] == '*'; }
    // a field's bytes; empty for a column the table lacks (-1)
    QByteArrayView raw(int col) const
    {
        if (col < 0 || size_t(col) >= h_.fields.size())
            return {};
        return QByteArrayView(bytes_ + h_.offsets[size_t(col)], h_.fields[size_t(col)].width);
    }
    // a text field through the table's code page, blanks cut
    QString text(int col) const;
    // a field as the table layer reads it; Null for a column the table lacks
    db::Value value(int col) const
    {
        return col < 0 || size_t(col) >= h_.fields.size() ? db::Value() : db::decodeField(h_.fields[size_t(col)], raw(col));
    }

private:
    const db::Header &h_;
    const char *bytes_;
};

// The columns of names in t (-1: missing); the first `required` of them missing throws
// db::DbError naming the field.
template <size_t N>
std::array<int, N> columnsOf(const db::Table &t, const std::array<const char *, N> &names, size_t required)
{
    std::array<int, N> col {};
    for (size_t i = 0; i < N; ++i) {
        col[i] = t.fieldIndex(QString::fromLatin1(names[i]));
        if (col[i] < 0 && i < required)
            throw db::DbError(t.name(), QStringLiteral("no field %1").arg(QString::fromLatin1(names[i])));
    }
    return col;
}

bool blank(QByteArrayView v);       // blanks or NULs only
bool holdsNul(QByteArrayView v);
// a NUL byte before the blanks and NULs that end a text field
bool nulInText(QByteArrayView v);
QString printable(QByteArrayView v); // control bytes as '?', for a message

// A whole number's field: [blanks][sign]digits[blanks], blank as 0, within a 32-bit integer.
std::optional<qint64> wholeNumber(QByteArrayView v, const char *field, std::optional<Broken> &broken);

// "HH:MM[:SS]" with blanks around, any number of digits per part within range: seconds of the
// day, -1 for anything else (the notes and tools read times this way).
int secondsOfDay(QByteArrayView text);

} // namespace rowmodel
