/*
 * Runs the server end of the monitor link. Each connection first passes the address lists and an
 * optional login, then loops reading request blocks; each block is answered as a reply block or as
 * one status byte. The TCP server calls ServerConnectAndExecute on a thread per connection, so the
 * user list and each address list are reached only through guarded with their own mutex, and
 * start, stop and restart share controlLock_. ProcessBlock checks the frame, decodes its records
 * and hands each one to a per-command handler that writes into a shared BlockAnswer. The handlers
 * call the bound OnEditCheck and OnCorrection from those threads.
 */
#include "server/service/ovmettcpserver.h"

#include "common/functions.h"
#include "platform/net/tcpserver.h"
#include "platform/text/cp1251.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace server {

using namespace ovlink;
using detail::guarded;
using detail::own;

namespace {

bool sameBytes(const QString &a, const QString &b)
{
    // Equal length first so the comparison takes the same time for any equal-length guess.
    if (a.size() != b.size())
        return false;
    // Differences are OR-ed over every character instead of returning at the first mismatch, so
    // the running time does not show where a wrong password first differs.
    unsigned diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= unsigned(a[i].unicode() ^ b[i].unicode());
    return diff == 0;
}

} // namespace

ListenError::ListenError(int port, int errorNumber, const std::string &reason)
    : std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + reason), port_(port),
      errorNumber_(errorNumber)
{
}

TOvmetTCPServer::TOvmetTCPServer(int port, bool dontListen, ServiceOptions options)
    : options_(std::move(options))
{
    // Ports 0 and 65535 also fall back to 1024 here, although StartServer accepts any non-zero
    // port up to 65535.
    defaultPort_ = (port >= 1 && port <= 65534) ? port : 1024;
    tcp_ = std::make_unique<net::TcpServer>(
        [this](net::TcpSocket &s, net::RequestStamp &stamp) { ServerConnectAndExecute(s, stamp); });
    tcp_->setMaxConnections(options_.maxConnections);
    tcp_->setMakeRoomAtLimit(true);
    tcp_->setMaxConnectionsPerPeer(options_.maxConnectionsPerPeer);
    if (!dontListen)
        StartServer(0);
}

TOvmetTCPServer::~TOvmetTCPServer()
{
    StopServer();
}

int TOvmetTCPServer::StartServer(int port)
{
    std::lock_guard<std::mutex> hold(controlLock_);
    if (tcp_->isListening())
        return code::AlreadyRunning;
    if (port < 0 || port > 65535)
        return code::BadParameter;
    if (port != 0)
        defaultPort_ = port;
    // With anyFreePort the system picks the port, which ListeningPort then reports. Otherwise
    // defaultPort_ is bound, possibly just set from port.
    const std::uint16_t bindPort = options_.anyFreePort ? 0 : std::uint16_t(defaultPort_.load());
    std::string error;
    int errorNumber = 0;
    if (!tcp_->start(options_.bindAddress, bindPort, &error, &errorNumber))
        throw ListenError(bindPort, errorNumber, error);
    return code::Ok;
}

int TOvmetTCPServer::StopServer()
{
    std::lock_guard<std::mutex> hold(controlLock_);
    tcp_->stop();
    return code::Ok;
}

int TOvmetTCPServer::RestartServer(int port)
{
    std::lock_guard<std::mutex> hold(controlLock_);
    if (!tcp_->isListening())
        return code::Stopped;
    if (port < 0 || port > 65535)
        return code::BadParameter;
    if (port != 0)
        defaultPort_ = port;
    return code::Ok;
}

bool TOvmetTCPServer::Active() const
{
    return tcp_->isListening();
}

quint16 TOvmetTCPServer::ListeningPort() const
{
    return tcp_->port();
}

int TOvmetTCPServer::ConnectionCount() const
{
    return tcp_->connectionCount();
}

// ---- users ---------------------------------------------------------------------------

int TOvmetTCPServer::GetUserPassword(const QString &login, QString &password)
{
    // When no user has this login, password is left as the caller passed it and the result is
    // still 0.
    return guarded(userLock_, [&] {
        if (login.isEmpty())
            return code::BadParameter;
        for (const OvmetUser &u : UserList) {
            if (u.Login == login) {
                password = own(u.Password);
                break;
            }
        }
        return code::Ok;
    });
}

