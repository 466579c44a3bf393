#pragma once
// The server's web side: the halls page, an entrance display per hall, /api/halls, /events and
// /metrics, on Qt's sockets in whichever thread holds it (WebThread: one of its own). It reads the hall
// registry the monitor service keeps and never writes anything. Over TLS, each connection's
// handshake runs on one of a few threads of the service's own (a crowd's handshakes are most of
// the web side's work); the connection comes back to the service's thread once encrypted.
//
//   WebService web(service.Halls());
//   web.Figures = [&] { return figures(); };
//   if (const WebFailure f = web.Start(settings); f.kind != WebFailure::None) report(f);
//
// This class reads the requests (HttpReader) and guards the connections, so that no client takes
// a place from another: at most maxConnections at a time, and every descriptor it holds within
// its budget, well below the open-files limit (a newcomer takes the place of the oldest
// connection that is closing, else, when its address holds at least two half-open places fewer
// than the busiest (or none), the oldest half-open one of the busiest, else the oldest idle
// keep-alive one, else it is closed before its handshake; an address alone takes its own oldest;
// live streams keep theirs, and hold at most half the places; a connection that has shown the
// key is never cut for a newcomer). Half-open: in its TLS handshake
// or with part of a head, never one that has sent a whole request; at most halfOpenPerAddress
// of them per address (a newcomer over it takes the place of its own address's oldest); each
// request's head within its limit and headerTimeoutMs; an idle keep-alive connection closed
// after idleTimeoutMs; every 4xx and 5xx answer closes its connection, as does HTTP/1.0 without
// keep-alive; live streams limited in all and per address (a trusted front's client's own, where
// the front names it), and cut when their reader falls
// behind by maxBacklog bytes or sends anything. A stream gets a "beat" event every heartbeatMs
// (its data the interval in ms), so that a page can tell a hung server from a quiet one. Every path needs the key when one is set (?key=
// or Authorization: Bearer); anything else than GET and HEAD gets 405; what is not served 404.

#include "server/web/hallview.h"

#include "server/web/httprequest.h"

#include <QObject>
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QSslConfiguration;
class QSslSocket;
class QTcpSocket;

namespace server {
class HallRegistry;
}

