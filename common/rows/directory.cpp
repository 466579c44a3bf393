#include "common/rows/directory.h"

namespace rowmodel {

namespace {

template <size_t N>
std::optional<Broken> texts(const Record &r, const std::array<int, N> &col, const std::array<const char *, N> &names,
                            std::initializer_list<std::pair<size_t, QString *>> to)
{
    for (const auto &[field, out] : to) {
        if (nulInText(r.raw(col[field])))
            return Broken{QLatin1String(names[field]), QStringLiteral("holds a NUL byte")};
        *out = r.text(col[field]);
    }
    return std::nullopt;
}

} // namespace

std::optional<Broken> readHall(const Record &r, const std::array<int, HallFields> &col, Hall &out)
{
    if (auto b = texts(r, col, kHallFieldNames, {{HallNumber, &out.number}, {HallName, &out.name}}))
        return b;
    const db::Value cap = r.value(col[HallCapacity]);
    out.capacity = cap.isNull() ? std::nullopt : std::optional<qint64>(cap.toInteger());
    return std::nullopt;
}

std::optional<Broken> readController(const Record &r, const std::array<int, ControllerFields> &col, Controller &out)
{
    return texts(r, col, kControllerFieldNames,
                 {{ControllerNumber, &out.number}, {ControllerName, &out.name}, {ControllerSerial, &out.serial}});
}

std::optional<Broken> readDoor(const Record &r, const std::array<int, DoorFields> &col, Door &out)
{
    if (auto b = texts(r, col, kDoorFieldNames,
                       {{DoorController, &out.controller}, {DoorNumber, &out.door}, {DoorName, &out.name},
                        {DoorHall1, &out.hall1}, {DoorHall2, &out.hall2}}))
        return b;
    // as the table layer reads it: blank or not a number 0, a fraction rounded
    out.direction = r.value(col[DoorDirection]).toInteger();
    if (out.direction < -2147483648LL || out.direction > 2147483647LL)
        return Broken{QLatin1String(kDoorFieldNames[DoorDirection]), QStringLiteral("is past the range of an integer")};
    return std::nullopt;
}

} // namespace rowmodel
