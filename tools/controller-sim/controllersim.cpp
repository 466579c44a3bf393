/*
 * Simulates controllers that count passages through doors, answering a serial protocol on a
 * pseudo-terminal that a program opens as if it were a real port. ControllerSim opens the terminal
 * and runs a thread whose loop reads what the program writes, hands it to receive, and writes back
 * whatever takeDue releases. ControllerLine holds the controllers and parses select frames,
 * addressed by network number or by serial number. For a reading command it queues an answer
 * frame; for a writing command it replies and then waits for a data frame, whose contents change
 * the controller. Every outgoing byte is queued with the time it may leave, which lets faults,
 * delays and noise be played on the line. The test-facing setters and the serving thread share
 * state under mutex_.
 */
#include "tools/controller-sim/controllersim.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Packs 0..99 as two decimal digits, tens in the high nibble: 42 becomes 0x42. Values outside are
// clamped first, so 123 becomes 0x99.
std::uint8_t bcd(int v)
{
    v = std::clamp(v, 0, 99);
    return std::uint8_t(((v / 10) << 4) | (v % 10));
}

// Inverse of bcd: 0x42 gives 42. Nibbles above 9 are not rejected, so 0x1F gives 25.
int fromBcd(std::uint8_t b)
{
    return (b >> 4) * 10 + (b & 15);
}

// The commands whose select is followed by a data frame from the server. The serial-number select
// is one of them, and its data block replaces the parameters.
bool isWriting(int command)
{
    return command == 0x20 || command == 0x22 || command == 0x24 || command == 0x26 || command == SerialSelect;
}

// The seven bytes every select frame must start with. parse resynchronises byte by byte until it
// finds them.
const char kPreamble[] = "\x02\xAA\xBB\xCC\xDD\xEE\xFF";

} // namespace

// Frame layout: 0x01, the data length as two little-endian bytes, the data (serial first), 0x03,
// then the checksum of all bytes before it. The frame is therefore five bytes longer than the
// data, the same length parse expects of a data frame.
QByteArray answerFrame(const QByteArray &dataWithSerial)
{
    QByteArray f;
    f.append('\x01');
    f.append(char(dataWithSerial.size() & 0xFF));
    f.append(char(dataWithSerial.size() >> 8));
    f.append(dataWithSerial);
    f.append('\x03');
    f.append(char(frameChecksum(f)));
    return f;
}

// Byte sum with an end-around carry: whenever the sum passes 255, 255 is taken off. For bytes 0xFF
// then 0x02 the sum is 255 (kept), then 257, which becomes 2.
std::uint8_t frameChecksum(const QByteArray &bytes)
{
    unsigned s = 0;
    for (char c : bytes) {
        s += std::uint8_t(c);
        if (s > 255)
            s -= 255;
    }
    return std::uint8_t(s);
}

// Seconds, minutes, hours, weekday, day, month and two-digit year. Qt numbers Monday 1 to Sunday
// 7, and "% 7 + 1" turns this into Sunday 1, Monday 2 … Saturday 7. Every field except the weekday
// is BCD.
std::array<std::uint8_t, 7> clockBlockOf(const QDateTime &when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    return {bcd(t.second()), bcd(t.minute()), bcd(t.hour()), std::uint8_t(d.dayOfWeek() % 7 + 1),
            bcd(d.day()),    bcd(d.month()),  bcd(d.year() % 100)};
}

