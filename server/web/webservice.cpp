#include "server/web/webservice.h"

#include "platform/ini/inifile.h"
#include "server/service/hallregistry.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QHostInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace server::web {

namespace {

qint64 probeClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// A few threads, each with an event loop of its own, that do the TLS handshakes (most of what a
// crowd of clients costs) side by side; connections are handed to them in turn. What crosses to a
// thread goes through a lock of its own: the event that wakes it carries nothing. A thread deletes
// the sockets given to deleteLater that are still on it as it ends.
class WebService::Handshakes {
public:
    // begin runs on a handshake's thread with each socket handed to it and an object of that thread.
    using Gone = std::shared_ptr<std::atomic<bool>>;
    using Begin = std::function<void(QSslSocket *socket, quint64 id, const Gone &gone, QObject *home)>;
    Handshakes(int count, Begin begin)
    {
        for (int i = 0; i < count; ++i) {
            auto thread = std::make_unique<QThread>();
            thread->setObjectName(QStringLiteral("web-tls"));
            auto *home = new Home(begin);
            home->moveToThread(thread.get());
            thread->start();
            threads_.push_back(std::move(thread));
            homes_.push_back(home);
        }
    }
    ~Handshakes()
    {
        // Each object ends on its own thread, as the thread does: nothing of it crosses back.
        for (Home *home : homes_)
            home->deleteLater();
        for (auto &t : threads_)
            t->quit();
        for (auto &t : threads_)
            t->wait();
    }
    Handshakes(const Handshakes &) = delete;
    Handshakes &operator=(const Handshakes &) = delete;

    // Moves the socket to the next thread, which begins its handshake.
    void Hand(QSslSocket *socket, quint64 id, Gone gone)
    {
        Home &home = *homes_[next_++ % homes_.size()];
        socket->moveToThread(home.thread());
        bool wake = false;
        {
            std::lock_guard hold(home.lock);
            wake = home.jobs.empty();
            home.jobs.push_back({socket, id, std::move(gone)});
        }
        if (wake)
            QCoreApplication::postEvent(&home, new QEvent(QEvent::User));
    }

private:
    class Home : public QObject {
    public:
        explicit Home(Begin begin) : begin_(std::move(begin)) {}
        ~Home() override
        {
            std::lock_guard hold(lock);
            jobs.clear();
        }
        std::mutex lock;
        struct Job {
            QSslSocket *socket;
            quint64 id;
            Gone gone;   // cut before its turn
        };
        std::vector<Job> jobs;

    protected:
        void customEvent(QEvent *) override
        {
            std::vector<Job> taken;
            {
                std::lock_guard hold(lock);
                taken.swap(jobs);
            }
            for (const Job &job : taken)
                begin_(job.socket, job.id, job.gone, this);
        }

    private:
        Begin begin_;
    };

    std::vector<std::unique_ptr<QThread>> threads_;
    std::vector<Home *> homes_;
    std::size_t next_ = 0;
};

// Hands accepted connections to the service, which reads them once they are encrypted (over TLS).
class WebService::Listener : public QTcpServer {
public:
    explicit Listener(WebService &owner) : QTcpServer(&owner), owner_(owner) {}
    // Qt would delete the batch marks still pending as connections.
    ~Listener() override
    {
        while (nextPendingConnection()) {
        }
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const QString peer = peerOf(int(descriptor));
        WebProbe *probe = owner_.limits_.probe.get();
        if (probe) {
            ++probe->accepted;
            if (!draining_)
                ++probe->batches;
        }
        if (!owner_.makeRoom(peer)) {
            if (probe)
                ++probe->refused;
            ::close(int(descriptor));
            return;
        }
        // Without a parent over TLS: it goes to a handshake thread.
        QTcpSocket *socket = owner_.tls_ ? new QSslSocket : new QTcpSocket(&owner_);
        // Counted until its descriptor is closed or the socket is gone, on whichever thread.
        ++*owner_.held_;
        const auto release = [held = owner_.held_, released = std::make_shared<std::atomic<bool>>(false)] {
            if (!released->exchange(true))
                --*held;
        };
        // On an object of their own, which no disconnection of the socket's or the service's
        // takes away; direct, on the thread where it happens.
        QObject::connect(socket, &QAbstractSocket::stateChanged, &owner_.counting_, [release](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                release();
        }, Qt::DirectConnection);
        QObject::connect(socket, &QObject::destroyed, &owner_.counting_, release, Qt::DirectConnection);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        const quint64 id = owner_.adopt(socket, peer);
        if (probe)
            owner_.conns_[socket].acceptedAt = probeClockUs();
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            owner_.handshakes_->Hand(ssl, id, owner_.conns_[socket].gone);
        } else {
            owner_.attach(socket);
            // A request already there is answered now, before later newcomers look for a place.
            socket->waitForReadyRead(0);
        }
        // Counted as pending, so that Qt stops taking connections from the system's queue after
        // a batch; the mark is taken off once the event loop has had its turn, and the batch's
        // connections their first read.
        addPendingConnection(&batchMark_);
        if (!draining_) {
            draining_ = true;
            QMetaObject::invokeMethod(this, [this] {
                draining_ = false;
                while (nextPendingConnection()) {
                }
            }, Qt::QueuedConnection);
        }
    }

private:
    static QString peerOf(int descriptor)
    {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return QString();
        return QHostAddress(reinterpret_cast<const sockaddr *>(&address)).toString();
    }

