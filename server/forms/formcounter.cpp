#include "server/forms/formcounter.h"

#include "server/forms/placeholder.h"

namespace server {

TFormCounter::TFormCounter(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormCounter"));
    buildPlaceholder(*this, QStringLiteral("Справочник контроллеров"));
}

} // namespace server
