#pragma once
// Simulated counting controllers on one serial line.
//
// Every controller on the line has its network number, serial number, eight counters, a clock, a
// parameter block and a store of transactions, and answers the frames the way the real
// controllers do: select frames by network number (or by serial number for the parameter write),
// answer frames with the serial number and an end-around-carry checksum, "OK" before a data
// frame, 06 06 after it, 04 04 for an empty store. Faults can be set for tests, persistently or
// for the next select frames of one command.
//
// ControllerLine holds the controllers and runs on the clock of whatever carries the bytes:
// receive() takes what the server wrote, takeDue() gives the answer bytes whose time has come.
// ControllerSim serves it in real time on a pseudo-terminal, whose slave side (devicePath()) a
// program opens as it would open a real RS-485 line; a test may instead carry the bytes in
// memory on a clock of its own.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace sim {

enum class Fault {
    None,
    Silent,         // no answer at all
    Late,           // the answer starts after delayMs
    SlowBytes,      // every byte of the answer delayed by delayMs
    BadChecksum,    // answer frame with a wrong checksum
    WrongSerial,    // answer frame naming serial number 999999
    NotOk,          // writing command: two bytes other than "OK" to the select frame
    NoAck,          // writing command: "OK", then silence after the data frame
    BadAck,         // writing command: "OK", then two bytes other than 06 06
    WrongFirstByte, // reading command: the answer begins with 0x02 instead of 0x01
    Truncated,      // reading command: 01 and the length, then nothing
    Raw,            // the bytes of `raw` instead of the answer
};

struct FaultPlan {
    Fault fault = Fault::None;
    int delayMs = 0;
    QByteArray raw;
};

// Command codes of the select frames; AnyCommand matches every frame, SerialSelect the parameter
// write (selected by serial number).
enum : int { AnyCommand = -1, SerialSelect = 0x100 };

struct Controller {
    std::uint8_t network = 0x01;                 // as on the line: "12" is 0x12
    std::array<std::uint8_t, 3> serial {};       // six BCD digits
    std::array<std::uint32_t, 8> counters {};    // 24-bit values
    qint64 clockOffsetMs = 0;                    // controller clock fields = host UTC + offset
    std::optional<std::array<std::uint8_t, 7>> fixedClock; // answered as it stands
    std::array<std::uint8_t, 7> lastClockSet {}; // data of the last clock setting
    std::array<std::uint8_t, 46> params {};      // the last parameter block written
    QByteArray version = "V2.10";                // five characters
    int paramAnswerLength = 53;                  // L of the parameter answer (47: no alarm fields)
    int countersAnswerLength = 27;               // L of the counters answer
    std::deque<std::array<std::uint8_t, 11>> transactions;
    int transCapacity = 8000;
    int maxRecordsPerAnswer = 90;
    int pendingRecords = 0;                      // records of the last transaction answer
    std::vector<QByteArray> dataFrames;          // data of every accepted data frame, in order
};

class ControllerLine {
public:
    using Clock = std::chrono::steady_clock;

    ControllerLine() = default;
    virtual ~ControllerLine() = default;
    ControllerLine(const ControllerLine &) = delete;
    ControllerLine &operator=(const ControllerLine &) = delete;

    // networkNumber and serialNumber as the directory holds them ("05", "001234").
    void addController(const QString &networkNumber, const QString &serialNumber);
    void removeController(const QString &networkNumber);
    // A copy of a controller's state; throws std::out_of_range for an unknown number.
    Controller state(const QString &networkNumber) const;
    // Changes a controller's state under the simulator's lock.
    template <class F>
    void edit(const QString &networkNumber, F &&change)
    {
        std::lock_guard lock(mutex_);
        change(find(networkNumber));
    }
    void setCounters(const QString &networkNumber, const std::array<std::uint32_t, 8> &counters);
    void addTransaction(const QString &networkNumber, const std::array<std::uint8_t, 11> &record);

    // A fault for every select frame of the command (AnyCommand: of every command).
    void setFault(const QString &networkNumber, int command, FaultPlan plan);
    // Faults for the next select frames of the command, one each, before the persistent one.
    void queueFaults(const QString &networkNumber, int command, std::vector<FaultPlan> plans);
    void clearFaults();
    // Random bytes on the line, one about every `everyUs` microseconds, until switched off.
    void setNoise(bool on, int everyUs = 200);
    // Bytes written after each answer byte to mimic a slow line: 0 for none.
    void setByteDelayUs(int us);

    // Called on the thread that carries the bytes, with the simulator's lock held (so it must not
    // call back into the line), when a controller has taken a frame: a select frame (dataFrame
    // false) before the controller answers it, a data frame once the controller has applied it
    // and before it acknowledges. For acting at an exact moment of an exchange.
    using FrameHook = std::function<void(const Controller &, int command, bool dataFrame)>;
    void setFrameHook(FrameHook hook);

