/*
 * Keeps the state of one serial line: transmit and receive buffers with their counts, the open
 * device handle, the Opened flag and logging through the shared LinkContext. OpenPort maps a
 * numeric port name to a device, opens it in RS-485 mode and purges it, and sets Opened only after
 * all of that succeeds. On failure it logs a reason built from the error number. The byte-level
 * reads wait with per-byte time-outs, check the context's stop flag and call Pump while waiting.
 * TPortList owns up to MaxPorts ports, each built with a copy of the list's context, and SetPump
 * gives every current port the same callback.
 */
#include "server/link/counterport.h"

#include "common/language.h"
#include "platform/clock/clock.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/frames.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace server {
namespace {

const common::InterfaceTexts &builtInTexts()
{
    // Built on first use and shared by every port whose context has no texts.
    static const common::InterfaceTexts texts(serverLanguageKeys());
    return texts;
}

// Read time of n bytes, as the line had it: 50 ms per byte plus 50 ms.
int readTimeoutMs(int n)
{
    // One byte gives 100 ms; ten bytes give 550 ms.
    return 50 * n + 50;
}

} // namespace

// --- TCounterPort: buffers and line ------------------------------------------------------

TCounterPort::TCounterPort(const QString &name, LinkContext context) : Name(name), Context(std::move(context))
{
    SetDefaults();
}

TCounterPort::~TCounterPort()
{
    ClosePort();
}

void TCounterPort::SetDefaults()
{
    AnswerTimeout = 1000;
    Attempts = 3;
    BaudRate = 115200;
    Opened = false;
    ClearTx();
    ClearRx();
}

bool TCounterPort::IsStopped() const
{
    // A context without a stop flag never stops.
    return Context.stopped && Context.stopped->load();
}

const common::InterfaceTexts &TCounterPort::Texts() const
{
    return Context.texts ? *Context.texts : builtInTexts();
}

void TCounterPort::Log(bool isError, const QString &text, const QString &controller, bool blankLineBefore,
                       int level) const
{
    if (Context.log)
        Context.log->WriteLog(isError, text, blankLineBefore, Name, controller, level);
}

void TCounterPort::Dump(const char *prefix, const std::uint8_t *bytes, int count, const QString &controller) const
{
    if (!Context.log)
        return;
    // Keeps the dump within the buffer; a silent answer is dumped with count 0, which gives only
    // the prefix.
    count = std::clamp(count, 0, BufferSize);
    Log(false, QString::fromLatin1(prefix) + link::hexDump(link::Bytes(bytes, size_t(count))), controller, false, 2);
}

bool TCounterPort::OpenPort()
{
    // Opened stays false until the whole open succeeds, and closeLogged_ is cleared so that the
    // next close logs again.
    Opened = false;
    closeLogged_ = false;
    Handle.reset(); // callers never open an open port; keep the device single-owned if one does
    ClearTx();
    ClearRx();
    PortSettings = serial::LineSettings {};
    PortSettings.baud = BaudRate;
    PortSettings.rs485 = true;

    bool numeric = false;
    // Only a numeric name maps to a device. Any other name passes an empty path, for which
    // OpenFailureReason adds no reason.
    const int number = Name.toInt(&numeric);
    const QString device = numeric ? serial::devicePathForPort(number, Context.configPath) : QString();
    auto port = std::make_unique<serial::SerialPort>();
    const serial::OpenResult result = port->open(device, PortSettings);
    if (result != serial::OpenResult::Ok) {
        // A port that opened but could not be configured gets lg10; every other failure gets lg9.
        const int line = result == serial::OpenResult::CannotConfigure ? tx::lg10 : tx::lg9;
        const QString why = OpenFailureReason(result, port->lastError(), device, serial::accessGroup(device));
        Log(true, why.isEmpty() ? Text(line) : Text(line) + u' ' + why, QString());
        return false;
    }
    // Bytes left on the line are discarded before the handle is stored.
    port->purge();
    Handle = std::move(port);
    Log(false, Text(tx::lg7), QString());
    Opened = true;
    return true;
}

