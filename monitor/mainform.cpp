#include "monitor/mainform.h"

namespace monitor {

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Монитор Ovimetra"));
    resize(550, 185);
}

} // namespace monitor
