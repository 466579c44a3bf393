/*
 * Reads HTTP/1.x requests one at a time out of a connection's buffered bytes and decides what each
 * asks for. Feed only appends bytes. Next skips blank lines, finds the head's end within the head
 * limit, checks the request line and the fields, refuses any length that can be read two ways, and
 * then discards the announced body. While body bytes are still due it keeps the parsed request in
 * pending_. Once refuse records a status, the buffer is emptied and every later Next returns Bad.
 */
#include "server/web/httprequest.h"

#include "server/web/hallview.h"

#include <algorithm>

namespace server::web {

namespace {

bool tokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // Besides letters and digits, a token allows only these 15 punctuation characters.
    return c != 0 && std::char_traits<char>::find("!#$%&'*+-.^_`|~", 15, c) != nullptr;
}

bool token(const QByteArray &text)
{
    // Empty text is no token, so "GET" passes while "" and "GE T" fail.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), tokenChar);
}

// Control characters other than a tab have no place in a field's value or a target.
bool hasControl(const QByteArray &text, bool tabAllowed)
{
    return std::any_of(text.begin(), text.end(), [tabAllowed](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && !(tabAllowed && c == '\t')) || u == 0x7f;
    });
}

// Spaces and tabs only: the field value's own bytes stay as sent.
QByteArray trimmedValue(const QByteArray &text)
{
    qsizetype from = 0, to = text.size();
    // Only the edges are trimmed: " a b\t" becomes "a b".
    while (from < to && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t'))
        --to;
    return text.mid(from, to - from);
}

} // namespace

QByteArray HttpRequest::Field(const QByteArray &name) const
{
    for (const auto &[n, v] : fields)
        if (n == name)
            return v;
    return {};
}

bool HttpRequest::HasQueryItem(const QByteArray &name) const
{
    // An item counts by the part before its first '=', so "key" and "key=x" match the name key and
    // "keyx=1" does not.
    for (const QByteArray &item : query.split('&'))
        if (item.left(item.indexOf('=') < 0 ? item.size() : item.indexOf('=')) == name)
            return true;
    return false;
}

QByteArray HttpRequest::QueryItem(const QByteArray &name) const
{
    // The first matching item wins. "key" with no '=' yields empty, just like an absent item, and
    // only %XX sequences are decoded.
    for (const QByteArray &item : query.split('&')) {
        const qsizetype eq = item.indexOf('=');
        if (item.left(eq < 0 ? item.size() : eq) == name)
            return eq < 0 ? QByteArray() : QByteArray::fromPercentEncoding(item.mid(eq + 1));
    }
    return {};
}

void HttpReader::Feed(const QByteArray &bytes)
{
    // After a refusal nothing more is kept, so the buffer of a connection about to close stops
    // growing.
    if (!refused_)
        buffer_ += bytes;
}

bool HttpReader::Partial() const
{
    if (held_ || bodyLeft_ > 0)
        return true;
    // Stray line ends between requests do not make a connection partial.
    return std::any_of(buffer_.begin(), buffer_.end(), [](char c) { return c != '\r' && c != '\n'; });
}

HttpReader::Outcome HttpReader::refuse(int status)
{
    refused_ = status;
    buffer_.clear();
    held_ = false;
    bodyLeft_ = 0;
    return Bad;
}

