#include "server/forms/pack.h"

#include "common/tables.h"

namespace server {

TPack::TPack(QWidget *owner, PackMode mode) : QDialog(owner), Mode(mode)
{
    setObjectName(QStringLiteral("Pack"));
}

int TPack::exec()
{
    if (Directory.isEmpty())
        return QDialog::Accepted;
    for (const tables::PackEntry &e : tables::packTables()) {
        if (!tables::PackTable(Directory, e.fileName, e.indexed, e.indexTag, e.indexExpression, e.isExpression))
            Skipped << e.fileName;
    }
    return QDialog::Accepted;
}

} // namespace server
