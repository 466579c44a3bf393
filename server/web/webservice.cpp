#include "server/web/webservice.h"

#include "platform/ini/inifile.h"
#include "server/service/hallregistry.h"

#include <QEventLoop>
#include <QFile>
#include <QHostInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace server::web {

// Hands accepted connections to the service, which reads them once they are encrypted (over TLS).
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
        QTcpSocket *socket = tls_ ? new QSslSocket(&owner_) : new QTcpSocket(&owner_);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        owner_.adopt(socket);
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            ssl->setSslConfiguration(*tls_);
            connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
            ssl->startServerEncryption();
        } else {
            // A request already there is answered now, before later newcomers look for a place.
            socket->waitForReadyRead(0);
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

WebConfig ReadWebSettings(const QString &configPath)
{
    const QString section = QStringLiteral("WEB");
    const ini::IniFile config(configPath);
    WebConfig c;
    c.portText = config.readString(section, QStringLiteral("PORT"), QString()).trimmed();
    c.settings.Port = c.portText.isEmpty() ? 0 : c.portText.toInt(&c.portNumeric);
    c.settings.Address = config.readString(section, QStringLiteral("ADDRESS"), QString()).trimmed();
    c.settings.Key = config.readString(section, QStringLiteral("KEY"), QString()).toUtf8();
    c.settings.Certificate = config.readString(section, QStringLiteral("CERTIFICATE"), QString()).trimmed();
    c.settings.PrivateKey = config.readString(section, QStringLiteral("PRIVATEKEY"), QString()).trimmed();
    return c;
}

WebLimits LimitsForOpenFiles(long openFiles)
{
    WebLimits limits;
    // Half of what is left after a reserve for the tables, the controllers, the monitors and the log.
    const long room = (openFiles - 256) / 2;
    limits.maxConnections = int(std::clamp<long>(room, 16, limits.maxConnections));
    limits.maxStreams = std::min(limits.maxStreams, limits.maxConnections * 3 / 4);
    limits.maxStreamsPerAddress = std::min(limits.maxStreamsPerAddress, limits.maxStreams);
    return limits;
}

WebService::WebService(HallRegistry &halls, WebLimits limits, QObject *parent)
    : QObject(parent), halls_(halls), limits_(limits)
{
    refresh_.setInterval(limits_.refreshMs);
    connect(&refresh_, &QTimer::timeout, this, &WebService::Refresh);
    heartbeat_.setInterval(limits_.heartbeatMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] { sendToStreams(beat()); });
}

WebService::~WebService()
{
    refresh_.stop();
    heartbeat_.stop();
    delete listener_;
    listener_ = nullptr;
    // The sockets go while the lists they would leave still exist, without telling them.
    for (auto &[socket, c] : conns_) {
        socket->disconnect(this);
        delete socket;
    }
    conns_.clear();
    streams_.clear();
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
            failure.key = settings.Certificate.isEmpty() ? QStringLiteral("CERTIFICATE") : QStringLiteral("PRIVATEKEY");
            failure.otherKey = settings.Certificate.isEmpty() ? QStringLiteral("PRIVATEKEY") : QStringLiteral("CERTIFICATE");
            failure.otherFile = settings.Certificate.isEmpty() ? settings.PrivateKey : settings.Certificate;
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
            failure.otherKey = keys[0];
            failure.otherFile = files[0];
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
    // The oldest closing connection gives its place, else the oldest that has not finished a
    // request, else the oldest idle one. A live stream keeps its place.
    QTcpSocket *victim = nullptr;
    int rank = 3;
    quint64 order = 0;
    for (const auto &[socket, c] : conns_) {
        const int r = c.phase == Phase::Closing ? 0 : c.phase == Phase::Head ? 1 : c.phase == Phase::Idle ? 2 : 3;
        if (r < rank || (r == rank && victim && c.order < order)) {
            victim = socket;
            rank = r;
            order = c.order;
        }
    }
    if (!victim)
        return false;
    if (rank == 1) {
        cut(victim);
        return true;
    }
    // Answered: closed without a reset, so its client keeps what it was sent; its place is free
    // at once, and what is still to be written goes within the closing time.
    forget(victim);
    victim->disconnect(this);
    victim->readAll();
    connect(victim, &QAbstractSocket::disconnected, victim, &QObject::deleteLater);
    QTimer::singleShot(limits_.lingerMs, victim, [victim] {
        victim->abort();
        victim->deleteLater();
    });
    victim->disconnectFromHost();
    if (victim->state() == QAbstractSocket::UnconnectedState)
        victim->deleteLater();
    return true;
}

