/*
 * Puts into bytes and reads back the link between server and monitors. Each block is 0x06, a
 * little-endian 16-bit length, a body and a CRC over the body. The body is a login, a request or a
 * reply, and each carries records whose payloads are built by the hall, capacity and correction
 * codecs. Integers are little-endian and texts are CP1251. The decoders hand back views into the
 * caller's buffer, so that buffer must outlive their results. ReplyWriter writes a length
 * placeholder, adds records and patches the length in finish.
 */
#include "common/monitorlink.h"

#include "platform/text/cp1251.h"

#include <array>

namespace ovlink {

namespace {

// Entry i is the register after byte i, placed in the high byte, goes through eight shifts with
// polynomial 0x1021. The table is built at compile time, so Crc16Update costs one lookup per byte.
constexpr std::array<quint16, 256> makeCrcTable()
{
    std::array<quint16, 256> t{};
    for (int i = 0; i < 256; ++i) {
        quint16 c = quint16(i << 8);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? quint16((c << 1) ^ 0x1021) : quint16(c << 1);
        t[size_t(i)] = c;
    }
    return t;
}

constexpr std::array<quint16, 256> kCrcTable = makeCrcTable();

// A 6-bit value indexes this alphabet; base64Value is its inverse and gives -1 for any other
// character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The caller makes sure at + 1 lies inside b; every call here follows a size check.
quint16 le16(QByteArrayView b, qsizetype at)
{
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

void putLe16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}

// Overwrites two existing bytes; ReplyWriter uses it to patch the length placeholder at offset 1.
void setLe16(QByteArray &out, qsizetype at, quint16 v)
{
    out[at] = char(v & 0xff);
    out[at + 1] = char(v >> 8);
}

} // namespace

bool IsNetErrorCode(int c)
{
    return c == 0 || (c >= 2311 && c <= 2322) || (c >= 2411 && c <= 2417);
}

quint16 Crc16Update(quint16 crc, quint8 byte)
{
    // The register's high byte xor the input byte picks the entry; the low byte moves up. Empty
    // input gives 0.
    return quint16(kCrcTable[((crc >> 8) ^ byte) & 0xff] ^ quint16(crc << 8));
}

quint16 Crc16(QByteArrayView bytes)
{
    quint16 crc = 0;
    for (char c : bytes)
        crc = Crc16Update(crc, quint8(c));
    return crc;
}

void Base64DecodeGroup(const quint8 v[4], quint8 out[3])
{
    // Four 6-bit values make three bytes: "QQ" gives the values 16 and 16, and the first byte is
    // (16 << 2) | (16 >> 4) = 65, which is 'A'.
    out[0] = quint8((v[0] << 2) | (v[1] >> 4));
    out[1] = quint8((v[1] << 4) | (v[2] >> 2));
    out[2] = quint8((v[2] << 6) | v[3]);
}

QByteArray Base64Decode(QByteArrayView text)
{
    QByteArray out;
    quint8 group[4] = {};
    // n counts the values of the open group; skipped characters never count.
    int n = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0)
            continue;
        group[n++] = quint8(v);
        if (n == 4) {
            quint8 b[3];
            Base64DecodeGroup(group, b);
            out.append(reinterpret_cast<const char *>(b), 3);
            n = 0;
        }
    }
    // The k values left (1..3) are zero-filled and give k - 1 bytes: "QQ==" leaves n = 2 and gives
    // one byte, 'A'. A single leftover value gives none.
    if (n > 0) {
        for (int i = n; i < 4; ++i)
            group[i] = 0;
        quint8 b[3];
        Base64DecodeGroup(group, b);
        out.append(reinterpret_cast<const char *>(b), n - 1);
    }
    return out;
}

void Base64EncodeGroup(const quint8 in[3], char out[4], int count)
{
    const quint8 b0 = in[0];
    const quint8 b1 = count > 1 ? in[1] : 0;
    const quint8 b2 = count > 2 ? in[2] : 0;
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[2] = count > 1 ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
    out[3] = count > 2 ? kAlphabet[b2 & 0x3f] : '=';
}

QByteArray Base64Encode(QByteArrayView data)
{
    QByteArray out;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters, and the last group of one byte ends with "==".
    out.reserve((data.size() + 2) / 3 * 4);
    for (qsizetype i = 0; i < data.size(); i += 3) {
        quint8 in[3] = {};
        const int count = int(qMin<qsizetype>(3, data.size() - i));
        for (int k = 0; k < count; ++k)
            in[k] = quint8(data[i + k]);
        char o[4];
        Base64EncodeGroup(in, o, count);
        out.append(o, 4);
    }
    return out;
}

std::optional<QString> NormalizeHallId(QStringView id)
{
    // "5" gives "05" and "12" stays as it is. "00" (value 0), "123", "" and "a1" give nothing;
    // only the ASCII digits count.
    if (id.isEmpty() || id.size() > 2)
        return std::nullopt;
    int value = 0;
    for (QChar c : id) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < 1)
        return std::nullopt;
    return id.size() == 1 ? QStringLiteral("0") + id.toString() : id.toString();
}

