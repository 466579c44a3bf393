/*
 * The address dialog's window: a fixed-size frame with a bold label, an address field and Ok and
 * Cancel buttons. Every key passes through one event filter that is installed on the dialog and on
 * each of its children. F1, Enter, Return and Esc are swallowed on press and act only on release,
 * through FormKeyUp, and only if their press was seen since the dialog was last shown. showEvent
 * clears that record and puts the focus in the field. setVisible widens the frame for the caption
 * just before the dialog appears, and Ok and Cancel close it as Accepted or Rejected.
 */
#include "server/forms/ipform.h"

#include "common/widgets/dialogtexts.h"
#include "common/widgets/windowplace.h"
#include "platform/help/help.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

TIPForm::TIPForm(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("IPForm"));
    // The height stays 76; the width may still grow in setVisible.
    setFixedSize(kDesignedWidth, 76);
    setWindowTitle(QStringLiteral("Добавить адрес"));

    lbl = new QLabel(QStringLiteral("IP-адрес"), this);
    lbl->setObjectName(QStringLiteral("lbl"));
    QFont bold = lbl->font();
    bold.setBold(true);
    lbl->setFont(bold);
    lbl->setGeometry(8, 6, 226, 16);

    IPValue = new QLineEdit(this);
    IPValue->setObjectName(QStringLiteral("IPValue"));
    IPValue->setGeometry(8, 22, 226, 21);

    // The program's language: the caller sets the caption and the label.
    btnOk = new QPushButton(common::dialogTexts().ok, this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(78, 47, 75, 25);
    btnCancel = new QPushButton(common::dialogTexts().cancel, this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(159, 47, 75, 25);
    // With neither button default, Enter is not taken by a button and reaches the filter, which
    // decides between Ok and Cancel.
    for (QPushButton *b : {btnOk, btnCancel}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(btnOk, &QPushButton::clicked, this, &TIPForm::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &TIPForm::btnCancelClick);

    // The filter covers the dialog and the children that exist at this point.
    installEventFilter(this);
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

void TIPForm::setVisible(bool visible)
{
    // Wide enough for the window manager to show the caller's caption whole; the box and the
    // buttons keep their margins.
    if (visible) {
        // With the designed 242 the layout is the constructor's: Cancel at 242-8-75=159 and Ok at
        // 159-6-75=78. With a title bar needing 300, the label and field become 284 wide, Cancel
        // moves to 217 and Ok to 136.
        const int width = std::max(kDesignedWidth, common::titleBarWidth(this));
        setFixedSize(width, height());
        lbl->resize(width - 16, lbl->height());
        IPValue->resize(width - 16, IPValue->height());
        btnCancel->move(width - 8 - btnCancel->width(), btnCancel->y());
        btnOk->move(btnCancel->x() - 6 - btnOk->width(), btnOk->y());
    }
    QDialog::setVisible(visible);
}

void TIPForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A key pressed before this showing can no longer act on its release here.
    pressed_.clear();
    IPValue->setFocus();
}

void TIPForm::btnOkClick()
{
    done(QDialog::Accepted);
}

void TIPForm::btnCancelClick()
{
    done(QDialog::Rejected);
}

bool TIPForm::FormKeyUp(int key)
{
    switch (key) {
    case Qt::Key_F1:
        help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Tuning"));
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Ok from the address field; a button with the keyboard answers as it shows.
        if (focusWidget() == btnCancel)
            btnCancelClick();
        else
            btnOkClick();
        return true;
    case Qt::Key_Escape:
        btnCancelClick();
        return true;
    default:
        return false;
    }
}

bool TIPForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto *k = static_cast<QKeyEvent *>(event);
        const int key = k->key();
        const bool ours = key == Qt::Key_F1 || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
        if (ours) {
            // The press is swallowed so that the dialog's own Enter and Esc do not act twice.
            if (event->type() == QEvent::KeyPress) {
                // Auto-repeated presses record the key only once.
                if (!pressed_.contains(key))
                    pressed_.append(key);
            } else if (!k->isAutoRepeat() && pressed_.removeOne(key)) {
                FormKeyUp(key);
            }
            // Both press and release stop here, so no control ever sees these four keys.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
