#include "server/forms/formoption.h"

#include "server/forms/placeholder.h"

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