namespace server::web {

// [WEB] of config_srv.ini.
struct WebSettings {
    int Port = 0;              // 0: off
    QString Address;           // empty: every address of the computer
    QByteArray Key;            // empty: none
    QString Certificate;       // PEM files: HTTPS when both are given
    QString PrivateKey;
    // Fronts (a reverse proxy such as nginx) whose requests name their client: from these peers
    // alone, X-Real-IP (else the last X-Forwarded-For entry) is the address a live stream counts
    // against. Empty: every connection is its peer's.
    QStringList Front;
};

// [WEB] as the server reads it from its settings file; a PORT that is not a number leaves
// portNumeric false (and Port 0) with its text in portText.
struct WebConfig {
    WebSettings settings;
    QString portText;
    bool portNumeric = true;
};
WebConfig ReadWebSettings(const QString &configPath);

// What the web side's door did, for a benchmark's figures from the server's side: counted only
// where the limits carry one.
struct WebProbe {
    std::atomic<quint64> accepted{0};   // connections taken from the listen queue
    std::atomic<quint64> refused{0};    // of them, closed at once for want of a place
    std::atomic<quint64> batches{0};    // turns of the listener that took at least one
    std::mutex lock;
    // Each connection's peer and time from its acceptance to its handshake done, in ms.
    std::vector<std::pair<QString, float>> handshakes;
};

struct WebLimits {
    int maxConnections = 1024;
    int maxStreams = 512;       // at most half the places
    int maxStreamsPerAddress = 64;
    // Connections in their TLS handshake or with part of a head, per address: 256 lets a site's
    // NAT open forty browsers' 6 connections at once; LimitsForOpenFiles keeps it to half the
    // places, so that one address never holds them all and the busiest gives first.
    int halfOpenPerAddress = 256;
    qint64 headerBytes = 16 * 1024;
    qint64 bodyBytes = 64 * 1024;
    int headerTimeoutMs = 10000;
    int idleTimeoutMs = 30000;
    int heartbeatMs = 2000;     // a page that hears nothing for three of them says it lost the server
    int refreshMs = 250;        // how often the registry is looked at
    int lingerMs = 2000;        // a closing connection's last reads
    qint64 maxBacklog = 1 << 20;
    bool anyFreePort = false;   // bind a free port whatever PORT says (tests)
    // TLS handshakes at a time, at most one per core: with four, a client's handshake waited
    // behind a crowd's on a busy machine (bench_web holders) though each thread was mostly idle.
    int handshakeThreads = 8;
    // Descriptors the web side may hold at once: its places, the connections closing after them
    // and those cut but not yet closed on a handshake's thread. 0: the places and half as many.
    int maxDescriptors = 0;
    // The system's queue of connections not yet taken (0: maxConnections), and how many the
    // listener takes at one turn before the event loop has its own.
    int listenBacklog = 0;
    int acceptBatch = 32;
    std::shared_ptr<WebProbe> probe;   // none: nothing counted
    int DescriptorBudget() const { return maxDescriptors > 0 ? maxDescriptors : maxConnections + maxConnections / 2; }
};

// The limits for a process that may hold openFiles descriptors: whatever comes, the web side
// holds at most openFiles less a reserve of 256 (its places half of that), so the monitor link,
// the log, the tables, the ports and the downloads keep theirs.
constexpr long kReservedFiles = 256;
WebLimits LimitsForOpenFiles(long openFiles);

// Why the page is off.
struct WebFailure {
    enum Kind {
        None,
        BadPort,            // PORT outside 1..65535
        BadAddress,         // ADDRESS is not an address of this computer's kind
        PortTaken,          // another program listens there
        PortRefused,        // the system refused the port (reason)
        HalfTls,            // one of CERTIFICATE and PRIVATEKEY without the other (key: the empty one)
        FileUnreadable,     // key names CERTIFICATE or PRIVATEKEY; file and reason
        NoCertificate,      // the file holds no PEM certificate
        NoPrivateKey,       // the file holds no PEM private key (or one with a pass phrase)
        KeyMismatch,        // the key (key, file) does not belong to the certificate (otherKey, otherFile)
    };
    Kind kind = None;
    QString key;     // the settings key at fault
    QString file;    // the file at fault
    QString reason;  // the system's words, where it gave some
    QString otherKey;  // the other key of a TLS pair, where the fault is between the two
    QString otherFile;
};

class WebService : public QObject {
    Q_OBJECT
public:
    explicit WebService(HallRegistry &halls, WebLimits limits = {}, QObject *parent = nullptr);
    ~WebService() override;

    // Listens; on failure nothing listens and the service can be thrown away.
    WebFailure Start(const WebSettings &settings);
    bool Active() const { return listener_ != nullptr; }
    quint16 Port() const;
    bool Secure() const { return secure_; }
    // The address to open: "http://host:port/" (the computer's name when every address listens).
    QString Url() const;

    // Looks at the registry now and sends a change to the live streams.
    void Refresh();
    int StreamCount() const { return int(streams_.size()); }
    int ConnectionCount() const { return int(conns_.size()); }
    // Descriptors of connections held now, those closing and cut but not yet closed included.
    int DescriptorCount() const { return held_->load(); }
    const WebLimits &Limits() const { return limits_; }

