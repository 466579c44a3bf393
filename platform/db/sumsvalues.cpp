#include "platform/db/sumsvalues.h"

#include <charconv>

namespace db::sqlsums {

void appendNumber(std::string &s, qint64 v)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    s.append(digits, end);
}

// Names without regard to the case of ASCII letters, as SQLite compares them.
bool sameName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    const auto fold = [](char16_t c) { return c >= 'a' && c <= 'z' ? char16_t(c - 32) : c; };
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (fold(a[i].unicode()) != fold(b[i].unicode()))
            return false;
    }
    return true;
}

int fieldIndex(const std::vector<FieldDef> &fields, QStringView name)
{
    int found = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (sameName(fields[i].name, name)) {
            if (found >= 0)
                return -1; // two fields of one name: SQLite refuses the table
            found = int(i);
        }
    }
    return found;
}

} // namespace db::sqlsums