    WebService &owner_;
    QTcpSocket batchMark_;   // never connected: it only stands for a connection taken
    bool draining_ = false;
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
    c.settings.Front = config.readString(section, QStringLiteral("FRONT"), QString())
                           .split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts);
    return c;
}

WebLimits LimitsForOpenFiles(long openFiles)
{
    WebLimits limits;
    // Half of what is left after a reserve for the tables, the controllers, the monitors and the log.
    const long room = openFiles - kReservedFiles;
    limits.maxConnections = int(std::clamp<long>(room / 2, 16, limits.maxConnections));
    // Its descriptors within what is left, less a few of its threads' and its listener's own.
    limits.maxDescriptors = int(std::clamp<long>(room - 16, limits.maxConnections, limits.maxConnections + limits.maxConnections / 2));
    limits.maxStreams = std::min(limits.maxStreams, limits.maxConnections / 2);
    limits.maxStreamsPerAddress = std::min(limits.maxStreamsPerAddress, limits.maxStreams);
    limits.halfOpenPerAddress = std::min(limits.halfOpenPerAddress, std::max(1, limits.maxConnections / 2));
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
    // Sockets still in their handshake go with their threads, which delete them as they end (what
    // they hand back meanwhile is never read).
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->first->thread() == thread()) {
            ++it;
            continue;
        }
        it->first->deleteLater();
        it = conns_.erase(it);
    }
    handshakes_.reset();
    {
        std::lock_guard hold(handedLock_);
        handed_.clear();
    }
    for (QTcpSocket *socket : lingering_) {
        socket->disconnect(this);
        delete socket;
    }
    lingering_.clear();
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

    std::vector<QHostAddress> fronts;
    for (const QString &front : settings.Front) {
        QHostAddress a;
        if (!a.setAddress(front)) {
            failure.kind = WebFailure::BadAddress;
            failure.key = QStringLiteral("FRONT");
            failure.reason = front;
            return failure;
        }
        fronts.push_back(a);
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
        // No client is verified: without the system's authorities each connection's TLS context
        // is made in microseconds rather than milliseconds, which a crowd of handshakes would add up.
        configuration.setCaCertificates({});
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

    if (tls) {
        tls_ = std::make_unique<QSslConfiguration>(*tls);
        handshakes_ = std::make_unique<Handshakes>(std::clamp(limits_.handshakeThreads, 1, std::max(1, QThread::idealThreadCount())),
                                                   [this](QSslSocket *socket, quint64 id, const Handshakes::Gone &gone, QObject *home) {
                                                       beginHandshake(socket, id, gone, home);
                                                   });
    }
    auto *listener = new Listener(*this);
    // Connections taken from the system's queue at one go: a newcomer's request already on its way
    // is read before a burst of later ones from its address looks for a place.
    listener->setMaxPendingConnections(std::max(1, limits_.acceptBatch));
    // A burst of handshakes waits in the system's queue rather than have a newcomer's dropped (a
    // dropped connection is tried again only a second later).
    listener->setListenBacklogSize(limits_.listenBacklog > 0 ? limits_.listenBacklog : limits_.maxConnections);
    // Out of descriptors, the listener stops accepting: it tries again shortly, as places free.
    connect(listener, &QTcpServer::acceptError, listener, [listener] {
        QTimer::singleShot(100, listener, [listener] { listener->resumeAccepting(); });
    });
    if (!listener->listen(address, limits_.anyFreePort ? 0 : quint16(settings.Port))) {
        failure.kind = listener->serverError() == QAbstractSocket::AddressInUseError ? WebFailure::PortTaken
                                                                                      : WebFailure::PortRefused;
        failure.key = QStringLiteral("PORT");
        failure.reason = listener->errorString();
        delete listener;
        handshakes_.reset();
        tls_.reset();
        return failure;
    }
    settings_ = settings;
    fronts_ = std::move(fronts);
    secure_ = tls.has_value();
    listener_ = listener;
    Refresh();
    refresh_.start();
    heartbeat_.start();
    return failure;
}

