#pragma once
// HTTP/1.x requests as clients send them, read from the bytes of one connection, and what the
// web side makes of one: the page, the data or the refusal. Pure: the service feeds the bytes it
// reads; the tests and the fuzz target feed theirs.
//
//   HttpReader reader;
//   reader.Feed(socket.readAll());
//   HttpRequest r;
//   while (reader.Next(r) == HttpReader::Whole) answer(r, Route(r, key));
//   if (reader.Refused()) refuse(reader.Refused());   // then close
//
// Each request's head (request line and fields) is held to its own limit; a body announced by
// Content-Length is read and thrown away within a limit of its own, and the request is whole
// only once its body has come. Pipelined requests come out one by one.

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace server::web {

struct HttpLimits {
    qint64 headBytes = 16 * 1024;  // one request's line and fields, with their line ends
    qint64 bodyBytes = 64 * 1024;  // a body that is read and thrown away
};

struct HttpRequest {
    QByteArray method;
    QByteArray target;   // as sent
    QByteArray path;     // the target's path, as sent (not decoded)
    QByteArray query;    // after '?', as sent
    int minor = 1;       // HTTP/1.minor
    bool keepAlive = true;
    std::vector<std::pair<QByteArray, QByteArray>> fields; // names in lower case, values trimmed

    // The first field of that name (lower case); empty when there is none.
    QByteArray Field(const QByteArray &name) const;
    // The query item's value, percent-decoded; empty when there is none.
    QByteArray QueryItem(const QByteArray &name) const;
    bool HasQueryItem(const QByteArray &name) const;
};

class HttpReader {
public:
    enum Outcome { NeedMore, Whole, Bad };

    explicit HttpReader(HttpLimits limits = {}) : limits_(limits) {}
    void Feed(const QByteArray &bytes);
    // The next whole request; Bad once the connection's bytes cannot be read on (Refused()
    // tells the status to answer with, and nothing more comes out).
    Outcome Next(HttpRequest &request);
    // 400, 411, 413, 431, 501 or 505 after Bad; 0 before.
    int Refused() const { return refused_; }
    // Whether part of a request (its head or its body) has come and the rest not yet.
    bool Partial() const;

private:
    Outcome refuse(int status);

    HttpLimits limits_;
    QByteArray buffer_;
    qint64 bodyLeft_ = 0;  // of the last whole head, still to come
    int refused_ = 0;
    bool held_ = false;    // a head whose body is still coming
    HttpRequest pending_;
};

// What a request asks for, once its key, method and path are looked at.
enum class Route { Halls, Hall, Api, Metrics, Events, Unauthorized, MethodNotAllowed, NotFound };

// The key (when one is set) may come as ?key= or as "Authorization: Bearer"; either right one
// lets the request in, whatever the other says.
Route RouteOf(const HttpRequest &request, const QByteArray &key);

// The reason phrase of a status the web side answers with.
QByteArray StatusText(int status);

} // namespace server::web
