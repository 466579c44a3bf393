// libFuzzer target: the monitor's walks of reply blocks get arbitrary bytes; nothing may read
// outside them or crash, and the hall list and the capacities are only whole when the walk says so.

#include "monitor/net/ovmettcpclient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView body(reinterpret_cast<const char *>(data), qsizetype(size));
    std::vector<monitor::OvmetMonitor> list;
    const int code = monitor::WalkHallList(body, list);
    // Every hall taken came from a record of at least ten bytes inside the body.
    if (qsizetype(list.size()) * 15 > body.size())
        std::abort();
    if (code == ovlink::code::Repeat || code == ovlink::code::LinkError)
        std::abort();
    monitor::WalkCorrection(body);
    monitor::WalkEditRight(body);
    // Every capacity taken came from a record of at least seven bytes, and the end record follows.
    if (const auto capacities = monitor::WalkCapacities(body);
        capacities && qsizetype(capacities->size()) * 12 + 5 > body.size())
        std::abort();
    return 0;
}
