// The chain shipper's readers of what it finds in a site's folder: the day tables' note of an
// answer being stored, a time field's bytes, and a field's text escaped for COPY. Never a
// crash; a time is a second of the day or -1; escaped text holds no bare tab, line end or
// backslash of its own.

#include "platform/pg/pg.h"
#include "server/chain/shipper.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const auto &[table, before] : chain::StoringTables(bytes))
        (void)table, (void)before;
    const int s = chain::SecondsOfDay(QByteArrayView(bytes.left(16)));
    if (s < -1 || s >= 86400)
        std::abort();
    std::string out;
    pg::AppendCopyText(out, bytes.toStdString());
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r')
            std::abort();
        if (out[i] == '\\') {
            if (i + 1 >= out.size())
                std::abort();
            ++i; // an escape: the next byte is its letter
        }
    }
    return 0;
}
