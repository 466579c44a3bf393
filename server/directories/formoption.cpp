#include "server/directories/formoption.h"

#include "server/directories/placeholder.h"

namespace server {

TFormOption::TFormOption(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormOption"));
    buildPlaceholder(*this, QStringLiteral("Настройки"));
}

void TFormOption::btnSaveClick()
{
    accept();
}

} // namespace server
