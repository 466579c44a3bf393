#pragma once
// The monitor's end of the monitor link: connects and identifies itself to the server, asks
// for the hall list, sends corrections, asks for the right to correct and keeps the
// connection alive. Every operation returns a link code (ovlink::code) and lets no exception
// out.
//
// Threads: one thread drives the client at a time (the network thread). Disconnect() alone
// may be called from any other thread at any time: it cuts the connection, and a connect or
// read blocked at that moment fails at once.
//
// Every connect and every read is bounded by the watchdog limit (about 5 seconds): a
// connect that takes longer fails with 2312, a read with 2314 and the connection closed.

#include "common/monitorlink.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace net {
class TcpSocket;
}

namespace monitor {

using ovlink::OvmetMonitor;

// The fixed text of a link code: "Нет ошибки." for 0, "Пользовательская ошибка." for a code
// outside the link's own and the two hall states.
QString NetErrorText(int code);
// True for 0, 2311..2322 and 2411..2417.
inline bool IsNetErrorCode(int code) { return ovlink::IsNetErrorCode(code); }

// The walks of a reply block's records: body is the checked frame without its CRC. They read
// nothing outside body, whatever its size fields claim, and return the operation's code.
int WalkHallList(QByteArrayView body, std::vector<OvmetMonitor> &list);
int WalkCorrection(QByteArrayView body);
int WalkEditRight(QByteArrayView body);
// The capacities a reply block carries: the 0x34 records of status 6, then its end record.
// Nothing when the block holds no such answer (a server without the command answers status 9,
// an older one nothing), or when a record of it is not of that form.
std::optional<std::vector<ovlink::HallCapacity>> WalkCapacities(QByteArrayView body);

class TOvmetTCPClient {
public:
    static constexpr int kWatchdogMs = 5000;

    TOvmetTCPClient();
    ~TOvmetTCPClient();
    TOvmetTCPClient(const TOvmetTCPClient &) = delete;
    TOvmetTCPClient &operator=(const TOvmetTCPClient &) = delete;

    // Connects, reads the greeting and identifies: an empty login sends the anonymous byte,
    // otherwise a login block (login and password as Base64 when encode is set).
    // 0, 2311, 2312, 2314, 2316, 2317, 2318; 2411 for an empty host, a port outside 1..65535
    // or a login or password longer than 255 bytes as sent; 2414 while connected.
    int ConnectAndLogin(const QString &host, int port, const QString &login, const QString &password,
                        bool encode);
    // 2415 when not connected, else 0.
    int CloseConnection();
    // Empties list, asks for the hall list and appends one entry per hall record.
    // 0 for a whole list; the server's refusal code (500, 501) for a whole list that carries
    // one; 2313, 2314, 2315, 2318; 2319 for a record with another status or a malformed
    // block; 2320 when the end-of-list record is missing. The list keeps what was appended.
    int RequestMonitors(std::vector<OvmetMonitor> &list);
    // The same, asking in the same block for the halls' capacities (0x34): capacities is what
    // WalkCapacities found, nothing from a server that does not answer them. Set only when the
    // whole list came (0 or a refusal code).
    int RequestMonitorsAndCapacities(std::vector<OvmetMonitor> &list,
                                     std::optional<std::vector<ovlink::HallCapacity>> &capacities);
    // Hall id: one or two digits, at least 1 (2411 otherwise, nothing sent).
    // 0, the server's refusal code, 2313, 2314, 2315, 2318, 2322.
    int SendCorrection(const QString &id, qint32 delta);
    // 0 when this monitor may correct, 2322 when not; 2313, 2314, 2315, 2318.
    int RequestEditRight();
    // The keep-alive byte; 0, 2313, 2314.
    int Ping();

    bool Connected() const;
    // Any thread: cuts the connection; a blocked read returns at once, a connect under way
    // within about 50 ms.
    void Disconnect();
    // Any thread, as the client's user ends: cuts the connection, and every connect from now on
    // fails at once (a cut alone is lost on a connect that is just beginning).
    void Shutdown();

    // The bound of one connect or read, milliseconds.
    void SetWatchdogMs(int ms) { watchdogMs_ = ms; }
    int WatchdogMs() const { return watchdogMs_; }

private:
    std::shared_ptr<net::TcpSocket> socket() const;
    void dropSocket();
    bool writeBytes(const QByteArray &bytes);
    // One byte, or -1 after a failed read (the connection is then closed).
    int readByte();
    // A whole request: write, then read the answer. On a reply block, frame is its bytes
    // after the length field with a good CRC. Returns 0 or the code of the failure.
    int exchange(const QByteArray &request, QByteArray &frame);

    mutable std::mutex socketLock_;   // the pointer and shut_; never held across a wait
    std::shared_ptr<net::TcpSocket> socket_;
    std::atomic<int> watchdogMs_{kWatchdogMs};
    std::atomic<bool> cut_{false};   // set by Disconnect; ends a connect under way
    bool shut_ = false;               // set by Shutdown; no connect begins
};

} // namespace monitor