void WebService::adopt(QTcpSocket *socket)
{
    Conn &c = conns_[socket];
    c.reader = HttpReader({limits_.headerBytes, limits_.bodyBytes});
    c.order = nextOrder_++;
    c.peer = socket->peerAddress().toString();
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    // The head of the first request (and a TLS handshake) within the head's time.
    c.deadline->start(limits_.headerTimeoutMs);
    connect(c.deadline, &QTimer::timeout, this, [this, socket] { cut(socket); });
    socket->setReadBufferSize(limits_.headerBytes + limits_.bodyBytes);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] { written(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { drop(socket); });
}

void WebService::readFrom(QTcpSocket *socket)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end())
        return;
    Conn &c = it->second;
    switch (c.phase) {
    case Phase::Stream:
        cut(socket); // a live stream only listens
        return;
    case Phase::Closing:
        socket->readAll(); // read to the end, so the answer is not lost to a reset
        return;
    case Phase::Head:
    case Phase::Idle:
        if (c.paused)
            return; // the client reads its answers first
        c.reader.Feed(socket->readAll());
        serve(socket, c);
        return;
    }
}

void WebService::serve(QTcpSocket *socket, Conn &c)
{
    while (c.phase == Phase::Head || c.phase == Phase::Idle) {
        // A client that sends requests without reading the answers waits for them to go out.
        if (socket->bytesToWrite() > limits_.maxBacklog) {
            c.paused = true;
            return;
        }
        HttpRequest request;
        switch (c.reader.Next(request)) {
        case HttpReader::Whole:
            answer(socket, c, request);
            break;
        case HttpReader::Bad:
            refuse(socket, c, c.reader.Refused());
            return;
        case HttpReader::NeedMore:
            if (c.phase == Phase::Idle && c.reader.Partial()) {
                c.phase = Phase::Head;
                c.deadline->start(limits_.headerTimeoutMs);
            }
            return;
        }
    }
}

void WebService::written(QTcpSocket *socket)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end())
        return;
    Conn &c = it->second;
    if (c.phase == Phase::Closing) {
        closeAfterAnswer(socket, c);
        return;
    }
    if (c.paused && socket->bytesToWrite() <= limits_.maxBacklog / 2) {
        c.paused = false;
        c.reader.Feed(socket->readAll());
        serve(socket, c);
    }
}

void WebService::closeAfterAnswer(QTcpSocket *socket, Conn &c)
{
    if (c.phase != Phase::Closing) {
        c.phase = Phase::Closing;
        c.deadline->start(limits_.lingerMs);
    }
    if (c.shut || socket->bytesToWrite() > 0)
        return; // once the answer is out
    c.shut = true;
    if (qobject_cast<QSslSocket *>(socket)) {
        socket->disconnectFromHost();
        return;
    }
    // The sending half only: what the client still sends is read and dropped until it closes.
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
}

void WebService::drop(QTcpSocket *socket)
{
    forget(socket);
    socket->deleteLater();
}

void WebService::forget(QTcpSocket *socket)
{
    if (const auto it = conns_.find(socket); it != conns_.end()) {
        if (it->second.phase == Phase::Stream) {
            std::erase(streams_, socket);
            if (--streamsFrom_[it->second.peer] <= 0)
                streamsFrom_.erase(it->second.peer);
        }
        it->second.deadline->stop();
        conns_.erase(it);
    }
}

void WebService::cut(QTcpSocket *socket)
{
    // Its place is free at once, before the socket is gone.
    drop(socket);
    socket->disconnect(this);
    socket->abort();
}

// --- Requests -----------------------------------------------------------------------------------

namespace {

struct Reply {
    int status = 200;
    QByteArray type;
    QByteArray body;
};

Reply plain(int status)
{
    return {status, "text/plain; charset=utf-8", QByteArray::number(status) + ' ' + StatusText(status) + '\n'};
}

QByteArray head(const Reply &reply, qint64 length)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + StatusText(reply.status) + "\r\n";
    out += "Content-Type: " + reply.type + "\r\n";
    if (length >= 0)
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
    if (reply.status == 405)
        out += "Allow: GET, HEAD\r\n";
    if (reply.status == 401)
        out += "WWW-Authenticate: Bearer\r\n";
    return out;
}

} // namespace