    // Drops the answer bytes not yet sent (late or slow answers of an earlier exchange).
    void cancelOutput();

    // Every complete frame received (select and data frames), in order.
    std::vector<QByteArray> receivedFrames() const;
    void clearReceived();
    // Select frames received for a controller and command (SerialSelect for the parameter write).
    int selectCount(const QString &networkNumber, int command) const;

    // Bytes the server wrote, arrived at `now`; the controllers they select schedule their
    // answers from `now` on.
    void receive(const QByteArray &bytes, Clock::time_point now);
    // Removes and returns the bytes due by `now`: answer bytes, then a noise byte when one is due.
    QByteArray takeDue(Clock::time_point now);
    // When the next byte falls due; none while nothing waits and there is no noise.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Output {
        Clock::time_point at;
        std::uint8_t byte;
    };
    enum class State { Idle, AwaitData };

    static std::uint8_t hexByte(const QString &text);
    Controller &find(const QString &networkNumber);
    const Controller &find(const QString &networkNumber) const;
    Controller *byNetwork(std::uint8_t address);
    Controller *bySerial(const std::uint8_t *serial);

    void parse();
    void onSelect(Controller &c, int command);
    void onData(const QByteArray &data);
    FaultPlan takeFault(std::uint8_t network, int command);
    void send(const QByteArray &bytes, const FaultPlan &plan);
    QByteArray answer(const Controller &c, const QByteArray &data, const FaultPlan &plan) const;
    QByteArray clockData(const Controller &c) const;
    QByteArray paramData(const Controller &c) const;
    void applyData(Controller &c, int command, const QByteArray &data);

    mutable std::mutex mutex_;
    std::vector<Controller> controllers_;
    std::map<std::pair<int, int>, FaultPlan> faults_;
    std::map<std::pair<int, int>, std::deque<FaultPlan>> queued_;
    std::map<std::pair<int, int>, int> selects_;
    std::vector<QByteArray> received_;
    bool noise_ = false;
    int noiseEveryUs_ = 200;
    int byteDelayUs_ = 0;
    FrameHook frameHook_;

    std::mt19937 noiseRandom_ {12345};
    Clock::time_point nextNoise_ {};

    std::deque<Output> out_; // answer bytes waiting for their time

    QByteArray in_;
    Clock::time_point now_ {}; // of the bytes being parsed
    State state_ = State::Idle;
    std::uint8_t dataNetwork_ = 0;
    int dataCommand_ = 0;
    FaultPlan dataFault_;
    Clock::time_point dataDeadline_;
};

// The controllers served in real time on a pseudo-terminal by a thread of their own.
class ControllerSim : public ControllerLine {
public:
    // Opens the pseudo-terminal and starts serving it; throws std::runtime_error on failure.
    ControllerSim();
    ~ControllerSim() override;

    // The device a program opens: the slave side of the pseudo-terminal.
    QString devicePath() const { return devicePath_; }

private:
    void run();

    int master_ = -1;
    int slaveKeep_ = -1; // keeps the line alive while no program has it open
    QString devicePath_;
    std::thread thread_;
    std::atomic<bool> quit_ {false};
};

// BCD clock block of a date and time: seconds, minutes, hours, weekday (1 Sunday), day, month, year.
std::array<std::uint8_t, 7> clockBlockOf(const QDateTime &when);
// The time a clock block names (as UTC fields), or an invalid date-time.
QDateTime dateTimeOf(const std::array<std::uint8_t, 7> &block);
// End-around-carry checksum of the controllers' frames.
std::uint8_t frameChecksum(const QByteArray &bytes);
// A well-formed answer frame around its data, serial number first.
QByteArray answerFrame(const QByteArray &dataWithSerial);
// A transaction record: type, two counts, time and date.
std::array<std::uint8_t, 11> transactionRecord(std::uint8_t type, std::uint16_t count1, std::uint16_t count2,
                                               const QDateTime &when);

// Visitors for demonstrations. Every passage counts as a real controller counts it: one from
// side 1 to side 2 takes one from the hall on side 1 (counter 1 or 5 up) and gives one to the hall
// on side 2 (counter 3 or 7 up), one back the other way (counters 4 or 8 and 2 or 6), and the
// stored transaction holds the passages from side 1 to side 2 as its first count and those back
// as its second. So the transactions of a day add up to the change of every hall's count.
//
// demoOpen: a door whose four counters are all 0 (a new controller, or a door just reset) starts
// with kDemoPeoplePerDoor people on side 1, as counters start from their values after a reset.
inline constexpr std::uint32_t kDemoPeoplePerDoor = 20;
void demoOpen(Controller &c);
// One second: demoOpen, then people pass each door both ways, never more than a side holds, so
// no door takes a hall below zero; the second's passages of a door are stored as one transaction
// while the store has room.
void demoSecond(Controller &c, std::mt19937 &random, const QDateTime &now);

} // namespace sim
