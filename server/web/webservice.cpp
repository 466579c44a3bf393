#include "server/web/webservice.h"

#include "server/service/hallregistry.h"

#include <QEventLoop>
#include <QFile>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <unistd.h>

#include <optional>

namespace server::web {

using Status = QHttpServerResponder::StatusCode;

// Hands accepted connections to the service; over TLS only once the handshake is done.
class WebService::Listener : public QTcpServer {
public:
    Listener(WebService &owner, std::optional<QSslConfiguration> tls) : QTcpServer(&owner), owner_(owner), tls_(std::move(tls)) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!owner_.makeRoom()) {
            ::close(int(descriptor));
            return;
        }
        QTcpSocket *socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        owner_.adopt(socket);
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            ssl->setSslConfiguration(*tls_);
            connect(ssl, &QSslSocket::encrypted, this, [this, ssl] {
                addPendingConnection(ssl);
                emit newConnection();
            });
            connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
            ssl->startServerEncryption();
        } else {
            addPendingConnection(socket);
        }
    }

private:
    WebService &owner_;
    std::optional<QSslConfiguration> tls_;
};

namespace {

QDateTime systemNow()
{
    return QDateTime::currentDateTime();
}

QByteArray resource(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether the key belongs to the certificate: a handshake with itself on the loopback address.
// The reason the system gave when it does not.
std::optional<QString> pairRefused(const QSslConfiguration &configuration)
{
    class Probe : public QTcpServer {
    public:
        QSslConfiguration tls;
        QString refused;
        void incomingConnection(qintptr descriptor) override
        {
            auto *s = new QSslSocket(this);
            if (!s->setSocketDescriptor(descriptor)) {
                delete s;
                ::close(int(descriptor));
                return;
            }
            s->setSslConfiguration(tls);
            connect(s, &QAbstractSocket::errorOccurred, s, [this, s] {
                if (refused.isEmpty())
                    refused = s->errorString();
                s->abort(); // the other end learns at once
            });
            s->startServerEncryption();
        }
    } probe;
    probe.tls = configuration;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return std::nullopt; // nothing to try it with: the real connections will tell
    QSslSocket client;
    QSslConfiguration trusting = client.sslConfiguration();
    trusting.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.setSslConfiguration(trusting);
    QEventLoop loop;
    bool encrypted = false;
    QObject::connect(&client, &QSslSocket::encrypted, &loop, [&] {
        encrypted = true;
        loop.quit();
    });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, [&] { loop.quit(); });
    QObject::connect(&client, &QAbstractSocket::disconnected, &loop, [&] { loop.quit(); });
    // Only a hang ends here: a handshake on the loopback address takes milliseconds.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), probe.serverPort());
    loop.exec();
    if (encrypted)
        return std::nullopt;
    return probe.refused.isEmpty() ? client.errorString() : probe.refused;
}

} // namespace

WebService::WebService(HallRegistry &halls, WebLimits limits, QObject *parent)
    : QAbstractHttpServer(parent), halls_(halls), limits_(limits)
{
    refresh_.setInterval(limits_.refreshMs);
    connect(&refresh_, &QTimer::timeout, this, &WebService::Refresh);
    heartbeat_.setInterval(limits_.heartbeatMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] { sendToStreams(QByteArrayLiteral(":\n\n")); });
}

WebService::~WebService()
{
    refresh_.stop();
    heartbeat_.stop();
    // The sockets go with the listener while the lists they leave still exist.
    delete listener_;
    listener_ = nullptr;
}

quint16 WebService::Port() const
{
    return listener_ ? listener_->serverPort() : 0;
}

QString WebService::Url() const
{
    if (!listener_)
        return QString();
    QString host = settings_.Address.isEmpty() ? QHostInfo::localHostName() : settings_.Address;
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return QStringLiteral("%1://%2:%3/").arg(secure_ ? QStringLiteral("https") : QStringLiteral("http"), host).arg(Port());
}

