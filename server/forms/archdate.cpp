#include "server/forms/archdate.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace server {

TArchDate::TArchDate(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ArchDate"));
    common::centreOnScreen(this);
    auto *layout = new QVBoxLayout(this);
    txtDate = new QLabel(this);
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

void TArchDate::reject()
{
    done(kCancel);
}

} // namespace server
