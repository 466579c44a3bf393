#include "server/forms/formarea.h"

#include "server/forms/placeholder.h"

namespace server {

TFormArea::TFormArea(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormArea"));
    buildPlaceholder(*this, QStringLiteral("Справочник залов"));
}

} // namespace server
