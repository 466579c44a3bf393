#pragma once
// The reports program's interface texts, indexed by their language keys; texts.def lists each
// key with its built-in Russian text.

#include "common/language.h"
#include "reports/engine/texts.h"

#include <vector>

namespace reports {

// Indices into the texts, named after their language keys.
namespace tx {
enum : int {
#define OVI_TEXT(key, text) key,
#include "reports/app/texts.def"
#undef OVI_TEXT
    count
};
} // namespace tx

// Every key with its built-in text, in index order.
const std::vector<common::LanguageKey> &reportLanguageKeys();

// The engine's texts (messages, captions, refusals) from the program's interface texts.
EngineTexts engineTexts(const common::InterfaceTexts &texts);

} // namespace reports
