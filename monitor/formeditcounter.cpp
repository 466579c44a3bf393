/*
 * A small dialog for an amount and its sign: a number box from 0 to kMaxAmount, two radio buttons
 * for plus and minus, and OK and Cancel. The constructor sets no texts on the label, buttons or
 * title. Each showing measures the width again so the title fits, and arms the amount box to
 * select its contents whenever it gets the keyboard, until the first key is pressed.
 */
#include "monitor/formeditcounter.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/letters.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QValidator>

#include <algorithm>

namespace monitor {
namespace {

// The amount box: a typed number above the maximum becomes the maximum, shown as such, rather
// than losing the keystroke that made it too large.
class AmountBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

    // From the dialog's opening to the first key: whenever the keyboard comes to the box
    // meanwhile (a window manager may take the new dialog's activation away and give it back),
    // the amount is selected, so a typed number replaces it instead of joining it.
    bool selectOnFocus = false;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QSpinBox::focusInEvent(event);
        // Selecting after the base handler, so its own cursor placement does not undo the
        // selection.
        if (selectOnFocus)
            selectAll();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Any key ends the selecting: from then on focus coming back leaves the text as typed.
        selectOnFocus = false;
        QSpinBox::keyPressEvent(event);
    }

public:
    QValidator::State validate(QString &input, int &pos) const override
    {
        const QString typed = input.trimmed();
        const bool digits = !typed.isEmpty()
                         && std::all_of(typed.begin(), typed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        // Up to 18 digits always fit in a long long, so toLongLong cannot overflow; longer runs
        // are too large for any int maximum. With a maximum of 500, typing 731 shows 500 with the
        // cursor after it.
        if (digits && (typed.size() > 18 || typed.toLongLong() > maximum())) {
            input = QString::number(maximum());
            pos = int(input.size());
            return QValidator::Acceptable;
        }
        // Anything other than plain digits, including too-large text with a sign or spaces inside,
        // goes by the spin box's own rules.
        return QSpinBox::validate(input, pos);
    }
};

} // namespace

TFormEditCounter::TFormEditCounter(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormEditCounter"));
    // Installed before the first showing, so the dialog opens centred every time it is shown.
    common::centreOnScreen(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(318, 115);

    lbl = new QLabel(this);
    lbl->setObjectName(QStringLiteral("lbl"));
    QFont bold = lbl->font();
    bold.setBold(true);
    lbl->setFont(bold);

    CValue = new AmountBox(this);
    CValue->setObjectName(QStringLiteral("CValue"));
    CValue->setRange(0, kMaxAmount);
    CValue->setMinimumWidth(110);

    btnAdd = new QRadioButton(this);
    btnAdd->setObjectName(QStringLiteral("btnAdd"));
    btnMinus = new QRadioButton(this);
    btnMinus->setObjectName(QStringLiteral("btnMinus"));
    // One exclusive group: clicking the chosen sign again keeps it chosen.
    auto *signGroup = new QButtonGroup(this);
    // Both buttons start unchecked; the dialog sets no sign of its own.
    signGroup->setExclusive(true);
    signGroup->addButton(btnAdd);
    signGroup->addButton(btnMinus);
    QFont big = font();
    big.setBold(true);
    big.setPointSize(big.pointSize() * 2);
    lblPlus = new QLabel(QStringLiteral("+"), this);
    lblPlus->setFont(big);
    lblMinus = new QLabel(QStringLiteral("-"), this);
    lblMinus->setFont(big);

    btnOk = new QPushButton(this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto *grid = new QGridLayout(this);
    grid->addWidget(lbl, 0, 0, 1, 2);
    grid->addWidget(CValue, 1, 0, 1, 2);
    auto *signs = new QHBoxLayout;
    signs->addWidget(btnAdd);
    signs->addWidget(lblPlus);
    signs->addSpacing(12);
    signs->addWidget(btnMinus);
    signs->addWidget(lblMinus);
    // The sign buttons stand to the right of the label and the box, across both their rows.
    grid->addLayout(signs, 0, 2, 2, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 2, 0, 1, 3);

    connect(btnAdd, &QRadioButton::clicked, this, &TFormEditCounter::btnAddClick);
    connect(btnMinus, &QRadioButton::clicked, this, &TFormEditCounter::btnMinusClick);
    connect(CValue, &QSpinBox::valueChanged, this, &TFormEditCounter::CValueChange);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    common::dialogKeys(this, btnOk, btnCancel);
    common::helpOnF1(this, QStringLiteral("MonitorOvimetra"), [] { return QStringLiteral("IncDec"); });
}

void TFormEditCounter::setVisible(bool visible)
{
    if (visible) {
        // The title is measured here rather than in the constructor, which sets none; the height
        // stays 115.
        setFixedSize(std::max(318, common::titleBarWidth(this)), 115);
        static_cast<AmountBox *>(CValue)->selectOnFocus = true;
    }
    QDialog::setVisible(visible);
}

void TFormEditCounter::btnAddClick()
{
    // Keeps the two signs opposite: whichever is clicked decides the other.
    btnMinus->setChecked(!btnAdd->isChecked());
}

void TFormEditCounter::btnMinusClick()
{
    btnAdd->setChecked(!btnMinus->isChecked());
}

void TFormEditCounter::CValueChange()
{
    if (CValue->value() < 0)
        CValue->setValue(0);
    else if (CValue->value() > kMaxAmount)
        CValue->setValue(kMaxAmount);
}

} // namespace monitor
