#include "common/widgets/dialogs.h"

#include "common/language.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace common {
namespace {

QPointer<QWidget> &mainWindowRef()
{
    static QPointer<QWidget> w;
    return w;
}

int showConfirm(int kind, const QString &message)
{
    TConfirmForm form(mainWindow());
    form.SetKind(kind);
    form.SetText(message);
    if (QWidget *main = mainWindow()) {
        const QRect mg = main->frameGeometry();
        const QSize ds = form.frameGeometry().size();
        form.move(mg.left() + (mg.width() - ds.width()) / 2, mg.top() + (mg.height() - ds.height()) / 2);
    }
    return execModal(form);
}

} // namespace

bool AskConfirm(const QString &question)
{
    return showConfirm(TConfirmForm::KindQuestion, question) == TConfirmForm::Yes;
}

void ShowError(const QString &message)
{
    showConfirm(TConfirmForm::KindError, message);
}

void ShowInfoBox(const QString &message)
{
    showConfirm(TConfirmForm::KindMessage, message);
}

void setMainWindow(QWidget *window)
{
    mainWindowRef() = window;
}

QWidget *mainWindow()
{
    return mainWindowRef();
}


bool noLanguageFiles(const QString &programDir, const QString &suffix, QWidget *parent)
{
    if (!findLanguageFiles(programDir, suffix).isEmpty())
        return false;
    QMessageBox box(QMessageBox::Critical, QString(), missingLanguageText(), QMessageBox::Ok, parent);
    execModal(box);
    return true;
}

} // namespace common
