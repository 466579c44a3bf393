#include "common/widgets/confirmform.h"

#include "common/widgets/dialogtexts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace common {
namespace {
DialogTexts &texts()
{
    static DialogTexts t;
    return t;
}
} // namespace

const DialogTexts &dialogTexts()
{
    return texts();
}

void setDialogTexts(const DialogTexts &t)
{
    texts() = t;
}

} // namespace common

namespace {

// A 32 x 32 sign: a white glyph on a coloured disc.
QPixmap sign(const QColor &disc, const QString &glyph)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(1, 1, 30, 30);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, glyph);
    return pm;
}

QLabel *picture(QWidget *parent, const QPixmap &pm)
{
    auto *l = new QLabel(parent);
    l->setGeometry(12, 24, 32, 32);
    l->setPixmap(pm);
    l->hide();
    return l;
}

QPushButton *button(QWidget *parent, int left, const QString &caption)
{
    auto *b = new QPushButton(caption, parent);
    b->setGeometry(left, 80, 75, 25);
    b->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid rgb(0,60,116); background: rgb(244,244,240); }"
        "QPushButton:hover { background: rgb(255,255,255); }"));
    return b;
}

} // namespace

TConfirmForm::TConfirmForm(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("ConfirmForm"));
    setFixedSize(234, 112);
    setWindowTitle(QStringLiteral("Вопрос"));

    const common::DialogTexts &t = common::dialogTexts();
    Yes_ = t.yes;
    No_ = t.no;
    Ok_ = t.ok;
    Error_ = t.error;
    Message_ = t.message;
    Question_ = t.question;

    ConfirmImage = picture(this, sign(QColor(0, 90, 200), QStringLiteral("?")));
    ErrorImage = picture(this, sign(QColor(200, 30, 30), QStringLiteral("×")));
    MessageImage = picture(this, sign(QColor(0, 90, 200), QStringLiteral("i")));

    Label1 = new QLabel(this);
    Label1->setGeometry(64, 8, 161, 65);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    OkBtn = button(this, 27, Yes_);
    CancelBtn = button(this, 131, No_);
    OkBtn->setAutoDefault(false);
    CancelBtn->setAutoDefault(false);
    setTabOrder(OkBtn, CancelBtn);
    connect(OkBtn, &QPushButton::clicked, this, &TConfirmForm::OkBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TConfirmForm::CancelBtnClick);

    // The form sees Enter and Esc before whatever control has the focus.
    installEventFilter(this);
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

void TConfirmForm::SetKind(quint8 kind)
{
    ConfirmImage->hide();
    ErrorImage->hide();
    MessageImage->hide();
    switch (kind) {
    case KindQuestion:
        setWindowTitle(Question_);
        ConfirmImage->show();
        CancelBtn->show();
        OkBtn->move(28, OkBtn->y());
        OkBtn->setText(Yes_);
        break;
    case KindError:
    case KindMessage:
        setWindowTitle(kind == KindError ? Error_ : Message_);
        (kind == KindError ? ErrorImage : MessageImage)->show();
        CancelBtn->hide();
        OkBtn->move((frameGeometry().width() - OkBtn->width()) / 2, OkBtn->y());
        OkBtn->setText(Ok_);
        break;
    default:
        break;
    }
}

void TConfirmForm::SetText(const QString &text)
{
    Label1->setText(text);
}

void TConfirmForm::OkBtnClick()
{
    done(Yes);
}

void TConfirmForm::CancelBtnClick()
{
    done(No);
}

bool TConfirmForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OkBtnClick();
            return true;
        }
        if (key == Qt::Key_Escape) {
            CancelBtnClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
