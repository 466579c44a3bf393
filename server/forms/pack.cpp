/*
 * Packs each table of tables::packTables in list order, naming the current table in the label and
 * advancing the progress bar. Texts come from the given InterfaceTexts, or else from a built-in
 * set of the server's language keys. At start-up a failure is recorded in Skipped and passed to
 * Log. From the menu a box asks Cancel, Retry or Skip. exec returns Accepted after the whole list,
 * or Rejected on Cancel, with the current and every later table added to Skipped.
 */
#include "server/forms/pack.h"

#include "common/language.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "common/widgets/windowplace.h"
#include "common/tables.h"
#include "platform/files/files.h"
#include "platform/help/help.h"
#include "server/base/texts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>

namespace server {

namespace {

int captionKey(const QString &key)
{
    if (key == u"nt2")
        return tx::nt2;
    if (key == u"nt3")
        return tx::nt3;
    if (key == u"nt4")
        return tx::nt4;
    // Any key other than nt2, nt3 or nt4 gives the nt5 caption.
    return tx::nt5;
}

} // namespace

TPack::TPack(QWidget *owner, PackMode mode, const common::InterfaceTexts *texts) : QDialog(owner), Mode(mode), texts_(texts)
{
    setObjectName(QStringLiteral("Pack"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(362, 97);
    setWindowTitle(text(tx::s16));
    auto *layout = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Procent = new QProgressBar(this);
    Procent->setRange(0, 100);
    Procent->setValue(0);
    layout->addWidget(Label1);
    layout->addWidget(Procent);
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [] { return QStringLiteral("Pack"); });
    common::centreOnScreen(this);
    const tables::PackEntry &first = tables::packTables().front();
    // The label names the first table of the list before exec starts.
    Label1->setText(text(tx::s11).replace(QStringLiteral("%s"), text(captionKey(first.captionKey))));
}

QString TPack::text(int key) const
{
    if (texts_)
        return (*texts_)[key];
    // The built-in set is built on first use and then shared by every TPack.
    static const common::InterfaceTexts builtIn(serverLanguageKeys());
    return builtIn[key];
}

QString TPack::failure(const QString &caption, const QString &systemReason, int systemError,
                       const QString &refused) const
{
    // The file or folder refused, the reason in the program's language and what to do.
    static const common::InterfaceTexts builtIn(serverLanguageKeys());
    const common::RefusalTexts words = refusalTexts(texts_ ? *texts_ : builtIn);
    return text(tx::s12).replace(QStringLiteral("%s"), caption)
           + common::RefusalDetail(words, systemError, systemReason, refused);
}

int TPack::askFailure(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, text(tx::s15), message, QMessageBox::NoButton, this);
    // One role for the three, so that they stand in this order whatever the desktop's button order.
    const auto add = [&](int key) {
        return box.addButton(QStringLiteral("  ") + text(key) + QStringLiteral("  "), QMessageBox::ActionRole);
    };
    QPushButton *cancel = add(tx::sd3);
    QPushButton *retry = add(tx::s19);
    QPushButton *skip = add(tx::s20);
    box.setDefaultButton(retry);
    box.setEscapeButton(cancel);
    // Over the pack window, as every box over its window, also while that window is being framed.
    common::placeWindow(&box, common::CentredOn(this));
    common::execModal(box);
    if (box.clickedButton() == retry)
        return QMessageBox::Retry;
    if (box.clickedButton() == skip)
        return QMessageBox::Ignore;
    return QMessageBox::Cancel;
}

int TPack::exec()
{
    // Without a directory the window is never shown and Skipped stays empty.
    if (Directory.isEmpty())
        return QDialog::Accepted;
    show();
    const std::vector<tables::PackEntry> &list = tables::packTables();
    for (size_t i = 0; i < list.size(); ++i) {
        const tables::PackEntry &e = list[i];
        const QString caption = text(captionKey(e.captionKey));
        Label1->setText(text(tx::s11).replace(QStringLiteral("%s"), caption));
        // Lets the label repaint before PackTable blocks the event loop.
        QApplication::processEvents();
        // A non-indexed table whose .dbf is absent, matched without regard to case, is passed over
        // silently: it is neither added to Skipped nor counted in the progress.
        if (!e.indexed && files::findNoCase(Directory, e.fileName + QStringLiteral(".dbf")).isEmpty())
            continue;   // no result table yet
        bool firstAttempt = true;
        for (;;) {
            QString why;
            int err = 0;
            QString refused;
            if (tables::PackTable(Directory, e.fileName, e.indexed, e.indexTag, e.indexExpression, e.isExpression,
                                  &why, &err, &refused)) {
                // Only a first-try success moves the bar: 25 more, or 100 for the last entry. Four
                // tables all packed at once give 25, 50, 75 and 100; a table packed after a retry,
                // or skipped, adds nothing.
                if (firstAttempt)
                    Procent->setValue(i + 1 == list.size() ? 100 : Procent->value() + 25);
                QApplication::processEvents();
                break;
            }
            // Start-up never asks a question; the table is skipped and the loop goes on.
            if (Mode == PackMode::StartUp) {
                Skipped << e.fileName;
                if (Log)
                    Log(failure(caption, why, err, refused));
                break;
            }
            const int answer = askFailure(failure(caption, why, err, refused));
            if (answer == QMessageBox::Retry) {
                firstAttempt = false;
                continue;
            }
            // Skip and Cancel both list the current table as skipped.
            Skipped << e.fileName;
            if (answer == QMessageBox::Ignore)
                break;
            // Cancel lists every later table by name, including any whose file does not exist.
            for (size_t rest = i + 1; rest < list.size(); ++rest)
                Skipped << list[rest].fileName;
            hide();
            return QDialog::Rejected;
        }
    }
    hide();
    return QDialog::Accepted;
}

} // namespace server
