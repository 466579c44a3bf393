#include "server/base/texts.h"

namespace server {

const std::vector<common::LanguageKey> &serverLanguageKeys()
{
    static const std::vector<common::LanguageKey> keys = {
#define OVI_TEXT(key, text) {#key, text},
#include "server/base/texts.def"
#undef OVI_TEXT
    };
    return keys;
}

} // namespace server
