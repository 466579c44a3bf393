#pragma once
// Plain records that the controller commands read and fill: the counters of one controller,
// how to reach one controller, and one controller's parameter block.

#include <QString>

#include <array>
#include <cstdint>

namespace server {

// The last counters of one controller, or the eight amounts of a correction.
class CValue {
public:
    CValue() = default;
    explicit CValue(QString number) : Number(std::move(number)) {}

    // Counters 1 to 8 and Status to 0; the number stays.
    void Clear();
    // Index 1 to 8; any other index leaves the record unchanged. Wraps like 32-bit arithmetic.
    void AddCounter(int index, std::int32_t amount);
    // Counter 1 to 8; 0 for any other index.
    std::int32_t GetCounter(int index) const;
    // Index 1 to 8; any other index changes nothing.
    void SetCounter(int index, std::int32_t value);

    bool operator==(const CValue &) const = default;

    QString Number;
    std::array<std::int32_t, 8> Counters {}; // counter k at Counters[k - 1]
    std::int32_t Status = 0;                 // 0, or ReadFailedStatus after a failed reading
};

// Status of a controller whose last reading failed.
constexpr std::int32_t ReadFailedStatus = 2512;

// How to reach one controller; built from a row of the controller directory.
struct Counter {
    Counter() = default;
    Counter(QString number, QString serial, std::int32_t port, QString baud = QStringLiteral("115200"))
        : Number(std::move(number)), Port(port), Serial(std::move(serial)), Baud(std::move(baud))
    {
    }

    QString Number;      // network number, two characters
    std::int32_t Port = 0;
    QString Serial;      // six digits
    QString Baud = QStringLiteral("115200");
};

// The parameters of one door of a controller.
struct DoorParameters {
    std::int32_t Period = 0;               // event sampling period, seconds
    QString TimeNull = QStringLiteral("00:00"); // reset time of the display counters
    std::int32_t BeginIn = 0;              // display counter 1->2 after a reset
    std::int32_t BeginOut = 0;             // display counter 2->1 after a reset
    bool NeedNull = true;
    std::int32_t Indicator1 = 2;           // information type of display row 1 (0..6)
    std::int32_t Indicator2 = 3;           // ... of display row 2
    std::int32_t SensClose = 128;
    std::int32_t SensOpen = 128;
    QString Area1 = QStringLiteral("00");  // hall on side 1; selects rows only, never sent
    QString Area1TimeNull = QStringLiteral("00:00");
    bool Area1NeedNull = true;
    QString Area2 = QStringLiteral("00");
    QString Area2TimeNull = QStringLiteral("00:00");
    bool Area2NeedNull = true;
    std::int32_t BlockTime = 0;            // alarm time-out on wilful covering, seconds
    bool BlockBeep = false;

    bool operator==(const DoorParameters &) const = default;
};

// One controller's parameter block.
struct CParameters {
    CParameters() = default;
    explicit CParameters(QString number) : Number(std::move(number)) {}

    QString Number;           // network number; a read replaces it with the controller's
    DoorParameters Door1;
    DoorParameters Door2;
    QString Version;          // filled by a read only
    std::int32_t TransCount = 0;
    std::int32_t FreeCount = 0;

    bool operator==(const CParameters &) const = default;
};

} // namespace server
