// The web service on 127.0.0.1: what each path answers, the key, HEAD and other methods, the live
// events, HTTPS with a certificate made here, and hostile clients.

#include "common/monitorlink.h"
#include "platform/net/socket.h"
#include "server/service/hallregistry.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/selfsigned.h"
#include "server/web/webservice.h"
#include "support/pump.h"
#include "support/openfiles.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace server::web;
using testsupport::Pem;
using testsupport::pumpUntil;

namespace {

// Every wait in these tests is bounded by this limit in milliseconds, so a server that never
// answers fails a check instead of hanging the run.
constexpr int kLimit = testsupport::eventLimitMs;

struct Reply {
    int status = 0;
    // The status line and header lines, without the blank line that ends them; each line still
    // ends in "\r" until header() trims it.
    QByteArray head;
    QByteArray body;
    bool answered = false;
    // Case-insensitive lookup of a field by name. It returns the first match, or an empty array
    // when the field is absent, so a missing Content-Length reads as 0 through toInt().
    QByteArray header(const QByteArray &name) const
    {
        // Splitting on "\n" alone leaves the "\r" on each line, and trimmed() below removes it
        // along with the space after the colon. For example, "Allow: GET, HEAD\r" with name
        // "Allow" takes mid(6), which is " GET, HEAD\r", and trims it to "GET, HEAD".
        for (const QByteArray &line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
};

// Splits a raw reply at the first blank line. Everything after that line becomes the body, so a
// connection that carried several answers leaves them all in one body; Session::next() cuts them
// apart instead.
Reply parse(const QByteArray &got)
{
    Reply r;
    const qsizetype end = got.indexOf("\r\n\r\n");
    // Without the status prefix, or without the end of the head, the reply stays unanswered with
    // status 0.
    if (!got.startsWith("HTTP/1.1 ") || end < 0)
        return r;
    r.answered = true;
    // The code sits right after the 9-byte prefix "HTTP/1.1 ". For "HTTP/1.1 404 Not Found",
    // mid(9, 3) gives "404", and toInt() makes it 404.
    r.status = got.mid(9, 3).toInt();
    r.head = got.left(end);
    // The +4 skips the four bytes of "\r\n\r\n" that end the head.
    r.body = got.mid(end + 4);
    return r;
}

// Sends raw bytes and reads until the server closes the connection (requests say "close").
Reply exchange(quint16 port, const QByteArray &request, bool tls = false)
{
    // A QSslSocket is a QTcpSocket, so the TLS and plain paths share the write and read loop below
    // through this one pointer.
    std::unique_ptr<QTcpSocket> s;
    if (tls) {
        auto *ssl = new QSslSocket;
        // Peer verification is off, so the handshake completes against the certificate the test
        // made without checking its chain or its name.
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        s.reset(ssl);
        // A failed handshake is recorded, but the request is still written, and the empty reply
        // then fails the caller's own checks.
        EXPECT_TRUE(pumpUntil([&] { return ssl->isEncrypted(); }, kLimit));
    } else {
        s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(pumpUntil([&] { return s->state() == QAbstractSocket::ConnectedState; }, kLimit));
    }
    // The loop below ends only when the server closes the connection, or at kLimit. Requests sent
    // through here therefore carry "Connection: close".
    s->write(request);
    QByteArray got;
    pumpUntil([&] {
        got += s->readAll();
        return s->state() == QAbstractSocket::UnconnectedState;
    }, kLimit);
    // A last read picks up bytes that arrived together with the close.
    got += s->readAll();
    return parse(got);
}

// Builds a complete request with a Host line and "Connection: close". Extra header lines go in
// headers, each ending in "\r\n". The method parameter lets the same builder make HEAD, POST, PUT
// and DELETE requests.
QByteArray get(const QByteArray &target, const QByteArray &headers = {}, const QByteArray &method = "GET")
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
}

// Fills a registry with two halls before each test and starts a service over it on demand, so each
// test chooses its own settings and limits before the service exists.
class Web : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Hall "01" has a count of 5 and, below, a capacity of 100. With the near-full mark at 90,
        // its fill reads "below" until a count such as 95 reaches the mark.
        halls.AddOrUpdateMonitor("01", QStringLiteral("Главный зал"), 5, 0);
        // Hall "02" is listed but never counted. The JSON test expects null count, fill and
        // capacity for it, and valid false.
        halls.AddOrUpdateMonitor("02", "Small", 0, 2512);
        halls.SetMonitorCapacity("01", 100);
        halls.SetNearFull(90);
    }
    // Overrides address, port and anyFreePort whatever the caller passed, so a test shapes only
    // the other settings and limits. Tests read the bound port back from Port() rather than using
    // the 1 set below.
    WebService &start(WebSettings settings = {}, WebLimits limits = {})
    {
        limits.anyFreePort = true;
        limits.refreshMs = 50;
        web = std::make_unique<WebService>(halls, limits);
        settings.Address = QStringLiteral("127.0.0.1");
        settings.Port = 1;
        // A failure is reported with its reason, but the reference is returned anyway, and the
        // test's later checks then fail against a service that did not start.
        const WebFailure f = web->Start(settings);
        EXPECT_EQ(f.kind, WebFailure::None) << f.reason.toStdString();
        return *web;
    }
    // halls is declared before web, so it is destroyed after the service that was built over it.
    server::HallRegistry halls;
    std::unique_ptr<WebService> web;
};

} // namespace

