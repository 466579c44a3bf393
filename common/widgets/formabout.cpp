/*
 * Builds a fixed-layout about dialog: a left panel with a drawn logo and an Ok button, and a right
 * panel with the bold title, a read-only memo and the version label. Execute fills in the caption,
 * the version and the memo lines, then runs the dialog modally. setVisible grows the height before
 * showing so that the memo's lines fit, and showEvent scrolls the memo back to its first line. Ok
 * accepts the dialog.
 */
#include "common/widgets/formabout.h"

#include "common/widgets/windowplace.h"
#include "common/functions.h"
#include "common/widgets/modal.h"

#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace {

// Drawn at the 109 by 104 size of the label that shows it: a vertical blue gradient in a rounded
// square inset by 4 pixels, with a bold letter centred on it.
QPixmap logo()
{
    QPixmap pm(109, 104);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 104);
    g.setColorAt(0, QColor(0, 60, 116));
    g.setColorAt(1, QColor(0, 120, 200));
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(4, 4, 101, 96), 12, 12);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(56);
    p.setFont(f);
    p.setPen(QColor(120, 255, 120));
    p.drawText(QRect(0, 0, 109, 104), Qt::AlignCenter, QStringLiteral("O"));
    return pm;
}

} // namespace

TFormAbout::TFormAbout(QWidget *owner, const QString &title)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FormAbout"));
    common::centreOnScreen(this);
    setFixedSize(345, 159);
    // A default title; Execute replaces it with the caller's caption.
    setWindowTitle(QStringLiteral("О программе"));

    RzPanel1 = new QFrame(this);
    RzPanel1->setGeometry(0, 0, 123, 159);
    Image1 = new QLabel(RzPanel1);
    Image1->setGeometry(6, 8, 109, 104);
    Image1->setPixmap(logo());
    RzButton1 = new QPushButton(QStringLiteral("Ok"), RzPanel1);
    RzButton1->setGeometry(6, 119, 109, 30);
    RzButton1->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid rgb(0,60,116); background: rgb(244,244,240); }"));
    connect(RzButton1, &QPushButton::clicked, this, &TFormAbout::RzBitBtn1Click);

    RzPanel2 = new QFrame(this);
    RzPanel2->setGeometry(123, 0, 222, 159);
    RzLabel1 = new QLabel(title, RzPanel2);
    QFont bold = RzLabel1->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    RzLabel1->setFont(bold);
    RzLabel1->move(36, 4);
    RzLabel1->adjustSize();
    // Designed 107 pixels high; setVisible may grow it and move everything below it down by the
    // same amount.
    Memo1 = new QPlainTextEdit(RzPanel2);
    Memo1->setGeometry(8, 27, 207, 107);
    Memo1->setReadOnly(true);
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setStyleSheet(QStringLiteral("background: palette(window);"));
    lblVersion = new QLabel(RzPanel2);
    lblVersion->setGeometry(8, 135, 207, 16);
}

void TFormAbout::setVisible(bool visible)
{
    if (visible) {
        // The height the memo's lines take, wrapped at its width.
        QTextDocument lines;
        lines.setDefaultFont(Memo1->font());
        lines.setDocumentMargin(Memo1->document()->documentMargin());
        lines.setPlainText(Memo1->toPlainText());
        lines.setTextWidth(Memo1->width() - 2 * Memo1->frameWidth());
        // Lines whole at the memo's full width need no scroll bar, which would narrow it.
        Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The laid-out text height rounded up, plus half a line of spare room.
        const int need = int(std::ceil(lines.size().height())) + Memo1->fontMetrics().lineSpacing() / 2;
        // How far the contents exceed the designed 107-pixel memo, never negative. Example: need
        // plus both frames of 130 gives 23, so the memo becomes 130 high, the version label moves
        // to 158 and the dialog becomes 182 high; 100 gives 0 and the designed size.
        const int grown = std::max(0, need + 2 * Memo1->frameWidth() - 107);
        Memo1->setGeometry(8, 27, 207, 107 + grown);
        // At least 16 pixels high, or as high as the label's font needs.
        lblVersion->setGeometry(8, 135 + grown, 207, std::max(16, lblVersion->sizeHint().height()));
        RzPanel1->setGeometry(0, 0, 123, 159 + grown);
        RzPanel2->setGeometry(123, 0, 222, 159 + grown);
        // Fixed again, since the constructor fixed the height at 159.
        setFixedSize(345, 159 + grown);
    }
    QDialog::setVisible(visible);
}

void TFormAbout::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The lines are appended after the cursor: open at the first one, not the last.
    Memo1->moveCursor(QTextCursor::Start);
    // The scroll position is reset together with the cursor, so the view shows the top.
    Memo1->verticalScrollBar()->setValue(0);
}

void TFormAbout::RzBitBtn1Click()
{
    accept();
}

void TFormAbout::Execute(QWidget *owner, const QString &title, const QString &caption, const QString &versionLabel,
                         const QStringList &memo)
{
    // The title passed here goes only to the bold label; the window title is the caption set next.
    TFormAbout about(owner, title);
    about.setWindowTitle(caption);
    // The version label is followed by a space and the text GetFileVersionText returns.
    about.lblVersion->setText(versionLabel + u' ' + common::GetFileVersionText());
    // Cleared first, then each memo entry is appended as its own paragraph; setVisible measures
    // them when execModal shows the dialog.
    about.Memo1->clear();
    for (const QString &line : memo)
        about.Memo1->appendPlainText(line);
    common::execModal(about);
}
