#pragma once
// Inside of the sums (sqlsums.h): the aggregates one text is answered from, built from the rows
// of a table as read for SQL: the sums of a statement shape by key, or each key's rows sorted
// by one text field for its ranges.

#include "platform/db/sqlvtab.h"
#include "platform/db/sumsparse.h"
#include "platform/db/sumsranges.h"
#include "platform/db/sumsvalues.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace db::sqlsums {

// One scan's result: per key, per whole-number field, the sum and count over the rows that pass.
struct Sums {
    Unsure unsure;
    std::unordered_map<std::string, std::vector<Cell>> byKey;
    qint64 bytes() const { return qint64(byKey.size()) * qint64(64 + unsure.size() * sizeof(Cell)); }
};

// The rows by the key fields keyCols that pass the conditions conjuncts of p (all must hold).
std::shared_ptr<const Sums> scan(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w,
                                 const Parsed &p, const std::vector<int> &conjuncts);


// Each key's rows sorted by one text field, with prefix sums and counts of every whole-number
// field over that order.
struct Sorted {
    Unsure unsure;
    int width = 0;
    size_t wholes = 0;
    std::unordered_map<std::string, std::pair<quint32, quint32>> byKey; // -> rows [begin, end)
    std::vector<char> values;   // the field's bytes per row, width each
    std::vector<quint8> lengths;
    std::vector<qint64> sums;   // (rows + 1) x wholes
    std::vector<quint32> counts;

    QByteArrayView value(quint32 i) const { return QByteArrayView(values.data() + size_t(i) * size_t(width), lengths[i]); }
    qint64 bytes() const
    {
        return qint64(values.size() + lengths.size() + sums.size() * 8 + counts.size() * 4 + byKey.size() * 64);
    }
    // First row of [b, e) whose value is not before the bound (after it when after is set).
    quint32 seek(quint32 b, quint32 e, const std::string &bound, bool after) const
    {
        while (b < e) {
            const quint32 m = b + (e - b) / 2;
            const int c = compareBytes(value(m), bound);
            if (c < 0 || (after && c == 0))
                b = m + 1;
            else
                e = m;
        }
        return b;
    }
};

std::shared_ptr<const Sorted> sortRows(const sqlvtab::Snapshot &s, const std::vector<int> &keyCols, const Wholes &w,
                                       int col);

// The sum and count of the field at slot over a key's rows whose value lies within ranges.
Cell sumOver(const Sorted &s, const std::pair<quint32, quint32> &rows, const Intervals &ranges, size_t slot);

} // namespace db::sqlsums
