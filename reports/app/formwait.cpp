/*
 * Builds the frameless wait window: a pale-green panel with the waiting text, an elapsed-time
 * label and Cancel, sized to its text when built and again before each showing. Timer1 ticks once
 * a second while it runs, carries the Seconds, Minutes and Hours counters over, and handles
 * pending events. Cancel, Esc and a close by the window manager all set CancelFlag, which the run
 * reads.
 */
#include "reports/app/formwait.h"

#include "common/widgets/placement.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace reports {

TFormWait *FormWait = nullptr;

TFormWait::TFormWait(QWidget *owner) : QWidget(owner, Qt::Window | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("FormWait"));
    resize(kDesignedSize);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xc0, 0xdc, 0xc0));   // a pale green
    setPalette(pal);

    // The border sits outside the layout and covers the whole window, so fitText resets its
    // geometry whenever the size changes.
    auto *border = new QFrame(this);
    border->setObjectName(QStringLiteral("RzBorder1"));
    border->setFrameStyle(QFrame::Panel | QFrame::Raised);
    border->setGeometry(rect());
    border_ = border;

    lbl = new QLabel(QStringLiteral("Ждите... Идет обработка данных"), this);
    lbl->setObjectName(QStringLiteral("lbl"));
    QFont f = lbl->font();
    f.setPixelSize(16);
    lbl->setFont(f);
    lbl->setAlignment(Qt::AlignCenter);
    // A text longer than a line wraps and the window grows for it.
    lbl->setWordWrap(true);
    lblTime = new QLabel(QStringLiteral("00:00:00"), this);
    lblTime->setObjectName(QStringLiteral("lblTime"));
    // Only lblTime takes the bold copy; lbl already holds the 16-pixel font without it.
    f.setBold(true);
    lblTime->setFont(f);
    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    layout->addWidget(lbl);
    auto *row = new QHBoxLayout;
    row->addWidget(lblTime);
    row->addStretch();
    row->addWidget(btnCancel);
    layout->addLayout(row);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TFormWait::Timer1Timer);
    connect(btnCancel, &QPushButton::clicked, this, &TFormWait::btnCancelClick);

    // Sized before placing, so the window is centred at its final size.
    fitText();
    common::placeWindow(this, common::Centred);
}

void TFormWait::fitText()
{
    // The designed size, wider only for a word longer than the label and higher for every
    // further line of the text.
    layout()->activate();
    const QMargins m = layout()->contentsMargins();
    int width = kDesignedSize.width();
    // Each word's width plus the side margins and 8 pixels; words that fit keep the designed 269.
    for (const QString &word : lbl->text().split(u' ', Qt::SkipEmptyParts))
        width = std::max(width, lbl->fontMetrics().horizontalAdvance(word) + m.left() + m.right() + 8);
    // totalHeightForWidth counts the wrapped lines at the chosen width, with the designed 76 as
    // the floor.
    const int height = std::max(kDesignedSize.height(), layout()->totalHeightForWidth(width));
    setFixedSize(width, height);
    border_->setGeometry(rect());
}

void TFormWait::showEvent(QShowEvent *event)
{
    // Fitted again here so that text set after construction sizes the window before it appears.
    fitText();
    QWidget::showEvent(event);
}

QString TFormWait::ElapsedText(int hours, int minutes, int seconds)
{
    // Pads only values under 10: 5 gives "05", while 123 hours stays "123".
    const auto two = [](int v) { return v < 10 ? u'0' + QString::number(v) : QString::number(v); };
    return two(hours) + u':' + two(minutes) + u':' + two(seconds);
}

void TFormWait::btnCancelClick()
{
    CancelFlag = true;
}

void TFormWait::Timer1Timer()
{
    // A tick at 59 seconds carries to the next minute, and 60 minutes carry to an hour; Hours
    // never wraps.
    if (++Seconds == 60) {
        ++Minutes;
        Seconds = 0;
    }
    if (Minutes == 60) {
        ++Hours;
        Minutes = 0;
    }
    lblTime->setText(ElapsedText(Hours, Minutes, Seconds));
    // Handles the events waiting behind this tick.
    QCoreApplication::processEvents();
}

void TFormWait::closeEvent(QCloseEvent *event)
{
    CancelFlag = true;
    QWidget::closeEvent(event);
}

void TFormWait::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Goes through the button's click, so Esc takes the same path as Cancel; every other key
        // is handled as usual.
        btnCancel->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace reports
