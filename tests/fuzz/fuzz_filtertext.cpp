// libFuzzer target for the filter text the user types: parsed against the door table's fields
// and tried on a full row and an empty one.
#include "common/tables.h"
#include "server/forms/filtertext.h"

#include <QDate>
#include <QString>

#include <cstdint>
#include <vector>

namespace {

std::vector<db::Value> row(const std::vector<db::FieldDef> &fields, bool empty)
{
    std::vector<db::Value> r;
    for (const db::FieldDef &f : fields) {
        if (empty)
            r.emplace_back();
        else if (f.type == 'N')
            r.emplace_back(qint64(128));
        else if (f.type == 'L')
            r.emplace_back(true);
        else if (f.type == 'D')
            r.emplace_back(QDate(2026, 12, 14));
        else
            r.emplace_back(QStringLiteral("01"));
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<db::FieldDef> fields = tables::spDoor().fields;
    static const std::vector<db::Value> full = row(fields, false), empty = row(fields, true);
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const server::FilterExpression f(text, fields);
        (void)f.test(full);
        (void)f.test(empty);
    } catch (const server::FilterError &) {
    }
    return 0;
}
