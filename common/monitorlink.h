#pragma once
// The monitor link: every byte that passes between the server and its monitors over TCP.
// Used on both ends: the server decodes requests and encodes replies, the monitor the reverse.
//
// Every decoder takes exactly the bytes it may look at and never reads past them, whatever
// the length and size fields inside claim.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace ovlink {

// Single bytes sent outside blocks.
inline constexpr quint8 kByteOk = 0x02;          // greeting, acceptance, anonymous login, keep-alive
inline constexpr quint8 kByteBadCrc = 0x05;
inline constexpr quint8 kByteBlock = 0x06;       // first byte of every block
inline constexpr quint8 kByteFailure = 0x08;
inline constexpr quint8 kByteUnknown = 0x09;
inline constexpr quint8 kByteRefused = 0x13;
inline constexpr quint8 kByteNotAllowed = 0x15;

// Statuses of reply records.
enum Status : quint8 {
    StDone = 6,
    StFailure = 8,
    StUnknown = 9,
    StRefused = 19,
    StEndOfList = 20,
    StNotAllowed = 21,
};

enum Command : quint16 {
    CmdHallList = 0x31,
    CmdCorrect = 0x32,
    CmdEditRight = 0x33,
    CmdCapacities = 0x34,   // the halls' capacities and the near line; no payload, no may-edit check
};

// Link codes: results of the link's operations on both ends, and hall states.
namespace code {
inline constexpr int Ok = 0;
inline constexpr int ServerNotStarted = 500;
inline constexpr int NotPolling = 501;
inline constexpr int Internal = 2311;
inline constexpr int CannotConnect = 2312;
inline constexpr int ConnectionLost = 2313;
inline constexpr int LinkError = 2314;
inline constexpr int Repeat = 2315;
inline constexpr int AccessDenied = 2316;
inline constexpr int BadLogin = 2317;
inline constexpr int ServerError = 2318;
inline constexpr int BadBlock = 2319;
inline constexpr int NoEndMark = 2320;
inline constexpr int HandlerError = 2321;
inline constexpr int NoRights = 2322;
inline constexpr int BadParameter = 2411;
inline constexpr int AlreadyRunning = 2412;
inline constexpr int Stopped = 2413;
inline constexpr int AlreadyConnected = 2414;
inline constexpr int AlreadyDisconnected = 2415;
inline constexpr int ProcessRunning = 2416;
inline constexpr int ProcessStopped = 2417;
inline constexpr int HallBlocked = 2511;
inline constexpr int NoData = 2512;
} // namespace code

// True for 0, 2311..2322 and 2411..2417: the link's own codes, as opposed to hall states
// and the server's refusal codes.
bool IsNetErrorCode(int code);

// CRC-16/XMODEM, one byte at a time; a block's CRC starts at 0.
quint16 Crc16Update(quint16 crc, quint8 byte);
quint16 Crc16(QByteArrayView bytes);

// Base64, standard alphabet. The decoder skips every character outside the alphabet ('='
// among them); a last group of k characters gives k - 1 bytes.
void Base64DecodeGroup(const quint8 values[4], quint8 out[3]);
QByteArray Base64Decode(QByteArrayView text);
// count: 1..3 input bytes; a short group is closed with '='.
void Base64EncodeGroup(const quint8 in[3], char out[4], int count);
QByteArray Base64Encode(QByteArrayView data);

// One hall as the link carries it.
struct OvmetMonitor {
    QString Id;        // two characters, "0"-padded
    QString Name;
    qint32 Count = 0;
    qint32 State = 0;  // 0 when Count is valid

    bool operator==(const OvmetMonitor &) const = default;
};

// A hall number as registry and correction take it: one or two decimal digits with a value
// of at least 1, padded to two ("5" -> "05"). Nothing for anything else.
std::optional<QString> NormalizeHallId(QStringView id);

// The length field counts the bytes after it: body and CRC.
inline constexpr int kMaxFrameLength = 65535;
inline constexpr int kMaxBodyLength = kMaxFrameLength - 2;
// The largest whole block: 0x06, two length bytes, 65535 bytes.
inline constexpr int kMaxBlockSize = 3 + kMaxFrameLength;

