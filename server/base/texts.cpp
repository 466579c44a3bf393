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

QString withReason(QString message, const QString &name, const QString &systemReason)
{
    const QString quoted = QStringLiteral("'%s'");
    const qsizetype at = message.indexOf(quoted);
    if (!systemReason.isEmpty()) {
        if (at >= 0)
            message.insert(at + quoted.size(), QStringLiteral(": ") + systemReason);
        else
            message += QStringLiteral(" (") + systemReason + QStringLiteral(")");
    }
    return message.replace(QStringLiteral("%s"), name);
}

} // namespace server
