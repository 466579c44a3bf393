#include "reports/app/mainform.h"

namespace reports {

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Отчеты Ovimetra"));
    resize(550, 185);
}

} // namespace reports