HttpReader::Outcome HttpReader::Next(HttpRequest &request)
{
    if (refused_)
        return Bad;
    // Body bytes still owed by an earlier head are thrown away first. Only when none remain does
    // the held request come out.
    if (bodyLeft_ > 0) {
        const qint64 take = std::min<qint64>(bodyLeft_, buffer_.size());
        buffer_.remove(0, take);
        bodyLeft_ -= take;
        if (bodyLeft_ > 0)
            return NeedMore;
    }
    if (held_) {
        held_ = false;
        request = std::move(pending_);
        pending_ = {};
        return Whole;
    }
    // Empty lines before a request line are passed over, as the protocol allows.
    qsizetype skip = 0;
    // A lone '\r' at the buffer's end stops the skip until its '\n' arrives.
    while (skip < buffer_.size() && (buffer_[skip] == '\n' || (buffer_[skip] == '\r' && skip + 1 < buffer_.size() && buffer_[skip + 1] == '\n')))
        skip += buffer_[skip] == '\r' ? 2 : 1;
    buffer_.remove(0, skip);

    // The head ends at its first empty line.
    qsizetype headEnd = -1;
    std::vector<QByteArray> lines;
    for (qsizetype start = 0;;) {
        const qsizetype nl = buffer_.indexOf('\n', start);
        // Line ends at an offset of headBytes or beyond are never looked at. With 16384, an
        // unfinished head that reaches 16384 bytes gets 431, and a shorter one waits for more.
        if (nl < 0 || nl >= limits_.headBytes)
            break;
        qsizetype length = nl - start;
        if (length > 0 && buffer_[nl - 1] == '\r')
            --length;
        if (length == 0) {
            headEnd = nl + 1;
            break;
        }
        lines.push_back(buffer_.mid(start, length));
        start = nl + 1;
    }
    if (headEnd < 0)
        return buffer_.size() >= limits_.headBytes ? refuse(431) : NeedMore;
    if (headEnd > limits_.headBytes)
        return refuse(431);

    HttpRequest r;
    const QList<QByteArray> parts = lines[0].split(' ');
    if (parts.size() != 3 || !token(parts[0]) || parts[1].isEmpty() || hasControl(parts[1], false))
        return refuse(400);
    const QByteArray &version = parts[2];
    // "HTTP/1.1" is eight bytes. "HTTP/2.0" has the right form and gets 505, while "HTTP/1.10"
    // gets 400.
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[6] != '.' || !std::isdigit(uchar(version[5]))
        || !std::isdigit(uchar(version[7])))
        return refuse(400);
    if (version[5] != '1')
        return refuse(505);
    r.method = parts[0];
    r.target = parts[1];
    // Any digit is taken as the minor version, and every minor of 1 or more follows the 1.1 rules
    // below.
    r.minor = version[7] - '0';

    int lengths = 0, hosts = 0;
    bool transfer = false;
    qint64 length = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line folded onto the one before, a name with spaces or without a colon: not HTTP/1.1.
        if (colon <= 0 || !token(line.left(colon)))
            return refuse(400);
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = trimmedValue(line.mid(colon + 1));
        if (hasControl(value, true))
            return refuse(400);
        if (name == "content-length") {
            // At most 15 digits are allowed, so toLongLong stays well within qint64. Any second
            // Content-Length is refused, even when it repeats the first.
            if (++lengths > 1 || value.isEmpty() || value.size() > 15
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return refuse(400);
            length = value.toLongLong();
        } else if (name == "transfer-encoding") {
            transfer = true;
        } else if (name == "host") {
            ++hosts;
        } else if (name == "connection") {
            // "close" anywhere in the list ends keep-alive, whatever else the field says.
            for (const QByteArray &option : value.split(',')) {
                const QByteArray o = trimmedValue(option).toLower();
                if (o == "close")
                    r.keepAlive = false;
            }
        }
        // Duplicate fields are all kept in order, and Field returns the first.
        r.fields.emplace_back(name, value);
    }
    // A message whose length two fields tell can be read two ways: refused.
    if (transfer && lengths > 0)
        return refuse(400);
    // HTTP/1.1 needs exactly one Host, while HTTP/1.0 needs none.
    if (r.minor >= 1 && hosts != 1)
        return refuse(400);
    // Any Transfer-Encoding, whatever its value, is refused with 411.
    if (transfer)
        return refuse(411); // no body is read but by its length
    if (length > limits_.bodyBytes)
        return refuse(413);
    // HTTP/1.0 stays open only when the first Connection field names keep-alive and no field named
    // close.
    if (r.minor == 0) {
        bool keep = false;
        for (const QByteArray &option : r.Field("connection").split(','))
            keep = keep || trimmedValue(option).toLower() == "keep-alive";
        r.keepAlive = r.keepAlive && keep;
    }

    QByteArray target = r.target;
    if (!target.startsWith('/')) {
        // The absolute form a proxy sends: its path is what counts.
        const QByteArray lower = target.toLower();
        const qsizetype scheme = lower.startsWith("http://") ? 7 : lower.startsWith("https://") ? 8 : -1;
        if (scheme < 0)
            return refuse(400);
        const qsizetype slash = target.indexOf('/', scheme);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    // The fragment goes before the query is split off.
    const qsizetype hash = target.indexOf('#');
    if (hash >= 0)
        target.truncate(hash);
    const qsizetype question = target.indexOf('?');
    r.path = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);

    // Once the head is removed, whatever body is already buffered is dropped, and the rest is
    // counted in bodyLeft_ for later Next calls to swallow.
    buffer_.remove(0, headEnd);
    bodyLeft_ = length;
    const qint64 take = std::min<qint64>(bodyLeft_, buffer_.size());
    buffer_.remove(0, take);
    bodyLeft_ -= take;
    if (bodyLeft_ > 0) {
        held_ = true;
        pending_ = std::move(r);
        return NeedMore;
    }
    request = std::move(r);
    return Whole;
}

Route RouteOf(const HttpRequest &request, const QByteArray &key)
{
    if (!key.isEmpty()) {
        const QByteArray auth = request.Field("authorization");
        // "Bearer " is matched regardless of case, and a header of just "Bearer " fails. A right
        // query key admits even beside a wrong header, and the reverse holds too.
        bool allowed = auth.size() > 7 && auth.left(7).toLower() == "bearer " && KeyMatches(trimmedValue(auth.mid(7)), key);
        if (request.HasQueryItem("key"))
            allowed = KeyMatches(request.QueryItem("key"), key) || allowed;
        if (!allowed)
            return Route::Unauthorized;
    }
    // The key is checked first, so a keyless POST gets 401 rather than 405.
    if (request.method != "GET" && request.method != "HEAD")
        return Route::MethodNotAllowed;
    const QByteArray &path = request.path;
    if (path == "/")
        return Route::Halls;
    if (path == "/api/halls")
        return Route::Api;
    if (path == "/metrics")
        return Route::Metrics;
    if (path == "/events")
        return Route::Events;
    if (path.startsWith("/hall/")) {
        const QByteArray number = path.mid(6);
        // Routes "/hall/1" through "/hall/99", and also "/hall/01". "/hall/0", "/hall/00" and
        // "/hall/100" are not found.
        if ((number.size() == 1 || number.size() == 2)
            && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })
            && number.toInt() >= 1)
            return Route::Hall;
    }
    return Route::NotFound;
}

QByteArray StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // A status not listed gets the generic phrase.
    default: return "Error";
    }
}

} // namespace server::web