TEST_F(Web, EveryPathAnswersAsServed)
{
    start();
    const quint16 port = web->Port();
    // Each case gives a request, its expected status, the start of its Content-Type and a piece of
    // its body. The "?lang=en" case sent with a Russian Accept-Language shows that the query
    // parameter wins over the header. Traversal paths, percent-encoded paths, file names such as
    // /web/app.js and undecodable bytes all get 404, and only GET and HEAD are allowed.
    struct Case {
        QByteArray request;
        int status;
        const char *type;     // start of Content-Type
        const char *contains; // in the body
    } cases[] = {
        {get("/"), 200, "text/html", "<html lang=\"en\">"},
        {get("/?lang=ru"), 200, "text/html", "<html lang=\"ru\">"},
        {get("/", "Accept-Language: ru-RU,ru;q=0.9\r\n"), 200, "text/html", "<html lang=\"ru\">"},
        {get("/?lang=en", "Accept-Language: ru\r\n"), 200, "text/html", "<html lang=\"en\">"},
        {get("/hall/01"), 200, "text/html", "data-page=\"hall\""},
        {get("/hall/7"), 200, "text/html", "EventSource"},
        {get("/api/halls"), 200, "application/json", "\"fill\":\"below\""},
        {get("/metrics"), 200, "text/plain; version=0.0.4", "ovimetra_hall_visitors{hall=\"01\""},
        {get("/hall/00"), 404, "text/plain", "404"},
        {get("/hall/123"), 404, "text/plain", "404"},
        {get("/hall/01/../../etc/passwd"), 404, "text/plain", "404"},
        {get("/../etc/passwd"), 404, "text/plain", "404"},
        {get("/%2e%2e/%2e%2e/etc/passwd"), 404, "text/plain", "404"},
        {get("/web/app.js"), 404, "text/plain", "404"},
        {get("/halls.html"), 404, "text/plain", "404"},
        {get("/%ff%fe%80"), 404, "text/plain", "404"},
        {get("/api/halls", {}, "POST"), 405, "text/plain", "405"},
        {get("/", {}, "DELETE"), 405, "text/plain", "405"},
        {get("/metrics", {}, "PUT"), 405, "text/plain", "405"},
    };
    for (const Case &c : cases) {
        const Reply r = exchange(port, c.request);
        SCOPED_TRACE(c.request.left(40).toStdString());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.header("Content-Type").startsWith(c.type)) << r.head.toStdString();
        EXPECT_TRUE(r.body.contains(c.contains)) << r.body.left(300).toStdString();
        // Content-Length has to match, byte for byte, the body read up to the close, for every
        // answer including the errors.
        EXPECT_EQ(r.header("Content-Length").toInt(), r.body.size());
        if (c.status == 405) {
            // Every 405 names the two allowed methods.
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
    // The pages carry everything they need: no address outside the server.
    const Reply page = exchange(port, get("/"));
    EXPECT_FALSE(page.body.contains("http://"));
    EXPECT_FALSE(page.body.contains("https://"));
    // This check catches template markers left unfilled in the served page.
    EXPECT_FALSE(page.body.contains("{{"));
}

TEST_F(Web, HeadGivesTheHeadOfGet)
{
    start();
    // For each path, including one that is not found, HEAD must give GET's status and announce
    // GET's body length while sending no body. Each request goes on a connection of its own.
    for (const QByteArray path : {"/", "/hall/01", "/api/halls", "/metrics", "/nowhere"}) {
        const Reply g = exchange(web->Port(), get(path));
        const Reply h = exchange(web->Port(), get(path, {}, "HEAD"));
        EXPECT_EQ(h.status, g.status) << path.constData();
        EXPECT_EQ(h.header("Content-Length"), QByteArray::number(g.body.size())) << path.constData();
        // exchange() reads until the close, so an empty body means the server wrote nothing after
        // the head.
        EXPECT_TRUE(h.body.isEmpty()) << path.constData();
    }
}

TEST_F(Web, JsonCarriesTheRegistry)
{
    start();
    const Reply r = exchange(web->Port(), get("/api/halls"));
    // The checks below expect hall "01" first and "02" second, as they were registered in SetUp.
    const QJsonArray a = QJsonDocument::fromJson(r.body).array();
    ASSERT_EQ(a.size(), 2);
    const QJsonObject first = a[0].toObject(), second = a[1].toObject();
    EXPECT_EQ(first["id"].toString(), "01");
    EXPECT_EQ(first["name"].toString(), QStringLiteral("Главный зал"));
    EXPECT_EQ(first["count"].toInt(), 5);
    EXPECT_EQ(first["capacity"].toInt(), 100);
    EXPECT_EQ(first["nearFull"].toInt(), 90);
    EXPECT_TRUE(first["valid"].toBool());
    // updated must parse as an ISO 8601 date and time.
    EXPECT_TRUE(QDateTime::fromString(first["updated"].toString(), Qt::ISODate).isValid());
    EXPECT_TRUE(second["capacity"].isNull());
    // Never counted: no count and no fill made up.
    EXPECT_TRUE(second["count"].isNull());
    EXPECT_TRUE(second["fill"].isNull());
    EXPECT_FALSE(second["valid"].toBool());
    // The uncounted hall states when it became invalid, as a non-empty string.
    EXPECT_FALSE(second["invalidSince"].toString().isEmpty());
}

TEST_F(Web, KeyGuardsEveryPath)
{
    WebSettings s;
    s.Key = "s3cret-key";
    start(s);
    const quint16 port = web->Port();
    // With a key set, every request without it is refused with 401 before routing, including
    // unknown paths, disallowed methods and the event stream. Only with the key does /nowhere
    // reach its 404. A wrong key, a prefix of the key, a wrong Bearer token and a Basic credential
    // are all refused. The key is accepted either in the query or as a Bearer token.
    struct Case {
        QByteArray request;
        int status;
    } cases[] = {
        {get("/"), 401},
        {get("/hall/01"), 401},
        {get("/api/halls"), 401},
        {get("/metrics"), 401},
        {get("/events"), 401},
        {get("/nowhere"), 401},
        {get("/api/halls", {}, "POST"), 401},
        {get("/?key=wrong"), 401},
        {get("/?key=s3cret-ke"), 401},
        {get("/api/halls", "Authorization: Bearer wrong\r\n"), 401},
        {get("/api/halls", "Authorization: Basic czNjcmV0LWtleQ==\r\n"), 401},
        {get("/?key=s3cret-key"), 200},
        {get("/hall/01?key=s3cret-key&lang=ru"), 200},
        {get("/api/halls", "Authorization: Bearer s3cret-key\r\n"), 200},
        {get("/metrics", "Authorization: Bearer s3cret-key\r\n"), 200},
        {get("/nowhere?key=s3cret-key"), 404},
    };
    for (const Case &c : cases) {
        const Reply r = exchange(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request.left(60).constData();
        // Nothing else: not a hall, not a page.
        if (c.status == 401) {
            // The refusal body is exact, so nothing about halls or pages is sent before the key is
            // shown.
            EXPECT_EQ(r.body, "401 Unauthorized\n");
        }
    }
    // The pages pass the key on to their live events.
    const Reply page = exchange(port, get("/?key=s3cret-key"));
    // Because /events also answers 401 without the key, the page's script must pass its key,
    // URL-encoded, into the event stream's address.
    EXPECT_TRUE(page.body.contains("encodeURIComponent(key)"));
}

TEST_F(Web, EventsFollowTheRegistry)
{
    start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, web->Port());
    ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, kLimit));
    // Removing "Connection: close" leaves a plain HTTP/1.1 request, which keeps the stream open.
    s.write(get("/events").replace("Connection: close\r\n", ""));
    QByteArray got;
    // Counts "data: " lines, so each event that carries data adds one.
    const auto events = [&] { return got.count("\ndata: ") + (got.contains("\r\n\r\ndata: ") ? 0 : 0); };
    // "}]\n\n" ends the first data event: the JSON array of halls followed by the blank line that
    // closes an event.
    ASSERT_TRUE(pumpUntil([&] { got += s.readAll(); return got.contains("}]\n\n"); }, kLimit));
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(got.contains("Content-Type: text/event-stream"));
    EXPECT_TRUE(got.contains("\"count\":5"));
    EXPECT_EQ(web->StreamCount(), 1);
    const int before = events();
    // 95 is at or above the near-full mark of 90, so a later event must show count 95 with fill
    // "near".
    halls.SetMonitorValue("01", 95);
    ASSERT_TRUE(pumpUntil([&] { got += s.readAll(); return got.contains("\"count\":95"); }, kLimit));
    EXPECT_GT(events(), before);
    EXPECT_TRUE(got.contains("\"fill\":\"near\""));
    // Aborting from the client side must free the stream on the server side too.
    s.abort();
    EXPECT_TRUE(pumpUntil([&] { return web->StreamCount() == 0; }, kLimit));
}

