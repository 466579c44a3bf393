#include "server/directories/formdoor.h"

#include "server/directories/placeholder.h"

namespace server {

TFormDoor::TFormDoor(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormDoor"));
    buildPlaceholder(*this, QStringLiteral("Справочник дверей"));
}

} // namespace server