std::optional<QByteArray> EncodeBlock(QByteArrayView body)
{
    // Capping the body at 65533 keeps the length field (body + 2) within 16 bits.
    if (body.size() > kMaxBodyLength)
        return std::nullopt;
    QByteArray out;
    // The 5 extra bytes are the marker, two length bytes and two CRC bytes: a 3-byte body gives 06
    // 05 00, the body and the CRC, 8 bytes in all.
    out.reserve(body.size() + 5);
    out.append(char(kByteBlock));
    putLe16(out, quint16(body.size() + 2));
    out.append(body);
    putLe16(out, Crc16(body));
    return out;
}

FrameCheck CheckFrame(QByteArrayView frame)
{
    if (frame.size() < 2)
        return FrameCheck::TooShort;
    // The frame's last two bytes are the CRC, little-endian, of everything before them; a 2-byte
    // frame has an empty body and passes only when both bytes are 0.
    const qsizetype n = frame.size() - 2;
    return Crc16(frame.first(n)) == le16(frame, n) ? FrameCheck::Ok : FrameCheck::BadCrc;
}

std::optional<QByteArray> EncodeLoginBody(QByteArrayView login, QByteArrayView password, bool encode)
{
    // The 255 limit applies after encoding: a 190-byte login becomes 256 Base64 characters and is
    // refused, while 189 bytes become 252.
    const QByteArray l = encode ? Base64Encode(login) : login.toByteArray();
    const QByteArray p = encode ? Base64Encode(password) : password.toByteArray();
    if (l.size() > 255 || p.size() > 255)
        return std::nullopt;
    QByteArray body;
    body.append(char(encode ? 1 : 0));
    body.append(char(l.size()));
    body.append(l);
    body.append(char(p.size()));
    body.append(p);
    return body;
}

std::optional<LoginBody> DecodeLoginBody(QByteArrayView body)
{
    if (body.size() < 2)
        return std::nullopt;
    LoginBody r;
    r.encoded = body[0] != 0;
    const qsizetype n = quint8(body[1]);
    // There must be room for the password's length byte after the login: with n = 2 the body needs
    // at least 5 bytes. Bytes after the password are ignored.
    if (2 + n + 1 > body.size())
        return std::nullopt;
    r.login = body.sliced(2, n).toByteArray();
    const qsizetype m = quint8(body[2 + n]);
    if (3 + n + m > body.size())
        return std::nullopt;
    r.password = body.sliced(3 + n, m).toByteArray();
    return r;
}

QByteArray EncodeRequestBody(bool replyFlag, const std::vector<RequestRecord> &records)
{
    QByteArray body;
    // The flag byte is always written, so even a request without records has a 1-byte body.
    body.append(char(replyFlag ? 1 : 0));
    for (const RequestRecord &r : records) {
        putLe16(body, r.command);
        putLe16(body, quint16(r.payload.size()));
        body.append(r.payload);
    }
    return body;
}

DecodedRequest DecodeRequestBody(QByteArrayView body)
{
    DecodedRequest r;
    if (body.isEmpty()) {
        r.malformed = true;
        return r;
    }
    r.flag = quint8(body[0]);
    qsizetype at = 1;
    while (at < body.size()) {
        // A record header is 4 bytes (command, size). A fault stops decoding, and the records
        // before it are kept.
        if (body.size() - at < 4) {
            r.malformed = true;
            break;
        }
        const quint16 command = le16(body, at);
        const qsizetype size = le16(body, at + 2);
        if (body.size() - at - 4 < size) {
            r.malformed = true;
            break;
        }
        // The payload is a view into body, not a copy.
        r.records.push_back({command, body.sliced(at + 4, size)});
        at += 4 + size;
    }
    return r;
}

DecodedReply DecodeReplyBody(QByteArrayView body)
{
    DecodedReply r;
    qsizetype at = 0;
    while (at < body.size()) {
        // Reply headers have 5 bytes because of the status. An empty body gives no records and is
        // not malformed, unlike a request body.
        if (body.size() - at < 5) {
            r.malformed = true;
            break;
        }
        const quint16 command = le16(body, at);
        const quint8 status = quint8(body[at + 2]);
        const qsizetype size = le16(body, at + 3);
        if (body.size() - at - 5 < size) {
            r.malformed = true;
            break;
        }
        r.records.push_back({command, status, body.sliced(at + 5, size)});
        at += 5 + size;
    }
    return r;
}

ReplyWriter::ReplyWriter()
{
    // The length bytes stay 0 until finish; records begin at offset 3.
    block_.reserve(256);
    block_.append(char(kByteBlock));
    putLe16(block_, 0);
}

