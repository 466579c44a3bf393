#include "common/widgets/confirmform.h"

#include "common/widgets/dialogtexts.h"

#include "common/widgets/dialogs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>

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

// A 32 x 32 warning: a dark "!" on an amber triangle.
QPixmap warningSign()
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(150, 100, 0), 1));
    p.setBrush(QColor(240, 180, 0));
    p.drawPolygon(QPolygonF{QPointF(16, 1.5), QPointF(30.5, 29.5), QPointF(1.5, 29.5)});
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(18);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 8, 32, 22), Qt::AlignCenter, QStringLiteral("!"));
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
    b->setGeometry(left, TConfirmForm::kButtonTop, 75, TConfirmForm::kButtonHeight);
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
    setFixedSize(kDesignedWidth, kDesignedHeight);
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
    WarningImage = picture(this, warningSign());

    Label1 = new QLabel(this);
    Label1->setGeometry(kLabelLeft, kLabelTop, kLabelWidth, kLabelHeight);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    OkBtn = button(this, 27, Yes_);
    CancelBtn = button(this, kCancelLeft, No_);
    OkBtn->setAutoDefault(false);
    CancelBtn->setAutoDefault(false);
    setTabOrder(OkBtn, CancelBtn);
    connect(OkBtn, &QPushButton::clicked, this, &TConfirmForm::OkBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TConfirmForm::CancelBtnClick);

    // The form sees Enter and Esc before whatever control has the focus; Space presses the
    // focused button itself.
    installEventFilter(this);
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

void TConfirmForm::SetKind(quint8 kind)
{
    ConfirmImage->hide();
    ErrorImage->hide();
    MessageImage->hide();
    WarningImage->hide();
    switch (kind) {
    case KindQuestion:
        setWindowTitle(Question_);
        ConfirmImage->show();
        CancelBtn->show();
        OkBtn->setText(Yes_);
        break;
    case KindError:
    case KindMessage:
    case KindWarning:
        // A warning keeps the message's caption: the programs' texts have no word of their own for it.
        setWindowTitle(kind == KindError ? Error_ : Message_);
        (kind == KindError ? ErrorImage : kind == KindWarning ? WarningImage : MessageImage)->show();
        CancelBtn->hide();
        OkBtn->setText(Ok_);
        break;
    default:
        break;
    }
    arrange();
}

void TConfirmForm::SetText(const QString &text)
{
    // a tab (a library's message indents its second line so) reads as a space in a box
    Label1->setText(QString(text).replace(u'\t', u' '));
    arrange();
}

void TConfirmForm::setWorkArea(const QRect &area)
{
    workArea_ = area;
    arrange();
}

void TConfirmForm::arrange()
{
    // The designed box while the text fits its label; a longer text first widens the label to
    // its longest line, up to what the work area leaves, then wraps and makes it higher.
    const QRect area = workArea_.isValid() ? workArea_ : common::WorkArea({});
    const int rightMargin = kDesignedWidth - kLabelLeft - kLabelWidth;
    const int bottomMargin = kDesignedHeight - kButtonTop - kButtonHeight;
    const int buttonGap = kButtonTop - kLabelTop - kLabelHeight;
    const int widest = std::max(kLabelWidth, area.width() - kLabelLeft - rightMargin - kFrameAllowance);
    const QFontMetrics fm = Label1->fontMetrics();
    const QString text = Label1->text();
    const int natural = fm.boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), 0, text).width() + 2;
    // A long message wraps at a width that reads as lines, not across the screen; a word longer
    // than that (a path) still fits whole.
    int longestWord = 0;
    for (const QString &word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        longestWord = std::max(longestWord, fm.horizontalAdvance(word) + 2);
    const int readable = std::max(fm.averageCharWidth() * kReadableCharacters, longestWord);
    const int tallest = std::max(kLabelHeight, area.height() - kLabelTop - buttonGap - kButtonHeight - bottomMargin
                                                   - kFrameAllowance);
    // as the label itself lays the lines out (its own wrap may take a line more than the
    // metrics' estimate): the last line never cut
    const auto heightAt = [&](int w) {
        return std::max(fm.boundingRect(QRect(0, 0, w, QWIDGETSIZE_MAX), Qt::TextWordWrap, text).height(),
                        Label1->heightForWidth(w)) + 2;
    };
    int labelWidth = std::clamp(std::min(natural, readable), kLabelWidth, widest);
    // More than the work area holds at that width: the whole width is taken before the height.
    if (heightAt(labelWidth) > tallest)
        labelWidth = std::clamp(natural, kLabelWidth, widest);
    const int wrapped = heightAt(labelWidth);
    const int labelHeight = std::clamp(wrapped, kLabelHeight, tallest);

    const int width = kLabelLeft + labelWidth + rightMargin;
    const int height = kLabelTop + labelHeight + buttonGap + kButtonHeight + bottomMargin;
    setFixedSize(width, height);
    Label1->setGeometry(kLabelLeft, kLabelTop, labelWidth, labelHeight);
    for (QLabel *image : {ConfirmImage, ErrorImage, MessageImage, WarningImage})
        image->move(image->x(), kLabelTop + (labelHeight - image->height()) / 2);
    const int buttonTop = height - bottomMargin - kButtonHeight;
    if (CancelBtn->isHidden()) {
        // One button, centred in the window's outer width as designed.
        OkBtn->move((frameGeometry().width() - OkBtn->width()) / 2, buttonTop);
    } else {
        // The pair keeps its designed spacing, centred: Yes at 28 in the designed width.
        const int pair = kCancelLeft - kQuestionOkLeft + CancelBtn->width();
        const int left = (width - pair) / 2;
        OkBtn->move(left, buttonTop);
        CancelBtn->move(left + kCancelLeft - kQuestionOkLeft, buttonTop);
    }
}

void TConfirmForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Enter alone answers Yes, and the focus frame on it says so from the start (the style
    // otherwise draws it only once a key has moved the focus).
    OkBtn->setFocus(Qt::ActiveWindowFocusReason);
    setAttribute(Qt::WA_KeyboardFocusChange);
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
            // Enter answers what the focused button shows: Yes as the box opens, No once the
            // user has gone to it.
            if (CancelBtn->isVisible() && CancelBtn->hasFocus())
                CancelBtnClick();
            else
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
