#pragma once
// The server end of the monitor link: listens on one TCP port, serves every monitor on a
// thread of its own, and answers from the hall registry and the address lists it holds.

#include "common/monitorlink.h"
#include "server/service/hallregistry.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {
class RequestStamp;
class TcpServer;
class TcpSocket;
} // namespace net

namespace server {

struct OvmetUser {
    QString Login;
    QString Password;
};

// The listening socket could not be opened.
class ListenError : public std::runtime_error {
public:
    ListenError(int port, int errorNumber, const std::string &reason);
    int port() const { return port_; }
    // The errno of the failed bind or listen (EADDRINUSE: another program holds the port).
    int errorNumber() const { return errorNumber_; }

private:
    int port_;
    int errorNumber_;
};

// How the service meets the network; the defaults are the program's.
struct ServiceOptions {
    std::string bindAddress;        // empty: every local IPv4 address
    bool anyFreePort = false;       // bind a free port whatever the default port (tests)
    int idleTimeoutMs = 60000;      // a monitor speaks about once a second; silence ends it
    // At the limit a newcomer takes the place of the connection longest without a request block
    // (a monitor asks for the hall list every few seconds; a keep-alive byte earns no place).
    int maxConnections = 256;
    int maxConnectionsPerPeer = 16; // a monitor needs one: no host may take every connection
};

class TOvmetTCPServer {
public:
    // Asked before a hall list and a correction; code is 0, 500 or 501 on return.
    using EditCheckEvent = std::function<void(int command, const QString &text, int &code)>;
    // Receives a correction that passed every check.
    using CorrectionEvent = std::function<void(const QString &hall, qint32 amount)>;

    // port outside 1..65534 gives the default port 1024. Listens at once unless dontListen.
    TOvmetTCPServer(int port, bool dontListen, ServiceOptions options = {});
    ~TOvmetTCPServer();
    TOvmetTCPServer(const TOvmetTCPServer &) = delete;
    TOvmetTCPServer &operator=(const TOvmetTCPServer &) = delete;

    // Bound before StartServer; run on connection threads, several at a time.
    CorrectionEvent OnCorrection;
    EditCheckEvent OnEditCheck;

    // 0; 2412 when listening already; 2411 for a port outside 0..65535 (0 keeps the default
    // port). Throws ListenError when the port cannot be opened.
    int StartServer(int port);
    // Ends every connection and joins its thread; 0.
    int StopServer();
    // 2413 when not listening; 2411 for a bad port; otherwise a non-zero port becomes the
    // default port for the next start, and the listener stays where it is; 0.
    int RestartServer(int port);

    bool Active() const;
    int DefaultPort() const { return defaultPort_.load(); }
    // The port actually bound; 0 when not listening.
    quint16 ListeningPort() const;
    int ConnectionCount() const;

    // The halls offered to monitors; the hall totals keep their counts and states current.
    HallRegistry &Halls() { return MonitorList; }

    // Users: nothing in the program defines any, so every identification is accepted.
    int GetUserPassword(const QString &login, QString &password);
    int FindUser(const QString &login, bool &found);
    int GetUserCount(int &count);
    int AddUser(const QString &login, const QString &password);

    // Address lists: every address is checked with IsValidIP first (2411, out values untouched).
    int IsInConnectDenyList(const QString &ip, bool &found);
    int GetConnectDenyCount(int &count);
    int IsInConnectAllowList(const QString &ip, bool &found);
    int GetConnectAllowCount(int &count);
    int IsInEditDenyList(const QString &ip, bool &found);
    int AddAllowedIP(const QString &ip);
    int RemoveAllowedIP(const QString &ip);
    int GetAllowedIPs(QStringList &ips);
    int IsAllowedIP(const QString &ip, bool &found);
    int GetAllowedIPCount(int &count);
    // The program leaves these three lists empty; they exist for a site that needs them.
    int AddConnectDenyIP(const QString &ip);
    int AddConnectAllowIP(const QString &ip);
    int AddEditDenyIP(const QString &ip);

    // The answer to one request block: frame = the bytes after its length field (body and
    // CRC). A reply block, or a single status byte.
    QByteArray ProcessBlock(QByteArrayView frame, const QString &peer);

    // The refusal for a correction amount the monitor cannot send.
    static constexpr qint32 kMaxCorrection = 16777215;
    // A monitor sends one record a block; a block with more than this is a failure, not carried out.
    static constexpr std::size_t kMaxRequestRecords = 16;

private:
    void ServerConnectAndExecute(net::TcpSocket &socket, net::RequestStamp &stamp);
    bool ServerConnect(net::TcpSocket &socket, const QString &peer);
    bool ServerExecute(net::TcpSocket &socket, const QString &peer, net::RequestStamp &stamp);
    bool readFrame(net::TcpSocket &socket, QByteArray &frame);
    bool sendByte(net::TcpSocket &socket, quint8 byte);
    // The may-edit check; false when the handler threw.
    bool editCheck(int command, const char *text, int &code);
    // One handler per request command; each answers its record into the block's answer.
    struct BlockAnswer;
    void AnswerHallList(BlockAnswer &answer);
    void AnswerCorrection(BlockAnswer &answer, QByteArrayView payload, const QString &peer);
    void AnswerCapacities(BlockAnswer &answer);
    // The address checks of 0x32 and 0x33; false when they answered the record.
    bool MayCorrect(BlockAnswer &answer, const QString &peer);

    struct AddressList {
        QStringList items;
        mutable std::mutex lock;
    };
    int lookup(AddressList &list, const QString &ip, bool &found);
    int count(AddressList &list, int &n);
    int addUnique(AddressList &list, const QString &ip);

    // Members in their design order: lists, then one lock per list (the registry holds its own).
    HallRegistry MonitorList;
    std::vector<OvmetUser> UserList;
    AddressList ConnectDenyList;
    AddressList ConnectAllowList;
    AddressList EditDenyList;
    AddressList AllowedIPList;
    std::mutex userLock_;

    ServiceOptions options_;
    std::atomic<int> defaultPort_{1024};
    std::mutex controlLock_;   // start, stop and restart
    std::unique_ptr<net::TcpServer> tcp_;
};

} // namespace server
