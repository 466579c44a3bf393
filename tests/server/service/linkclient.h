#pragma once
// A bare monitor-link client for tests: speaks the bytes itself so that tests can also send
// what a real monitor never would.

#include "common/monitorlink.h"
#include "platform/net/socket.h"
#include "support/pump.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LinkClient {
public:
    // The limit of a wait for the server's answer or close, which must come; a test that checks
    // nothing comes passes its own short time.
    static constexpr int kTimeoutMs = eventLimitMs;

    bool connect(quint16 port)
    {
        std::string error;
        socket_ = net::connectTcp("127.0.0.1", port, kTimeoutMs, &error);
        return socket_ != nullptr;
    }
    // From another loopback address (127.0.0.0/8 is all local), as another host would.
    bool connectFrom(const char *source, quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &a.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        socket_ = std::make_unique<net::TcpSocket>(fd);
        return true;
    }
    // Greeting, anonymous identification, acceptance.
    bool identify()
    {
        return readByte() == ovlink::kByteOk && sendByte(ovlink::kByteOk) && readByte() == ovlink::kByteOk;
    }
    bool connectAnonymous(quint16 port) { return connect(port) && identify(); }

    bool send(const QByteArray &bytes) { return socket_->writeAll(bytes.constData(), size_t(bytes.size()), kTimeoutMs); }
    bool sendByte(quint8 b) { return send(QByteArray(1, char(b))); }
    // -1 when nothing came (closed or timed out).
    int readByte(int timeoutMs = kTimeoutMs)
    {
        quint8 b = 0;
        return socket_->readExact(&b, 1, timeoutMs) ? b : -1;
    }
    // True when the server closed the connection (end of stream, not a time-out).
    bool closedByServer()
    {
        quint8 b = 0;
        return !socket_->readExact(&b, 1, kTimeoutMs) && socket_->lastError() != "timed out";
    }

    // An answer: a single byte, or a reply block whose records are decoded.
    struct Record {
        quint16 command = 0;
        quint8 status = 0;
        QByteArray payload;
    };
    struct Answer {
        int byte = -1;           // first byte; 6 for a reply block
        QByteArray block;        // the whole block when byte == 6
        std::vector<Record> records;
        bool crcOk = false;
        bool malformed = false;
    };
    Answer readAnswer()
    {
        Answer a;
        a.byte = readByte();
        if (a.byte != ovlink::kByteBlock)
            return a;
        quint8 len[2];
        if (!socket_->readExact(len, 2, kTimeoutMs))
            return a;
        QByteArray frame(len[0] | (len[1] << 8), '\0');
        if (!frame.isEmpty() && !socket_->readExact(frame.data(), size_t(frame.size()), kTimeoutMs))
            return a;
        a.block = QByteArray(1, char(ovlink::kByteBlock)) + QByteArray(reinterpret_cast<char *>(len), 2) + frame;
        a.crcOk = ovlink::CheckFrame(frame) == ovlink::FrameCheck::Ok;
        if (a.crcOk) {
            const ovlink::DecodedReply r = ovlink::DecodeReplyBody(ovlink::FrameBody(QByteArrayView(frame)));
            a.malformed = r.malformed;
            for (const ovlink::ReplyView &v : r.records)
                a.records.push_back({v.command, v.status, v.payload.toByteArray()});
        }
        return a;
    }
    Answer request(const QByteArray &block)
    {
        if (!send(block))
            return {};
        return readAnswer();
    }

    net::TcpSocket &socket() { return *socket_; }
    void close() { socket_.reset(); }

private:
    std::unique_ptr<net::TcpSocket> socket_;
};

// A request block with the given flag and records.
inline QByteArray requestBlock(bool replyFlag, const std::vector<ovlink::RequestRecord> &records)
{
    return *ovlink::EncodeBlock(ovlink::EncodeRequestBody(replyFlag, records));
}

} // namespace testsupport
