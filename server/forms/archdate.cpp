#include "server/forms/archdate.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace server {

TArchDate::TArchDate(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ArchDate"));
    common::centreOnScreen(this);
    auto *layout = new QVBoxLayout(this);
    txtDate = new QLabel(this);
    QFont bold = txtDate->font();
    bold.setBold(true);
    txtDate->setFont(bold);
    theDate = new QDateEdit(this);
    theDate->setCalendarPopup(true);
    theDate->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    layout->addWidget(txtDate);
    layout->addWidget(theDate);
    auto *row = new QHBoxLayout;
    btnOk = new QPushButton(this);
    btnOk->setDefault(true);
    btnCancel = new QPushButton(this);
    row->addWidget(btnOk);
    row->addWidget(btnCancel);
    layout->addLayout(row);
    connect(btnOk, &QPushButton::clicked, this, &TArchDate::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &TArchDate::btnCancelClick);
    setFixedSize(sizeHint());
    // The date, the calendar button and room to spare.
    theDate->setMinimumWidth(theDate->fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000")) + 48);
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [] { return QStringLiteral("Trans"); });
}

void TArchDate::btnOkClick()
{
    done(kOk);
}

void TArchDate::btnCancelClick()
{
    done(kCancel);
}

void TArchDate::setVisible(bool visible)
{
    if (visible) {
        setFixedSize(std::max(sizeHint().width(), common::titleBarWidth(this)), sizeHint().height());
    }
    QDialog::setVisible(visible);
}

void TArchDate::reject()
{
    done(kCancel);
}

} // namespace server
