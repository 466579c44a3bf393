#pragma once
// One COM port with the controllers on its line, and the list of the server's ports.
//
// TCounterPort offers the byte-level operations (two 1000-byte buffers, writing, reading, waits,
// draining the line) and on top of them every controller command. A command runs on its
// caller's thread and reports every step through the log sink; it returns false quietly when it
// finds the server stopped (the shared Stopped flag) or the port closed, so Stop ends a running
// command within one read step (about 100 ms).

#include "common/language.h"
#include "platform/serial/serialport.h"
#include "server/link/records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace server {

class LogSink;
class TransactionStore;

// What the ports need from the program around them.
struct LinkContext {
    LogSink *log = nullptr;                      // none: lines are dropped
    const common::InterfaceTexts *texts = nullptr; // none: the built-in texts
    const std::atomic<bool> *stopped = nullptr;  // the server's Stopped flag; none: never stopped
    QString configPath;                          // config_srv.ini, for the devices of the COM ports
    bool debugCounters = false;                  // DEBUG_COUNTERS: log every counter read in detail
};

class TCounterPort {
public:
    static constexpr int BufferSize = 1000;

    explicit TCounterPort(const QString &name, LinkContext context = {});
    virtual ~TCounterPort();
    TCounterPort(const TCounterPort &) = delete;
    TCounterPort &operator=(const TCounterPort &) = delete;

    void SetDefaults();
    bool OpenPort();
    void ClosePort();
    // What follows the failure line of a port that did not open: the COM port, its device and
    // the system's reason in the interface language (for a device without rights, the group that
    // gives them). Empty without a device.
    QString OpenFailureReason(serial::OpenResult result, int error, const QString &device, const QString &group) const;

    void ClearTx();
    void ClearRx();
    // Appends the first length bytes (length 0: up to the terminating zero), times times in a
    // row; what does not fit the buffer is dropped.
    void AppendTx(const char *bytes, int length, int times);
    void AppendTxByte(std::uint8_t byte, int times);
    bool SendTx();
    bool SendString(const char *text);
    // One read of up to n bytes appended to RxBuffer: their number, 0 when the read's time
    // (50 ms per byte plus 50 ms) passed without data, -1 when it failed or the buffer is full.
    int ReadToRx(int n);
    // One read of up to n bytes into dst; on failure the pump runs and the result is -1.
    int ReadRaw(std::uint8_t *dst, int n);
    // Reads n further bytes into RxBuffer; true when the time-out ran out first. False also when
    // Stopped was set or the port closed meanwhile (with fewer bytes).
    bool WaitBytes(int n, int timeoutMs);
    // Waits for one byte: limit is milliseconds, or a number of reads when byCount is set.
    // Result: the last read's count (0 when nothing came or Stopped was set).
    int SendAndWait(const QByteArray &expected, const QByteArray &toSend, int limit, bool byCount);
    int SendCharAndWait(char expected, char toSend, int limit, bool byCount);
    // Reads and discards what waits on the line until it is quiet, Stopped is set, or it has
    // drained for AnswerTimeout (a line that never falls quiet must not hang the command).
    void DrainLine();
    void AppendChecksum();
    bool VerifyChecksum() const;

    // Controller commands: networkNumber is the two-character NUM_COUNT, serialNumber the
    // six-digit SNUM_COUNT; blankLineBefore puts an empty line before the first log line.
    bool SetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber);
    bool GetTime(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber);
    bool GetCounters(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber, CValue &target);
    bool CorrectCounters(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                         const CValue &amounts);
    bool ResetCount(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber, int door);
    bool GetParam(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber, CParameters &params);
    bool SetParam(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                  const CParameters &params);
    // Empties the controller's store of transactions into the day tables: each answer is stored
    // (all its rows or none) and only then confirmed. True when the controller reported an empty
    // store and the server was not stopped meanwhile.
    bool GetTrans(bool blankLineBefore, const QString &networkNumber, const QString &serialNumber,
                  TransactionStore &store);

    // The clock text of the last successful GetTime (the operator reads it in the log).
    const QString &LastControllerClock() const { return lastClock_; }

    bool IsStopped() const;
    const common::InterfaceTexts &Texts() const;
    const QString &Text(int index) const { return Texts()[index]; }
    // A line of this port (and of the controller when given); not preceded by an empty line
    // unless asked.
    void Log(bool isError, const QString &text, const QString &controller, bool blankLineBefore = false,
             int level = 1) const;
    // A frame dump: the prefix and every byte as two hex digits and a blank; a debug line.
    void Dump(const char *prefix, const std::uint8_t *bytes, int count, const QString &controller) const;

    QString Name;
    std::unique_ptr<serial::Stream> Handle;
    serial::LineSettings PortSettings;
    std::array<std::uint8_t, BufferSize> RxBuffer {};
    std::array<std::uint8_t, BufferSize> TxBuffer {};
    int TxCount = 0;
    int RxCount = 0;
    int BaudRate = 115200;
    bool Opened = false;
    int AnswerTimeout = 1000; // ms allowed for an answer byte
    int Attempts = 3;         // tries of one exchange
    // Lets the interface thread handle its events while a command waits; empty on the worker.
    std::function<void()> Pump;
    LinkContext Context;

