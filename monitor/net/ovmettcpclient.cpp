/*
 * Implements the monitor's end of the link: a client that keeps one shared socket behind a mutex,
 * and free walk functions that turn a checked reply body into a link code. Each request operation
 * checks Connected(), then calls exchange() to write a block and read one reply frame with bounded
 * waits. It maps the internal short-block result to its own code, then passes the frame body to
 * the matching walk. A failed read or write drops the socket, so the caller must connect again.
 * Disconnect and Shutdown may run on another thread, and they coordinate with a connect under way
 * through cut_ and shut_.
 */
#include "monitor/net/ovmettcpclient.h"

#include "platform/net/socket.h"
#include "platform/text/cp1251.h"

#include <new>
#include <optional>
#include <string>

namespace monitor {

namespace c = ovlink::code;

namespace {

// A reply block too short to hold its CRC.
constexpr int kShortBlock = -1;

// The code of a refusal record. The link's own codes are results of this end (a repeat is
// retried, a lost link reconnects), so a server that sends one sends a bad block.
std::optional<int> RefusalCode(QByteArrayView payload)
{
    // A payload that does not decode as a 32-bit integer, or that decodes to a nonzero link code,
    // gives nothing. Zero passes through, as does any code outside the link's set, such as a
    // server refusal.
    const auto code = ovlink::DecodeInt32(payload);
    if (!code || (*code != c::Ok && ovlink::IsNetErrorCode(*code)))
        return std::nullopt;
    return *code;
}

} // namespace

// Any code without a case falls to the default text, and that includes the server's refusal codes.
QString NetErrorText(int code)
{
    switch (code) {
    case c::Ok: return QStringLiteral("Нет ошибки.");
    case c::Internal: return QStringLiteral("Ошибка доступа к памяти.");
    case c::CannotConnect: return QStringLiteral("Невозможно соединиться с сервером.");
    case c::ConnectionLost: return QStringLiteral("Соединение с сервером потеряно.");
    case c::LinkError: return QStringLiteral("Ошибка связи.");
    case c::Repeat: return QStringLiteral("Необходимо повторить команду.");
    case c::AccessDenied: return QStringLiteral("Доступ запрещен.");
    case c::BadLogin: return QStringLiteral("Неправильный логин/пароль.");
    case c::ServerError: return QStringLiteral("Ошибка сервера.");
    case c::BadBlock: return QStringLiteral("Ошибка в полученном блоке данных.");
    case c::NoEndMark: return QStringLiteral("Отсутствует признак конца блока данных.");
    case c::HandlerError: return QStringLiteral("Ошибка в обработчике события.");
    case c::NoRights: return QStringLiteral("Недостаточно прав.");
    case c::BadParameter: return QStringLiteral("Некорректное значение параметра.");
    case c::AlreadyRunning: return QStringLiteral("Сервер уже запущен.");
    case c::Stopped: return QStringLiteral("Сервер остановлен.");
    case c::AlreadyConnected: return QStringLiteral("Соединение с сервером уже произошло.");
    case c::AlreadyDisconnected: return QStringLiteral("Отключение от сервера уже произошло.");
    case c::ProcessRunning: return QStringLiteral("Процесс уже запущен.");
    case c::ProcessStopped: return QStringLiteral("Процесс остановлен.");
    case c::HallBlocked: return QStringLiteral("Все двери/контроллеры заблокированы.");
    case c::NoData: return QStringLiteral("Ошибка получения данных от контроллера.");
    default: return QStringLiteral("Пользовательская ошибка.");
    }
}

// Records of other commands are skipped, so a block that also answers another command walks the
// same way. Halls are appended as they decode, so on a later error the list keeps the earlier
// ones. A refusal record does not stop the walk, and the last one seen wins. For example, the
// records Done, Done, NotAllowed(501), EndOfList append two halls and return 501.
int WalkHallList(QByteArrayView body, std::vector<OvmetMonitor> &list)
{
    const ovlink::DecodedReply reply = ovlink::DecodeReplyBody(body);
    int refusal = 0;
    bool bad = false;
    bool ended = false;
    for (const ovlink::ReplyView &rec : reply.records) {
        if (rec.command != ovlink::CmdHallList)
            continue;
        if (rec.status == ovlink::StDone) {
            const auto hall = ovlink::DecodeMonitorRecord(rec.payload);
            if (!hall) {
                bad = true;
                break;
            }
            list.push_back(*hall);
        } else if (rec.status == ovlink::StNotAllowed) {
            const auto code = RefusalCode(rec.payload);
            if (!code) {
                bad = true;
                break;
            }
            refusal = *code;
        } else if (rec.status == ovlink::StEndOfList) {
            // Nothing after the end record is read, not even a malformed tail.
            ended = true;
            break;
        } else {
            bad = true;
            break;
        }
    }
    // A record running past the block counts only when the walk reached it.
    if (!ended && reply.malformed)
        bad = true;
    // A refusal is the server's word on a whole list; a list cut short or without its end
    // is a link error whatever it carries, so that it is never merged.
    if (bad)
        return c::BadBlock;
    // A bad block outranks a missing end, and both outrank a refusal, so a refusal is returned
    // only once the end record has arrived.
    if (!ended)
        return c::NoEndMark;
    return refusal != 0 ? refusal : c::Ok;
}

// Only the first correction record whose status is not done decides, and later records are never
// read. A nonzero refusal code is returned first. An undecodable payload or an unknown status
// gives ServerError, and a refused status gives NoRights. A block of only done records gives Ok.
int WalkCorrection(QByteArrayView body)
{
    const ovlink::DecodedReply reply = ovlink::DecodeReplyBody(body);
    int refusal = 0;
    bool error = false;
    bool refused = false;
    bool stopped = false;
    for (const ovlink::ReplyView &rec : reply.records) {
        if (rec.command != ovlink::CmdCorrect || rec.status == ovlink::StDone)
            continue;
        stopped = true;
        if (rec.status == ovlink::StNotAllowed) {
            const auto code = RefusalCode(rec.payload);
            if (code)
                refusal = *code;
            else
                error = true;
        } else if (rec.status == ovlink::StRefused) {
            refused = true;
        } else {
            error = true;
        }
        break;
    }
    // A malformed tail matters only when no deciding record came before it.
    if (!stopped && reply.malformed)
        error = true;
    if (refusal != 0)
        return refusal;
    if (error)
        return c::ServerError;
    return refused ? c::NoRights : c::Ok;
}

// Works like the correction walk but without refusal codes. The first edit-right record that is
// not done gives NoRights when refused and ServerError otherwise.
int WalkEditRight(QByteArrayView body)
{
    const ovlink::DecodedReply reply = ovlink::DecodeReplyBody(body);
    for (const ovlink::ReplyView &rec : reply.records) {
        if (rec.command != ovlink::CmdEditRight || rec.status == ovlink::StDone)
            continue;
        return rec.status == ovlink::StRefused ? c::NoRights : c::ServerError;
    }
    return reply.malformed ? c::ServerError : c::Ok;
}

// Collects capacity records up to that command's end record. Any other status, an undecodable
// record, or a block that ends first gives nothing, and the partial list is dropped.
std::optional<std::vector<ovlink::HallCapacity>> WalkCapacities(QByteArrayView body)
{
    const ovlink::DecodedReply reply = ovlink::DecodeReplyBody(body);
    std::vector<ovlink::HallCapacity> list;
    for (const ovlink::ReplyView &rec : reply.records) {
        if (rec.command != ovlink::CmdCapacities)
            continue;
        if (rec.status == ovlink::StEndOfList)
            return list;
        if (rec.status != ovlink::StDone)
            return std::nullopt;
        const auto hall = ovlink::DecodeCapacityRecord(rec.payload);
        if (!hall)
            return std::nullopt;
        list.push_back(*hall);
    }
    // This is reached when no capacity end record came, including a block with no capacity record
    // at all.
    return std::nullopt;
}

TOvmetTCPClient::TOvmetTCPClient() = default;

// Goes through dropSocket so the socket is shut down even if another thread still holds a copy of
// the pointer.
TOvmetTCPClient::~TOvmetTCPClient()
{
    dropSocket();
}

// Returns a copy of the shared pointer, so the caller can use the socket outside the lock while
// another thread empties the member.
std::shared_ptr<net::TcpSocket> TOvmetTCPClient::socket() const
{
    std::lock_guard<std::mutex> lock(socketLock_);
    return socket_;
}

// The lock covers only the swap; shutdown runs after it is released. The socket object is freed
// when the last copy is gone.
void TOvmetTCPClient::dropSocket()
{
    std::shared_ptr<net::TcpSocket> old;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        old.swap(socket_);
    }
    // Shut first: another thread may still hold the socket for a moment.
    if (old)
        old->shutdown();
}

