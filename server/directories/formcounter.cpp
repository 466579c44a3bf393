#include "server/directories/formcounter.h"

#include "server/directories/placeholder.h"

namespace server {

TFormCounter::TFormCounter(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormCounter"));
    buildPlaceholder(*this, QStringLiteral("Справочник контроллеров"));
}

} // namespace server