// --- Connections --------------------------------------------------------------------------------

bool WebService::makeRoom(const QString &peer)
{
    // Every descriptor the web side holds counts, those closing or cut and not yet closed too:
    // beyond its share the rest of the server's would be taken.
    if (held_->load() >= limits_.DescriptorBudget())
        return false;
    // Half-open places by address, and the newcomer's own address's oldest.
    std::map<QString, int> halfOpenFrom;
    QTcpSocket *ownOldest = nullptr;
    quint64 ownOrder = 0;
    for (const auto &[socket, c] : conns_) {
        if (!halfOpen(c))
            continue;
        ++halfOpenFrom[c.peer];
        if (c.peer == peer && (!ownOldest || c.order < ownOrder)) {
            ownOldest = socket;
            ownOrder = c.order;
        }
    }
    const int own = halfOpenFrom[peer];
    // An address at its limit makes room among its own: no crowd from one address takes the
    // others' places.
    if (ownOldest && own >= limits_.halfOpenPerAddress) {
        cut(ownOldest);
        return true;
    }
    if (int(conns_.size()) < limits_.maxConnections)
        return true;
    // The oldest closing connection gives its place, else the oldest half-open one of the
    // address holding the most (for a newcomer whose address holds fewer), else the oldest that
    // has sent a whole request and is not a live stream (closed once its answers are out). A live
    // stream keeps its place, and so does a connection that has shown the key.
    int most = 0;
    for (const auto &[address, n] : halfOpenFrom)
        most = std::max(most, n);
    QTcpSocket *closing = nullptr, *busiest = nullptr, *idle = nullptr;
    quint64 closingOrder = 0, busiestOrder = 0, idleOrder = 0;
    const auto older = [](QTcpSocket *&pick, quint64 &pickOrder, QTcpSocket *socket, quint64 order) {
        if (!pick || order < pickOrder) {
            pick = socket;
            pickOrder = order;
        }
    };
    for (const auto &[socket, c] : conns_) {
        if (c.keyed)
            continue;
        if (c.phase == Phase::Closing)
            older(closing, closingOrder, socket, c.order);
        else if (halfOpen(c))
            if (halfOpenFrom[c.peer] == most)
                older(busiest, busiestOrder, socket, c.order);
            else
                continue;
        else if (c.phase != Phase::Stream)
            older(idle, idleOrder, socket, c.order);
    }
    QTcpSocket *answered = closing;
    // A newcomer from an address within one of the busiest is refused before its handshake
    // costs anything, rather than take a place from an address like its own: cut, that one's
    // client would come back at once and cut another, and the listen queue would fill with the
    // round (a client of the key waiting behind it). An address alone takes its own oldest.
    if (!answered && busiest && (own == 0 || own + 1 < most)) {
        cut(busiest);
        return true;
    }
    if (!answered && ownOldest && halfOpenFrom.size() == 1) {
        cut(ownOldest);
        return true;
    }
    if (!answered)
        answered = idle;
    if (!answered)
        return false;
    // Answered: closed without a reset, so its client keeps what it was sent; its place is free
    // at once, and what is still to be written goes within the closing time.
    forget(answered);
    linger(answered);
    return true;
}

