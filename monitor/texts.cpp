#include "monitor/texts.h"

namespace monitor {

const std::vector<common::LanguageKey> &monitorLanguageKeys()
{
    static const std::vector<common::LanguageKey> keys = {
#define OVI_TEXT(key, text) {#key, text},
#include "monitor/texts.def"
#undef OVI_TEXT
    };
    return keys;
}

} // namespace monitor
