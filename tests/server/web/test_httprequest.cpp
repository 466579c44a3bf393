// The request reader and the routing, fed bytes directly: pipelined requests cut anywhere, the
// limits of a head and a body, and what each refusal answers.

#include "server/web/httprequest.h"

#include <gtest/gtest.h>

using namespace server::web;

namespace {

// Every whole request's target, fed in pieces of the given size; the refusal after them, if any.
std::pair<std::vector<QByteArray>, int> readAll(const QByteArray &bytes, qsizetype piece, HttpLimits limits = {})
{
    // A Bad outcome stops the feeding, so Refused reports that refusal's status, 0 when there was
    // none.
    HttpReader reader(limits);
    std::vector<QByteArray> targets;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        reader.Feed(bytes.mid(at, piece));
        HttpRequest r;
        HttpReader::Outcome o;
        // Drained after every piece, since one piece may complete several pipelined requests, or
        // none.
        while ((o = reader.Next(r)) == HttpReader::Whole)
            targets.push_back(r.target);
        if (o == HttpReader::Bad)
            break;
    }
    return {targets, reader.Refused()};
}

} // namespace

TEST(HttpReader, PipelinedRequestsCutAnywhere)
{
    QByteArray all;
    std::vector<QByteArray> sent;
    for (int i = 0; i < 60; ++i) {
        const QByteArray target = "/api/halls?n=" + QByteArray::number(i);
        sent.push_back(target);
        all += "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(200, 'p') + "\r\n";
        // Every third with a body, which is thrown away.
        all += i % 3 == 0 ? "Content-Length: 7\r\n\r\nabcdefg" : "\r\n";
    }
    // Each request has a 200-byte padding header, so pieces of 1, 2 and 7 bytes split header lines
    // and CRLF pairs anywhere, and the whole-buffer piece puts all 60 requests into one Feed.
    for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(246), qsizetype(4096), all.size()}) {
        const auto [targets, refused] = readAll(all, piece);
        EXPECT_EQ(targets, sent) << piece;
        EXPECT_EQ(refused, 0) << piece;
    }
}

TEST(HttpReader, LimitsOfAHeadAndABody)
{
    // A head of at most 256 bytes and a body of at most 64. The request line and Host make 25
    // bytes, so X: with 224 letters and the closing blank line end exactly at 256 and pass; 225
    // letters make 257 and give 431.
    const HttpLimits limits{256, 64};
    const QByteArray line = "GET / HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char *what;
        QByteArray bytes;
        int requests;
        int refused;
    } cases[] = {
        {"head at its limit", line + "X: " + QByteArray(256 - line.size() - 7, 'a') + "\r\n\r\n", 1, 0},
        {"head one byte over", line + "X: " + QByteArray(256 - line.size() - 6, 'a') + "\r\n\r\n", 0, 431},
        {"head without an end", line + QByteArray(300, 'a'), 0, 431},
        {"body at its limit", line + "Content-Length: 64\r\n\r\n" + QByteArray(64, 'b'), 1, 0},
        {"body over its limit", line + "Content-Length: 65\r\n\r\n", 0, 413},
        {"body not yet whole", line + "Content-Length: 64\r\n\r\n" + QByteArray(63, 'b'), 0, 0},
        {"huge length", line + "Content-Length: 99999999999999999999\r\n\r\n", 0, 400},
    };
    for (const Case &c : cases) {
        // Content-Length 65 is refused with 413 before any body arrives. 63 of 64 body bytes is
        // just unfinished, with no refusal. A length too large for 64 bits gives 400.
        const auto [targets, refused] = readAll(c.bytes, 5, limits);
        EXPECT_EQ(int(targets.size()), c.requests) << c.what;
        EXPECT_EQ(refused, c.refused) << c.what;
    }
}

TEST(HttpReader, KeepAliveByVersionAndConnection)
{
    // HTTP/1.1 keeps alive unless Connection lists close, matched in any case and among other
    // tokens; HTTP/1.0 closes unless it asks for Keep-Alive.
    struct Case {
        QByteArray head;
        bool keepAlive;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        HttpReader reader;
        reader.Feed(c.head);
        HttpRequest r;
        ASSERT_EQ(reader.Next(r), HttpReader::Whole) << c.head.constData();
        EXPECT_EQ(r.keepAlive, c.keepAlive) << c.head.constData();
    }
}

TEST(Route, KeyMethodAndPath)
{
    // A hall number runs from 1 to 99, with a leading zero allowed. Query and fragment are
    // ignored, but a trailing slash is not. POST /metrics answers MethodNotAllowed without a key
    // and Unauthorized with one. The key is read from the query after percent-decoding (%6B gives
    // k), must match case, and cannot be missing its value.
    struct Case {
        QByteArray request;
        QByteArray key;
        Route route;
    } cases[] = {
        {"GET / HTTP/1.1", {}, Route::Halls},
        {"HEAD /hall/7 HTTP/1.1", {}, Route::Hall},
        {"GET /hall/07?lang=ru HTTP/1.1", {}, Route::Hall},
        {"GET /hall/0 HTTP/1.1", {}, Route::NotFound},
        {"GET /hall/100 HTTP/1.1", {}, Route::NotFound},
        {"GET /hall/1a HTTP/1.1", {}, Route::NotFound},
        {"GET /api/halls/ HTTP/1.1", {}, Route::NotFound},
        {"GET /events#x HTTP/1.1", {}, Route::Events},
        {"POST /metrics HTTP/1.1", {}, Route::MethodNotAllowed},
        {"POST /metrics HTTP/1.1", "k", Route::Unauthorized},
        {"GET /metrics?key=k HTTP/1.1", "k", Route::Metrics},
        {"GET /metrics?x=1&key=%6B HTTP/1.1", "k", Route::Metrics},
        {"GET /metrics?key=K HTTP/1.1", "k", Route::Unauthorized},
        {"GET /metrics?key HTTP/1.1", "k", Route::Unauthorized},
    };
    for (const Case &c : cases) {
        HttpReader reader;
        // Each request line is completed with a Host header and the blank line that ends the head.
        reader.Feed(c.request + "\r\nHost: x\r\n\r\n");
        HttpRequest r;
        ASSERT_EQ(reader.Next(r), HttpReader::Whole) << c.request.constData();
        EXPECT_EQ(RouteOf(r, c.key), c.route) << c.request.constData();
    }
}
