#pragma once
// The controller frames and the data blocks they carry. Pure functions, no I/O: the port builds
// its frames with them and checks what it received; the simulator and the fuzz target use the
// same code.
//
// Frames: a select frame (02 AA BB CC DD EE FF, address twice, command twice, checksum), a data
// frame (01, length, data, 03, checksum), an answer frame (01, length, serial, data, end byte,
// checksum) and the two-byte short answers "OK", 06 06 and 04 04.

#include "server/link/records.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace common {
class InterfaceTexts;
}

namespace server::link {

using Bytes = std::span<const std::uint8_t>;

namespace code {
enum : std::uint8_t {
    SetTime = 0x20,
    GetTime = 0x21,
    CorrectCounters = 0x22,
    GetParam = 0x23,
    ConfirmTrans = 0x24,
    GetCounters = 0x25,
    ResetCount = 0x26,
    GetTrans = 0x27,
};
}

// The bytes that open and close data and answer frames, and the two-byte short answers.
namespace mark {
constexpr std::uint8_t FrameStart = 0x01;
constexpr std::uint8_t FrameEnd = 0x03;
constexpr std::uint8_t EmptyStore = 0x04; // 04 04: the controller stores no transaction
constexpr std::uint8_t Accepted = 0x06;   // 06 06: the data frame was taken
constexpr std::uint8_t Ready1 = 'O';      // "OK": send the data frame
constexpr std::uint8_t Ready2 = 'K';
} // namespace mark

constexpr int ShortAnswerSize = 2;
// An answer frame: 01 and two length bytes, then L bytes (serial number and data), the end byte
// and the checksum.
constexpr int AnswerHeaderSize = 3;
constexpr int AnswerTrailerSize = 2;
constexpr int SerialSize = 3;

constexpr int SelectFrameSize = 12;
constexpr int SerialSelectFrameSize = 16;
constexpr int ClockBlockSize = 7;
constexpr int CountersBlockSize = 24;
constexpr int ParamBlockSize = 46;
// Data lengths (L) of full answers: serial number and data.
constexpr int ClockAnswerLength = 3 + ClockBlockSize;      // 10
constexpr int CountersAnswerLength = 3 + CountersBlockSize; // 27
constexpr int ParamAnswerLength = 53;
// A parameter answer holds every field but the alarm ones from this length on.
constexpr int ParamAnswerBaseLength = 47;
constexpr std::uint32_t MaxCounterAmount = 0xFFFFFF;

// 8-bit sum with end-around carry: s := s + b, minus 255 when it passes 255.
std::uint8_t checksum(Bytes bytes);

// A two-character number read as one hexadecimal byte ("12" gives 0x12); not a hex number: 0.
std::uint8_t hexByte(const QString &text);
// The network number as the address byte of a select frame.
std::uint8_t addressByte(const QString &networkNumber);
// Characters 1-2, 3-4 and 5-6 of the serial number, each as one hexadecimal byte.
std::array<std::uint8_t, 3> serialBytes(const QString &serialNumber);

QByteArray selectFrame(std::uint8_t address, std::uint8_t command);
QByteArray selectBySerialFrame(const QString &serialNumber);
QByteArray dataFrame(const QByteArray &data);

// Every byte as two upper-case hex digits followed by a blank ("02 AA ").
QString hexDump(Bytes bytes);
// A byte's two nibbles, each as its decimal value: 0x05 gives "05", 0x1A gives "110".
QString nibbleText(std::uint8_t byte);
// Serial number of bytes 3 to 5 of an answer, by nibbles; empty when the answer is shorter.
QString answerSerialText(Bytes frame);

// A complete answer frame as it came off the line. Data offsets count from the serial number
// (data offset 0 = frame offset 3); only bytes inside the announced length are given out, never
// the end byte, the checksum or anything beyond what was received.
class AnswerFrame {
public:
    // Empty when the bytes do not start with 01 and a length, or are shorter than the length says.
    static std::optional<AnswerFrame> parse(Bytes frame);

    int length() const { return length_; } // L
    bool checksumOk() const;
    bool has(int offset, int count = 1) const { return offset >= 0 && count >= 0 && offset + count <= length_; }
    std::uint8_t at(int offset) const { return has(offset) ? frame_[size_t(3 + offset)] : 0; }
    std::uint16_t u16(int offset) const { return std::uint16_t(at(offset) | (at(offset + 1) << 8)); }
    Bytes bytes() const { return frame_; }

private:
    // A copy: the receive buffer it came from is reused by the next exchange.
    AnswerFrame(Bytes frame, int length) : frame_(frame.begin(), frame.end()), length_(length) {}
    std::vector<std::uint8_t> frame_;
    int length_ = 0;
};

// Clock: seconds, minutes, hours, weekday (1 Sunday .. 7 Saturday), day, month, year % 100, BCD.
std::array<std::uint8_t, ClockBlockSize> clockBlock(const QDateTime &when);
// "hh:mm:ss, <weekday>, dd.mm.yy" from a clock block by nibbles; ", ??????? , " stands for the
// weekday part when the weekday byte is outside 1 to 7.
QString controllerClockText(const std::array<std::uint8_t, ClockBlockSize> &block, const common::InterfaceTexts &texts);
// Name of a weekday number 1 (Sunday) to 7 (Saturday); empty otherwise.
QString weekdayName(int number, const common::InterfaceTexts &texts);
// The PC clock as the clock setting logs it: the system's long time format, the weekday, and
// day, month and two-digit year joined by the system's date separator.
QString pcClockText(const QDateTime &when, const common::InterfaceTexts &texts);

// Counters 1 to 8 as three bytes each, low byte first. Amounts outside 0 to 16777215 are
// clamped: a three-byte field cannot carry them.
std::array<std::uint8_t, CountersBlockSize> countersBlock(const CValue &amounts);
// Counters from a counters answer: counter k from data offsets 3k .. 3k+2 while all three lie
// inside the answer, at most eight. Result: the number of counters set.
int takeCounters(const AnswerFrame &answer, CValue &target);

// The parameter write's data, built from the record.
std::array<std::uint8_t, ParamBlockSize> paramBlock(const QString &serialNumber, const QString &networkNumber,
                                                    const CParameters &p);
// Fills the record from a parameter answer. The alarm fields of a door are taken only when the
// answer holds them. False, with the record unchanged, when the answer is shorter than the
// fields every answer carries.
bool takeParams(const AnswerFrame &answer, CParameters &p);

// "hh:mm" as two BCD bytes, minutes first; a text of another shape gives 00 00.
std::array<std::uint8_t, 2> timeBytes(const QString &hhmm);
// 0 to 9999 as two BCD bytes, the last two digits first; values outside are clamped.
std::array<std::uint8_t, 2> fourDigitBytes(std::int32_t value);

} // namespace server::link
