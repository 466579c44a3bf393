// The web side behind a real nginx with the README's block as printed: TLS and the limits per
// address in nginx, the server on 127.0.0.1. nginx cannot listen on port 0: the test binds
// 127.0.0.1:0 itself and hands the listening socket to nginx, which takes it over as it does on
// an upgrade of its binary (the NGINX variable), so no port is ever probed free and released.

#include "server/service/hallregistry.h"
#include "server/web/selfsigned.h"
#include "server/web/webservice.h"
#include "support/pump.h"
#include "support/sanitizer.h"

#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using testsupport::eventLimitMs;
using testsupport::pumpUntil;

// The text of the README's fenced block that starts with the line first.
QByteArray readmeBlock(const QByteArray &first)
{
    QFile f(QStringLiteral(OVI_SOURCE_DIR "/README.md"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    const qsizetype start = text.indexOf("\n" + first + "\n");
    const qsizetype end = text.indexOf("\n```", start + 1);
    return start < 0 || end < 0 ? QByteArray() : text.mid(start + 1, end - start);
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// A socket listening on 127.0.0.1 at a port the system chose, left open across exec for nginx.
struct Listening {
    int fd = -1;
    quint16 port = 0;
    Listening()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 511) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listening()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Sends a request over TLS to nginx and reads until the text or the end.
QByteArray ask(quint16 port, const QByteArray &request, const QByteArray &until = {})
{
    QSslSocket s;
    s.setPeerVerifyMode(QSslSocket::VerifyNone);
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!pumpUntil([&] { return s.isEncrypted() || s.state() == QAbstractSocket::UnconnectedState; }, eventLimitMs)
        || !s.isEncrypted())
        return {};
    s.write(request);
    QByteArray got;
    pumpUntil([&] {
        got += s.readAll();
        return (!until.isEmpty() && got.contains(until)) || s.state() == QAbstractSocket::UnconnectedState;
    }, eventLimitMs);
    return got + s.readAll();
}

// nginx with the README's block as printed in Debian's nginx.conf, its paths in dir, taking over
// the front's socket and passing to the server's upstream port; false (with the reason) when not.
testing::AssertionResult startNginx(QProcess &nginx, const QTemporaryDir &dir, const Listening &front, quint16 upstream,
                                    const testsupport::Pem &pem)
{
    QByteArray block = readmeBlock("# /etc/nginx/conf.d/ovimetra.conf");
    if (block.isEmpty() || front.port == 0)
        return testing::AssertionFailure() << "no README block or no socket";
    for (const QByteArray &printed : {QByteArray("listen 443 ssl;"), QByteArray("http://127.0.0.1:8080;"),
                                      QByteArray("/etc/ssl/certs/counts.example.crt;"),
                                      QByteArray("/etc/ssl/private/counts.example.key;")})
        if (!block.contains(printed))
            return testing::AssertionFailure() << "the block lacks " << printed.constData();
    block.replace("listen 443 ssl;", "listen 127.0.0.1:" + QByteArray::number(front.port) + " ssl;");
    block.replace("http://127.0.0.1:8080;", "http://127.0.0.1:" + QByteArray::number(upstream) + ';');
    block.replace("/etc/ssl/certs/counts.example.crt;", pem.certificate.toUtf8() + ';');
    block.replace("/etc/ssl/private/counts.example.key;", pem.key.toUtf8() + ';');
    // Debian's nginx.conf around it, its paths in the test's folder (its master takes the socket over).
    const QByteArray d = dir.path().toUtf8();
    const QByteArray conf = "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d
                            + "/error.log;\nevents { worker_connections 256; }\nhttp {\naccess_log off;\nclient_body_temp_path " + d
                            + "/body;\nproxy_temp_path " + d + "/proxy;\nfastcgi_temp_path " + d + "/fastcgi;\nuwsgi_temp_path " + d
                            + "/uwsgi;\nscgi_temp_path " + d + "/scgi;\n" + block + "}\n";
    if (!writeFile(dir.filePath(QStringLiteral("nginx.conf")), conf))
        return testing::AssertionFailure() << "nginx.conf not written";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NGINX"), QString::number(front.fd) + u';');
    nginx.setProcessEnvironment(env);
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), dir.path(), QStringLiteral("-e"),
                                                   dir.filePath(QStringLiteral("error.log")), QStringLiteral("-c"),
                                                   dir.filePath(QStringLiteral("nginx.conf"))});
    if (!nginx.waitForStarted(eventLimitMs))
        return testing::AssertionFailure() << "nginx did not start";
    return testing::AssertionSuccess();
}

} // namespace