void WebService::linger(QTcpSocket *socket)
{
    // Never one that showed the key: those keep their place to the end.
    socket->disconnect(this);
    socket->readAll();
    lingering_.push_back(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] { std::erase(lingering_, socket); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(limits_.lingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    // Their descriptors count too: beyond half the places, the oldest is cut.
    if (int(lingering_.size()) > limits_.maxConnections / 2) {
        QTcpSocket *oldest = lingering_.front();
        lingering_.erase(lingering_.begin());
        oldest->disconnect(this);
        oldest->abort();
        oldest->deleteLater();
    }
}

quint64 WebService::adopt(QTcpSocket *socket, const QString &peer)
{
    Conn &c = conns_[socket];
    c.reader = HttpReader({limits_.headerBytes, limits_.bodyBytes});
    c.id = nextId_++;
    c.order = nextOrder_++;
    c.peer = peer;
    // Here rather than the socket's child: a socket in its handshake is on another thread.
    c.deadline = new QTimer(this);
    c.deadline->setSingleShot(true);
    // The head of the first request (and a TLS handshake) within the head's time.
    c.deadline->start(limits_.headerTimeoutMs);
    connect(c.deadline, &QTimer::timeout, this, [this, socket] { cut(socket); });
    return c.id;
}

void WebService::attach(QTcpSocket *socket)
{
    socket->setReadBufferSize(limits_.headerBytes + limits_.bodyBytes);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] { written(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { drop(socket); });
}

void WebService::beginHandshake(QSslSocket *socket, quint64 id, const std::shared_ptr<std::atomic<bool>> &gone, QObject *home)
{
    // On the handshake's thread. Only this thread deletes the socket while it is there (once the
    // service has forgotten it); the service reads nothing of it until it is handed back.
    if (gone->load()) {
        // Cut while it waited for this thread: its descriptor goes now, not after the handshakes
        // before its deletion.
        socket->abort();
        return;
    }
    connect(socket, &QAbstractSocket::disconnected, socket, [this, socket, id] { handBack(socket, id, false); });
    connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
    connect(socket, &QAbstractSocket::errorOccurred, socket, [socket] { socket->abort(); });
    connect(socket, &QSslSocket::encrypted, socket, [this, socket, id, home] {
        // Back to the service once the socket's own work on this thread is over: from a call of
        // another object's, as a call of its own would still hold it on the way out.
        QMetaObject::invokeMethod(home, [this, socket = QPointer<QSslSocket>(socket), id] {
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                return; // deleted, or its loss is on its way to the service
            QObject::disconnect(socket, nullptr, socket, nullptr);
            socket->moveToThread(thread());
            handBack(socket, id, true);
        }, Qt::QueuedConnection);
    });
    socket->setSslConfiguration(*tls_);
    socket->startServerEncryption();
}

void WebService::handBack(QSslSocket *socket, quint64 id, bool encrypted)
{
    bool wake = false;
    {
        std::lock_guard hold(handedLock_);
        wake = handed_.empty();
        handed_.push_back({socket, id, encrypted});
    }
    // The event carries nothing: the list says what to do.
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void WebService::customEvent(QEvent *)
{
    std::vector<Handed> taken;
    {
        std::lock_guard hold(handedLock_);
        taken.swap(handed_);
    }
    for (const Handed &h : taken) {
        if (h.encrypted)
            encrypted(h.socket, h.id);
        else
            lost(h.socket, h.id);
    }
}

void WebService::encrypted(QSslSocket *socket, quint64 id)
{
    const auto it = conns_.find(socket);
    if (it == conns_.end() || it->second.id != id)
        return; // cut meanwhile: its deletion came back with it
    if (WebProbe *probe = limits_.probe.get()) {
        std::lock_guard hold(probe->lock);
        probe->handshakes.emplace_back(it->second.peer, float(probeClockUs() - it->second.acceptedAt) / 1000.0f);
    }
    socket->setParent(this);
    attach(socket);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        drop(socket); // lost on its way back
        return;
    }
    // What came with the handshake.
    readFrom(socket);
}

void WebService::lost(QTcpSocket *socket, quint64 id)
{
    if (const auto it = conns_.find(socket); it != conns_.end() && it->second.id == id)
        drop(socket);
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
            c.whole = true;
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
            if (--streamsFrom_[it->second.viewer] <= 0)
                streamsFrom_.erase(it->second.viewer);
        }
        it->second.deadline->stop();
        it->second.deadline->deleteLater();
        conns_.erase(it);
    }
}

