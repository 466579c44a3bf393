#include "common/widgets/modal.h"

#include <QDialog>
#include <QEventLoop>

namespace common {
namespace {
ModalHandler &handler()
{
    static ModalHandler h;
    return h;
}
} // namespace

int execModal(QDialog &dialog)
{
    if (handler())
        return handler()(dialog);
    return dialog.exec();
}

int execModeless(QDialog &dialog)
{
    if (handler())
        return handler()(dialog);
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec(QEventLoop::DialogExec);
    return dialog.result();
}

void setModalHandler(ModalHandler h)
{
    handler() = std::move(h);
}

} // namespace common
