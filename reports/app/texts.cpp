/*
 * Lists every language key with its built-in text from texts.def, and fills the engine's texts
 * from the program's interface texts, matched key by key.
 */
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

EngineTexts engineTexts(const common::InterfaceTexts &texts)
{
    EngineTexts engine;
    for (const QString &key : engine.keys()) {
        // A key the interface texts lack is left as a freshly made EngineTexts holds it.
        if (const int i = texts.indexOf(key); i >= 0)
            engine.set(key, texts[i]);
    }
    return engine;
}

} // namespace reports