int TOvmetTCPServer::FindUser(const QString &login, bool &found)
{
    return guarded(userLock_, [&] {
        found = std::any_of(UserList.begin(), UserList.end(), [&](const OvmetUser &u) { return u.Login == login; });
        return code::Ok;
    });
}

int TOvmetTCPServer::GetUserCount(int &count)
{
    return guarded(userLock_, [&] {
        count = int(UserList.size());
        return code::Ok;
    });
}

int TOvmetTCPServer::AddUser(const QString &login, const QString &password)
{
    return guarded(userLock_, [&] {
        if (login.isEmpty())
            return code::BadParameter;
        // Logins are not checked for duplicates; GetUserPassword takes the first user with a
        // matching login.
        UserList.push_back({own(login), own(password)});
        return code::Ok;
    });
}

// ---- address lists -------------------------------------------------------------------

int TOvmetTCPServer::lookup(AddressList &list, const QString &ip, bool &found)
{
    if (!common::IsValidIP(ip))
        return code::BadParameter;
    return guarded(list.lock, [&] {
        found = list.items.contains(ip);
        return code::Ok;
    });
}

int TOvmetTCPServer::count(AddressList &list, int &n)
{
    return guarded(list.lock, [&] {
        n = int(list.items.size());
        return code::Ok;
    });
}

int TOvmetTCPServer::addUnique(AddressList &list, const QString &ip)
{
    if (!common::IsValidIP(ip))
        return code::BadParameter;
    return guarded(list.lock, [&] {
        // Adding an address that is already present still gives 0, so the list never holds an
        // address twice.
        if (!list.items.contains(ip))
            list.items.append(own(ip));
        return code::Ok;
    });
}

int TOvmetTCPServer::IsInConnectDenyList(const QString &ip, bool &found) { return lookup(ConnectDenyList, ip, found); }
int TOvmetTCPServer::GetConnectDenyCount(int &n) { return count(ConnectDenyList, n); }
int TOvmetTCPServer::IsInConnectAllowList(const QString &ip, bool &found) { return lookup(ConnectAllowList, ip, found); }
int TOvmetTCPServer::GetConnectAllowCount(int &n) { return count(ConnectAllowList, n); }
int TOvmetTCPServer::IsInEditDenyList(const QString &ip, bool &found) { return lookup(EditDenyList, ip, found); }
int TOvmetTCPServer::AddAllowedIP(const QString &ip) { return addUnique(AllowedIPList, ip); }
int TOvmetTCPServer::IsAllowedIP(const QString &ip, bool &found) { return lookup(AllowedIPList, ip, found); }
int TOvmetTCPServer::GetAllowedIPCount(int &n) { return count(AllowedIPList, n); }
int TOvmetTCPServer::AddConnectDenyIP(const QString &ip) { return addUnique(ConnectDenyList, ip); }
int TOvmetTCPServer::AddConnectAllowIP(const QString &ip) { return addUnique(ConnectAllowList, ip); }
int TOvmetTCPServer::AddEditDenyIP(const QString &ip) { return addUnique(EditDenyList, ip); }

int TOvmetTCPServer::RemoveAllowedIP(const QString &ip)
{
    if (!common::IsValidIP(ip))
        return code::BadParameter;
    return guarded(AllowedIPList.lock, [&] {
        // removeOne drops only the first equal entry; an address that is not in the list still
        // gives 0.
        AllowedIPList.items.removeOne(ip);
        return code::Ok;
    });
}

int TOvmetTCPServer::GetAllowedIPs(QStringList &ips)
{
    return guarded(AllowedIPList.lock, [&] {
        // ips is cleared first, so on return it holds exactly the allowed list, and is empty when
        // that list is empty.
        ips.clear();
        for (const QString &ip : AllowedIPList.items)
            ips.append(own(ip));
        return code::Ok;
    });
}

// ---- connections ---------------------------------------------------------------------

bool TOvmetTCPServer::sendByte(net::TcpSocket &socket, quint8 byte)
{
    return socket.writeAll(&byte, 1, options_.idleTimeoutMs);
}

