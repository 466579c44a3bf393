#pragma once
// The server's web side: the halls page, an entrance display per hall, /api/halls, /events and
// /metrics, served on Qt's HTTP server in the program's own event loop. It reads the hall
// registry the monitor service keeps and never writes anything.
//
//   WebService web(service.Halls());
//   web.Figures = [&] { return figures(); };
//   if (const WebFailure f = web.Start(settings); f.kind != WebFailure::None) report(f);
//
// The library parses the requests; this class answers them and guards the connections: at most
// maxConnections at a time (a newcomer takes the place of the oldest that has not yet sent a
// whole request), a request's head within headerBytes and headerTimeoutMs, an idle keep-alive
// connection closed after idleTimeoutMs, a live stream whose reader falls behind by maxBacklog
// bytes cut. Every path needs the key when one is set (?key= or Authorization: Bearer);
// anything else than GET and HEAD gets 405; what is not served gets 404.

#include "server/web/hallview.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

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
};

struct WebLimits {
    int maxConnections = 1024;
    int maxStreams = 1000;
    qint64 headerBytes = 16 * 1024;
    int headerTimeoutMs = 10000;
    int idleTimeoutMs = 30000;
    int heartbeatMs = 15000;
    int refreshMs = 250;        // how often the registry is looked at
    qint64 maxBacklog = 1 << 20;
    bool anyFreePort = false;   // bind a free port whatever PORT says (tests)
};

// Why the page is off.
struct WebFailure {
    enum Kind {
        None,
        BadPort,            // PORT outside 1..65535
        BadAddress,         // ADDRESS is not an address of this computer's kind
        PortTaken,          // another program listens there
        PortRefused,        // the system refused the port (reason)
        HalfTls,            // one of CERTIFICATE and PRIVATEKEY without the other (key names the given one)
        FileUnreadable,     // key names CERTIFICATE or PRIVATEKEY; file and reason
        NoCertificate,      // the file holds no PEM certificate
        NoPrivateKey,       // the file holds no PEM private key (or one with a pass phrase)
        KeyMismatch,        // the key does not belong to the certificate
    };
    Kind kind = None;
    QString key;     // the settings key at fault
    QString file;    // the file at fault
    QString reason;  // the system's words, where it gave some
};

class WebService : public QAbstractHttpServer {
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

    // The server's figures for /metrics; empty: none beyond the halls.
    std::function<ServerFigures()> Figures;
    // The clock of "updated" and "invalid since"; empty: the system clock.
    std::function<QDateTime()> Now;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    class Listener;
    friend class Listener;
    struct Conn {
        QTimer *deadline = nullptr;
        qint64 bytes = 0;        // of the request being read
        quint64 order = 0;
        bool requested = false;  // a whole request came
        bool stream = false;
        QMetaObject::Connection watch;  // our readyRead: gone when the library gave up
    };

    // A new connection from the listener; false when it may not stay.
    void adopt(QTcpSocket *socket);
    bool makeRoom();
    void counted(QTcpSocket *socket);
    void cut(QTcpSocket *socket);
    void answer(const QHttpServerRequest &request, QTcpSocket *socket);
    void openStream(QTcpSocket *socket);
    void sendToStreams(const QByteArray &event);
    QByteArray page(const QString &name, const QString &language) const;

    HallRegistry &halls_;
    WebLimits limits_;
    WebSettings settings_;
    bool secure_ = false;
    Listener *listener_ = nullptr;
    std::map<QTcpSocket *, Conn> conns_;
    std::vector<QPointer<QTcpSocket>> streams_;
    quint64 nextOrder_ = 0;
    HallBook book_;
    QByteArray hallsJson_;
    QTimer refresh_;
    QTimer heartbeat_;
};

} // namespace server::web