WebFailure WebService::Start(const WebSettings &settings)
{
    WebFailure failure;
    if (settings.Port < 1 || settings.Port > 65535) {
        failure.kind = WebFailure::BadPort;
        failure.key = QStringLiteral("PORT");
        failure.reason = QString::number(settings.Port);
        return failure;
    }
    QHostAddress address(QHostAddress::Any);
    if (!settings.Address.isEmpty() && !address.setAddress(settings.Address)) {
        failure.kind = WebFailure::BadAddress;
        failure.key = QStringLiteral("ADDRESS");
        failure.reason = settings.Address;
        return failure;
    }

    std::optional<QSslConfiguration> tls;
    if (!settings.Certificate.isEmpty() || !settings.PrivateKey.isEmpty()) {
        if (settings.Certificate.isEmpty() || settings.PrivateKey.isEmpty()) {
            failure.kind = WebFailure::HalfTls;
            failure.key = settings.Certificate.isEmpty() ? QStringLiteral("PRIVATEKEY") : QStringLiteral("CERTIFICATE");
            failure.file = settings.Certificate.isEmpty() ? settings.PrivateKey : settings.Certificate;
            return failure;
        }
        QByteArray pem[2];
        const QString files[2] = {settings.Certificate, settings.PrivateKey};
        const QString keys[2] = {QStringLiteral("CERTIFICATE"), QStringLiteral("PRIVATEKEY")};
        for (int i = 0; i < 2; ++i) {
            QFile f(files[i]);
            if (!f.open(QIODevice::ReadOnly)) {
                failure.kind = WebFailure::FileUnreadable;
                failure.key = keys[i];
                failure.file = files[i];
                failure.reason = f.errorString();
                return failure;
            }
            pem[i] = f.readAll();
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(pem[0], QSsl::Pem);
        if (chain.isEmpty() || chain.first().isNull()) {
            failure.kind = WebFailure::NoCertificate;
            failure.key = keys[0];
            failure.file = files[0];
            return failure;
        }
        QSslKey key;
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
            key = QSslKey(pem[1], algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!key.isNull())
                break;
        }
        if (key.isNull()) {
            failure.kind = WebFailure::NoPrivateKey;
            failure.key = keys[1];
            failure.file = files[1];
            return failure;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(chain);
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (const std::optional<QString> refused = pairRefused(configuration)) {
            failure.kind = WebFailure::KeyMismatch;
            failure.key = keys[1];
            failure.file = files[1];
            failure.reason = *refused;
            return failure;
        }
        tls = configuration;
    }

    auto *listener = new Listener(*this, tls);
    listener->setMaxPendingConnections(limits_.maxConnections);
    if (!listener->listen(address, limits_.anyFreePort ? 0 : quint16(settings.Port))) {
        failure.kind = listener->serverError() == QAbstractSocket::AddressInUseError ? WebFailure::PortTaken
                                                                                      : WebFailure::PortRefused;
        failure.key = QStringLiteral("PORT");
        failure.reason = listener->errorString();
        delete listener;
        return failure;
    }
    settings_ = settings;
    secure_ = tls.has_value();
    listener_ = listener;
    bind(listener_);
    Refresh();
    refresh_.start();
    heartbeat_.start();
    return failure;
}

// --- Connections --------------------------------------------------------------------------------

bool WebService::makeRoom()
{
    if (int(conns_.size()) < limits_.maxConnections)
        return true;
    // The oldest connection that never finished a request gives its place.
    QTcpSocket *oldest = nullptr;
    quint64 order = 0;
    for (const auto &[socket, c] : conns_)
        if (!c.requested && !c.stream && (!oldest || c.order < order)) {
            oldest = socket;
            order = c.order;
        }
    if (!oldest)
        return false;
    cut(oldest);
    return true;
}

void WebService::adopt(QTcpSocket *socket)
{
    Conn c;
    c.order = nextOrder_++;
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    c.deadline->start(limits_.headerTimeoutMs);
    connect(c.deadline, &QTimer::timeout, this, [this, socket] { cut(socket); });
    // The timer goes with the socket, whatever the library did to the socket's own connections.
    connect(c.deadline, &QObject::destroyed, this, [this, socket] {
        conns_.erase(socket);
        std::erase_if(streams_, [socket](const QPointer<QTcpSocket> &s) { return s.isNull() || s.data() == socket; });
    });
    conns_[socket] = c;
    socket->setReadBufferSize(limits_.headerBytes * 2);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // Before the library's: sees each piece of a request as it comes.
    conns_[socket].watch = connect(socket, &QIODevice::readyRead, this, [this, socket] {
        counted(socket);
        const auto it = conns_.find(socket);
        if (it == conns_.end())
            return;
        // The library drops every connection of a socket whose request it could not parse.
        QTimer::singleShot(0, it->second.deadline, [this, socket] {
            const auto c = conns_.find(socket);
            if (c != conns_.end() && !c->second.watch && !c->second.stream && socket->isOpen()) {
                c->second.stream = true; // nothing more is answered on it
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            }
        });
    });
}

void WebService::counted(QTcpSocket *socket)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end() || it->second.stream)
        return;
    it->second.bytes += socket->bytesAvailable();
    if (it->second.bytes > limits_.headerBytes) {
        it->second.stream = true; // no more answers on it
        socket->write("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        it->second.deadline->start(limits_.headerTimeoutMs);
    }
}

