#include "server/directories/pack.h"

namespace server {

TPack::TPack(QWidget *owner, quint8 mode) : QDialog(owner), Mode(mode)
{
    setObjectName(QStringLiteral("Pack"));
}

int TPack::exec()
{
    return QDialog::Accepted;
}

} // namespace server
