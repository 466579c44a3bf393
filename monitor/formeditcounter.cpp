#include "monitor/formeditcounter.h"

#include "platform/help/help.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

namespace monitor {

TFormEditCounter::TFormEditCounter(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FormEditCounter"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(318, 115);

    lbl = new QLabel(this);
    lbl->setObjectName(QStringLiteral("lbl"));
    QFont bold = lbl->font();
    bold.setBold(true);
    lbl->setFont(bold);

    CValue = new QSpinBox(this);
    CValue->setObjectName(QStringLiteral("CValue"));
    CValue->setRange(0, kMaxAmount);
    CValue->setMinimumWidth(110);

    btnAdd = new QRadioButton(this);
    btnAdd->setObjectName(QStringLiteral("btnAdd"));
    btnMinus = new QRadioButton(this);
    btnMinus->setObjectName(QStringLiteral("btnMinus"));
    // The two act as a pair through their own handlers.
    btnAdd->setAutoExclusive(false);
    btnMinus->setAutoExclusive(false);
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
}

void TFormEditCounter::btnAddClick()
{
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

void TFormEditCounter::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        help::showTopic(QStringLiteral("MonitorOvimetra"), QStringLiteral("IncDec"));
    QDialog::keyReleaseEvent(event);
}

} // namespace monitor