// A stream hears a beat at once and then every heartbeat while nothing changes, each naming the
// interval, so that a page can tell a quiet server from a hung one.
TEST_F(Web, StreamsBeatWhileNothingChanges)
{
    WebLimits limits;
    // With a beat every 100 ms, four beats arrive well inside kLimit.
    limits.heartbeatMs = 100;
    start({}, limits);
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, web->Port());
    ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, kLimit));
    s.write(get("/events").replace("Connection: close\r\n", ""));
    // Each beat is an event named "beat" whose data is the interval in milliseconds, 100 here. The
    // leading "\n" ties the match to the start of a line.
    const QByteArray beat = "\nevent: beat\ndata: 100\n\n";
    QByteArray got;
    ASSERT_TRUE(pumpUntil([&] { got += s.readAll(); return got.count(beat) >= 4; }, kLimit));
    // The first beat arrives before the first array of halls, at once on connecting.
    EXPECT_LT(got.indexOf(beat), got.indexOf("\ndata: ["));
    EXPECT_EQ(got.count("\ndata: ["), 1) << "no change, no new array";
}

TEST_F(Web, OversizedAndSlowRequestsAreCut)
{
    WebLimits limits;
    // A 300 ms head deadline lets the never-ending heads below be closed quickly.
    limits.headerTimeoutMs = 300;
    start({}, limits);
    const quint16 port = web->Port();
    // A megabyte address: refused once the head passes its limit.
    const Reply big = exchange(port, "GET /" + QByteArray(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Either outcome passes: a 431 answer, or a close before any answer could be read.
    EXPECT_TRUE(!big.answered || big.status == 431) << big.status;
    // Endless headers.
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, kLimit));
        s.write("GET / HTTP/1.1\r\n");
        QByteArray got;
        // Each filler line is 52 bytes, so 4000 lines come to 208,000 bytes. The loop stops early
        // once the server disconnects.
        for (int i = 0; i < 4000 && s.state() == QAbstractSocket::ConnectedState; ++i) {
            s.write("X-Filler: " + QByteArray(40, 'x') + "\r\n");
            // A pump with a zero limit lets the writes go out, and any answer or close come in,
            // between lines.
            pumpUntil([] { return false; }, 0);
            got += s.readAll();
        }
        EXPECT_TRUE(pumpUntil([&] { got += s.readAll(); return s.state() == QAbstractSocket::UnconnectedState; }, kLimit));
        // Whatever came back is either nothing at all or a 431.
        EXPECT_TRUE(got.isEmpty() || got.startsWith("HTTP/1.1 431")) << got.left(80).constData();
    }
    // A head that never ends: closed at its deadline, with nothing served.
    for (const QByteArray &start : {QByteArray("GET / HTTP/1.1\r\nHost: x\r\n"), QByteArray(), QByteArray("G")}) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, kLimit));
        s.write(start);
        EXPECT_TRUE(pumpUntil([&] { return s.state() == QAbstractSocket::UnconnectedState; }, kLimit));
        // No 200 in the bytes means nothing was served from a partial head.
        EXPECT_FALSE(s.readAll().contains("200"));
    }
    // Garbage and bytes that are not UTF-8 in the address: answered, and the server serves on.
    for (const QByteArray &bad : {QByteArray("GARBAGE\r\n\r\n"), QByteArray("GET /\xff\xfe\x80 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                  QByteArray("GET / HTTP/1.1\r\nHost: \xc3\x28\r\nConnection: close\r\n\r\n")}) {
        const Reply r = exchange(port, bad);
        // Undecodable bytes may be answered with 400, 404 or 200, or simply cut. The check is that
        // no other status appears and that the server carries on.
        EXPECT_TRUE(!r.answered || r.status == 400 || r.status == 404 || r.status == 200) << r.status;
    }
    // After all of this, an ordinary request is still served, and every connection the server held
    // is gone.
    EXPECT_EQ(exchange(port, get("/api/halls")).status, 200);
    EXPECT_TRUE(pumpUntil([&] { return web->ConnectionCount() == 0; }, kLimit));
}

TEST_F(Web, ThousandsOfConnectionsLeaveRoomForAPage)
{
    WebLimits limits;
    limits.maxConnections = 40;
    start({}, limits);
    const quint16 port = web->Port();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // 2000 connects against a limit of 40. Every hundredth connect pumps once, so the server
    // accepts and drops connections along the way rather than all at the end.
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        if (i % 100 == 99)
            pumpUntil([] { return false; }, 0);
    }
    // Every idle one was taken in turn; no more than the limit is ever held.
    pumpUntil([&] { return web->ConnectionCount() >= limits.maxConnections; }, kLimit);
    EXPECT_LE(web->ConnectionCount(), limits.maxConnections);
    // A page still gets its answer. Idle connections still queued in the listen backlog may take
    // its place before its request is read, as they would a browser's, which asks again.
    int status = 0;
    // Up to 20 tries, stopping at the first 200.
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt)
        status = exchange(port, get("/api/halls")).status;
    EXPECT_EQ(status, 200);
    EXPECT_LE(web->ConnectionCount(), limits.maxConnections);
    // Clearing the vector destroys the idle sockets, and the server must then see every one of
    // them go.
    idle.clear();
    EXPECT_TRUE(pumpUntil([&] { return web->ConnectionCount() == 0; }, kLimit));
}

