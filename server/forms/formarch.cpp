#include "server/forms/formarch.h"

#include "server/forms/placeholder.h"

namespace server {

TFormArch::TFormArch(QWidget *owner, const QDate &date) : QDialog(owner), Date(date)
{
    setObjectName(QStringLiteral("FormArch"));
    buildPlaceholder(*this, date.toString(QStringLiteral("dd.MM.yyyy")));
}

} // namespace server