// Reads the block of clockBlockOf, skipping the weekday in b[3], and always in year 2000 + yy. An
// impossible date or time gives a null QDateTime, which applyData uses to keep the old clock.
QDateTime dateTimeOf(const std::array<std::uint8_t, 7> &b)
{
    const QDate date(2000 + fromBcd(b[6]), fromBcd(b[5]), fromBcd(b[4]));
    const QTime time(fromBcd(b[2]), fromBcd(b[1]), fromBcd(b[0]));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

// Eleven bytes: type, count1 and count2 little-endian, then seconds, minutes, hours, day, month
// and year. The clock block's weekday is left out.
std::array<std::uint8_t, 11> transactionRecord(std::uint8_t type, std::uint16_t count1, std::uint16_t count2,
                                               const QDateTime &when)
{
    const auto c = clockBlockOf(when);
    return {type,
            std::uint8_t(count1 & 0xFF), std::uint8_t(count1 >> 8),
            std::uint8_t(count2 & 0xFF), std::uint8_t(count2 >> 8),
            c[0], c[1], c[2], c[4], c[5], c[6]};
}

namespace {

// The counters (from 0) of one door: a passage from side 1 to side 2 adds one to side 1's
// "out" and to side 2's "in", a passage back to side 2's "out" and side 1's "in". What the door
// adds to the hall on side 1 is in1 - out1, to the hall on side 2 in2 - out2.
struct DoorCounters {
    // Indices into Controller::counters, not counts. Door 0 uses counters 1, 0, 2 and 3; door 1
    // uses 5, 4, 6 and 7.
    int in1, out1, in2, out2;
};
constexpr DoorCounters kDoorCounters[2] = {{1, 0, 2, 3}, {5, 4, 6, 7}};

// A 24-bit counter difference as a signed number.
int sideCount(const Controller &c, int in, int out)
{
    // The counters are 24-bit, so the unsigned difference is masked and read as two's complement.
    // With in = 2 and out = 5, d is 0xFFFFFD and the result is -3. This still holds after a
    // counter has wrapped past 0xFFFFFF.
    const std::uint32_t d = (c.counters[size_t(in)] - c.counters[size_t(out)]) & 0xFFFFFF;
    return d >= 0x800000 ? int(d) - 0x1000000 : int(d);
}

void count(Controller &c, int counter, std::uint32_t passages)
{
    // Adds with 24-bit wrap-around: 0xFFFFFF + 2 becomes 1.
    c.counters[size_t(counter)] = (c.counters[size_t(counter)] + passages) & 0xFFFFFF;
}

} // namespace

void demoOpen(Controller &c)
{
    // Only a door whose four counters are all zero is seeded, with kDemoPeoplePerDoor people on
    // side 1. Calling this every second therefore leaves a running door alone.
    for (const DoorCounters &d : kDoorCounters)
        if (!c.counters[size_t(d.in1)] && !c.counters[size_t(d.out1)] && !c.counters[size_t(d.in2)] &&
            !c.counters[size_t(d.out2)])
            c.counters[size_t(d.in1)] = kDemoPeoplePerDoor;
}

void demoSecond(Controller &c, std::mt19937 &random, const QDateTime &now)
{
    demoOpen(c);
    for (int door = 0; door < 2; ++door) {
        const DoorCounters d = kDoorCounters[door];
        // Each person on a side passes the door within a second with a chance of 1 in 30; nobody
        // passes from a side that reads empty.
        std::binomial_distribution<std::uint32_t> forward(std::uint32_t(std::max(sideCount(c, d.in1, d.out1), 0)),
                                                          1.0 / 30);
        std::binomial_distribution<std::uint32_t> back(std::uint32_t(std::max(sideCount(c, d.in2, d.out2), 0)),
                                                       1.0 / 30);
        // A side that reads empty or negative gets zero trials, so nothing passes from it. The
        // counts are drawn from the counters as they were before this second's updates below.
        const std::uint32_t oneToTwo = forward(random), twoToOne = back(random);
        count(c, d.out1, oneToTwo);
        count(c, d.in2, oneToTwo);
        count(c, d.out2, twoToOne);
        count(c, d.in1, twoToOne);
        // The period's passages as the controller stores them: from side 1 to side 2, then back.
        if ((oneToTwo || twoToOne) && int(c.transactions.size()) < c.transCapacity)
            c.transactions.push_back(
                transactionRecord(std::uint8_t(door), std::uint16_t(oneToTwo), std::uint16_t(twoToOne), now));
    }
}

// --- set-up ---------------------------------------------------------------------------------

ControllerSim::ControllerSim()
{
    // Non-blocking, so a read in run never stalls the loop; close-on-exec, so started programs do
    // not inherit the terminal. Any failure to open, grant or unlock throws, and no thread is
    // started.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    char name[128] {};
    if (::ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
    // The slave's path, the device the program under test opens.
    devicePath_ = QString::fromLocal8Bit(name);
    // Holding the slave open keeps the master readable while no program has the line, and lets
    // the line be raw (no echo) from the start.
    slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If the slave cannot be opened the simulator still runs, with the terminal's default line
    // settings.
    if (slaveKeep_ >= 0) {
        termios tio {};
        if (::tcgetattr(slaveKeep_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(slaveKeep_, TCSANOW, &tio);
        }
    }
    // Started last, once master_ is ready, since run reads and writes it from the first pass.
    thread_ = std::thread([this] { run(); });
}

ControllerSim::~ControllerSim()
{
    // The thread notices quit_ within about 5 ms, the longest wait in run. It is joined before the
    // descriptors it uses are closed.
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
    if (slaveKeep_ >= 0)
        ::close(slaveKeep_);
    if (master_ >= 0)
        ::close(master_);
}

// Hexadecimal text to a byte: "1A" gives 0x1A. Text that does not parse gives 0, and larger
// numbers keep only their low byte.
std::uint8_t ControllerLine::hexByte(const QString &text)
{
    bool ok = false;
    const uint v = text.toUInt(&ok, 16);
    return ok ? std::uint8_t(v & 0xFF) : 0;
}

void ControllerLine::addController(const QString &networkNumber, const QString &serialNumber)
{
    Controller c;
    // The clock starts at the host's local time.
    c.clockOffsetMs = qint64(QDateTime::currentDateTime().offsetFromUtc()) * 1000;
    c.network = hexByte(networkNumber);
    // Six hex digits, taken two by two: "12AB05" gives 0x12, 0xAB, 0x05.
    c.serial = {hexByte(serialNumber.mid(0, 2)), hexByte(serialNumber.mid(2, 2)), hexByte(serialNumber.mid(4, 2))};
    // A plausible factory block: period 60 s, rows 2 and 3, resets at midnight, sensitivity 128.
    auto &p = c.params;
    // The parameter block opens with the serial twice, then the network number twice. These are
    // the same 46-byte layout a serial-number select writes in applyData.
    std::copy(c.serial.begin(), c.serial.end(), p.begin());
    std::copy(c.serial.begin(), c.serial.end(), p.begin() + 3);
    p[6] = p[7] = c.network;
    p[8] = 60;
    p[10] = 0x23;
    p[11] = 60;
    p[13] = 0x23;
    p[14] = 0x07;
    p[21] = 0x07;
    p[36] = p[37] = p[38] = p[39] = 128;
    // The controller is built without the lock; only the insertion into the shared list needs it.
    std::lock_guard lock(mutex_);
    controllers_.push_back(std::move(c));
}

void ControllerLine::removeController(const QString &networkNumber)
{
    std::lock_guard lock(mutex_);
    const std::uint8_t a = hexByte(networkNumber);
    // Removes every controller answering to that network number, not only the first.
    std::erase_if(controllers_, [a](const Controller &c) { return c.network == a; });
}

Controller &ControllerLine::find(const QString &networkNumber)
{
    // Takes no lock itself: state and the other callers hold mutex_ around it. A network number no
    // controller has throws std::out_of_range.
    if (Controller *c = byNetwork(hexByte(networkNumber)))
        return *c;
    throw std::out_of_range("no simulated controller " + networkNumber.toStdString());
}

const Controller &ControllerLine::find(const QString &networkNumber) const
{
    return const_cast<ControllerLine *>(this)->find(networkNumber);
}

// The first controller with that address. Later duplicates never answer a select by network
// number.
Controller *ControllerLine::byNetwork(std::uint8_t address)
{
    for (Controller &c : controllers_)
        if (c.network == address)
            return &c;
    return nullptr;
}

// Compares three bytes at serial, the serial field of a serial-number select frame.
Controller *ControllerLine::bySerial(const std::uint8_t *serial)
{
    for (Controller &c : controllers_)
        if (std::equal(c.serial.begin(), c.serial.end(), serial))
            return &c;
    return nullptr;
}

Controller ControllerLine::state(const QString &networkNumber) const
{
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can read it while the serving thread changes
    // the original.
    return find(networkNumber);
}

void ControllerLine::setCounters(const QString &networkNumber, const std::array<std::uint32_t, 8> &counters)
{
    edit(networkNumber, [&](Controller &c) { c.counters = counters; });
}

void ControllerLine::addTransaction(const QString &networkNumber, const std::array<std::uint8_t, 11> &record)
{
    edit(networkNumber, [&](Controller &c) { c.transactions.push_back(record); });
}

void ControllerLine::setFault(const QString &networkNumber, int command, FaultPlan plan)
{
    std::lock_guard lock(mutex_);
    // A standing plan for this controller and command, replacing any before it. It applies to
    // every select until clearFaults; the queued plans of queueFaults take precedence over it.
    faults_[{hexByte(networkNumber), command}] = std::move(plan);
}

void ControllerLine::queueFaults(const QString &networkNumber, int command, std::vector<FaultPlan> plans)
{
    std::lock_guard lock(mutex_);
    // Appended behind plans already queued for the same key; each is used once, in order, by
    // takeFault.
    auto &q = queued_[{hexByte(networkNumber), command}];
    for (FaultPlan &p : plans)
        q.push_back(std::move(p));
}

void ControllerLine::clearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    queued_.clear();
}

void ControllerLine::setNoise(bool on, int everyUs)
{
    std::lock_guard lock(mutex_);
    noise_ = on;
    // The interval is kept at least 1 microsecond.
    noiseEveryUs_ = std::max(everyUs, 1);
}

void ControllerLine::setByteDelayUs(int us)
{
    std::lock_guard lock(mutex_);
    // Negative delays become 0, so the bytes of an answer leave together.
    byteDelayUs_ = std::max(us, 0);
}

std::vector<QByteArray> ControllerLine::receivedFrames() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void ControllerLine::cancelOutput()
{
    std::lock_guard lock(mutex_);
    // Also drops any wait for a data frame, so the next bytes are parsed as a select.
    out_.clear();
    state_ = State::Idle;
}

void ControllerLine::clearReceived()
{
    std::lock_guard lock(mutex_);
    received_.clear();
    // The per-command select counts are cleared along with the frames, so selectCount starts again
    // from 0.
    selects_.clear();
}

int ControllerLine::selectCount(const QString &networkNumber, int command) const
{
    std::lock_guard lock(mutex_);
    const auto it = selects_.find({hexByte(networkNumber), command});
    // Counts only selects that reached a known controller; frames for unknown addresses go into
    // received_ only.
    return it == selects_.end() ? 0 : it->second;
}

// --- serving the line ---------------------------------------------------------------------

void ControllerLine::setFrameHook(FrameHook hook)
{
    std::lock_guard lock(mutex_);
    frameHook_ = std::move(hook);
}

void ControllerLine::receive(const QByteArray &bytes, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // now_ stamps the answers that parse queues through send and decides whether a data wait has
    // expired.
    now_ = now;
    in_.append(bytes);
    parse();
}

QByteArray ControllerLine::takeDue(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    QByteArray due;
    // Bytes leave in queue order, and only those whose time has come, so later bytes wait for the
    // next call.
    while (!out_.empty() && out_.front().at <= now) {
        due.append(char(out_.front().byte));
        out_.pop_front();
    }
    // At most one noise byte per call, added after the due answer bytes; the next one is scheduled
    // a full interval later.
    if (noise_ && now >= nextNoise_) {
        due.append(char(noiseRandom_() & 0xFF));
        nextNoise_ = now + std::chrono::microseconds(noiseEveryUs_);
    }
    return due;
}

std::optional<ControllerLine::Clock::time_point> ControllerLine::nextDue() const
{
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    if (!out_.empty())
        next = out_.front().at;
    if (noise_)
        next = std::min(next.value_or(nextNoise_), nextNoise_);
    return next;
}

void ControllerSim::run()
{
    while (!quit_) {
        // The loop wakes at least every 5 ms, or earlier when a byte or noise falls due. A wait
        // already past is clamped to zero, and it always stays below one second, as the timespec
        // needs.
        auto wake = Clock::now() + std::chrono::milliseconds(5);
        if (const auto next = nextDue())
            wake = std::min(wake, *next);
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
        timespec ts {0, std::max<long>(0, long(wait.count()))};
        pollfd p {master_, POLLIN, 0};
        QByteArray in;
        if (::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN)) {
            char buf[512];
            const ssize_t k = ::read(master_, buf, sizeof buf);
            if (k > 0)
                in.append(buf, qsizetype(k));
        }
        // Called even when nothing was read, to advance now_. With an empty input buffer parse
        // does nothing, so an expired data wait is only noticed when the next byte arrives.
        receive(in, Clock::now());
        const QByteArray due = takeDue(Clock::now());
        if (!due.isEmpty()) {
            // A full line drops bytes, as a real one would: what was not written is not retried.
            [[maybe_unused]] const ssize_t written = ::write(master_, due.constData(), size_t(due.size()));
        }
    }
}

void ControllerLine::parse()
{
    while (!in_.isEmpty()) {
        const auto u = [this](int i) { return std::uint8_t(in_[i]); };
        if (state_ == State::AwaitData) {
            // An expired wait drops back to Idle without consuming anything, so the same bytes are
            // then read as the start of a select.
            if (now_ > dataDeadline_) {
                state_ = State::Idle;
                continue;
            }
            if (u(0) == 0x02) { // the server started again with a select frame
                state_ = State::Idle;
                continue;
            }
            // Any byte other than a frame start is skipped, one at a time, until the parser is
            // back in step.
            if (u(0) != 0x01) {
                in_.remove(0, 1);
                continue;
            }
            if (in_.size() < 3)
                return;
            const int length = u(1) | (u(2) << 8);
            // A length over 1000 is taken as garbage rather than a frame to wait for, so one bad
            // byte cannot stall the parser.
            if (length > 1000) {
                in_.remove(0, 1);
                continue;
            }
            // A whole data frame is length + 5 bytes: start, two length bytes, data, 0x03,
            // checksum.
            if (in_.size() < length + 5)
                return;
            const QByteArray frame = in_.left(length + 5);
            // A frame with a bad checksum or end byte is not dropped whole: only its first byte
            // is, and the search for a frame start goes on from the next one.
            if (frameChecksum(frame.left(length + 4)) != std::uint8_t(frame[length + 4])
                || std::uint8_t(frame[length + 3]) != 0x03) {
                in_.remove(0, 1);
                continue;
            }
            in_.remove(0, length + 5);
            received_.push_back(frame);
            // Back to Idle before onData, so whatever onData sends is followed by a fresh select.
            // A data wait is one frame long.
            state_ = State::Idle;
            onData(frame.mid(3, length));
            continue;
        }

        if (u(0) != 0x02) {
            in_.remove(0, 1);
            continue;
        }
        // Nine bytes are needed: the seven-byte preamble and the two bytes that tell which form
        // the select takes.
        if (in_.size() < 9)
            return;
        if (!in_.startsWith(QByteArray(kPreamble, 7))) {
            in_.remove(0, 1);
            continue;
        }
        // Two zero bytes after the preamble mark a select by serial number, 16 bytes long.
        // Otherwise the select is by network number, 12 bytes: preamble, address twice, command
        // twice, checksum.
        const bool bySerialNumber = u(7) == 0 && u(8) == 0;
        const int size = bySerialNumber ? 16 : 12;
        if (in_.size() < size)
            return;
        const QByteArray frame = in_.left(size);
        // Each form repeats its fields for checking: the serial at 9..11 must equal 12..14, or the
        // address and command bytes must equal their copies.
        const bool pairsMatch = bySerialNumber ? frame.mid(9, 3) == frame.mid(12, 3)
                                               : frame[7] == frame[8] && frame[9] == frame[10];
        if (frameChecksum(frame.left(size - 1)) != std::uint8_t(frame[size - 1]) || !pairsMatch) {
            in_.remove(0, 1);
            continue;
        }
        in_.remove(0, size);
        // A valid frame is recorded even when no controller answers to it, which leaves the line
        // silent.
        received_.push_back(frame);
        Controller *c = bySerialNumber ? bySerial(reinterpret_cast<const std::uint8_t *>(frame.constData()) + 9)
                                       : byNetwork(std::uint8_t(frame[7]));
        const int command = bySerialNumber ? int(SerialSelect) : int(std::uint8_t(frame[9]));
        if (c) {
            ++selects_[{c->network, command}];
            if (frameHook_)
                frameHook_(*c, command, false);
            onSelect(*c, command);
        }
    }
}

FaultPlan ControllerLine::takeFault(std::uint8_t network, int command)
{
    // The queue is tried before the standing plans, and at each stage the exact command before
    // AnyCommand. When nothing matches, a default-constructed plan is returned.
    for (int key : {command, int(AnyCommand)}) {
        auto it = queued_.find({network, key});
        if (it != queued_.end() && !it->second.empty()) {
            FaultPlan p = std::move(it->second.front());
            it->second.pop_front();
            return p;
        }
    }
    for (int key : {command, int(AnyCommand)}) {
        auto it = faults_.find({network, key});
        if (it != faults_.end())
            return it->second;
    }
    return {};
}

void ControllerLine::send(const QByteArray &bytes, const FaultPlan &plan)
{
    // An answer starts no earlier than the last byte already queued, so two answers never
    // interleave.
    auto at = now_;
    if (!out_.empty())
        at = std::max(at, out_.back().at);
    if (plan.fault == Fault::Late)
        at += std::chrono::milliseconds(plan.delayMs);
    // The spacing between bytes is byteDelayUs_, plus delayMs milliseconds for a SlowBytes fault.
    // Late moves only the first byte.
    const auto step = std::chrono::microseconds(byteDelayUs_)
                    + std::chrono::milliseconds(plan.fault == Fault::SlowBytes ? plan.delayMs : 0);
    for (char b : bytes) {
        out_.push_back({at, std::uint8_t(b)});
        at += step;
    }
}

QByteArray ControllerLine::answer(const Controller &c, const QByteArray &data, const FaultPlan &plan) const
{
    // WrongSerial answers with a fixed serial that is not the controller's; every other fault
    // keeps the real one.
    const QByteArray serial = plan.fault == Fault::WrongSerial
        ? QByteArray("\x99\x99\x99", 3)
        : QByteArray(reinterpret_cast<const char *>(c.serial.data()), 3);
    QByteArray f = answerFrame(serial + data);
    switch (plan.fault) {
    case Fault::BadChecksum:
        // One more than the correct checksum, wrapping at a byte: 0xFF becomes 0x00.
        f[f.size() - 1] = char(std::uint8_t(f[f.size() - 1]) + 1);
        break;
    case Fault::WrongFirstByte:
        f[0] = '\x02';
        break;
    case Fault::Truncated:
        // Keeps only the start byte and the two length bytes.
        f.truncate(3);
        break;
    default:
        break;
    }
    return f;
}

QByteArray ControllerLine::clockData(const Controller &c) const
{
    // Wall-clock fields kept as UTC arithmetic: the serving thread never converts local time.
    const auto block = c.fixedClock ? *c.fixedClock
                                    : clockBlockOf(QDateTime::currentDateTimeUtc().addMSecs(c.clockOffsetMs));
    return QByteArray(reinterpret_cast<const char *>(block.data()), 7);
}

QByteArray ControllerLine::paramData(const Controller &c) const
{
    // Laid out as 53 bytes with the serial at 0..2 so the indices match the controller's block,
    // then sent from byte 3: answer() puts the serial in front.
    std::array<std::uint8_t, 53> a {};
    std::copy(c.serial.begin(), c.serial.end(), a.begin());
    for (int i = 0; i < 5; ++i)
        a[size_t(3 + i)] = i < c.version.size() ? std::uint8_t(c.version[i]) : 0;
    a[8] = c.network;
    std::copy(c.params.begin() + 8, c.params.begin() + 28, a.begin() + 9);
    const int stored = int(c.transactions.size());
    const int free = std::max(0, c.transCapacity - stored);
    // Stored and free records are each given as a count of 48-record blocks (two bytes,
    // little-endian) plus the remainder. For 100 stored: 2, 0, 4.
    a[29] = std::uint8_t((stored / 48) & 0xFF);
    a[30] = std::uint8_t((stored / 48) >> 8);
    a[31] = std::uint8_t(stored % 48);
    a[32] = std::uint8_t((free / 48) & 0xFF);
    a[33] = std::uint8_t((free / 48) >> 8);
    a[34] = std::uint8_t(free % 48);
    std::copy(c.params.begin() + 28, c.params.end(), a.begin() + 35);
    QByteArray data(reinterpret_cast<const char *>(a.data()) + 3, 50);
    // Resizing to paramAnswerLength - 3 cuts the block short or pads it with zeros, so answers
    // shorter or longer than 50 bytes can be simulated. Lengths below 3 give no data at all.
    const int want = std::max(c.paramAnswerLength, 3) - 3;
    data.resize(want, '\0');
    return data;
}

void ControllerLine::onSelect(Controller &c, int command)
{
    const FaultPlan plan = takeFault(c.network, command);
    // Silent also leaves the line Idle, so no data frame is awaited for a writing command.
    if (plan.fault == Fault::Silent)
        return;
    if (isWriting(command)) {
        if (plan.fault == Fault::Raw)
            send(plan.raw, plan);
        else
            send(plan.fault == Fault::NotOk ? QByteArray("NO") : QByteArray("OK"), plan);
        // Only a plain "OK", from no fault or from Raw bytes that are exactly "OK", leads to a
        // data frame being awaited.
        if (plan.fault == Fault::NotOk || (plan.fault == Fault::Raw && plan.raw != "OK"))
            return;
        state_ = State::AwaitData;
        dataNetwork_ = c.network;
        dataCommand_ = command;
        // The plan is kept for the data frame, where NoAck and BadAck take effect.
        dataFault_ = plan;
        // The server has 3 seconds, measured by now_, to send the data frame.
        dataDeadline_ = now_ + std::chrono::seconds(3);
        return;
    }
    // For a reading command, Raw sends its bytes in place of the answer frame, and Late and
    // SlowBytes still time them.
    if (plan.fault == Fault::Raw) {
        send(plan.raw, plan);
        return;
    }
    QByteArray data;
    switch (command) {
    case 0x21:
        data = clockData(c);
        break;
    case 0x23:
        data = paramData(c);
        break;
    case 0x25: {
        QByteArray all;
        // Eight counters, three little-endian bytes each, 24 bytes in all. countersAnswerLength -
        // 3 then cuts or pads them, as for the parameters.
        for (std::uint32_t v : c.counters) {
            all.append(char(v & 0xFF));
            all.append(char((v >> 8) & 0xFF));
            all.append(char((v >> 16) & 0xFF));
        }
        data = all;
        data.resize(std::max(c.countersAnswerLength, 3) - 3, '\0');
        break;
    }
    case 0x27: {
        if (c.transactions.empty()) {
            // An empty store is answered by two bare bytes, not a frame.
            send(QByteArray("\x04\x04", 2), plan);
            return;
        }
        const int n = std::min<int>(int(c.transactions.size()), c.maxRecordsPerAnswer);
        for (int i = 0; i < n; ++i)
            data.append(reinterpret_cast<const char *>(c.transactions[size_t(i)].data()), 11);
        // The records stay stored after they are sent; only a 0x24 data frame removes them, from
        // the front.
        c.pendingRecords = n;
        break;
    }
    default:
        return; // a code the controllers do not know: no answer
    }
    send(answer(c, data, plan), plan);
}

void ControllerLine::onData(const QByteArray &data)
{
    // The controller is found again by its network number: one removed since its select gets
    // nothing.
    Controller *c = byNetwork(dataNetwork_);
    if (!c)
        return;
    // The data is kept before any fault is applied, so a test sees what the server sent even when
    // no acknowledgement follows.
    c->dataFrames.push_back(data);
    const FaultPlan plan = dataFault_;
    if (plan.fault == Fault::NoAck)
        return;
    // A refused acknowledgement: the data changes nothing and the frame hook is not called.
    if (plan.fault == Fault::BadAck) {
        send(QByteArray("\x15\x15", 2), plan);
        return;
    }
    applyData(*c, dataCommand_, data);
    if (frameHook_)
        frameHook_(*c, dataCommand_, true);
    send(QByteArray("\x06\x06", 2), plan);
}

void ControllerLine::applyData(Controller &c, int command, const QByteArray &data)
{
    const auto u = [&](int i) { return std::uint8_t(data[i]); };
    switch (command) {
    case 0x20:
        if (data.size() >= 7) {
            for (int i = 0; i < 7; ++i)
                c.lastClockSet[size_t(i)] = u(i);
            const QDateTime t = dateTimeOf(c.lastClockSet);
            c.fixedClock.reset();
            // An impossible date or time is stored in lastClockSet but leaves the offset as it
            // was, while a fixed clock is released either way. A valid time becomes an offset from
            // UTC now, so the clock runs on from it.
            if (t.isValid())
                c.clockOffsetMs = QDateTime::currentDateTimeUtc().msecsTo(t);
        }
        break;
    case 0x22:
        if (data.size() >= 24)
            for (int k = 0; k < 8; ++k) {
                // Eight 24-bit little-endian amounts, each added to its counter with wrap-around,
                // not written over it.
                const std::uint32_t add = u(3 * k) | (u(3 * k + 1) << 8) | (u(3 * k + 2) << 16);
                c.counters[size_t(k)] = (c.counters[size_t(k)] + add) & 0xFFFFFF;
            }
        break;
    case 0x24:
        if (data.size() >= 1) {
            // The first byte tells how many records to drop from the front, at most as many as are
            // stored; 0 drops none.
            const int n = std::min<int>(u(0), int(c.transactions.size()));
            c.transactions.erase(c.transactions.begin(), c.transactions.begin() + n);
            c.pendingRecords = 0;
        }
        break;
    case 0x26:
        // A first byte of 0 zeroes counters 0..3; any other value zeroes counters 4..7.
        if (data.size() >= 1)
            std::fill_n(c.counters.begin() + (u(0) == 0 ? 0 : 4), 4, 0u);
        break;
    case SerialSelect:
        if (data.size() >= 46) {
            std::copy_n(reinterpret_cast<const std::uint8_t *>(data.constData()), 46, c.params.begin());
            // Selects by network number go to the new address from then on; the old one gets no
            // answer.
            c.network = c.params[6]; // the block names the network number the controller answers to
        }
        break;
    default:
        break;
    }
}

} // namespace sim
