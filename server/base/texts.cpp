/*
 * Builds the server's key and text table from texts.def and shapes file and table error messages
 * from those texts. withReason puts a system reason after the first quoted "%s" before putting in
 * the name, and tableRefusal joins the caption, the refused table and common::RefusalDetail into
 * one message.
 */
#include "server/base/texts.h"

#include <QFileInfo>

namespace server {

const std::vector<common::LanguageKey> &serverLanguageKeys()
{
    // Built once, on first call, by expanding each OVI_TEXT line of texts.def into {"key", text},
    // the same order that numbers the tx enum.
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
    // Only the first "'%s'" gets the reason, but every "%s" then gets the name. Example: "Cannot
    // open '%s'." with name a.dbf and reason "denied" gives "Cannot open 'a.dbf': denied.".
    const qsizetype at = message.indexOf(quoted);
    if (!systemReason.isEmpty()) {
        if (at >= 0)
            message.insert(at + quoted.size(), QStringLiteral(": ") + systemReason);
        else
            message += QStringLiteral(" (") + systemReason + QStringLiteral(")");
    }
    return message.replace(QStringLiteral("%s"), name);
}

common::RefusalTexts refusalTexts(const common::InterfaceTexts &texts)
{
    return {.file = texts[tx::fl1], .folder = texts[tx::fl2], .accessDenied = texts[tx::fr2],
            .readOnly = texts[tx::fr3], .noSpace = texts[tx::fr4], .notFound = texts[tx::fr5],
            .inUse = texts[tx::fr6], .damaged = texts[tx::fr9], .rightsAdvice = texts[tx::fr1],
            .spaceAdvice = texts[tx::fr7], .readOnlyAdvice = texts[tx::fr8],
            .lockFileAdvice = texts[tx::fr10], .memberAdvice = texts[tx::fr14]};
}

QString tableRefusal(const common::InterfaceTexts &texts, int captionKey, const db::DbError &e, const QString &dir)
{
    // A read of one table may take in another (a query joining them): the one refused is named.
    const QString refused = QFileInfo(e.refused().isEmpty() ? e.object() : e.refused()).completeBaseName();
    const struct {
        const char *base;
        int caption;
    } directories[] = {{"sp_door", tx::nt3}, {"sp_count", tx::nt2}, {"sp_area", tx::nt4}};
    // A refused sp_door, sp_count or sp_area, in any letter case, overrides the caller's
    // captionKey.
    for (const auto &d : directories)
        if (refused.compare(QLatin1String(d.base), Qt::CaseInsensitive) == 0)
            captionKey = d.caption;
    const QString detail = common::RefusalDetail(refusalTexts(texts), e, dir);
    // An empty detail ends the message with a period instead.
    return texts[tx::er02] + QStringLiteral(" '") + texts[captionKey] + u'\'' + (detail.isEmpty() ? QStringLiteral(".") : detail);
}

} // namespace server
