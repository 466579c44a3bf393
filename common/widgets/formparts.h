#pragma once
// Small pieces the programs' dialogs build their forms from.

#include <QFont>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

namespace common {

// A group box with a bold caption.
inline QGroupBox *boldGroup(QWidget *parent, const char *name)
{
    auto *g = new QGroupBox(parent);
    g->setObjectName(QString::fromLatin1(name));
    QFont f = g->font();
    f.setBold(true);
    g->setFont(f);
    return g;
}

// A child of a bold group in the normal font.
template <class W>
W *plain(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    QFont f = w->font();
    f.setBold(false);
    w->setFont(f);
    return w;
}

// The least width of a list that shows each of the entries whole, without scrolling sideways:
// the widest entry, the item's text margins, the frame and a vertical scroll bar beside them.
inline int listWidthFor(const QListWidget *list, const QStringList &entries)
{
    int widest = 0;
    for (const QString &entry : entries)
        widest = std::max(widest, list->fontMetrics().horizontalAdvance(entry));
    const QStyle *style = list->style();
    return widest + 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1) + 2 * list->frameWidth()
         + style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list) + 2;
}

// The least width of a text box that shows characters of the widest letters of either language
// whole: the text, the box's text margins, Qt's own margin of 2 on each side and the cursor, and
// the frame.
inline int textBoxWidthFor(const QLineEdit *box, int characters)
{
    int widest = 0;
    for (const QChar letter : QStringLiteral(u"WMШЩЖЮ"))
        widest = std::max(widest, box->fontMetrics().horizontalAdvance(QString(characters, letter)));
    const QMargins text = box->textMargins();
    const int frame = box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, box) : 0;
    return widest + text.left() + text.right() + 2 * 2 + 2 + 2 * frame;
}

// A toolbar button whose caption stays whole: as high as its picture and caption need, and with
// a menu wide enough that the drop-down arrow in its bottom-right corner stays clear of the
// centred caption.
class ToolbarButton : public QToolButton {
public:
    using QToolButton::QToolButton;

    QSize sizeHint() const override
    {
        QSize size = QToolButton::sizeHint();
        if (menu() && popupMode() != QToolButton::MenuButtonPopup) {
            const int arrow = style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, this);
            size.setWidth(std::max(size.width(), fontMetrics().horizontalAdvance(text()) + 2 * arrow + 4));
        }
        return size.expandedTo(minimumSize());
    }
};

// A toolbar button with its caption under a 20-pixel picture, at least minWidth x 40 and larger
// where its caption needs, added to the bar; with a menu, a click drops the menu down.
inline QToolButton *toolbarButton(QToolBar *bar, const char *name, int minWidth, QMenu *menu = nullptr)
{
    auto *b = new ToolbarButton(bar);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setMinimumSize(minWidth, 40);
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(true);
    if (menu) {
        b->setMenu(menu);
        b->setPopupMode(QToolButton::InstantPopup);
    }
    bar->addWidget(b);
    return b;
}

} // namespace common