void WebService::cut(QTcpSocket *socket)
{
    // Its place is free at once, before the socket is gone.
    if (const auto it = conns_.find(socket); it != conns_.end()) {
        it->second.deadline->stop();
        conns_.erase(it);
    }
    socket->abort();
    socket->deleteLater();
}

// --- Requests -----------------------------------------------------------------------------------

bool WebService::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end() || it->second.stream)
        return true; // refused already: nothing more is answered on it
    it->second.requested = true;
    it->second.bytes = 0;
    it->second.deadline->start(limits_.idleTimeoutMs);
    answer(request, socket);
    return true;
}

void WebService::missingHandler(const QHttpServerRequest &, QTcpSocket *)
{
    // handleRequest answers every request.
}

namespace {

struct Reply {
    Status status = Status::Ok;
    QByteArray type;
    QByteArray body;
    bool close = false;
};

Reply plain(Status status, const char *text)
{
    return {status, "text/plain; charset=utf-8", QByteArray(text) + '\n', false};
}

} // namespace

void WebService::answer(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QUrl url = request.url();
    const QString path = url.path(QUrl::FullyEncoded);
    const QUrlQuery query(url);
    const bool head = request.method() == QHttpServerRequest::Method::Head;
    const bool closeAfter = request.value("connection").compare("close", Qt::CaseInsensitive) == 0;

    static const QRegularExpression hallPath(QStringLiteral("^/hall/(\\d{1,2})$"));
    Reply reply;
    bool stream = false;
    if (!settings_.Key.isEmpty()) {
        const QByteArray auth = request.value("authorization");
        const QByteArray bearer = auth.startsWith("Bearer ") ? auth.mid(7).trimmed() : QByteArray();
        const QByteArray given = query.hasQueryItem(QStringLiteral("key"))
                                     ? query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded).toUtf8()
                                     : bearer;
        if (!KeyMatches(given, settings_.Key))
            reply = plain(Status::Unauthorized, "401 Unauthorized");
    }
    if (reply.status == Status::Ok && request.method() != QHttpServerRequest::Method::Get && !head)
        reply = plain(Status::MethodNotAllowed, "405 Method Not Allowed");
    if (reply.status == Status::Ok) {
        const QString language = PageLanguage(query.queryItemValue(QStringLiteral("lang")), request.value("accept-language"));
        const QRegularExpressionMatch hall = hallPath.match(path);
        if (path == QLatin1String("/")) {
            reply = {Status::Ok, "text/html; charset=utf-8", page(QStringLiteral("halls"), language), false};
        } else if (hall.hasMatch() && hall.captured(1).toInt() >= 1) {
            reply = {Status::Ok, "text/html; charset=utf-8", page(QStringLiteral("hall"), language), false};
        } else if (path == QLatin1String("/api/halls")) {
            reply = {Status::Ok, "application/json", hallsJson_, false};
        } else if (path == QLatin1String("/metrics")) {
            const int streams = StreamCount();
            reply = {Status::Ok, "text/plain; version=0.0.4; charset=utf-8",
                     MetricsText(book_.Halls(), Figures ? Figures() : ServerFigures{}, streams), false};
        } else if (path == QLatin1String("/events")) {
            if (StreamCount() >= limits_.maxStreams)
                reply = plain(Status::ServiceUnavailable, "503 Service Unavailable");
            else
                stream = true;
        } else {
            reply = plain(Status::NotFound, "404 Not Found");
        }
    }

    QHttpServerResponder responder = makeResponder(request, socket);
    if (stream) {
        responder.writeStatusLine(Status::Ok);
        responder.writeHeader("Content-Type", "text/event-stream; charset=utf-8");
        responder.writeHeader("Cache-Control", "no-store");
        responder.writeHeader("X-Content-Type-Options", "nosniff");
        if (head) {
            responder.writeHeader("Connection", "close");
            responder.writeBody(QByteArray());
            socket->disconnectFromHost();
            return;
        }
        responder.writeBody("retry: 2000\n\ndata: " + hallsJson_ + "\n\n");
        openStream(socket);
        return;
    }
    responder.writeStatusLine(reply.status);
    responder.writeHeader("Content-Type", reply.type);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    responder.writeHeader("Referrer-Policy", "no-referrer");
    if (reply.status == Status::MethodNotAllowed)
        responder.writeHeader("Allow", "GET, HEAD");
    if (reply.status == Status::Unauthorized)
        responder.writeHeader("WWW-Authenticate", "Bearer");
    if (closeAfter)
        responder.writeHeader("Connection", "close");
    responder.writeBody(head ? QByteArray() : reply.body);
    if (closeAfter)
        socket->disconnectFromHost();
}