namespace {

// One connection kept open: requests sent as they are, answers read one by one by their length.
class Session {
public:
    // from: the source address (another loopback address, as a second client computer).
    explicit Session(quint16 port, const QString &from = {})
    {
        // When a source address is given, the socket binds to it with port 0, so any free port is
        // used. The server then sees that address as the peer.
        if (!from.isEmpty()) {
            // Straight from that address: no look for a system proxy (on a thread of Qt's own).
            socket.setProxy(QNetworkProxy::NoProxy);
            EXPECT_TRUE(socket.bind(QHostAddress(from), 0)) << from.toStdString();
        }
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, kLimit));
    }
    // Writes the bytes as they are, adding nothing, so pipelined or malformed requests reach the
    // server unchanged.
    void send(const QByteArray &bytes) { socket.write(bytes); }
    // The next answer; not answered when the server closed (or nothing came in time).
    Reply next()
    {
        Reply r;
        bool whole = false;
        // The condition may be asked again once it holds: it takes the answer only once.
        pumpUntil([&] {
            if (whole)
                return true;
            got += socket.readAll();
            // got may already hold later answers from a pipeline. Only the first head and the
            // Content-Length bytes after it are taken.
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end >= 0) {
                r = parse(got.left(end + 4));
                // An answer without Content-Length reads as length 0, so only its head is taken
                // and its body is empty.
                const qsizetype length = r.header("Content-Length").toLongLong();
                if (got.size() >= end + 4 + length) {
                    r.body = got.mid(end + 4, length);
                    // The taken answer is cut from the front of got, so the next call starts at
                    // the following answer.
                    got.remove(0, end + 4 + length);
                    whole = true;
                    return true;
                }
            }
            // If the server closes before an answer is whole, r keeps any head already parsed,
            // with an empty body, or stays unanswered.
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, kLimit);
        return r;
    }
    // True if the server closes within kLimit. Bytes read in the meantime are kept in got.
    bool closedByServer()
    {
        return pumpUntil([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, kLimit);
    }
    QTcpSocket socket;
    QByteArray got;
};

// A request without a Connection header, which HTTP/1.1 keeps open by default. Extra header lines
// go before the blank line.
QByteArray keepAlive(const QByteArray &target, const QByteArray &headers = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

} // namespace