void WebService::refuse(QTcpSocket *socket, Conn &c, int status)
{
    const Reply reply = plain(status);
    socket->write(head(reply, reply.body.size()) + "Connection: close\r\n\r\n" + reply.body);
    closeAfterAnswer(socket, c);
}

void WebService::answer(QTcpSocket *socket, Conn &c, const HttpRequest &request)
{
    const bool headOnly = request.method == "HEAD";
    const Route route = RouteOf(request, settings_.Key);
    const auto language = [&] {
        return PageLanguage(QString::fromUtf8(request.QueryItem("lang")), request.Field("accept-language"));
    };
    Reply reply;
    switch (route) {
    case Route::Halls:
        reply = {200, "text/html; charset=utf-8", page(QStringLiteral("halls"), language())};
        break;
    case Route::Hall:
        reply = {200, "text/html; charset=utf-8", page(QStringLiteral("hall"), language())};
        break;
    case Route::Api:
        reply = {200, "application/json", hallsJson_};
        break;
    case Route::Metrics:
        reply = {200, "text/plain; version=0.0.4; charset=utf-8",
                 MetricsText(book_.Halls(), Figures ? Figures() : ServerFigures{}, {ConnectionCount(), StreamCount()})
                     + (MoreMetrics ? MoreMetrics() : QByteArray())};
        break;
    case Route::Events:
        if (StreamCount() >= limits_.maxStreams || streamsFrom_[c.peer] >= limits_.maxStreamsPerAddress) {
            reply = plain(503);
            break;
        }
        reply = {200, "text/event-stream; charset=utf-8", {}};
        if (headOnly) {
            socket->write(head(reply, -1) + "Connection: close\r\n\r\n");
            closeAfterAnswer(socket, c);
        } else {
            socket->write(head(reply, -1) + "\r\nretry: 2000\n\n" + beat() + "data: " + hallsJson_ + "\n\n");
            openStream(socket, c);
        }
        return;
    case Route::Unauthorized:
        reply = plain(401);
        break;
    case Route::MethodNotAllowed:
        reply = plain(405);
        break;
    case Route::NotFound:
        reply = plain(404);
        break;
    }
    // A refusal closes: a client without the key or with a wrong address holds no place.
    const bool close = reply.status >= 400 || !request.keepAlive;
    QByteArray out = head(reply, reply.body.size());
    if (close)
        out += "Connection: close\r\n";
    else if (request.minor == 0)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headOnly)
        out += reply.body;
    socket->write(out);
    if (close) {
        closeAfterAnswer(socket, c);
        return;
    }
    c.phase = Phase::Idle;
    c.order = nextOrder_++;
    c.deadline->start(limits_.idleTimeoutMs);
}

void WebService::openStream(QTcpSocket *socket, Conn &c)
{
    c.phase = Phase::Stream;
    c.deadline->stop();
    ++streamsFrom_[c.peer];
    streams_.push_back(socket);
}

void WebService::sendToStreams(const QByteArray &event)
{
    std::vector<QTcpSocket *> behind;
    for (QTcpSocket *s : streams_) {
        if (s->state() != QAbstractSocket::ConnectedState)
            continue;
        if (s->bytesToWrite() > limits_.maxBacklog)
            behind.push_back(s);
        else
            s->write(event);
    }
    for (QTcpSocket *s : behind)
        cut(s);
}

QByteArray WebService::beat() const
{
    // A named event, which a page hears (a comment line it would not), with the interval to expect.
    return "event: beat\ndata: " + QByteArray::number(limits_.heartbeatMs) + "\n\n";
}

void WebService::Refresh()
{
    std::vector<ovlink::OvmetMonitor> monitors;
    std::vector<ovlink::HallCapacity> capacities;
    halls_.GetMonitors(monitors);
    halls_.GetCapacities(capacities);
    if (!book_.Update(monitors, capacities, halls_.NearFull(), Now ? Now() : systemNow(), halls_.Run()))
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
