/*
 * Builds the two small name dialogs: a list to pick one saved name from, and a bold label over a
 * one-line box for typing a new name. Both get their OK and Cancel buttons from buttonRow and
 * right-align them under the content. The captions are set only after a dialog is made, so each
 * showEvent measures the captions then and widens the buttons to fit. The names list also widens
 * as rows go in, as far as the screen allows.
 */
#include "reports/app/namedialogs.h"

#include "common/widgets/letters.h"
#include "common/widgets/formparts.h"
#include "common/widgets/placement.h"
#include "common/widgets/windowplace.h"
#include "platform/help/help.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace reports {
namespace {

// Hands the two new buttons back through the reference parameters. The returned layout has no
// parent yet, so the caller must add it to the dialog's layout.
QHBoxLayout *buttonRow(QDialog *dialog, QPushButton *&ok, QPushButton *&cancel)
{
    ok = new QPushButton(dialog);
    ok->setObjectName(QStringLiteral("btnOk"));
    // As the default button, OK is the one that Enter presses.
    ok->setDefault(true);
    cancel = new QPushButton(dialog);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    common::dialogKeys(dialog, ok, cancel);
    auto *row = new QHBoxLayout;
    // The stretch takes the free width on the left, which keeps both buttons at the right edge.
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// The captions, set by the caller after the dialog is made, whole with the style's margins
// (the style's hint can be a few pixels short of a long caption).
void fitButtons(std::initializer_list<QPushButton *> buttons)
{
    for (QPushButton *b : buttons) {
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        // The caption's width plus the style's margin on each side. A caption 60 px wide with a 6
        // px margin gives a minimum width of 72 px.
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin);
    }
}

} // namespace

TFormNamesReport::TFormNamesReport(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormNamesReport"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    resize(300, 260);
    ListNames = new QListWidget(this);
    ListNames->setObjectName(QStringLiteral("ListNames"));
    // A double-click on a name ends the dialog the same way OK does.
    connect(ListNames, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    // Every name whole, up to its 50 characters: names that differ only at the end are told
    // apart. The dialog widens with its list, as far as the screen allows.
    connect(ListNames->model(), &QAbstractItemModel::rowsInserted, this, [this] {
        // Every insertion measures all rows again, not only the new ones, so the width always fits
        // the longest name in the list.
        QStringList names;
        for (int i = 0; i < ListNames->count(); ++i)
            names << ListNames->item(i)->text();
        // Keeps 40 px of the screen's work area free. On a 1920 px work area the list is at most
        // 1880 px wide, however long the names are.
        const int room = common::screenWorkArea().width() - 40;
        ListNames->setMinimumWidth(std::min(common::listWidthFor(ListNames, names), room));
    });
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(ListNames);
    layout->addLayout(buttonRow(this, btnOk, btnCancel));
    common::placeWindow(this, common::Centred);
}

QString TFormNamesReport::SelectedName() const
{
    const QListWidgetItem *item = ListNames->currentItem();
    // The list can have a current item that is not selected, so a bare current item would not
    // count as a choice. In that case, or when there is no current item, the result is an empty
    // string.
    return item && item->isSelected() ? item->text() : QString();
}

void TFormNamesReport::showEvent(QShowEvent *event)
{
    // The captions are known only by now, so the measuring cannot happen in the constructor.
    fitButtons({btnOk, btnCancel});
    QDialog::showEvent(event);
}

void TFormEnterName::showEvent(QShowEvent *event)
{
    fitButtons({btnOk, btnCancel});
    QDialog::showEvent(event);
}

void TFormNamesReport::keyReleaseEvent(QKeyEvent *event)
{
    // F1 opens this dialog's help topic. The key is still passed on to QDialog afterwards.
    if (event->key() == Qt::Key_F1)
        help::showTopic(QStringLiteral("ReportOvimetra"), QStringLiteral("NamesReport"));
    QDialog::keyReleaseEvent(event);
}

TFormEnterName::TFormEnterName(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormEnterName"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    lbl = new QLabel(this);
    lbl->setObjectName(QStringLiteral("lbl"));
    // Works on a copy of the label's font, so only this label turns bold.
    QFont f = lbl->font();
    f.setBold(true);
    lbl->setFont(f);
    txtName = new QLineEdit(this);
    txtName->setObjectName(QStringLiteral("txtName"));
    // The box refuses typed or pasted text beyond kMaxReportName characters.
    txtName->setMaxLength(kMaxReportName);
    // A name of the full length whole, in the box's own font.
    txtName->setMinimumWidth(common::textBoxWidthFor(txtName, kMaxReportName));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lbl);
    layout->addWidget(txtName);
    layout->addLayout(buttonRow(this, btnOk, btnCancel));
    common::placeWindow(this, common::Centred);
}

void TFormEnterName::setTexts(const common::InterfaceTexts &texts)
{
    // Only the entry dialog has this method. The list dialog's captions are set by its caller.
    setWindowTitle(texts[tx::vp21]);
    lbl->setText(texts[tx::vp22]);
    btnOk->setText(texts[tx::sd2]);
    btnCancel->setText(texts[tx::sd3]);
}

} // namespace reports