TEST_F(Web, RequestsAsClientsSendThem)
{
    start();
    const quint16 port = web->Port();
    // 20 KiB is 20,480 bytes, matching the Content-Length in "body read and dropped". The server
    // must read past that body to answer /metrics on the same connection.
    const QByteArray body20k(20 * 1024, 'b');
    // HTTP/1.0 closes unless it asks for keep-alive. Bare "\n" line ends and leading blank lines
    // are accepted, and so is the absolute form. A 70,000-byte announced body gets 413, and a
    // chunked body gets 411. Two lengths, a length with chunks, a negative length, malformed
    // request lines, a missing Host, a folded field and a space before the colon all get 400. A
    // 17,000-byte field gets 431 and HTTP/2.0 gets 505. 404 and 405 answers close as well.
    struct Case {
        const char *what;
        QByteArray request;
        int status;  // of the first answer
        bool closes; // the server closes after it
    } cases[] = {
        {"keep-alive", keepAlive("/api/halls"), 200, false},
        {"HTTP/1.0", "GET /api/halls HTTP/1.0\r\n\r\n", 200, true},
        {"HTTP/1.0 keep-alive", "GET /api/halls HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
        {"close", get("/api/halls"), 200, true},
        {"bare line ends", "GET /api/halls HTTP/1.1\nHost: x\n\n", 200, false},
        {"empty lines first", "\r\n\r\n" + keepAlive("/api/halls"), 200, false},
        {"body read and dropped", "GET /api/halls HTTP/1.1\r\nHost: x\r\nContent-Length: 20480\r\n\r\n" + body20k, 200, false},
        {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", 413, true},
        {"two lengths", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400, true},
        {"length and chunks", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400, true},
        {"chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411, true},
        {"bad length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, true},
        {"garbage", "GARBAGE\r\n\r\n", 400, true},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"no version", "GET /\r\n\r\n", 400, true},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, true},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400, true},
        {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400, true},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},
        {"NUL in a value", QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 41), 400, true},
        {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + QByteArray(17000, 'a') + "\r\n\r\n", 431, true},
        {"not found", keepAlive("/nowhere"), 404, true},
        {"other method", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
        {"absolute form", keepAlive("http://127.0.0.1/api/halls"), 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens a fresh connection, so one case's close cannot affect the next.
        Session s(port);
        s.send(c.request);
        const Reply r = s.next();
        EXPECT_EQ(r.status, c.status);
        if (c.closes) {
            // Every closing answer says so in its Connection header before the server closes.
            EXPECT_TRUE(r.header("Connection").compare("close", Qt::CaseInsensitive) == 0) << r.head.constData();
            EXPECT_TRUE(s.closedByServer());
        } else {
            // The same connection answers again.
            s.send(keepAlive("/metrics"));
            EXPECT_EQ(s.next().status, 200);
        }
    }
}

TEST_F(Web, PipelinedRequestsEachHaveTheirOwnHeadLimit)
{
    start();
    // A hundred requests of 246 bytes in one piece, far beyond one head's limit together.
    QByteArray one = "GET /api/halls HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: pipeline\r\nX-Pad: ";
    // The head before the padding is 71 bytes, so the padding is 246 − 71 − 4 = 171 bytes, and
    // "\r\n\r\n" brings the request to 246.
    one += QByteArray(246 - one.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(one.size(), 246);
    Session s(web->Port());
    QByteArray all;
    // 100 × 246 = 24,600 bytes in one write, more than the 17,000-byte field refused with 431 in
    // the previous test, yet each head on its own is small.
    for (int i = 0; i < 100; ++i)
        all += one;
    // After the hundred comes a /metrics request with a 5-byte body that must be skipped, then a
    // closing request for the hall page.
    all += keepAlive("/metrics", "Content-Length: 5\r\n") + "abcde" + get("/hall/01");
    s.send(all);
    // Answers come back in request order, and each /api/halls answer is a JSON array.
    for (int i = 0; i < 100; ++i) {
        const Reply r = s.next();
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_TRUE(r.body.startsWith("[{")) << i;
    }
    EXPECT_TRUE(s.next().body.contains("ovimetra_hall_valid"));
    EXPECT_TRUE(s.next().body.contains("data-page=\"hall\""));
    // The last request asked to close, so the server ends the connection after answering it.
    EXPECT_TRUE(s.closedByServer());
}

TEST_F(Web, ARightHeaderKeyIsNotUndoneByAWrongQueryKey)
{
    WebSettings settings;
    settings.Key = "right-key";
    start(settings);
    // A right Bearer header or a right query key lets the request through, whichever of the two is
    // wrong. Neither the case of the scheme name nor extra spaces after it matter. Two key
    // parameters are refused even when the second is right, and an empty query key with a wrong
    // header stays refused.
    struct Case {
        QByteArray target, header;
        int status;
    } cases[] = {
        {"/api/halls?key=wrong", "Authorization: Bearer right-key\r\n", 200},
        {"/api/halls?key=right-key", "Authorization: Bearer wrong\r\n", 200},
        {"/api/halls?key=right%2Dkey", {}, 200},
        {"/api/halls?key=wrong", "Authorization: bearer  right-key\r\n", 200},
        {"/api/halls?key=wrong&key=right-key", {}, 401},
        {"/api/halls?key=", "Authorization: Bearer wrong\r\n", 401},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exchange(web->Port(), get(c.target, c.header)).status, c.status) << c.target.constData();
}

TEST_F(Web, StreamsAreLimitedPerAddressAndCutWhenTheyTalk)
{
    WebLimits limits;
    limits.maxStreamsPerAddress = 3;
    start({}, limits);
    // Three streams from the same loopback address fill that address's share of three.
    std::vector<std::unique_ptr<Session>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<Session>(web->Port()));
        streams.back()->send(keepAlive("/events"));
    }
    ASSERT_TRUE(pumpUntil([&] { return web->StreamCount() == 3; }, kLimit));
    // A fourth from the same address is refused, and its connection closed.
    Session fourth(web->Port());
    fourth.send(keepAlive("/events"));
    // The fourth gets 503, and then the server closes it.
    EXPECT_EQ(fourth.next().status, 503);
    EXPECT_TRUE(fourth.closedByServer());
    // A stream that sends anything is cut; its place is free again.
    streams[0]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(streams[0]->closedByServer());
    // The count is checked right after the close, with no wait. The server must therefore have
    // dropped the stream by the time the client saw the socket close.
    EXPECT_EQ(web->StreamCount(), 2);
    // A new stream from the same address fits into the freed place.
    Session again(web->Port());
    again.send(keepAlive("/events"));
    EXPECT_TRUE(pumpUntil([&] { return web->StreamCount() == 3; }, kLimit));
}

// Behind a front (FRONT, here 127.0.0.1) each client the front names has its own share of live
// streams; the front's own connections without a name, and anyone else's named clients, count
// as their peer's. The third case per client is the one over the share of two.
TEST_F(Web, AFrontsClientsEachHaveTheirOwnShareOfStreams)
{
    WebLimits limits;
    limits.maxStreamsPerAddress = 2;
    WebSettings settings;
    settings.Front = {QStringLiteral("127.0.0.1")};
    start(settings, limits);
    const struct {
        const char *what;
        const char *from;       // the peer
        QByteArray header;
        int status;
    } cases[] = {
        {"the front's first client", "127.0.0.1", "X-Real-IP: 198.51.100.7\r\n", 200},
        {"its second", "127.0.0.1", "X-Real-IP: 198.51.100.7\r\n", 200},
        {"its third: over the client's share", "127.0.0.1", "X-Real-IP: 198.51.100.7\r\n", 503},
        {"another client of the front", "127.0.0.1", "X-Real-IP: 198.51.100.8\r\n", 200},
        {"the front's last X-Forwarded-For entry", "127.0.0.1", "X-Forwarded-For: 198.51.100.7, 198.51.100.9\r\n", 200},
        {"the same client as IPv6 mapped", "127.0.0.1", "X-Real-IP: ::ffff:198.51.100.9\r\n", 200},
        {"a third from it", "127.0.0.1", "X-Real-IP: 198.51.100.9\r\n", 503},
        {"the front without a name: its own", "127.0.0.1", {}, 200},
        {"a name that is no address: the front's own", "127.0.0.1", "X-Real-IP: nobody\r\n", 200},
        {"the front's own third", "127.0.0.1", {}, 503},
        {"not a front: its name is not taken", "127.0.0.2", "X-Real-IP: 198.51.100.20\r\n", 200},
        {"nor here", "127.0.0.2", "X-Real-IP: 198.51.100.21\r\n", 200},
        {"its third, whatever it names", "127.0.0.2", "X-Real-IP: 198.51.100.22\r\n", 503},
    };
    std::vector<std::unique_ptr<Session>> open;
    int streams = 0;
    for (const auto &c : cases) {
        auto session = std::make_unique<Session>(web->Port(), QString::fromLatin1(c.from));
        session->send(keepAlive("/events", c.header));
        // streams counts the accepted streams so far, and StreamCount must match it after each
        // one.
        if (c.status == 200) {
            ++streams;
            EXPECT_TRUE(pumpUntil([&] { return web->StreamCount() == streams; }, kLimit)) << c.what;
        } else {
            EXPECT_EQ(session->next().status, c.status) << c.what;
        }
        open.push_back(std::move(session));
    }
    // A stream that goes gives its place back to the client it counted for.
    open[0].reset();
    ASSERT_TRUE(pumpUntil([&] { return web->StreamCount() == streams - 1; }, kLimit));
    Session back(web->Port(), QStringLiteral("127.0.0.1"));
    back.send(keepAlive("/events", "X-Real-IP: 198.51.100.7\r\n"));
    // A new stream for the same client fits into its freed place.
    EXPECT_TRUE(pumpUntil([&] { return web->StreamCount() == streams; }, kLimit));
}

