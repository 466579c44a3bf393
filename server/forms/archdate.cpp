#include "server/forms/archdate.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace server {

namespace {

// A date typed as people type it, "20.09.2026": the date edit moves on by itself once a day or a
// month can take no more digits, and a dot typed after that moved it once more, into the year,
// which then took the month's digits. A dot right after such a move is the move already made.
class TypedDateEdit : public QDateEdit {
public:
    using QDateEdit::QDateEdit;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const QString text = event->text();
        const bool separator = text.size() == 1 && QStringLiteral(".,/-").contains(text[0]);
        if (separator && std::exchange(moved_, false)) {
            event->accept();
            return;
        }
        const int before = currentSectionIndex();
        QDateEdit::keyPressEvent(event);
        moved_ = text.size() == 1 && text[0].isDigit() && currentSectionIndex() != before;
    }
    void focusInEvent(QFocusEvent *event) override
    {
        moved_ = false;
        QDateEdit::focusInEvent(event);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        moved_ = false;
        QDateEdit::mousePressEvent(event);
    }

private:
    bool moved_ = false;   // the last key was a digit that took the cursor to the next part
};

} // namespace

TArchDate::TArchDate(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ArchDate"));
    common::centreOnScreen(this);
    auto *layout = new QVBoxLayout(this);
    txtDate = new QLabel(this);
    QFont bold = txtDate->font();
    bold.setBold(true);
    txtDate->setFont(bold);
    theDate = new TypedDateEdit(this);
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
