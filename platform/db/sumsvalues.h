#pragma once
// Inside of the sums (sqlsums.h): a table's values as SQLite reads them, shared by the answers
// of single texts and by the one reading of a table.

#include "platform/db/dbf.h"

#include <QByteArrayView>
#include <QStringView>

#include <algorithm>
#include <string>
#include <vector>

namespace db::sqlsums {

inline bool isWhole(const FieldDef &f)
{
    return f.type == 'N' && f.decimals == 0;
}

// A whole-number field as SQLite sees it: a value, NULL (blank or garbage), or not sure (a
// fraction or a number too long for a whole one, which SQLite sums as a real).
enum class Num { Value, Null, Unsure };

inline Num decodeWhole(const FieldDef &f, const char *p, qint64 &v)
{
    const QByteArrayView raw(p, f.width);
    if (const auto x = parseInteger(raw)) {
        v = *x;
        return Num::Value;
    }
    return decodeField(f, raw).isNull() ? Num::Null : Num::Unsure;
}

// Byte order, shorter first at a common start; the values are a few bytes, too short for memcmp.
inline int compareBytes(QByteArrayView a, const std::string &b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a.data());
    const auto *y = reinterpret_cast<const unsigned char *>(b.data());
    const size_t n = std::min(size_t(a.size()), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return a.size() < qsizetype(b.size()) ? -1 : (a.size() > qsizetype(b.size()) ? 1 : 0);
}

// The whole-number fields of a table, each with its slot in a row's decoded values.
struct Wholes {
    std::vector<int> cols;  // field indices
    std::vector<int> slot;  // per field index: its slot, or -1
    explicit Wholes(const std::vector<FieldDef> &fields) : slot(fields.size(), -1)
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (isWhole(fields[i])) {
                slot[i] = int(cols.size());
                cols.push_back(int(i));
            }
        }
    }
};


// Sums of a field that could overflow are never handed out (see KeyWalk::unsure); until then
// they wrap instead of being undefined.
inline qint64 wrappingAdd(qint64 a, qint64 b)
{
    return qint64(quint64(a) + quint64(b));
}

// The sum and the count of values of each whole-number field.
struct Cell {
    qint64 sum = 0;
    qint64 count = 0;
};

// Per whole-number field: whether some row holds a value that is not sure.
using Unsure = std::vector<char>;

void appendNumber(std::string &s, qint64 v);

// Names without regard to the case of ASCII letters, as SQLite compares them.
bool sameName(QStringView a, QStringView b);

int fieldIndex(const std::vector<FieldDef> &fields, QStringView name);

} // namespace db::sqlsums