// Half-open: connected, with half a head. An address at its limit gives its own oldest; at the
// connections' limit the address holding the most gives its oldest, and an answered connection
// keeps its place while a half-open one is there to go.
TEST_F(Web, HalfOpenPlacesAreLimitedPerAddressAndTakenFromTheBusiestOne)
{
    WebLimits limits;
    limits.maxConnections = 6;
    limits.halfOpenPerAddress = 3;
    start({}, limits);
    const quint16 port = web->Port();
    Session kept(port);
    kept.send(keepAlive("/api/halls"));
    ASSERT_EQ(kept.next().status, 200);
    std::map<QString, std::vector<std::unique_ptr<Session>>> from;
    // Connects from an address, sends a head without its closing blank line, and waits until the
    // server holds the expected number of connections.
    const auto open = [&](const QString &address, int expected) {
        from[address].push_back(std::make_unique<Session>(port, address));
        from[address].back()->send("GET /api/halls HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_TRUE(pumpUntil([&] { return web->ConnectionCount() == expected; }, kLimit)) << web->ConnectionCount();
    };
    const QString a = QStringLiteral("127.0.0.2"), b = QStringLiteral("127.0.0.3"), c = QStringLiteral("127.0.0.1");
    // a's three half-open connections bring the count to 2, 3 and 4.
    for (int i = 0; i < 3; ++i)
        open(a, 2 + i);
    open(a, 4);   // a's fourth: a's first gives way
    // The count stays at 4, because one of a's connections went as its fourth came.
    EXPECT_TRUE(from[a][0]->closedByServer());
    open(b, 5);
    open(b, 6);   // full
    // At six, c connects. a holds three half-open places, b two and c none, and kept is answered,
    // so a's oldest remaining connection, index 1, is closed and the count stays 6.
    open(c, 6);   // a holds the most half-open places: its oldest goes
    EXPECT_TRUE(from[a][1]->closedByServer());
    // Every other one is served once its head is whole.
    const auto served = [](Session &s) {
        s.send("\r\n");
        return s.next().status;
    };
    // a's first two were closed, so a's sessions are checked from index 2 on, along with every
    // session of b and c.
    for (const auto &[address, sessions] : from)
        for (std::size_t i = address == a ? 2 : 0; i < sessions.size(); ++i)
            EXPECT_EQ(served(*sessions[i]), 200) << address.toStdString() << " " << i;
    // kept was never chosen to give way, and it still answers.
    kept.send(keepAlive("/api/halls"));
    EXPECT_EQ(kept.next().status, 200);
}

TEST_F(Web, ANewcomerTakesTheOldestIdlePlace)
{
    WebLimits limits;
    limits.maxConnections = 4;
    start({}, limits);
    // Four clients answered and idle on keep-alive: every place is taken.
    std::vector<std::unique_ptr<Session>> idle;
    // Each of the four is answered before the next connects, so their ages follow their index.
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Session>(web->Port()));
        idle.back()->send(keepAlive("/api/halls"));
        ASSERT_EQ(idle.back()->next().status, 200);
    }
    EXPECT_EQ(web->ConnectionCount(), 4);
    // A newcomer is answered; the oldest idle one gave its place, the others kept theirs.
    Session newcomer(web->Port());
    newcomer.send(keepAlive("/api/halls"));
    EXPECT_EQ(newcomer.next().status, 200);
    EXPECT_TRUE(idle[0]->closedByServer());
    for (int i = 1; i < 4; ++i) {
        idle[i]->send(keepAlive("/metrics"));
        EXPECT_EQ(idle[i]->next().status, 200) << i;
    }
}