void WebService::cut(QTcpSocket *socket)
{
    // Its place is free at once, before the socket is gone. One in its handshake is closed by its
    // deletion on its own thread, which may come at once: nothing of it is touched after.
    const bool here = socket->thread() == thread();
    if (const auto it = conns_.find(socket); it != conns_.end())
        *it->second.gone = true;
    socket->disconnect(this);
    drop(socket);
    if (here)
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
    if (!settings_.Key.isEmpty() && route != Route::Unauthorized)
        c.keyed = true;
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
        figuresNow();
        reply = {200, "application/json", hallsJson_};
        break;
    case Route::Metrics: {
        // One copy of the figures for every line: a stopped server beside a valid hall never.
        const std::optional<ServerFigures> f = figuresNow();
        reply = {200, "text/plain; version=0.0.4; charset=utf-8",
                 MetricsText(book_.Halls(), f.value_or(ServerFigures{}), {ConnectionCount(), StreamCount()})
                     + (MoreMetrics ? MoreMetrics() : QByteArray())};
        break;
    }
    case Route::Events:
        figuresNow();
        c.viewer = clientOf(c, request);
        // Looked up, not added: a refused client's address leaves no entry behind.
        if (const auto from = streamsFrom_.find(c.viewer);
            StreamCount() >= limits_.maxStreams || (from != streamsFrom_.end() && from->second >= limits_.maxStreamsPerAddress)) {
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
    ++streamsFrom_[c.viewer];
    streams_.push_back(socket);
}

QString WebService::clientOf(const Conn &c, const HttpRequest &request) const
{
    const QHostAddress peer(c.peer);
    const bool front = std::any_of(fronts_.begin(), fronts_.end(), [&](const QHostAddress &f) {
        return f.isEqual(peer, QHostAddress::TolerantConversion);
    });
    if (!front)
        return c.peer; // anyone else's word about its client is not taken
    // The front sets X-Real-IP itself; of X-Forwarded-For only the entry it added, the last.
    QByteArray named = request.Field("x-real-ip");
    if (named.isEmpty())
        for (const auto &[name, value] : request.fields)
            if (name == "x-forwarded-for")
                named = value.mid(value.lastIndexOf(',') + 1).trimmed();
    QHostAddress client;
    if (named.isEmpty() || !client.setAddress(QString::fromLatin1(named)))
        return c.peer;
    // One form per address, whichever the front wrote (an IPv4 address mapped into IPv6 or not).
    bool v4 = false;
    const quint32 ip4 = client.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : client.toString();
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
    refresh(Figures ? std::optional<ServerFigures>(Figures()) : std::nullopt);
}

std::optional<ServerFigures> WebService::figuresNow()
{
    if (!Figures)
        return std::nullopt;
    std::optional<ServerFigures> f = Figures();
    // The round current or not as these figures have it: the halls shown agree with them.
    if (CountsCurrent(*f, halls_.RoundAt(), MonotonicMs()) != book_.Current())
        refresh(f);
    return f;
}

void WebService::refresh(const std::optional<ServerFigures> &figures)
{
    std::vector<ovlink::OvmetMonitor> monitors;
    std::vector<ovlink::HallCapacity> capacities;
    qint64 roundAt = -1;
    halls_.GetMonitors(monitors, &roundAt);
    halls_.GetCapacities(capacities);
    const bool current = !figures || CountsCurrent(*figures, roundAt, MonotonicMs());
    if (!book_.Update(monitors, capacities, halls_.NearFull(), Now ? Now() : systemNow(), halls_.Run(), current))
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
