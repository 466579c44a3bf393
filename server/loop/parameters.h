#pragma once
// A controller's parameter block as the directories give it before it is written, and the
// names of the display information types.

#include "common/language.h"
#include "server/link/records.h"

#include <QString>
#include <QStringList>

namespace server {

struct ParameterBuild {
    enum Outcome {
        Ok,
        DoorTableError,   // SP_DOOR cannot be opened or read: an error line for the log
        NoDoors,          // no SP_DOOR row for the controller: a message for the operator
        DoorFieldError,   // a door field cannot be read: a message for the operator
        AreaTableError,   // SP_AREA cannot be opened or read: an error line for the log
        AreaFieldError,   // a hall field cannot be read: a message for the operator
    };
    Outcome outcome = Ok;
    QString message;   // the text to log or show; empty when Ok
};

// A block with its defaults and the configured sensitivities in both doors.
CParameters DefaultParameters(const QString &number, qint32 sensCloseDef, qint32 sensOpenDef);

// Fills block (made by DefaultParameters) from the doors of block.Number in SP_DOOR, blocked
// doors included with their alarm off, and the reset times of their halls in SP_AREA. The
// controller number and the hall numbers are compared as values, never put into query text.
ParameterBuild BuildParameters(const QString &dir, CParameters &block, const common::InterfaceTexts &texts);

// The seven names of the display information types 0 to 6.
QStringList MakeIndicatorNames(const common::InterfaceTexts &texts);
// The name of a type; "error value" for a type outside 0 to 6.
QString GetIndicatorName(const QStringList &names, qint32 type);

} // namespace server
