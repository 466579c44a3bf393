/*
 * Routes the programs' message boxes through one confirm form. The public box functions pick a
 * kind and pass the text to showConfirm, which chooses the window to sit over, centres the form
 * and runs it modally. That window is the owner's top-level window, or else the main window stored
 * by setMainWindow. RefuseField builds on ShowError and then returns the keyboard to the refused
 * field. The rest hand the dialogs their texts, fill a language list, report missing language
 * files and give the work area.
 */
#include "common/widgets/dialogs.h"

#include "common/language.h"
#include "common/widgets/application.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace common {
namespace {

// One slot shared by setMainWindow and mainWindow; being a QPointer, it reads null once the stored
// window is destroyed.
QPointer<QWidget> &mainWindowRef()
{
    static QPointer<QWidget> w;
    return w;
}

// Returns whatever execModal gives for the form; only AskConfirm looks at it, comparing it with
// TConfirmForm::Yes.
int showConfirm(int kind, const QString &message, QWidget *owner)
{
    // owner->window() lifts a control to its top-level window, so the box centres on the control's
    // dialog, not on the control itself.
    QWidget *over = owner ? owner->window() : mainWindow();
    TConfirmForm form(over);
    form.SetKind(kind);
    form.SetText(message);
    // Centred on its window (on the screen without one), and whole on the work area.
    placeWindow(&form, CentredOn(over));
    return execModal(form);
}

} // namespace

bool AskConfirm(const QString &question, QWidget *owner)
{
    return showConfirm(TConfirmForm::KindQuestion, question, owner) == TConfirmForm::Yes;
}

void ShowError(const QString &message, QWidget *owner)
{
    showConfirm(TConfirmForm::KindError, message, owner);
}

void ShowInfoBox(const QString &message, QWidget *owner)
{
    showConfirm(TConfirmForm::KindMessage, message, owner);
}

void ShowWarningBox(const QString &message, QWidget *owner)
{
    showConfirm(TConfirmForm::KindWarning, message, owner);
}

void RefuseField(QWidget *field, const QString &message)
{
    // The box runs its own event loop, during which the field may be deleted; the guard then reads
    // null and the focus steps are skipped.
    const QPointer<QWidget> guard(field);
    ShowError(message, field);
    if (!guard)
        return;
    field->setFocus(Qt::OtherFocusReason);
    // Only line edits and spin boxes get their text selected; any other field just takes the
    // focus.
    if (auto *line = qobject_cast<QLineEdit *>(field))
        line->selectAll();
    else if (auto *spin = qobject_cast<QAbstractSpinBox *>(field))
        spin->selectAll();
}

void setMainWindow(QWidget *window)
{
    mainWindowRef() = window;
}

QWidget *mainWindow()
{
    return mainWindowRef();
}


QRect WorkArea(const std::function<QRect()> &seam)
{
    // A given seam wins over the real screen; without a primary screen a fixed rectangle is
    // returned.
    if (seam)
        return seam();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return QRect(0, 0, 1024, 768);
}

void ApplyDialogTexts(const InterfaceTexts &texts)
{
    const auto text = [&texts](const char *key) { return texts[texts.indexOf(QString::fromLatin1(key))]; };
    DialogTexts dialog;
    dialog.yes = text("s8");
    dialog.no = text("s9");
    dialog.ok = text("sd2");
    dialog.error = text("s15");
    dialog.message = text("s17");
    dialog.question = text("s18");
    // Cancel is taken only when its key is found; otherwise the default already in DialogTexts
    // stays.
    if (const int cancel = texts.indexOf(QStringLiteral("sd3")); cancel >= 0)
        dialog.cancel = texts[cancel];
    setDialogTexts(dialog);
}

int FillLanguageList(QComboBox *list, const QString &programDir, const QString &suffix, const QString &configured,
                     const InterfaceTexts &inUse)
{
    QStringList entries;
    for (const QString &file : findLanguageFiles(programDir, suffix))
        entries << languageEntry(programDir, file);
    list->clear();
    list->addItems(entries);
    list->setCurrentIndex(selectedLanguageEntry(entries, programDir, configured, inUse));
    // With the configured file present, -1 means nothing needs guarding; otherwise the chosen row
    // is returned, e.g. 2 when selectedLanguageEntry picked the third entry.
    return languageFileExists(programDir, configured) ? -1 : list->currentIndex();
}

bool noLanguageFiles(const QString &programDir, const QString &suffix, QWidget *parent)
{
    // Any file found ends here with false and nothing shown.
    if (!findLanguageFiles(programDir, suffix).isEmpty())
        return false;
    // The failure is reported first, then the box waits for Ok.
    reportStartFailure(missingLanguageText());
    QMessageBox box(QMessageBox::Critical, QString(), missingLanguageText(), QMessageBox::Ok, parent);
    execModal(box);
    return true;
}

} // namespace common