// 0x06, length, body, CRC. Nothing when the body is longer than kMaxBodyLength.
std::optional<QByteArray> EncodeBlock(QByteArrayView body);

// The bytes after the length field of a received block.
enum class FrameCheck { Ok, TooShort, BadCrc };
FrameCheck CheckFrame(QByteArrayView frame);
// The body of a checked frame (everything but the CRC).
inline QByteArrayView FrameBody(QByteArrayView frame) { return frame.first(frame.size() - 2); }

// Login block body: encode flag, login, password (each at most 255 bytes as sent).
struct LoginBody {
    bool encoded = false;
    QByteArray login;      // as sent
    QByteArray password;   // as sent
};
// With encode set, login and password are sent as their Base64 text. Nothing when either is
// longer than 255 bytes as sent.
std::optional<QByteArray> EncodeLoginBody(QByteArrayView login, QByteArrayView password, bool encode);
std::optional<LoginBody> DecodeLoginBody(QByteArrayView body);

// Request block body: reply flag, then records of command, payload size and payload.
struct RequestRecord {
    quint16 command = 0;
    QByteArray payload;
};
struct RequestView {
    quint16 command = 0;
    QByteArrayView payload;
};
QByteArray EncodeRequestBody(bool replyFlag, const std::vector<RequestRecord> &records);
struct DecodedRequest {
    quint8 flag = 0;
    std::vector<RequestView> records;   // every whole record before any fault
    bool malformed = false;             // no flag byte, or a record running past the body
};
DecodedRequest DecodeRequestBody(QByteArrayView body);

// Reply block body: records of command, status, payload size and payload; no flag byte.
struct ReplyView {
    quint16 command = 0;
    quint8 status = 0;
    QByteArrayView payload;
};
struct DecodedReply {
    std::vector<ReplyView> records;
    bool malformed = false;   // a record running past the body
};
DecodedReply DecodeReplyBody(QByteArrayView body);

// The largest answer a server sends: a whole reply block, header included.
inline constexpr int kMaxAnswerSize = 65535;

// Builds a reply block in place, within kMaxAnswerSize.
class ReplyWriter {
public:
    ReplyWriter();
    // False, and nothing appended, when the record would not fit.
    bool append(quint16 command, quint8 status, QByteArrayView payload = {});
    bool overflowed() const { return overflowed_; }
    // The whole block: 0x06, length, records, CRC.
    QByteArray finish();

private:
    QByteArray block_;
    bool overflowed_ = false;
};

// Payloads.
QByteArray EncodeMonitorRecord(const OvmetMonitor &hall);
// Nothing when shorter than 10 bytes.
std::optional<OvmetMonitor> DecodeMonitorRecord(QByteArrayView payload);

// One hall's capacity as 0x34 carries it: the two-byte hall number, the capacity as 4 bytes
// signed little-endian (0 for none), the near line (NEARFULL) as 1 byte.
struct HallCapacity {
    QString Id;
    qint32 Capacity = 0;
    quint8 NearFull = 0;

    bool operator==(const HallCapacity &) const = default;
};
inline constexpr int kCapacityRecordSize = 7;
QByteArray EncodeCapacityRecord(const HallCapacity &hall);
// Nothing when shorter than kCapacityRecordSize; bytes after it are ignored.
std::optional<HallCapacity> DecodeCapacityRecord(QByteArrayView payload);

QByteArray EncodeCorrection(QStringView hallId, qint32 amount);
struct Correction {
    QByteArray hallId;   // the two bytes as sent
    qint32 amount = 0;
};
// Nothing when shorter than 6 bytes; bytes after the sixth are ignored.
std::optional<Correction> DecodeCorrection(QByteArrayView payload);

QByteArray EncodeInt32(qint32 value);
// Nothing when shorter than 4 bytes.
std::optional<qint32> DecodeInt32(QByteArrayView bytes);

// The requests as the monitor sends them (reply flag 1), whole blocks.
QByteArray HallListRequest();
QByteArray CorrectionRequest(QStringView hallId, qint32 amount);
QByteArray EditRightRequest();
QByteArray CapacitiesRequest();

} // namespace ovlink