QString TCounterPort::OpenFailureReason(serial::OpenResult result, int error, const QString &device,
                                       const QString &group) const
{
    if (device.isEmpty())
        return {};
    int text = tx::com5;
    // Busy, by result or EBUSY, gives com4. A missing device gives com1. A denied access gives
    // com2 when a group is known, else com3. Everything else gives com5.
    if (result == serial::OpenResult::Busy || error == EBUSY)
        text = tx::com4;
    else if (result == serial::OpenResult::CannotOpen) {
        switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO: // a ttyS name without a port behind it
            text = tx::com1;
            break;
        case EACCES:
        case EPERM:
            text = group.isEmpty() ? tx::com3 : tx::com2;
            break;
        }
    }
    // In one pass, so that a device path holding "%3" stays as it is.
    const QString values[] = {Name, device, text == tx::com2 ? group : QString::fromLocal8Bit(std::strerror(error))};
    const QString pattern = Text(text);
    QString reason;
    // With a pattern such as "%2: %3" and device /dev/ttyS9, the path is copied into the result
    // and never scanned again. A % not followed by 1 to 3 is kept as it is.
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' && pattern[i + 1] <= u'3') {
            reason += values[pattern[i + 1].unicode() - u'1'];
            ++i;
        } else {
            reason += pattern[i];
        }
    }
    return reason;
}

void TCounterPort::ClosePort()
{
    Opened = false;
    Handle.reset();
    // Stop closes the ports and the destructor closes them again at exit: one line says it.
    if (!closeLogged_)
        Log(false, Text(tx::lg8), QString());
    closeLogged_ = true;
}

void TCounterPort::ClearTx()
{
    TxBuffer.fill(0);
    TxCount = 0;
}

void TCounterPort::ClearRx()
{
    RxBuffer.fill(0);
    RxCount = 0;
}

// A length of 0 means the text runs to its terminating NUL. The bytes are repeated the given
// number of times, and whatever goes past BufferSize is dropped.
void TCounterPort::AppendTx(const char *bytes, int length, int times)
{
    if (!bytes)
        return;
    if (length == 0)
        length = int(std::strlen(bytes));
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < length && TxCount < BufferSize; ++i)
            TxBuffer[size_t(TxCount++)] = std::uint8_t(bytes[i]);
}

void TCounterPort::AppendTxByte(std::uint8_t byte, int times)
{
    for (int t = 0; t < times && TxCount < BufferSize; ++t)
        TxBuffer[size_t(TxCount++)] = byte;
}

bool TCounterPort::SendTx()
{
    if (!Handle)
        return false;
    // Succeeds only when every byte was written.
    return Handle->write(TxBuffer.data(), TxCount) == TxCount;
}

bool TCounterPort::SendString(const char *text)
{
    ClearTx();
    AppendTx(text, 0, 1);
    return SendTx();
}

int TCounterPort::ReadToRx(int n)
{
    // Capped to the free room; with a full buffer it returns -1 without reading.
    n = std::min(n, BufferSize - RxCount);
    if (!Handle || n <= 0)
        return -1;
    const int r = Handle->read(RxBuffer.data() + RxCount, n, readTimeoutMs(n));
    if (r > 0)
        RxCount += r;
    return r;
}

int TCounterPort::ReadRaw(std::uint8_t *dst, int n)
{
    // Reads into the caller's buffer, leaving RxBuffer and RxCount as they are.
    const int r = Handle && dst && n > 0 ? Handle->read(dst, n, readTimeoutMs(n)) : -1;
    if (r < 0 && Pump)
        Pump();
    return r;
}

int TCounterPort::MillisecondsOfDay()
{
    const QTime t = clock_seam::now().time();
    // Milliseconds since midnight, from 0 to 86399999.
    return t.hour() * 3600000 + t.minute() * 60000 + t.second() * 1000 + t.msec();
}

// Reads n bytes one at a time. It returns true only when the wait ran out, and false when all
// bytes came or on a stop.
bool TCounterPort::WaitBytes(int n, int timeoutMs)
{
    const int start = MillisecondsOfDay();
    int last = start;
    for (int i = 0; i < n; ++i) {
        if (IsStopped())
            return false;
        int r = ReadToRx(1);
        // The clock is read only while waiting: bytes that are already there never time out.
        while (r <= 0 && Opened && !IsStopped() && std::abs(last - start) < timeoutMs) {
            if (Pump)
                Pump();
            last = MillisecondsOfDay();
            r = ReadToRx(1);
        }
        if (std::abs(last - start) >= timeoutMs)
            return true;
    }
    return false;
}