bool TOvmetTCPServer::readFrame(net::TcpSocket &socket, QByteArray &frame)
{
    quint8 len[2];
    if (!socket.readExact(len, 2, options_.idleTimeoutMs))
        return false;
    // The two length bytes are little-endian: bytes 0x10 0x01 announce 0x0110 = 272 bytes, so a
    // frame holds at most 65535 bytes.
    frame.resize(len[0] | (len[1] << 8));
    // A zero length reads nothing more and yields an empty frame.
    return frame.isEmpty() || socket.readExact(frame.data(), size_t(frame.size()), options_.idleTimeoutMs);
}

void TOvmetTCPServer::ServerConnectAndExecute(net::TcpSocket &socket, net::RequestStamp &stamp)
{
    const QString peer = QString::fromStdString(socket.peerAddress());
    if (!ServerConnect(socket, peer))
        return;
    // Each ServerExecute call handles one keep-alive byte or one block. The connection ends on the
    // first false: a read or write failure, a timeout or an unknown first byte.
    while (ServerExecute(socket, peer, stamp)) {
    }
}

bool TOvmetTCPServer::ServerConnect(net::TcpSocket &socket, const QString &peer)
{
    // Send one byte and end the connection.
    auto refuse = [&](quint8 byte) {
        sendByte(socket, byte);
        return false;
    };
    int n = 0;
    bool found = false;
    if (GetConnectDenyCount(n) != code::Ok)
        return refuse(kByteFailure);
    // The deny list is looked at only when it is non-empty. A failing lookup sends the failure
    // byte; a listed peer gets the refusal byte.
    if (n > 0) {
        if (IsInConnectDenyList(peer, found) != code::Ok)
            return refuse(kByteFailure);
        if (found)
            return refuse(kByteRefused);
    }
    if (GetConnectAllowCount(n) != code::Ok)
        return refuse(kByteFailure);
    // A non-empty allow list admits only the addresses in it. An empty one admits every address
    // the deny list let through.
    if (n > 0) {
        if (IsInConnectAllowList(peer, found) != code::Ok)
            return refuse(kByteFailure);
        if (!found)
            return refuse(kByteRefused);
    }
    if (!sendByte(socket, kByteOk))
        return false;

    quint8 first = 0;
    if (!socket.readExact(&first, 1, options_.idleTimeoutMs))
        return false;
    // A peer that answers with the OK byte goes on without a login; this is accepted only while no
    // users are defined.
    if (first == kByteOk) {
        if (GetUserCount(n) != code::Ok)
            return refuse(kByteFailure);
        if (n > 0)
            return refuse(kByteRefused);
        return sendByte(socket, kByteOk);
    }
    // Any byte other than OK or block closes the connection without a reply.
    if (first != kByteBlock)
        return false;

    QByteArray frame;
    if (!readFrame(socket, frame))
        return false;
    switch (CheckFrame(frame)) {
    case FrameCheck::TooShort:
        return refuse(kByteFailure);
    case FrameCheck::BadCrc:
        return refuse(kByteBadCrc);
    case FrameCheck::Ok:
        break;
    }
    const auto body = DecodeLoginBody(FrameBody(frame));
    if (!body)
        return refuse(kByteFailure);
    // With the body's encoded flag set, login and password arrive Base64-encoded; either way the
    // decoded bytes are read as Windows-1251 text.
    const QByteArray loginBytes = body->encoded ? Base64Decode(body->login) : body->login;
    const QByteArray passwordBytes = body->encoded ? Base64Decode(body->password) : body->password;
    const QString login = text::fromCp1251(loginBytes);
    const QString password = text::fromCp1251(passwordBytes);

    if (GetUserCount(n) != code::Ok)
        return refuse(kByteFailure);
    // With no users defined, any login and password are accepted.
    if (n == 0)
        return sendByte(socket, kByteOk);
    if (FindUser(login, found) != code::Ok)
        return refuse(kByteFailure);
    if (!found)
        return refuse(kByteRefused);
    QString expected;
    if (GetUserPassword(login, expected) != code::Ok)
        return refuse(kByteFailure);
    if (!sameBytes(expected, password))
        return refuse(kByteRefused);
    return sendByte(socket, kByteOk);
}