TEST_F(Web, AConnectionThatShowedTheKeyKeepsItsPlace)
{
    WebLimits limits;
    limits.maxConnections = 4;
    WebSettings settings;
    settings.Key = "k";
    start(settings, limits);
    const QByteArray key = "Authorization: Bearer k\r\n";
    // Three answered with the key and idle on keep-alive.
    std::vector<std::unique_ptr<Session>> keyed;
    // The three keyed connections are answered and left idle on keep-alive, holding three of the
    // four places.
    for (int i = 0; i < 3; ++i) {
        keyed.push_back(std::make_unique<Session>(web->Port()));
        keyed.back()->send(keepAlive("/api/halls", key));
        ASSERT_EQ(keyed.back()->next().status, 200);
    }
    // Newcomers with half a head take the last place from one another, never theirs.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    // Twenty sockets each send a request line without the end of the head as soon as they connect.
    // With three places held by keyed connections, only one place is left for all twenty.
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *s = silent.back().get();
        QObject::connect(s, &QTcpSocket::connected, s, [s] { s->write("GET /api/halls HTTP/1.1\r\n"); });
        s->connectToHost(QHostAddress::LocalHost, web->Port());
    }
    // In the end 19 are closed and one holds the last place.
    EXPECT_TRUE(pumpUntil([&] {
        return std::count_if(silent.begin(), silent.end(), [](const auto &s) {
                   return s->state() == QAbstractSocket::UnconnectedState;
               }) == 19;
    }, kLimit));
    EXPECT_LE(web->ConnectionCount(), limits.maxConnections);
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        keyed[i]->send(keepAlive("/metrics", key));
        EXPECT_EQ(keyed[i]->next().status, 200) << i;
    }
    // Every place held by the key: a newcomer gets none, and theirs stay.
    silent.clear();
    keyed.push_back(std::make_unique<Session>(web->Port()));
    keyed.back()->send(keepAlive("/api/halls", key));
    ASSERT_EQ(keyed.back()->next().status, 200);
    Session late(web->Port());
    // late connects and says nothing. With all four places held by keyed connections, it is
    // closed.
    EXPECT_TRUE(late.closedByServer());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        keyed[i]->send(keepAlive("/metrics", key));
        EXPECT_EQ(keyed[i]->next().status, 200) << i;
    }
}

namespace {

Pem makePem(const QString &dir)
{
    Pem p = testsupport::makePem(dir, kLimit);
    EXPECT_TRUE(p.error.isEmpty()) << p.error.toStdString();
    return p;
}

} // namespace

TEST_F(Web, HttpsWithACertificateMadeHere)
{
    // Skipped under the thread sanitizer, because makePem starts an openssl process through
    // QProcess.
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts openssl: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const Pem pem = makePem(dir.path());
    WebSettings s;
    // The certificate and private key are the files makePem wrote. A key is set as well, so the
    // request below sends it as a Bearer token.
    s.Certificate = pem.certificate;
    s.PrivateKey = pem.key;
    s.Key = "k";
    start(s);
    EXPECT_TRUE(web->Secure());
    EXPECT_TRUE(web->Url().startsWith("https://127.0.0.1:"));
    const Reply r = exchange(web->Port(), get("/api/halls", "Authorization: Bearer k\r\n"), true);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.contains("\"id\":\"01\""));
    // Plain HTTP on the HTTPS port gets nothing served.
    const Reply plain = exchange(web->Port(), get("/api/halls", "Authorization: Bearer k\r\n"));
    // A plain request on the TLS port gets no halls back; the reply may be empty or an error.
    EXPECT_FALSE(plain.body.contains("\"id\""));
}

TEST_F(Web, RefusedSettingsNameTheKeyAndTheFile)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts openssl: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const Pem pem = makePem(dir.path());
    const QString garbage = dir.path() + "/garbage.pem";
    {
        QFile f(garbage);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a certificate\n");
    }
    const QString missing = dir.path() + "/missing.pem";
    // holder keeps a loopback port in use, so starting on that port must fail with PortTaken.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    // Each case expects a failure kind, the name of the setting it blames, and the file it names.
    // The settings are given positionally: port, address, a third left empty, certificate, private
    // key, and the front list.
    struct Case {
        WebSettings settings;
        WebFailure::Kind kind;
        const char *key;
        QString file;
    } cases[] = {
        {{0, "127.0.0.1", {}, {}, {}, {}}, WebFailure::BadPort, "PORT", {}},
        {{70000, "127.0.0.1", {}, {}, {}, {}}, WebFailure::BadPort, "PORT", {}},
        {{1, "not an address", {}, {}, {}, {}}, WebFailure::BadAddress, "ADDRESS", {}},
        {{1, "127.0.0.1", {}, {}, {}, {"127.0.0.1", "not an address"}}, WebFailure::BadAddress, "FRONT", {}},
        {{int(holder.serverPort()), "127.0.0.1", {}, {}, {}, {}}, WebFailure::PortTaken, "PORT", {}},
        {{1, "127.0.0.1", {}, pem.certificate, {}, {}}, WebFailure::HalfTls, "PRIVATEKEY", {}},
        {{1, "127.0.0.1", {}, {}, pem.key, {}}, WebFailure::HalfTls, "CERTIFICATE", {}},
        {{1, "127.0.0.1", {}, missing, pem.key, {}}, WebFailure::FileUnreadable, "CERTIFICATE", missing},
        {{1, "127.0.0.1", {}, pem.certificate, missing, {}}, WebFailure::FileUnreadable, "PRIVATEKEY", missing},
        {{1, "127.0.0.1", {}, garbage, pem.key, {}}, WebFailure::NoCertificate, "CERTIFICATE", garbage},
        {{1, "127.0.0.1", {}, pem.certificate, garbage, {}}, WebFailure::NoPrivateKey, "PRIVATEKEY", garbage},
        {{1, "127.0.0.1", {}, pem.certificate, pem.otherKey, {}}, WebFailure::KeyMismatch, "PRIVATEKEY", pem.otherKey},
    };
    for (const Case &c : cases) {
        // Built with default limits, unlike start(), and started on each case's own port.
        WebService service(halls);
        const WebFailure f = service.Start(c.settings);
        EXPECT_EQ(f.kind, c.kind) << c.key << " " << c.file.toStdString();
        EXPECT_EQ(f.key, QString::fromLatin1(c.key));
        EXPECT_EQ(f.file, c.file);
        // A fault between the two names the other one as well.
        if (c.kind == WebFailure::HalfTls || c.kind == WebFailure::KeyMismatch) {
            // For HalfTls given only a certificate, the failure blames PRIVATEKEY, and otherKey is
            // CERTIFICATE with otherFile pem.certificate. For KeyMismatch it blames PRIVATEKEY and
            // likewise points back to the certificate.
            EXPECT_EQ(f.otherKey, c.kind == WebFailure::KeyMismatch || c.key == QLatin1String("PRIVATEKEY")
                                      ? QStringLiteral("CERTIFICATE") : QStringLiteral("PRIVATEKEY"));
            EXPECT_EQ(f.otherFile, c.kind == WebFailure::KeyMismatch || c.key == QLatin1String("PRIVATEKEY")
                                       ? pem.certificate : pem.key);
        }
        // No failure leaves the service active.
        EXPECT_FALSE(service.Active());
    }
}