protected:
    // What came back to a frame, in RxBuffer.
    enum class Reply {
        Answer,  // a complete short answer or answer frame (its checksum and serial not yet checked)
        Silence, // no byte at all
        BadData, // a wrong first byte, a length beyond the buffer, or an answer cut short
    };
    enum class AnswerShape {
        Short, // two bytes, whatever they are: "OK", 06 06
        Frame, // an answer frame, or 04 04
    };
    // Reads the answer to the frame just sent; the whole answer must arrive before deadline.
    Reply ReadAnswer(AnswerShape shape, std::chrono::steady_clock::time_point deadline);

    // One exchange of frames with its tries, silence rule, marks and closing lines.
    struct Exchange {
        bool reading = true;
        QByteArray select;                 // the select frame, checksum included
        std::function<QByteArray()> data;  // writing: the data, built when the data frame is built
        int tries = 3;
        int silentLimit = 2;               // after the tries, silent above this gives er09
        bool dumpAnswers = true;
        bool quietStopAfterData = false;   // a stop after the tries ends without a line
        bool emptyStoreAllowed = false;    // reading: 04 04 is an answer too
        bool badDataIsError = false;       // a wrong answer in the last try closes with er19, not er09
        int minLength = 3;                 // reading: a shorter answer is bad data
        std::function<void()> take;        // reading: takes the data out of RxBuffer
        int successText = -1;              // none: a success writes no line
        std::function<QString()> successSuffix; // text written right behind the success text
    };
    enum class Outcome { Failed, Done, EmptyStore };
    Outcome RunExchange(const Exchange &x, const QString &networkNumber, const QString &serialNumber);
    // The test before the tries: er25 when closed; false when closed or stopped.
    bool TestPort(const QString &networkNumber, bool blankLineBefore);

private:
    static int MillisecondsOfDay();
    // The clock of the line that the answer time-outs run on: the stream's, the steady clock
    // when there is none.
    std::chrono::steady_clock::time_point LineNow() const;
    // Reads into RxBuffer until it holds count bytes; false when the deadline passed, the line
    // failed, the port closed or Stopped was set first.
    bool ReadUntil(int count, std::chrono::steady_clock::time_point deadline, bool &lineFailed);

    QString lastClock_;
    bool closeLogged_ = false; // closed and said so since the last open
};

class TPortList {
public:
    static constexpr int MaxPorts = 100;

    explicit TPortList(const QStringList &names, LinkContext context = {});
    virtual ~TPortList();
    TPortList(const TPortList &) = delete;
    TPortList &operator=(const TPortList &) = delete;

    // False, with the list unchanged, while any port is open; otherwise one port per name.
    bool ReloadPorts(const QStringList &names);
    TCounterPort *GetPort(int index) const;
    // The first port whose name equals the text exactly ("03" does not find "3").
    TCounterPort *FindPort(const QString &name) const;
    // Names beyond MaxPorts are not added.
    void AddPort(const QString &name);
    // The pump for every port, for commands run on the interface thread.
    void SetPump(const std::function<void()> &pump);

    std::array<std::unique_ptr<TCounterPort>, MaxPorts> Ports;
    int Count = 0;
    LinkContext Context;
};

} // namespace server
