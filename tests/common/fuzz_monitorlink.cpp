// libFuzzer target: every decoder of the monitor link and the server's block processing (the
// hall list, corrections, the right to correct and the capacities) get arbitrary bytes; nothing
// may read outside them or crash.

#include "common/monitorlink.h"
#include "server/service/ovmettcpserver.h"

#include <cstddef>
#include <cstdint>

namespace {

server::TOvmetTCPServer &service()
{
    static server::TOvmetTCPServer *s = [] {
        auto *p = new server::TOvmetTCPServer(1024, true);
        p->AddAllowedIP("127.0.0.1");
        p->Halls().AddOrUpdateMonitor("1", "Hall", 5, 0);
        p->Halls().AddOrUpdateMonitor("12", "Other", -3, 2512);
        // 0x34 answers with records, one hall with a capacity and one without.
        p->Halls().SetMonitorCapacity("1", 40);
        p->Halls().SetNearFull(85);
        p->OnEditCheck = [](int, const QString &, int &code) { code = 0; };
        p->OnCorrection = [](const QString &, qint32) {};
        return p;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace ovlink;

    if (CheckFrame(bytes) == FrameCheck::Ok) {
        const QByteArrayView body = FrameBody(bytes);
        DecodeLoginBody(body);
        const DecodedRequest r = DecodeRequestBody(body);
        for (const RequestView &v : r.records)
            DecodeCorrection(v.payload);
        const DecodedReply reply = DecodeReplyBody(body);
        for (const ReplyView &v : reply.records) {
            DecodeMonitorRecord(v.payload);
            DecodeCapacityRecord(v.payload);
            DecodeInt32(v.payload);
        }
    }
    // The raw bytes as body too, so the decoders are reached without a matching CRC.
    DecodeLoginBody(bytes);
    DecodeRequestBody(bytes);
    DecodeReplyBody(bytes);
    Base64Decode(bytes);

    // A frame with its CRC made right, so the walk over the records is reached.
    QByteArray frame = bytes.toByteArray();
    const quint16 crc = Crc16(frame);
    frame.append(char(crc & 0xff));
    frame.append(char(crc >> 8));
    service().ProcessBlock(frame, QStringLiteral("127.0.0.1"));
    service().ProcessBlock(bytes, QStringLiteral("10.0.0.1"));
    return 0;
}
