#pragma once
// The server's interface texts, indexed by their language keys; texts.def lists each key with
// its built-in Russian text.

#include "common/language.h"
#include "common/refusal.h"

namespace server {

// Indices into the texts, named after their language keys.
namespace tx {
enum : int {
#define OVI_TEXT(key, text) key,
#include "server/base/texts.def"
#undef OVI_TEXT
    Count
};
} // namespace tx

// Every key with its built-in text, in index order.
const std::vector<common::LanguageKey> &serverLanguageKeys();

// A message about a file with "%s" for its name, with the system's reason after the quoted name
// ("... '<name>': <reason>. ..."), or at the end where a language file quotes it otherwise.
QString withReason(QString message, const QString &name, const QString &systemReason);

// The words of the server's refusals (fl1, fl2, fr1..fr10, fr14).
common::RefusalTexts refusalTexts(const common::InterfaceTexts &texts);

// "Cannot open the table '<caption>'" and, for a failure of the table layer in dir, the file or
// folder refused, the reason in the program's words and what to do. captionKey: nt1..nt4.
QString tableRefusal(const common::InterfaceTexts &texts, int captionKey, const db::DbError &e, const QString &dir);

} // namespace server