int TCounterPort::SendAndWait(const QByteArray &expected, const QByteArray &toSend, int limit, bool byCount)
{
    int reads = 0;
    const int start = byCount ? 0 : MillisecondsOfDay();
    int last = start;
    // The limit counts either read rounds (byCount) or milliseconds.
    while (byCount ? reads < limit : std::abs(last - start) < limit) {
        if (IsStopped())
            return 0;
        if (!byCount)
            last = MillisecondsOfDay();
        ++reads;
        if (!toSend.isEmpty())
            SendString(toSend.constData());
        const int r = ReadToRx(1);
        // Only the last received byte is compared, and only with expected's first byte. With
        // nothing expected, any nonzero read result ends the wait, a negative one included.
        if (r != 0 && (expected.isEmpty() || (RxCount > 0 && RxBuffer[size_t(RxCount - 1)] == std::uint8_t(expected[0]))))
            return r;
        // Keeps the interface alive during the up to one second of waiting for an answer.
        if (Pump)
            Pump();
    }
    return 0;
}

int TCounterPort::SendCharAndWait(char expected, char toSend, int limit, bool byCount)
{
    // A zero character means nothing is expected or nothing is sent.
    const QByteArray e = expected ? QByteArray(1, expected) : QByteArray();
    const QByteArray s = toSend ? QByteArray(1, toSend) : QByteArray();
    return SendAndWait(e, s, limit, byCount);
}

std::chrono::steady_clock::time_point TCounterPort::LineNow() const
{
    // Without a handle, the steady clock stands in, so deadlines still work.
    return Handle ? Handle->now() : std::chrono::steady_clock::now();
}

// Discards incoming bytes until a read brings nothing, a stop comes or AnswerTimeout has passed.
// The time limit keeps a line that keeps sending from holding it forever.
void TCounterPort::DrainLine()
{
    const auto start = LineNow();
    const auto limit = std::chrono::milliseconds(AnswerTimeout);
    std::uint8_t byte = 0;
    while (!IsStopped()) {
        if (ReadRaw(&byte, 1) <= 0)
            return;
        if (Pump)
            Pump();
        if (LineNow() - start >= limit)
            return;
    }
}

void TCounterPort::AppendChecksum()
{
    // The checksum over every byte so far goes out as the last byte.
    AppendTxByte(link::checksum(link::Bytes(TxBuffer.data(), size_t(TxCount))), 1);
}

bool TCounterPort::VerifyChecksum() const
{
    if (RxCount < 1)
        return false;
    // The last received byte must equal the checksum of all the bytes before it; an empty buffer
    // fails.
    return link::checksum(link::Bytes(RxBuffer.data(), size_t(RxCount - 1))) == RxBuffer[size_t(RxCount - 1)];
}

// --- TPortList --------------------------------------------------------------------------

TPortList::TPortList(const QStringList &names, LinkContext context) : Context(std::move(context))
{
    for (const QString &name : names)
        AddPort(name);
}

TPortList::~TPortList()
{
    for (int i = 0; i < Count; ++i)
        Ports[size_t(i)].reset();
}

bool TPortList::ReloadPorts(const QStringList &names)
{
    // While any port is open, nothing changes and it returns false.
    for (int i = 0; i < Count; ++i)
        if (Ports[size_t(i)]->Opened)
            return false;
    for (int i = 0; i < Count; ++i)
        Ports[size_t(i)].reset();
    Count = 0;
    for (const QString &name : names)
        AddPort(name);
    return true;
}

TCounterPort *TPortList::GetPort(int index) const
{
    // An index out of range gives nullptr.
    return index >= 0 && index < Count ? Ports[size_t(index)].get() : nullptr;
}

TCounterPort *TPortList::FindPort(const QString &name) const
{
    // Gives the first port with the name, in list order.
    for (int i = 0; i < Count; ++i)
        if (Ports[size_t(i)]->Name == name)
            return Ports[size_t(i)].get();
    return nullptr;
}

void TPortList::AddPort(const QString &name)
{
    // Names past MaxPorts are ignored.
    if (Count >= MaxPorts)
        return;
    Ports[size_t(Count++)] = std::make_unique<TCounterPort>(name, Context);
}

void TPortList::SetPump(const std::function<void()> &pump)
{
    // Reaches only the ports that exist now. Ports made later by ReloadPorts have no pump until
    // this runs again.
    for (int i = 0; i < Count; ++i)
        Ports[size_t(i)]->Pump = pump;
}

} // namespace server
