#pragma once
// The directory rows of a site: its halls, controllers and doors, as the shipper and the
// reports read them.

#include "common/rows/record.h"

namespace rowmodel {

enum HallField { HallNumber, HallName, HallCapacity, HallFields };
inline constexpr std::array<const char *, HallFields> kHallFieldNames = {"NUM_AREA", "NAME_AREA", "CAPACITY"};
enum ControllerField { ControllerNumber, ControllerName, ControllerSerial, ControllerFields };
inline constexpr std::array<const char *, ControllerFields> kControllerFieldNames = {"NUM_COUNT", "NAME_COUNT", "SNUM_COUNT"};
enum DoorField { DoorController, DoorNumber, DoorName, DoorHall1, DoorHall2, DoorDirection, DoorFields };
inline constexpr std::array<const char *, DoorFields> kDoorFieldNames = {"NUM_COUNT", "NUM_DOOR",   "NAME_DOOR",
                                                                          "NUM_AREA_1", "NUM_AREA_2", "DIRECTION"};

struct Hall {
    QString number, name;                // as written, blanks cut
    std::optional<qint64> capacity;      // as the table layer reads it; unset: blank, not a number or no field
};
struct Controller {
    QString number, name, serial;
};
struct Door {
    QString controller, door, name, hall1, hall2;
    qint64 direction = 0;                // as the table layer reads it: blank, not a number or no field 0
};

// Each row's texts and numbers, or why it cannot be taken: a text that holds a NUL byte, a
// direction past a 32-bit integer. Columns of -1 read as blank (a field an older layout lacks).
std::optional<Broken> readHall(const Record &r, const std::array<int, HallFields> &col, Hall &out);
std::optional<Broken> readController(const Record &r, const std::array<int, ControllerFields> &col, Controller &out);
std::optional<Broken> readDoor(const Record &r, const std::array<int, DoorFields> &col, Door &out);

} // namespace rowmodel
