/*
 * Diagnoses a PostgreSQL connection string for the settings form. connectionFault first asks
 * chain::ConnectionProblem, then reads the string either as a postgresql URI or as libpq key=value
 * pairs. When a problem is reported, it looks for a key unknown to libpq, to tell a misspelt key
 * apart from an unreadable string. When no problem is reported, it checks the port and the values
 * of keys that libpq only checks on connect. fieldName turns a form label into a plain field name.
 */
#include "server/forms/settingrules.h"

#include "server/chain/metrics.h"

#include <QLabel>
#include <QUrl>
#include <QUrlQuery>

#include <optional>
#include <utility>
#include <vector>

namespace server {
namespace {

using Pairs = std::vector<std::pair<QString, QString>>;

// libpq's keywords: only asked once libpq has refused a string, to tell a misspelt key from a
// string that does not read at all.
const QStringList &knownKeys()
{
    // Built once on first use. After a refusal, a key outside this list makes connectionFault
    // report UnknownKey.
    static const QStringList keys = {
        QStringLiteral("host"), QStringLiteral("hostaddr"), QStringLiteral("port"), QStringLiteral("dbname"),
        QStringLiteral("user"), QStringLiteral("password"), QStringLiteral("passfile"),
        QStringLiteral("channel_binding"), QStringLiteral("connect_timeout"), QStringLiteral("client_encoding"),
        QStringLiteral("options"), QStringLiteral("application_name"), QStringLiteral("fallback_application_name"),
        QStringLiteral("keepalives"), QStringLiteral("keepalives_idle"), QStringLiteral("keepalives_interval"),
        QStringLiteral("keepalives_count"), QStringLiteral("tcp_user_timeout"), QStringLiteral("replication"),
        QStringLiteral("gssencmode"), QStringLiteral("sslmode"), QStringLiteral("sslnegotiation"),
        QStringLiteral("requiressl"), QStringLiteral("sslcompression"), QStringLiteral("sslcert"),
        QStringLiteral("sslkey"), QStringLiteral("sslcertmode"), QStringLiteral("sslpassword"),
        QStringLiteral("sslrootcert"), QStringLiteral("sslcrl"), QStringLiteral("sslcrldir"), QStringLiteral("sslsni"),
        QStringLiteral("requirepeer"), QStringLiteral("require_auth"), QStringLiteral("ssl_min_protocol_version"),
        QStringLiteral("ssl_max_protocol_version"), QStringLiteral("krbsrvname"), QStringLiteral("gsslib"),
        QStringLiteral("gssdelegation"), QStringLiteral("service"), QStringLiteral("target_session_attrs"),
        QStringLiteral("load_balance_hosts"),
    };
    return keys;
}

// The keys whose values libpq checks only when it connects, with what they take.
const std::vector<std::pair<QString, QStringList>> &enumeratedKeys()
{
    // Values are compared case-sensitively against these lists, and the first listed key with a
    // value outside its list is reported.
    static const std::vector<std::pair<QString, QStringList>> keys = {
        {QStringLiteral("sslmode"),
         {QStringLiteral("disable"), QStringLiteral("allow"), QStringLiteral("prefer"), QStringLiteral("require"),
          QStringLiteral("verify-ca"), QStringLiteral("verify-full")}},
        {QStringLiteral("gssencmode"), {QStringLiteral("disable"), QStringLiteral("prefer"), QStringLiteral("require")}},
        {QStringLiteral("channel_binding"),
         {QStringLiteral("disable"), QStringLiteral("prefer"), QStringLiteral("require")}},
        {QStringLiteral("target_session_attrs"),
         {QStringLiteral("any"), QStringLiteral("read-write"), QStringLiteral("read-only"), QStringLiteral("primary"),
          QStringLiteral("standby"), QStringLiteral("prefer-standby")}},
        {QStringLiteral("load_balance_hosts"), {QStringLiteral("disable"), QStringLiteral("random")}},
        {QStringLiteral("sslcertmode"), {QStringLiteral("disable"), QStringLiteral("allow"), QStringLiteral("require")}},
        {QStringLiteral("sslnegotiation"), {QStringLiteral("postgres"), QStringLiteral("direct")}},
        {QStringLiteral("ssl_min_protocol_version"),
         {QStringLiteral("TLSv1"), QStringLiteral("TLSv1.1"), QStringLiteral("TLSv1.2"), QStringLiteral("TLSv1.3")}},
        {QStringLiteral("ssl_max_protocol_version"),
         {QStringLiteral("TLSv1"), QStringLiteral("TLSv1.1"), QStringLiteral("TLSv1.2"), QStringLiteral("TLSv1.3")}},
    };
    return keys;
}

bool isUri(const QString &s)
{
    // Only these two prefixes are read as URIs; any other string goes through keywordPairs.
    return s.startsWith(QLatin1String("postgresql://")) || s.startsWith(QLatin1String("postgres://"));
}

// key=value pairs as libpq reads them: blanks around '=', values bare or in single quotes with
// backslash escapes. Nothing when the string does not read so.
std::optional<Pairs> keywordPairs(const QString &s)
{
    Pairs out;
    qsizetype i = 0;
    const qsizetype n = s.size();
    const auto skipBlanks = [&] {
        while (i < n && s[i].isSpace())
            ++i;
    };
    for (;;) {
        skipBlanks();
        if (i >= n)
            return out;
        const qsizetype keyStart = i;
        while (i < n && s[i] != u'=' && !s[i].isSpace())
            ++i;
        const QString key = s.mid(keyStart, i - keyStart);
        skipBlanks();
        // An empty key, as with a leading '=', or a key without a following '=' makes the whole
        // string unreadable. Example: "host = a port=5" reads as (host, a) and (port, 5).
        if (key.isEmpty() || i >= n || s[i] != u'=')
            return std::nullopt;
        ++i;
        skipBlanks();
        QString value;
        if (i < n && s[i] == u'\'') {
            ++i;
            bool closed = false;
            while (i < n) {
                // Inside quotes, a backslash takes the next character literally. A quote that
                // never closes makes the whole string unreadable.
                if (s[i] == u'\\' && i + 1 < n) {
                    value += s[i + 1];
                    i += 2;
                } else if (s[i] == u'\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value += s[i++];
                }
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < n && !s[i].isSpace()) {
                if (s[i] == u'\\' && i + 1 < n)
                    ++i;
                value += s[i++];
            }
        }
        out.emplace_back(key, value);
    }
}

// The query of a URI as pairs; its host and port before them.
Pairs uriPairs(const QString &s)
{
    Pairs out;
    const QUrl url(s);
    // Only the port is taken from the URI's authority, and port() is -1 when none is given. Query
    // items follow, fully decoded.
    if (url.port() != -1)
        out.emplace_back(QStringLiteral("port"), QString::number(url.port()));
    for (const auto &[k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        out.emplace_back(k, v);
    return out;
}

bool isPort(const QString &value)
{
    // A list of ports for a list of hosts, each a number (an empty one takes the default).
    for (const QString &part : value.split(u',')) {
        // Example: "5432,,6543" passes because the empty part is skipped, while "0" or "70000"
        // fails the range check.
        if (part.trimmed().isEmpty())
            continue;
        bool ok = false;
        const int port = part.trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return false;
    }
    return true;
}

} // namespace

QString fieldName(const QLabel *label)
{
    // Example: "&Host:" becomes "Host" after trimming, dropping the colon and removing the
    // accelerator ampersand.
    QString name = label->text().trimmed();
    if (name.endsWith(u':'))
        name.chop(1);
    return name.remove(u'&');
}

ConnectionFault connectionFault(const QString &conninfo)
{
    ConnectionFault fault;
    const QString problem = chain::ConnectionProblem(conninfo);
    // A password problem is returned alone, before the string is read at all.
    if (problem == QLatin1String("password")) {
        fault.kind = ConnectionFault::Password;
        return fault;
    }
    const bool uri = isUri(conninfo);
    // A URI always yields pairs, while keyword text yields nothing when it does not read.
    const std::optional<Pairs> pairs = uri ? std::optional<Pairs>(uriPairs(conninfo)) : keywordPairs(conninfo);
    // With a problem reported, kind starts as Unreadable and becomes UnknownKey only when the
    // string reads and one of its keys is not known; the first such key is reported.
    if (!problem.isEmpty()) {
        fault.reason = problem;
        fault.kind = ConnectionFault::Unreadable;
        if (pairs) {
            for (const auto &[key, value] : *pairs) {
                if (!knownKeys().contains(key)) {
                    fault.kind = ConnectionFault::UnknownKey;
                    fault.key = key;
                    break;
                }
            }
        }
        return fault;
    }
    // A string that libpq accepted but this parser cannot read is returned without further checks.
    if (!pairs)
        return fault;
    // Pairs are checked in string order and the first bad value ends the check; for a URI the port
    // comes first.
    for (const auto &[key, value] : *pairs) {
        if (key == QLatin1String("port") && !isPort(value)) {
            fault.kind = ConnectionFault::BadValue;
            fault.key = key;
            fault.value = value;
            fault.reason = QStringLiteral("invalid port number: \"%1\"").arg(value);
            return fault;
        }
        for (const auto &[name, allowed] : enumeratedKeys()) {
            if (key == name && !allowed.contains(value)) {
                fault.kind = ConnectionFault::BadValue;
                fault.key = key;
                fault.value = value;
                fault.allowed = allowed.join(QStringLiteral(", "));
                fault.reason = QStringLiteral("invalid %1 value: \"%2\"").arg(key, value);
                return fault;
            }
        }
    }
    return fault;
}

} // namespace server
