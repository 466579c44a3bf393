#include "server/link/records.h"

namespace server {

void CValue::Clear()
{
    Counters.fill(0);
    Status = 0;
}

void CValue::AddCounter(int index, std::int32_t amount)
{
    if (index < 1 || index > 8)
        return;
    std::int32_t &c = Counters[size_t(index - 1)];
    c = std::int32_t(std::uint32_t(c) + std::uint32_t(amount));
}

std::int32_t CValue::GetCounter(int index) const
{
    return index >= 1 && index <= 8 ? Counters[size_t(index - 1)] : 0;
}

void CValue::SetCounter(int index, std::int32_t value)
{
    if (index >= 1 && index <= 8)
        Counters[size_t(index - 1)] = value;
}

} // namespace server