bool ReplyWriter::append(quint16 command, quint8 status, QByteArrayView payload)
{
    // The whole answer, header and CRC included, fits the 65535-byte answer buffer.
    if (payload.size() > 0xffff || block_.size() + 5 + payload.size() + 2 > kMaxAnswerSize) {
        // The flag stays set, but a later, smaller record can still be appended. With an empty
        // writer, a payload fits up to 65535 - 3 - 5 - 2 = 65525 bytes.
        overflowed_ = true;
        return false;
    }
    putLe16(block_, command);
    block_.append(char(status));
    putLe16(block_, quint16(payload.size()));
    block_.append(payload);
    return true;
}

QByteArray ReplyWriter::finish()
{
    const QByteArrayView records = QByteArrayView(block_).sliced(3);
    const quint16 crc = Crc16(records);
    // The length counts the records and the CRC: one record without payload gives 5 + 2 = 7.
    setLe16(block_, 1, quint16(records.size() + 2));
    putLe16(block_, crc);
    return block_;
}

namespace {

// A hall number as every record carries it: two bytes, "0"-padded.
QByteArray hallIdBytes(QStringView id)
{
    QByteArray out = text::toCp1251(id).left(2);
    while (out.size() < 2)
        out.prepend('0');
    return out;
}

} // namespace

QByteArray EncodeMonitorRecord(const OvmetMonitor &hall)
{
    // Two bytes of id, then four of count and four of state, then the name: 10 bytes before the
    // name, which the decoder needs at least.
    QByteArray out = hallIdBytes(hall.Id);
    out.append(EncodeInt32(hall.Count));
    out.append(EncodeInt32(hall.State));
    out.append(text::toCp1251(hall.Name));
    return out;
}

std::optional<OvmetMonitor> DecodeMonitorRecord(QByteArrayView payload)
{
    if (payload.size() < 10)
        return std::nullopt;
    OvmetMonitor m;
    m.Id = text::fromCp1251(payload.first(2));
    // Dereferencing is sound here: the size check leaves at least four bytes in each slice.
    m.Count = *DecodeInt32(payload.sliced(2, 4));
    m.State = *DecodeInt32(payload.sliced(6, 4));
    m.Name = text::fromCp1251(payload.sliced(10));
    return m;
}

QByteArray EncodeCapacityRecord(const HallCapacity &hall)
{
    QByteArray out = hallIdBytes(hall.Id);
    out.append(EncodeInt32(hall.Capacity));
    // 2 + 4 + 1 = 7 bytes, which is kCapacityRecordSize.
    out.append(char(hall.NearFull));
    return out;
}

std::optional<HallCapacity> DecodeCapacityRecord(QByteArrayView payload)
{
    if (payload.size() < kCapacityRecordSize)
        return std::nullopt;
    HallCapacity h;
    h.Id = text::fromCp1251(payload.first(2));
    h.Capacity = *DecodeInt32(payload.sliced(2, 4));
    h.NearFull = quint8(payload[6]);
    return h;
}

QByteArray EncodeCorrection(QStringView hallId, qint32 amount)
{
    QByteArray out = hallIdBytes(hallId);
    out.append(EncodeInt32(amount));
    return out;
}

std::optional<Correction> DecodeCorrection(QByteArrayView payload)
{
    if (payload.size() < 6)
        return std::nullopt;
    // The hall number is kept as the raw bytes, neither turned into text nor normalized.
    return Correction{payload.first(2).toByteArray(), *DecodeInt32(payload.sliced(2, 4))};
}

QByteArray EncodeInt32(qint32 value)
{
    // Goes through unsigned to keep the two's-complement bits: -2 gives FE FF FF FF.
    const quint32 u = quint32(value);
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((u >> (8 * i)) & 0xff);
    return out;
}

std::optional<qint32> DecodeInt32(QByteArrayView bytes)
{
    if (bytes.size() < 4)
        return std::nullopt;
    quint32 u = 0;
    for (int i = 0; i < 4; ++i)
        u |= quint32(quint8(bytes[i])) << (8 * i);
    return qint32(u);
}

QByteArray HallListRequest()
{
    // These bodies are a few bytes long, so EncodeBlock never refuses them; a correction body is 1
    // flag + 4 header + 6 payload = 11 bytes.
    return *EncodeBlock(EncodeRequestBody(true, {{CmdHallList, {}}}));
}

QByteArray CorrectionRequest(QStringView hallId, qint32 amount)
{
    return *EncodeBlock(EncodeRequestBody(true, {{CmdCorrect, EncodeCorrection(hallId, amount)}}));
}

QByteArray EditRightRequest()
{
    return *EncodeBlock(EncodeRequestBody(true, {{CmdEditRight, {}}}));
}

QByteArray CapacitiesRequest()
{
    return *EncodeBlock(EncodeRequestBody(true, {{CmdCapacities, {}}}));
}

} // namespace ovlink