void WebService::openStream(QTcpSocket *socket)
{
    auto it = conns_.find(socket);
    if (it == conns_.end())
        return;
    it->second.stream = true;
    it->second.deadline->stop();
    streams_.push_back(socket);
}

void WebService::sendToStreams(const QByteArray &event)
{
    std::vector<QTcpSocket *> behind;
    for (const QPointer<QTcpSocket> &s : streams_) {
        if (s.isNull() || s->state() != QAbstractSocket::ConnectedState)
            continue;
        if (s->bytesToWrite() > limits_.maxBacklog)
            behind.push_back(s.data());
        else
            s->write(event);
    }
    for (QTcpSocket *s : behind)
        cut(s);
}

void WebService::Refresh()
{
    std::vector<ovlink::OvmetMonitor> monitors;
    std::vector<ovlink::HallCapacity> capacities;
    halls_.GetMonitors(monitors);
    halls_.GetCapacities(capacities);
    if (!book_.Update(monitors, capacities, halls_.NearFull(), Now ? Now() : systemNow()))
        return;
    hallsJson_ = HallsJson(book_.Halls());
    sendToStreams("data: " + hallsJson_ + "\n\n");
}

QByteArray WebService::page(const QString &name, const QString &language) const
{
    // One document: the page, its style and its script, all from the program's resources.
    QByteArray html = resource(QStringLiteral(":/web/%1.html").arg(name));
    html.replace("{{LANG}}", language.toUtf8());
    html.replace("{{STYLE}}", resource(QStringLiteral(":/web/style.css")));
    html.replace("{{SCRIPT}}", resource(QStringLiteral(":/web/app.js")));
    return html;
}

} // namespace server::web