bool TOvmetTCPServer::ServerExecute(net::TcpSocket &socket, const QString &peer, net::RequestStamp &stamp)
{
    quint8 first = 0;
    if (!socket.readExact(&first, 1, options_.idleTimeoutMs))
        return false;
    if (first == kByteOk)
        return true;   // keep-alive, never answered
    if (first != kByteBlock)
        return false;
    QByteArray frame;
    if (!readFrame(socket, frame))
        return false;
    // A keep-alive byte only holds the place; a request block earns it.
    stamp.mark();
    QByteArray answer;
    try {
        answer = ProcessBlock(frame, peer);
    } catch (...) {
        // Any exception while processing becomes a single failure byte, and the connection goes on
        // if that byte can be written.
        answer = QByteArray(1, char(kByteFailure));
    }
    return socket.writeAll(answer.constData(), size_t(answer.size()), options_.idleTimeoutMs);
}

bool TOvmetTCPServer::editCheck(int command, const char *text, int &code)
{
    // code is reset to 0, so a missing handler, or one that leaves code alone, lets the request
    // through.
    code = code::Ok;
    if (!OnEditCheck)
        return true;
    try {
        OnEditCheck(command, QString::fromUtf8(text), code);
        return true;
    } catch (...) {
        // The callers answer a failure here and ignore whatever code the handler set before it
        // threw.
        return false;
    }
}

// The answer to one request block as it is built: a reply block when the block's flag is not 0,
// else a single status byte.
struct TOvmetTCPServer::BlockAnswer {
    bool replyBlock = false;
    ReplyWriter reply;
    quint8 answerByte = kByteOk;
    bool ended = false;     // flag 0: 8, 9 and 21 end the walk
    quint16 command = 0;    // the record being answered
    // The halls' records, read and encoded once for every list the block asks for.
    std::optional<std::vector<QByteArray>> halls;

    void operator()(quint8 status, QByteArrayView payload = {})
    {
        if (replyBlock) {
            // In a reply block every status, with its payload, becomes one record tagged with the
            // current command.
            reply.append(command, status, payload);
            return;
        }
        // Without a reply block only the latest status counts: Done and EndOfList both become the
        // OK byte, and any other status is sent as its own value.
        answerByte = (status == StDone || status == StEndOfList) ? kByteOk : status;
        // ended is recomputed on every status, so only the latest status of a record decides
        // whether the walk stops.
        ended = status == StFailure || status == StUnknown || status == StNotAllowed;
    }
};

QByteArray TOvmetTCPServer::ProcessBlock(QByteArrayView frame, const QString &peer)
{
    const QByteArray failure(1, char(kByteFailure));
    switch (CheckFrame(frame)) {
    case FrameCheck::TooShort:
        return failure;
    case FrameCheck::BadCrc:
        return QByteArray(1, char(kByteBadCrc));
    case FrameCheck::Ok:
        break;
    }
    // A block whose records do not lie wholly inside it is not carried out at all.
    const DecodedRequest request = DecodeRequestBody(FrameBody(frame));
    if (request.malformed || request.records.size() > kMaxRequestRecords)
        return failure;

    BlockAnswer answer;
    // A non-zero flag asks for a reply block with one record per status; flag 0 asks for a single
    // status byte for the whole block.
    answer.replyBlock = request.flag != 0;
    for (const RequestView &record : request.records) {
        answer.command = record.command;
        switch (record.command) {
        case CmdHallList:
            AnswerHallList(answer);
            break;
        case CmdCorrect:
            AnswerCorrection(answer, record.payload, peer);
            break;
        case CmdEditRight:
            // The edit-right request runs only the address checks and answers Done when they pass.
            if (MayCorrect(answer, peer))
                answer(StDone);
            break;
        case CmdCapacities:
            AnswerCapacities(answer);
            break;
        default:
            answer(StUnknown);
            break;
        }
        // With a status-byte answer, a failure, an unknown command or a not-allowed status skips
        // the remaining records; a refusal does not.
        if (!answer.replyBlock && answer.ended)
            break;
        // A reply that no longer fits is a failure whatever follows: nothing more is carried out.
        if (answer.reply.overflowed())
            break;
    }

    if (!answer.replyBlock)
        return QByteArray(1, char(answer.answerByte));
    // An overflowed reply block is replaced by a single failure byte, and everything gathered is
    // dropped.
    if (answer.reply.overflowed())
        return failure;
    return answer.reply.finish();
}

