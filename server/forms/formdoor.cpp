#include "server/forms/formdoor.h"

#include "server/forms/placeholder.h"

namespace server {

TFormDoor::TFormDoor(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormDoor"));
    buildPlaceholder(*this, QStringLiteral("Справочник дверей"));
}

} // namespace server