// False once dropSocket has run, or when the socket reports itself closed.
bool TOvmetTCPClient::Connected() const
{
    std::lock_guard<std::mutex> lock(socketLock_);
    return socket_ && socket_->isOpen();
}

void TOvmetTCPClient::Disconnect()
{
    // Set before the lock, because a connect under way watches cut_ through the pointer it was
    // handed. The socket is only shut here; the member is cleared later, by CloseConnection or by
    // the next connect.
    cut_ = true;
    std::lock_guard<std::mutex> lock(socketLock_);
    if (socket_)
        socket_->shutdown();
}

void TOvmetTCPClient::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        // Set under the same lock that ConnectAndLogin takes when it copies shut_ into cut_, so
        // any connect that starts afterwards begins already cut.
        shut_ = true;
    }
    Disconnect();
}

bool TOvmetTCPClient::writeBytes(const QByteArray &bytes)
{
    const auto s = socket();
    // Writes are bounded too: a peer that stops reading must not hold the thread forever.
    if (s && s->writeAll(bytes.constData(), size_t(bytes.size()), watchdogMs_))
        return true;
    dropSocket();
    return false;
}

int TOvmetTCPClient::readByte()
{
    const auto s = socket();
    quint8 b = 0;
    // A byte is returned as 0..255, so the failure value -1 cannot clash with data.
    if (s && s->readExact(&b, 1, watchdogMs_))
        return b;
    dropSocket();
    return -1;
}