void TOvmetTCPServer::AnswerHallList(BlockAnswer &answer)
{
    int check = 0;
    if (!editCheck(CmdHallList, "Запрос списка мониторов", check)) {
        answer(StFailure);
        return;
    }
    // A refused check is answered with its code. In a status-byte answer that ends the record,
    // while a reply block still carries the list after the not-allowed record.
    if (check != code::Ok) {
        answer(StNotAllowed, EncodeInt32(check));
        if (!answer.replyBlock)
            return;
    }
    if (!answer.replyBlock) {
        // A status byte carries no hall data: the list is not read.
        answer(StEndOfList);
        return;
    }
    // A later hall-list record in the same block reuses the stored encodings and skips the read
    // and its age check.
    if (!answer.halls) {
        std::vector<OvmetMonitor> halls;
        // A round too old (the process was stopped, the polling hangs) gives no valid count.
        if (MonitorList.GetMonitorsAt(halls, MonotonicMs()) != code::Ok) {
            answer(StFailure);
            return;
        }
        answer.halls.emplace();
        answer.halls->reserve(halls.size());
        for (const OvmetMonitor &hall : halls)
            answer.halls->push_back(EncodeMonitorRecord(hall));
    }
    for (const QByteArray &hall : *answer.halls) {
        answer(StDone, hall);
        // Once the reply overflows, the end-of-list record is not added, and ProcessBlock answers
        // a failure byte.
        if (answer.reply.overflowed())
            return;
    }
    answer(StEndOfList);
}

// Asked by every monitor with its hall list, whether the server runs or not: no may-edit check.
void TOvmetTCPServer::AnswerCapacities(BlockAnswer &answer)
{
    if (!answer.replyBlock) {
        answer(StEndOfList);
        return;
    }
    std::vector<HallCapacity> halls;
    // Capacities are read anew for every capacities record in the block, unlike the hall list.
    if (MonitorList.GetCapacities(halls) != code::Ok) {
        answer(StFailure);
        return;
    }
    for (const HallCapacity &hall : halls) {
        answer(StDone, EncodeCapacityRecord(hall));
        if (answer.reply.overflowed())
            return;
    }
    answer(StEndOfList);
}

void TOvmetTCPServer::AnswerCorrection(BlockAnswer &answer, QByteArrayView payload, const QString &peer)
{
    int check = 0;
    if (!editCheck(CmdCorrect, "Корректировка значения монитора", check)) {
        answer(StFailure);
        return;
    }
    if (check != code::Ok) {
        answer(StNotAllowed, EncodeInt32(check));
        // A not-allowed check ends a correction in either answer form, unlike the hall list.
        return;
    }
    if (!MayCorrect(answer, peer))
        return;
    const auto correction = DecodeCorrection(payload);
    if (!correction) {
        answer(StFailure);
        return;
    }
    // Only what a monitor can send goes further: two decimal digits and an amount within 24 bits.
    const QByteArray &hall = correction->hallId;
    const bool digits = std::all_of(hall.begin(), hall.end(), [](char c) { return c >= '0' && c <= '9'; });
    // kMaxCorrection is 2^24 - 1, so amounts from -16777215 to 16777215 pass; e.g. 16777216 is
    // refused.
    if (!digits || correction->amount < -kMaxCorrection || correction->amount > kMaxCorrection) {
        answer(StRefused);
        return;
    }
    if (!OnCorrection)
        return;
    try {
        // fromLatin1 gives the digits exactly, because the id holds only ASCII digits at this
        // point.
        OnCorrection(QString::fromLatin1(hall), correction->amount);
        answer(StDone);
    } catch (...) {
        answer(StFailure);
    }
}

bool TOvmetTCPServer::MayCorrect(BlockAnswer &answer, const QString &peer)
{
    bool found = false;
    // The deny list is checked first, so an address on both lists is refused. An address must also
    // be on the allowed list, so an empty allowed list refuses every peer.
    if (IsInEditDenyList(peer, found) != code::Ok) {
        answer(StFailure);
        return false;
    }
    if (found) {
        answer(StRefused);
        return false;
    }
    if (IsAllowedIP(peer, found) != code::Ok) {
        answer(StFailure);
        return false;
    }
    if (!found) {
        answer(StRefused);
        return false;
    }
    return true;
}

} // namespace server