    // The server's figures for /metrics; empty: none beyond the halls. With a polling period
    // they also say whether the last round is current (CountsCurrent), looked at again before
    // each answer that shows the halls: a scrape's halls agree with its own figures.
    std::function<ServerFigures()> Figures;
    // Lines of other parts of the server added to /metrics as they are (the chain's shipper).
    std::function<QByteArray()> MoreMetrics;
    // The clock of "updated" and "invalid since"; empty: the system clock.
    std::function<QDateTime()> Now;

protected:
    void customEvent(QEvent *event) override;

private:
    class Listener;
    friend class Listener;
    class Handshakes;
    enum class Phase { Head, Idle, Stream, Closing };
    struct Conn {
        QTimer *deadline = nullptr;
        HttpReader reader;
        Phase phase = Phase::Head;
        quint64 id = 0;          // its own, never reused: tells a connection from a later one at the same address in memory
        quint64 order = 0;       // when it came, or its last answer while idle
        QString peer;            // the client's address
        QString viewer;          // a live stream's: its client's, as its front names it, else the peer
        bool paused = false;     // answers not yet taken by the client: nothing more read
        bool shut = false;       // its sending half is closed
        bool whole = false;      // has sent a whole request: no longer half-open
        bool keyed = false;      // has shown the right key (a key being set): never cut for a newcomer
        qint64 acceptedAt = 0;   // in microseconds of the steady clock, for the probe
        // Cut: a handshake's thread that has not begun it closes it at once.
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    };
    bool halfOpen(const Conn &c) const { return c.phase == Phase::Head && !c.whole; }
    void linger(QTcpSocket *socket);

    bool makeRoom(const QString &peer);
    quint64 adopt(QTcpSocket *socket, const QString &peer);
    void attach(QTcpSocket *socket);
    void beginHandshake(QSslSocket *socket, quint64 id, const std::shared_ptr<std::atomic<bool>> &gone, QObject *home);
    void handBack(QSslSocket *socket, quint64 id, bool encrypted);
    void encrypted(QSslSocket *socket, quint64 id);
    void lost(QTcpSocket *socket, quint64 id);
    void readFrom(QTcpSocket *socket);
    void serve(QTcpSocket *socket, Conn &c);
    void written(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void forget(QTcpSocket *socket);  // out of every list, the socket left as it is
    void cut(QTcpSocket *socket);
    void closeAfterAnswer(QTcpSocket *socket, Conn &c);
    void refuse(QTcpSocket *socket, Conn &c, int status);
    void answer(QTcpSocket *socket, Conn &c, const HttpRequest &request);
    void openStream(QTcpSocket *socket, Conn &c);
    // The client's address: the one a trusted front names, else the peer's.
    QString clientOf(const Conn &c, const HttpRequest &request) const;
    void sendToStreams(const QByteArray &event);
    QByteArray beat() const;
    void refresh(const std::optional<ServerFigures> &figures);
    // The figures now, the halls refreshed first when the round's currency changed since.
    std::optional<ServerFigures> figuresNow();
    QByteArray page(const QString &name, const QString &language) const;

    HallRegistry &halls_;
    WebLimits limits_;
    WebSettings settings_;
    std::vector<QHostAddress> fronts_;
    bool secure_ = false;
    Listener *listener_ = nullptr;
    std::unique_ptr<QSslConfiguration> tls_;
    std::unique_ptr<Handshakes> handshakes_;
    // Sockets the handshake threads hand back, encrypted or lost: under handedLock_.
    struct Handed {
        QSslSocket *socket;
        quint64 id;
        bool encrypted;
    };
    std::mutex handedLock_;
    std::vector<Handed> handed_;
    std::map<QTcpSocket *, Conn> conns_;
    std::vector<QTcpSocket *> streams_;
    std::map<QString, int> streamsFrom_;
    std::vector<QTcpSocket *> lingering_;  // given up, their last bytes going out (oldest first)
    // Every socket's descriptor from its acceptance to its deletion, on whichever thread.
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
    QObject counting_;   // the context of the connections that count them
    quint64 nextOrder_ = 0;
    quint64 nextId_ = 0;
    HallBook book_;
    QByteArray hallsJson_;
    QTimer refresh_;
    QTimer heartbeat_;
};

} // namespace server::web
