#include "server/core/mainform.h"

namespace server {

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Сервер Ovimetra"));
    resize(550, 185);
}

} // namespace server
