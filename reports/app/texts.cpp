#include "reports/app/texts.h"

namespace reports {

const std::vector<common::LanguageKey> &reportLanguageKeys()
{
    static const std::vector<common::LanguageKey> keys = {
#define OVI_TEXT(key, text) {#key, text},
#include "reports/app/texts.def"
#undef OVI_TEXT
    };
    return keys;
}

} // namespace reports
