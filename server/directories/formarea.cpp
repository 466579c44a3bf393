#include "server/directories/formarea.h"

#include "server/directories/placeholder.h"

namespace server {

TFormArea::TFormArea(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormArea"));
    buildPlaceholder(*this, QStringLiteral("Справочник залов"));
}

} // namespace server