int TOvmetTCPClient::exchange(const QByteArray &request, QByteArray &frame)
{
    // Every failed write or read here drops the socket, except where the first byte is not a block
    // marker. A bad-CRC byte asks for a repeat and keeps the connection.
    if (!writeBytes(request))
        return c::LinkError;
    const int first = readByte();
    if (first < 0)
        return c::LinkError;
    if (first == ovlink::kByteBadCrc)
        return c::Repeat;
    if (first != ovlink::kByteBlock)
        return c::ServerError;
    const auto s = socket();
    quint8 len[2] = {};
    if (!s || !s->readExact(len, 2, watchdogMs_)) {
        dropSocket();
        return c::LinkError;
    }
    // The length is 16 bits: at most 65535 bytes, whatever it claims.
    const int n = len[0] | (len[1] << 8);
    // The length is little-endian: bytes 0x10, 0x01 give n = 16 + 256 = 272 bytes read into frame.
    frame = QByteArray(n, '\0');
    // A zero length skips the read and leaves frame empty, and CheckFrame then judges it.
    if (n > 0 && !s->readExact(frame.data(), size_t(n), watchdogMs_)) {
        dropSocket();
        return c::LinkError;
    }
    switch (ovlink::CheckFrame(frame)) {
    // kShortBlock never leaves the class. Each caller maps it to its own code: BadBlock for hall
    // lists, ServerError for corrections and edit rights.
    case ovlink::FrameCheck::TooShort: return kShortBlock;
    case ovlink::FrameCheck::BadCrc: return c::Repeat;
    case ovlink::FrameCheck::Ok: break;
    }
    return c::Ok;
}

int TOvmetTCPClient::ConnectAndLogin(const QString &host, int port, const QString &login, const QString &password,
                                     bool encode)
{
    try {
        // Arguments are checked and the login block is built before any socket work, so bad input
        // returns without connecting.
        if (Connected())
            return c::AlreadyConnected;
        if (host.isEmpty() || port < 1 || port > 65535)
            return c::BadParameter;
        std::optional<QByteArray> loginBlock;
        if (!login.isEmpty()) {
            const auto body = ovlink::EncodeLoginBody(text::toCp1251(login), text::toCp1251(password), encode);
            if (!body)
                return c::BadParameter;
            loginBlock = ovlink::EncodeBlock(*body);
            if (!loginBlock)
                return c::BadParameter;
        }
        dropSocket();   // a socket cut earlier

        {
            // Under the lock: a Shutdown either comes before and is seen here, or sets cut_ after.
            std::lock_guard<std::mutex> lock(socketLock_);
            // A cut left by an earlier Disconnect is cleared here, unless Shutdown has been
            // called.
            cut_ = shut_;
        }
        std::string error;
        // connectTcp is handed &cut_ so that a Disconnect during the connect ends it.
        std::shared_ptr<net::TcpSocket> s =
            net::connectTcp(host.toStdString(), quint16(port), watchdogMs_, &error, &cut_);
        if (!s)
            return c::CannotConnect;
        {
            // Under the lock: a Disconnect either sees this socket or has already set cut_.
            std::lock_guard<std::mutex> lock(socketLock_);
            // A Disconnect that ran between connectTcp returning and this lock leaves cut_ set.
            // The new socket is then never stored and is released with s.
            if (cut_)
                return c::CannotConnect;
            socket_ = s;
        }

        const int greeting = readByte();
        // On failure, readByte has already dropped the socket.
        if (greeting < 0)
            return c::LinkError;
        if (greeting != ovlink::kByteOk) {
            dropSocket();
            return greeting == ovlink::kByteRefused ? c::AccessDenied : c::ServerError;
        }
        if (!writeBytes(loginBlock ? *loginBlock : QByteArray(1, char(ovlink::kByteOk))))
            return c::LinkError;
        const int answer = readByte();
        if (answer < 0)
            return c::LinkError;
        if (answer != ovlink::kByteOk) {
            dropSocket();
            return answer == ovlink::kByteRefused ? c::BadLogin : c::ServerError;
        }
        return c::Ok;
    } catch (const std::bad_alloc &) {
        dropSocket();
        return c::Internal;
    } catch (...) {
        dropSocket();
        return c::CannotConnect;
    }
}

