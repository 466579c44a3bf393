/*
 * Holds the process's single cache store, built on first use, and lets its byte limit change.
 */
#include "platform/db/sumscache.h"

#include "platform/db/sqlsums.h"

namespace db::sqlsums {

Store &store()
{
    static Store s;
    return s;
}

void setCacheLimit(qint64 bytes)
{
    Store &st = store();
    std::lock_guard lock(st.mutex);
    st.limit = bytes;
    st.trim();
}

} // namespace db::sqlsums