TEST(WebNginx, TheReadmeBlockAsPrintedServesThroughNginx)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts nginx and openssl: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const testsupport::Pem pem = testsupport::makePem(dir.path(), eventLimitMs);
    ASSERT_TRUE(pem.error.isEmpty()) << pem.error.toStdString();

    server::HallRegistry halls;
    halls.AddOrUpdateMonitor("01", QStringLiteral("Main"), 5, 0);
    server::web::WebLimits limits;
    limits.anyFreePort = true;   // not the README's 8080, which another program may hold
    server::web::WebService web(halls, limits);
    server::web::WebSettings settings;
    settings.Port = 8080;
    settings.Address = QStringLiteral("127.0.0.1");
    settings.Key = "a-long-random-text";
    ASSERT_EQ(web.Start(settings).kind, server::web::WebFailure::None);

    const Listening front;
    QProcess nginx;
    ASSERT_TRUE(startNginx(nginx, dir, front, web.Port(), pem));
    const auto log = [&] {
        QFile f(dir.filePath(QStringLiteral("error.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    };

    // The key through nginx, and nothing without it.
    QByteArray got = ask(front.port, "GET /api/halls HTTP/1.1\r\nHost: counts.example\r\nAuthorization: Bearer "
                                     "a-long-random-text\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.left(200).constData() << log();
    EXPECT_TRUE(got.contains("\"id\":\"01\"")) << log();
    got = ask(front.port, "GET /api/halls HTTP/1.1\r\nHost: counts.example\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 401")) << got.left(200).constData();
    // The live stream comes through as it goes, not when nginx's buffer fills.
    got = ask(front.port, "GET /events?key=a-long-random-text HTTP/1.1\r\nHost: counts.example\r\n\r\n", "\"id\":\"01\"");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.left(200).constData();
    EXPECT_TRUE(got.contains("text/event-stream") && got.contains("\"id\":\"01\"")) << got.left(400).constData();

    nginx.terminate();
    EXPECT_TRUE(nginx.waitForFinished(eventLimitMs));
}

// A wall of displays behind nginx: 70 browsers, each from an address of its own, each with a
// live stream, more than one address's share of 64. With FRONT naming nginx (read from the
// settings file as the server reads it) every one of them gets its stream, and the server counts
// them by the address nginx names; the share per browser still holds.
TEST(WebNginx, ManyViewersBehindTheFrontEachGetAStream)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts nginx and openssl: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const testsupport::Pem pem = testsupport::makePem(dir.path(), eventLimitMs);
    ASSERT_TRUE(pem.error.isEmpty()) << pem.error.toStdString();
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("config_srv.ini")),
                          "[WEB]\nPORT=8080\nADDRESS=127.0.0.1\nKEY=a-long-random-text\nFRONT=127.0.0.1\n"));
    const server::web::WebConfig config = server::web::ReadWebSettings(dir.filePath(QStringLiteral("config_srv.ini")));
    ASSERT_EQ(config.settings.Front, QStringList{QStringLiteral("127.0.0.1")});

    server::HallRegistry halls;
    halls.AddOrUpdateMonitor("01", QStringLiteral("Main"), 5, 0);
    server::web::WebLimits limits;
    limits.anyFreePort = true;
    ASSERT_EQ(limits.maxStreamsPerAddress, 64);
    server::web::WebService web(halls, limits);
    ASSERT_EQ(web.Start(config.settings).kind, server::web::WebFailure::None);
    const Listening front;
    QProcess nginx;
    ASSERT_TRUE(startNginx(nginx, dir, front, web.Port(), pem));

    constexpr int kViewers = 70;
    struct Viewer {
        QSslSocket socket;
        QByteArray got;
    };
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        auto v = std::make_unique<Viewer>();
        Viewer *raw = v.get();
        raw->socket.setProxy(QNetworkProxy::NoProxy);
        raw->socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        ASSERT_TRUE(raw->socket.bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i)), 0));
        QObject::connect(&raw->socket, &QSslSocket::encrypted, &raw->socket, [raw] {
            raw->socket.write("GET /events?key=a-long-random-text HTTP/1.1\r\nHost: counts.example\r\n\r\n");
        });
        QObject::connect(&raw->socket, &QIODevice::readyRead, &raw->socket, [raw] { raw->got += raw->socket.readAll(); });
        raw->socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), front.port);
        viewers.push_back(std::move(v));
    }
    const auto answered = [&] {
        return std::all_of(viewers.begin(), viewers.end(), [](const auto &v) { return v->got.contains("\r\n\r\n"); });
    };
    ASSERT_TRUE(pumpUntil(answered, eventLimitMs));
    int streaming = 0;
    for (const auto &v : viewers) {
        EXPECT_TRUE(v->got.startsWith("HTTP/1.1 200")) << v->got.left(200).constData();
        streaming += v->got.startsWith("HTTP/1.1 200");
    }
    EXPECT_EQ(streaming, kViewers);
    EXPECT_TRUE(pumpUntil([&] { return web.StreamCount() == kViewers; }, eventLimitMs)) << web.StreamCount();
    // A change reaches the last of them too.
    halls.SetMonitorValue("01", 6);
    web.Refresh();
    EXPECT_TRUE(pumpUntil([&] {
        return std::all_of(viewers.begin(), viewers.end(), [](const auto &v) { return v->got.contains("\"count\":6"); });
    }, eventLimitMs));

    viewers.clear();
    nginx.terminate();
    EXPECT_TRUE(nginx.waitForFinished(eventLimitMs));
}
