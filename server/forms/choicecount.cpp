#include "server/forms/choicecount.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/modal.h"
#include "server/base/texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>

#include <algorithm>

namespace server {

TFormChoiceCount::TFormChoiceCount(QWidget *owner, bool withDoors) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormChoiceCount"));
    common::centreOnScreen(this);
    setFixedSize(315, 96);
    auto place = [this](QWidget *w, const char *name, int left, int top, int width, int height) {
        w->setParent(this);
        w->setObjectName(QString::fromLatin1(name));
        w->setGeometry(left, top, width, height);
    };
    btnOk = new QPushButton(this);
    place(btnOk, "btnOk", 35, 64, 100, 25);
    btnCancel = new QPushButton(this);
    place(btnCancel, "btnCancel", 179, 64, 100, 25);
    CountList = new QComboBox(this);
    place(CountList, "CountList", 91, 10, 214, 21);
    chkAll = new QCheckBox(this);
    place(chkAll, "chkAll", 16, 40, 115, 17);
    RzLabel1 = new QLabel(this);
    place(RzLabel1, "RzLabel1", 11, 13, 78, 13);
    DoorsList = new QComboBox(this);
    place(DoorsList, "DoorsList", 91, 34, 214, 21);
    DoorsList->hide();
    RzLabel2 = new QLabel(this);
    place(RzLabel2, "RzLabel2", 43, 37, 46, 13);
    RzLabel2->hide();
    QFont bold = font();
    bold.setBold(true);
    RzLabel1->setFont(bold);
    RzLabel2->setFont(bold);
    btnOk->setDefault(true);

    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(chkAll, &QCheckBox::clicked, this, &TFormChoiceCount::chkAllClick);
    if (withDoors)
        connect(CountList, &QComboBox::currentIndexChanged, this, &TFormChoiceCount::CountListChange);
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [this] { return HelpTopic(); });
}

QString TFormChoiceCount::HelpTopic() const
{
    static const char *topics[] = {"GetTrans", "GetTime", "SetTime", "GetParam", "SetParam", "ResetCount"};
    return Mode >= 1 && Mode <= 6 ? QString::fromLatin1(topics[Mode - 1]) : QString();
}

void TFormChoiceCount::Arrange()
{
    // The designed places, grown where a caption or a list line needs more room; the buttons
    // move up into the box's row when neither the box nor the door list shows.
    const bool doors = DoorsList->isVisibleTo(this);
    const bool box = chkAll->isVisibleTo(this);
    const int labelHeight = std::max(13, RzLabel1->sizeHint().height());
    int captions = RzLabel1->sizeHint().width();
    if (doors)
        captions = std::max(captions, RzLabel2->sizeHint().width());
    const int listLeft = std::max(91, 11 + captions + 4);
    RzLabel1->setGeometry(11, 13, listLeft - 4 - 11, labelHeight);
    const int door2 = RzLabel2->sizeHint().width();
    RzLabel2->setGeometry(std::min(43, listLeft - 4 - door2), 37, std::max(46, door2), labelHeight);

    int listWidth = std::max(214, width() - 10 - listLeft);
    for (QComboBox *list : {CountList, DoorsList})
        for (int i = 0; i < list->count(); ++i)
            listWidth = std::max(listWidth, list->fontMetrics().horizontalAdvance(list->itemText(i)) + 40);
    listWidth = std::min(listWidth, 600);
    CountList->setGeometry(listLeft, 10, listWidth, 21);
    DoorsList->setGeometry(listLeft, 34, listWidth, 21);
    const QSize boxNeeds = chkAll->sizeHint();
    chkAll->setGeometry(16, 40, std::max(115, boxNeeds.width()), std::max(17, boxNeeds.height()));

    const int formWidth = std::max(315, listLeft + listWidth + 10);
    const int grown = formWidth - 315;
    const int buttonTop = box || doors ? 64 : 40;
    for (QPushButton *b : {btnOk, btnCancel})
        b->resize(std::max(100, b->fontMetrics().horizontalAdvance(b->text()) + 24), 25);
    btnOk->move(35 + grown / 2, buttonTop);
    btnCancel->move(std::max(179 + grown / 2, btnOk->geometry().right() + 8), buttonTop);
    setFixedSize(std::max(formWidth, btnCancel->geometry().right() + 11), box || doors ? 96 : 72);
}

void TFormChoiceCount::chkAllClick()
{
    CountList->setEnabled(!CountList->isEnabled());
}

void TFormChoiceCount::CountListChange()
{
    if (Mode == 6)
        FillDoorList();
}

void TFormChoiceCount::FillDoorList()
{
    // The lists are off while the doors are read; the control that had the focus gets it back,
    // so the next arrow in the controller list moves on from there.
    const QPointer<QWidget> focused = focusWidget();
    const auto giveBack = qScopeGuard([&] {
        if (focused && focused->isEnabled() && !focused->hasFocus())
            focused->setFocus(Qt::OtherFocusReason);
    });
    btnOk->setEnabled(false);
    btnCancel->setEnabled(false);
    CountList->setEnabled(false);
    DoorsList->setEnabled(false);
    DoorsList->clear();
    bool failed = false;
    const QStringList lines = Doors ? Doors(CountList->currentText(), failed) : QStringList();
    btnCancel->setEnabled(true);
    CountList->setEnabled(true);
    if (failed || lines.isEmpty())
        return;
    DoorsList->addItems(lines);
    DoorsList->setEnabled(true);
    DoorsList->setCurrentIndex(0);
    btnOk->setEnabled(true);
    Arrange();
}

void TFormChoiceCount::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        btnCancel->click();
    QDialog::keyReleaseEvent(event);
}

std::optional<Choice> RunChoiceDialog(QWidget *owner, const ChoiceRequest &request, const common::InterfaceTexts &t)
{
    const bool doors = request.Mode == 6;
    TFormChoiceCount form(owner, doors);
    form.Mode = request.Mode;
    form.Doors = request.Doors;
    form.setWindowTitle(t[doors ? tx::cc4 : tx::cc1]);
    form.RzLabel1->setText(t[tx::cc2]);
    form.chkAll->setText(t[tx::cc3]);
    form.btnOk->setText(t[tx::sd2]);
    form.btnCancel->setText(t[tx::sd3]);
    if (doors) {
        form.chkAll->hide();
        form.RzLabel2->setText(t[tx::cc5]);
        form.RzLabel2->show();
        form.DoorsList->show();
        form.CountList->setEnabled(true);
    } else if (request.AllBox) {
        form.chkAll->setChecked(true);
        form.CountList->setEnabled(false);
    } else {
        form.chkAll->setChecked(false);
        form.chkAll->hide();
        form.CountList->setEnabled(true);
    }
    {
        const QSignalBlocker quiet(form.CountList);
        form.CountList->addItems(request.Controllers);
        form.CountList->setCurrentIndex(0);
    }
    form.Arrange();
    if (doors)
        form.FillDoorList();
    if (common::execModal(form) != QDialog::Accepted)
        return std::nullopt;
    Choice choice;
    choice.ControllerLine = form.CountList->currentText();
    choice.All = request.AllBox && form.chkAll->isChecked();
    choice.DoorLine = doors ? form.DoorsList->currentText() : QString();
    return choice;
}

} // namespace server
