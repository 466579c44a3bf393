#pragma once
// The six texts of the confirmation dialog and the Cancel of the small dialogs. Each program's main window holds them among its
// interface texts and hands them over here whenever its language changes.

#include <QString>

namespace common {

struct DialogTexts {
    QString yes = QStringLiteral("Да");
    QString no = QStringLiteral("Нет");
    QString ok = QStringLiteral("Ок");
    QString error = QStringLiteral("Ошибка");
    QString message = QStringLiteral("Сообщение");
    QString question = QStringLiteral("Вопрос");
    QString cancel = QStringLiteral("Отмена");   // of the small dialogs that have no texts of their own
};

const DialogTexts &dialogTexts();
void setDialogTexts(const DialogTexts &texts);

} // namespace common