// At a soft limit of 1024 open files, 1,100 clients without the key (half holding a connection
// without a word, half asking without the key) renewing their connections beside a client with
// the key: that client gets every answer, and the server keeps descriptors for everything else
// (a monitor's connection, the log, the tables).
TEST_F(Web, HostileHoldersAtALimitOf1024LeaveRoomForTheKeyAndTheServer)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts python: the thread checker cannot follow QProcess's clone()";
    // Lowers the soft limit on open files to 1024 for the rest of this test.
    const testsupport::LowerOpenFiles openFiles(1024);
    ASSERT_TRUE(openFiles.ok());

    WebSettings settings;
    settings.Key = "the-key";
    // The limits come from the lowered soft limit. At 1024 the table test below expects 384
    // connections and 192 half-open places per address.
    const WebLimits limits = LimitsForOpenFiles(long(openFiles.soft()));
    EXPECT_LE(limits.maxConnections, 1024 / 2);
    start(settings, limits);

    QProcess hostile;
    // python3 runs the client script with the service port, 1100 and 20 as its arguments.
    hostile.start(QStringLiteral("python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/server/web/hostile_clients.py"),
                                              QString::number(web->Port()), QStringLiteral("1100"), QStringLiteral("20")});
    ASSERT_TRUE(hostile.waitForStarted(kLimit));
    QByteArray said;
    // Waits until the script prints "ready" or exits. Its stderr is shown if it exits first.
    ASSERT_TRUE(pumpUntil([&] {
        said += hostile.readAllStandardOutput();
        return said.contains("ready") || hostile.state() == QProcess::NotRunning;
    }, kLimit)) << hostile.readAllStandardError().constData();
    ASSERT_TRUE(said.contains("ready")) << hostile.readAllStandardError().constData();
    // Every place one address may hold taken before the client with the key comes.
    ASSERT_TRUE(pumpUntil([&] { return web->ConnectionCount() >= limits.halfOpenPerAddress; }, kLimit));

    // Requests with the key: on one kept connection, and each on a connection of its own.
    Session kept(web->Port());
    int answered = 0;
    // Forty rounds, each with one request on kept and one on a new connection, so all 80 must be
    // answered.
    for (int i = 0; i < 40; ++i) {
        kept.send(keepAlive("/metrics", "Authorization: Bearer the-key\r\n"));
        answered += kept.next().status == 200;
        answered += exchange(web->Port(), get("/api/halls", "Authorization: Bearer the-key\r\n")).status == 200;
        // The connection limit must hold throughout the hostile load.
        EXPECT_LE(web->ConnectionCount(), limits.maxConnections);
    }
    EXPECT_EQ(answered, 80);

    // The rest of the server still gets descriptors: a monitor is greeted and answered by the
    // monitor service, and files open (the log, the tables).
    server::ServiceOptions options;
    options.bindAddress = "127.0.0.1";
    options.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, options);
    service.AddAllowedIP("127.0.0.1");
    service.StartServer(0);
    service.Halls().AddOrUpdateMonitor("01", "A", 7, 0);
    std::string error;
    auto monitor = net::connectTcp("127.0.0.1", service.ListeningPort(), 5000, &error);
    ASSERT_TRUE(monitor) << error;
    quint8 byte = 0;
    const quint8 ok = ovlink::kByteOk;
    // The service greets with kByteOk. The client answers kByteOk and reads one more byte back.
    EXPECT_TRUE(monitor->readExact(&byte, 1, kLimit) && byte == ovlink::kByteOk) << "greeted";
    EXPECT_TRUE(monitor->writeAll(&ok, 1) && monitor->readExact(&byte, 1, kLimit)) << "accepted";
    const QByteArray request = ovlink::HallListRequest();
    // Only the first three bytes of the hall-list answer are read; their arrival shows the service
    // answered.
    quint8 head[3] = {};
    EXPECT_TRUE(monitor->writeAll(request.constData(), size_t(request.size())) && monitor->readExact(head, 3, kLimit))
        << "the hall list answered";
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QFile>> files;
    // A hundred files opened for writing must all succeed under the same lowered limit.
    for (int i = 0; i < 100; ++i) {
        files.push_back(std::make_unique<QFile>(dir.filePath(QStringLiteral("connect%1.log").arg(i))));
        EXPECT_TRUE(files.back()->open(QIODevice::WriteOnly)) << i << " " << files.back()->errorString().toStdString();
    }
    // After closing the script's input, the test waits for the script to finish and prints what it
    // reported.
    hostile.closeWriteChannel();
    EXPECT_TRUE(hostile.waitForFinished(kLimit));
    std::printf("hostile connections made: %s", hostile.readAllStandardOutput().constData());
}

TEST(WebLimitsForOpenFiles, WellBelowTheLimit)
{
    // 4096 and 2^20 give the same numbers, so the limits stop growing at 1024 connections and 512
    // streams. At 256 they drop to 16 connections, 8 streams, 8 streams per address and 8
    // half-open places.
    struct Case {
        long openFiles;
        int connections, streams, perAddress, halfOpenPerAddress;
    } cases[] = {
        {1024, 384, 192, 64, 192},
        {4096, 1024, 512, 64, 256},
        {1L << 20, 1024, 512, 64, 256},
        {256, 16, 8, 8, 8},
    };
    for (const Case &c : cases) {
        const WebLimits l = LimitsForOpenFiles(c.openFiles);
        EXPECT_EQ(l.maxConnections, c.connections) << c.openFiles;
        EXPECT_EQ(l.maxStreams, c.streams) << c.openFiles;
        EXPECT_EQ(l.maxStreamsPerAddress, c.perAddress) << c.openFiles;
        EXPECT_EQ(l.halfOpenPerAddress, c.halfOpenPerAddress) << c.openFiles;
        // Streams hold at most half the places.
        EXPECT_LE(l.maxStreams * 2, l.maxConnections) << c.openFiles;
    }
}
