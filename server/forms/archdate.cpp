#include "server/forms/archdate.h"

#include "platform/help/help.h"

#include <QDateEdit>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace server {

TArchDate::TArchDate(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ArchDate"));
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
}

void TArchDate::showEvent(QShowEvent *event)
{
    // The size is fixed once the caller has set the texts: every text whole, the caption too
    // (with room for the title bar's icon and buttons).
    layout()->activate();
    QFont title = font();
    title.setBold(true);
    const int captionWidth = QFontMetrics(title).horizontalAdvance(windowTitle()) + 140;
    setFixedSize(std::max(sizeHint().width(), captionWidth), sizeHint().height());
    QDialog::showEvent(event);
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

void TArchDate::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Trans"));
    QDialog::keyReleaseEvent(event);
}

} // namespace server
