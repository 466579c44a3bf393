#include "reports/app/formwait.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace reports {

TFormWait *FormWait = nullptr;

TFormWait::TFormWait(QWidget *owner) : QWidget(owner, Qt::Window | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("FormWait"));
    setFixedSize(269, 76);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xc0, 0xdc, 0xc0));   // a pale green
    setPalette(pal);

    auto *border = new QFrame(this);
    border->setObjectName(QStringLiteral("RzBorder1"));
    border->setFrameStyle(QFrame::Panel | QFrame::Raised);
    border->setGeometry(rect());

    lbl = new QLabel(QStringLiteral("Ждите... Идет обработка данных"), this);
    lbl->setObjectName(QStringLiteral("lbl"));
    QFont f = lbl->font();
    f.setPixelSize(16);
    lbl->setFont(f);
    lbl->setAlignment(Qt::AlignCenter);
    lblTime = new QLabel(QStringLiteral("00:00:00"), this);
    lblTime->setObjectName(QStringLiteral("lblTime"));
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

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.center() - rect().center());
    }
}

QString TFormWait::ElapsedText(int hours, int minutes, int seconds)
{
    const auto two = [](int v) { return v < 10 ? u'0' + QString::number(v) : QString::number(v); };
    return two(hours) + u':' + two(minutes) + u':' + two(seconds);
}

void TFormWait::btnCancelClick()
{
    CancelFlag = true;
}

void TFormWait::Timer1Timer()
{
    if (++Seconds == 60) {
        ++Minutes;
        Seconds = 0;
    }
    if (Minutes == 60) {
        ++Hours;
        Minutes = 0;
    }
    lblTime->setText(ElapsedText(Hours, Minutes, Seconds));
    QCoreApplication::processEvents();
}

void TFormWait::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        btnCancel->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace reports