int TOvmetTCPClient::CloseConnection()
{
    if (!Connected()) {
        dropSocket();   // a socket cut from outside is released too
        return c::AlreadyDisconnected;
    }
    dropSocket();
    return c::Ok;
}

int TOvmetTCPClient::RequestMonitors(std::vector<OvmetMonitor> &list)
{
    try {
        if (!Connected())
            return c::ConnectionLost;
        // Cleared before the exchange, so after a failure list is empty or holds only the halls
        // walked before an error.
        list.clear();
        QByteArray frame;
        const int r = exchange(ovlink::HallListRequest(), frame);
        if (r == kShortBlock)
            return c::BadBlock;
        if (r != c::Ok)
            return r;

        return WalkHallList(ovlink::FrameBody(QByteArrayView(frame)), list);
    } catch (const std::bad_alloc &) {
        return c::Internal;
    } catch (...) {
        return c::ServerError;
    }
}

int TOvmetTCPClient::RequestMonitorsAndCapacities(std::vector<OvmetMonitor> &list,
                                                  std::optional<std::vector<ovlink::HallCapacity>> &capacities)
{
    try {
        if (!Connected())
            return c::ConnectionLost;
        list.clear();
        // One block: an older server answers the unknown record with status 9 and the list as ever.
        static const QByteArray request = *ovlink::EncodeBlock(ovlink::EncodeRequestBody(
            true, {{ovlink::CmdHallList, {}}, {ovlink::CmdCapacities, {}}}));
        QByteArray frame;
        const int r = exchange(request, frame);
        if (r == kShortBlock)
            return c::BadBlock;
        if (r != c::Ok)
            return r;
        const QByteArrayView body = ovlink::FrameBody(QByteArrayView(frame));
        const int walked = WalkHallList(body, list);
        // Capacities are walked only for Ok or for a code outside the link's set, that is, a
        // server refusal. Otherwise the caller's capacities argument is left as it was passed.
        if (!IsNetErrorCode(walked) || walked == c::Ok)
            capacities = WalkCapacities(body);
        return walked;
    } catch (const std::bad_alloc &) {
        return c::Internal;
    } catch (...) {
        return c::ServerError;
    }
}

int TOvmetTCPClient::SendCorrection(const QString &id, qint32 delta)
{
    try {
        if (!Connected())
            return c::ConnectionLost;
        // The id is normalized before anything is sent, so a bad id returns BadParameter with the
        // connection untouched.
        const auto hall = ovlink::NormalizeHallId(id);
        if (!hall)
            return c::BadParameter;
        QByteArray frame;
        const int r = exchange(ovlink::CorrectionRequest(*hall, delta), frame);
        if (r == kShortBlock)
            return c::ServerError;
        if (r != c::Ok)
            return r;

        return WalkCorrection(ovlink::FrameBody(QByteArrayView(frame)));
    } catch (const std::bad_alloc &) {
        return c::Internal;
    } catch (...) {
        return c::ServerError;
    }
}

int TOvmetTCPClient::RequestEditRight()
{
    try {
        if (!Connected())
            return c::ConnectionLost;
        QByteArray frame;
        const int r = exchange(ovlink::EditRightRequest(), frame);
        if (r == kShortBlock)
            return c::ServerError;
        if (r != c::Ok)
            return r;
        return WalkEditRight(ovlink::FrameBody(QByteArrayView(frame)));
    } catch (const std::bad_alloc &) {
        return c::Internal;
    } catch (...) {
        return c::ServerError;
    }
}

int TOvmetTCPClient::Ping()
{
    try {
        if (!Connected())
            return c::ConnectionLost;
        // Only writes the byte and reads no answer. A failed write drops the socket through
        // writeBytes.
        return writeBytes(QByteArray(1, char(ovlink::kByteOk))) ? c::Ok : c::LinkError;
    } catch (...) {
        dropSocket();
        return c::LinkError;
    }
}

} // namespace monitor
