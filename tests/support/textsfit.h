#pragma once
// Texts shown whole: every caption, label, value and title of a window fits the control that
// shows it, and no label is covered by another control. Tests using it link Qt Widgets.
// With OVI_SHOTS set to a folder, each checked window is also saved there as a picture.

#include "support/caption.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QToolButton>
#include <QWidget>

namespace testsupport {


inline QString describe(const QWidget *w)
{
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
}

// The area a label's text needs, where the label stands.
inline QRect labelNeeds(const QLabel *l)
{
    QSize need = l->sizeHint();
    if (l->wordWrap())
        need = QSize(l->width(), l->heightForWidth(l->width()));
    // Its alignment decides where inside its rectangle the text stands.
    QRect r(QPoint(0, 0), need);
    const QRect box = l->rect();
    if (l->alignment() & Qt::AlignRight)
        r.moveRight(box.right());
    else if (l->alignment() & Qt::AlignHCenter)
        r.moveLeft((box.width() - need.width()) / 2);
    return r.translated(l->pos());
}

// The entries of the window's shown lists that do not fit the list's visible width (no
// sideways scrolling).
inline QStringList cutListEntries(QWidget *window)
{
    QStringList cut;
    for (QListWidget *l : window->findChildren<QListWidget *>()) {
        if (!l->isVisibleTo(window))
            continue;
        // The text of an entry keeps the focus frame's margin and one more on each side.
        const int margin = 2 * (l->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, l) + 1);
        const int room = l->viewport()->width() - margin;
        for (int i = 0; i < l->count(); ++i) {
            const int need = l->fontMetrics().horizontalAdvance(l->item(i)->text());
            if (need > room)
                cut << QStringLiteral("list %1 \"%2\": needs %3, has %4").arg(describe(l), l->item(i)->text()).arg(need)
                           .arg(room);
        }
    }
    return cut;
}

// What is cut or covered in the shown window; empty when every text is whole.
inline QStringList cutTexts(QWidget *window, const QString &shotName = QString())
{
    QStringList cut;
    const auto shown = [window](const QWidget *w) { return w->isVisibleTo(window); };
    for (QLabel *l : window->findChildren<QLabel *>()) {
        if (!shown(l) || l->text().isEmpty() || !l->pixmap().isNull())
            continue;
        const QRect need = labelNeeds(l);
        const QRect have = l->geometry();
        if (need.width() > have.width() || need.height() > have.height())
            cut << QStringLiteral("label %1 \"%2\": needs %3x%4, has %5x%6")
                       .arg(describe(l), l->text()).arg(need.width()).arg(need.height())
                       .arg(have.width()).arg(have.height());
        // A sibling drawn over the label's text.
        if (QWidget *parent = l->parentWidget())
            for (QWidget *other : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                if (other != l && shown(other) && !qobject_cast<QGroupBox *>(other)
                    && other->geometry().intersects(need))
                    cut << QStringLiteral("label %1 \"%2\" covered by %3").arg(describe(l), l->text(), describe(other));
    }
    for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
        if (!shown(b) || b->text().isEmpty())
            continue;
        QSize need = b->sizeHint();
        if (auto *tool = qobject_cast<QToolButton *>(b)) {
            // The style's own room for picture and caption; the window may not grow it.
            need = tool->QToolButton::sizeHint();
            const int text = tool->fontMetrics().horizontalAdvance(withoutMark(tool->text()));
            if (tool->menu() && tool->popupMode() != QToolButton::MenuButtonPopup) {
                // The drop-down arrow in the bottom-right corner, clear of the centred caption.
                const int arrowLeft = tool->width() + 4 - tool->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, tool);
                if ((tool->width() + text) / 2 + 2 > arrowLeft)
                    cut << QStringLiteral("button %1 \"%2\": its caption runs into the drop-down arrow")
                               .arg(describe(b), b->text());
            }
            need.setWidth(text + 4);
        } else if (qobject_cast<QPushButton *>(b)) {
            // A push button's hint has a least width of its own; its text needs less.
            const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
            need = QSize(b->fontMetrics().horizontalAdvance(withoutMark(b->text())) + 2 * margin,
                         b->fontMetrics().height() + 4);
        }
        if (need.width() > b->width() || need.height() > b->height())
            cut << QStringLiteral("button %1 \"%2\": needs %3x%4, has %5x%6")
                       .arg(describe(b), b->text()).arg(need.width()).arg(need.height())
                       .arg(b->width()).arg(b->height());
    }
    for (QGroupBox *g : window->findChildren<QGroupBox *>()) {
        if (!shown(g) || g->title().isEmpty())
            continue;
        QStyleOptionGroupBox option;
        option.initFrom(g);
        option.text = g->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        option.lineWidth = 1;
        const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, g);
        const int need = g->fontMetrics().horizontalAdvance(g->title());
        if (label.width() < need || label.right() > g->width())
            cut << QStringLiteral("group %1 \"%2\": needs %3, has %4").arg(describe(g), g->title()).arg(need)
                       .arg(std::min(label.width(), g->width() - label.left()));
    }
    for (QLineEdit *e : window->findChildren<QLineEdit *>()) {
        if (!shown(e) || e->text().isEmpty())
            continue;
        // The text area of the box: its contents less the text margins Qt keeps (2 + 1 each side).
        const int room = e->contentsRect().width() - e->textMargins().left() - e->textMargins().right() - 6
                       - (e->hasFrame() ? 2 * e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, e) : 0);
        const int need = e->fontMetrics().horizontalAdvance(e->displayText());
        QWidget *owner = e->parentWidget();
        const bool inSpin = owner && owner->inherits("QAbstractSpinBox");
        if (need > room)
            cut << QStringLiteral("text box %1 \"%2\": needs %3, has %4")
                       .arg(describe(inSpin ? owner : e), e->displayText()).arg(need).arg(room);
    }
    for (QComboBox *c : window->findChildren<QComboBox *>()) {
        if (!shown(c) || c->currentText().isEmpty())
            continue;
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.editable = c->isEditable();
        option.currentText = c->currentText();
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
        const int need = c->fontMetrics().horizontalAdvance(c->currentText());
        if (need > field.width())
            cut << QStringLiteral("list %1 \"%2\": needs %3, has %4").arg(describe(c), c->currentText()).arg(need)
                       .arg(field.width());
    }
    cut << cutListEntries(window);
    // The title in the window manager's bar, beside the program's icon and the bar's buttons.
    if (!window->windowTitle().isEmpty()) {
        QFont titleFont = QApplication::font();
        titleFont.setBold(true);
        const int need = QFontMetrics(titleFont).horizontalAdvance(window->windowTitle()) + 120;
        if (need > window->width())
            cut << QStringLiteral("title \"%1\": needs %2, window %3").arg(window->windowTitle()).arg(need)
                       .arg(window->width());
    }
    const QString shots = qEnvironmentVariable("OVI_SHOTS");
    if (!shots.isEmpty() && !shotName.isEmpty()) {
        QDir().mkpath(shots);
        window->grab().save(QDir(shots).filePath(shotName + QStringLiteral(".png")));
    }
    return cut;
}

// The entries of the window's lists and drop-down lists that are not shown whole: every item of
// every drop-down list fits its closed box, and every entry of a list fits the list's visible
// width (no sideways scrolling). Empty when all are whole.
inline QStringList cutEntries(QWidget *window)
{
    QStringList cut;
    const auto shown = [window](const QWidget *w) { return w->isVisibleTo(window); };
    for (QComboBox *c : window->findChildren<QComboBox *>()) {
        if (!shown(c))
            continue;
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.editable = c->isEditable();
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c);
        for (int i = 0; i < c->count(); ++i) {
            const int need = c->fontMetrics().horizontalAdvance(c->itemText(i));
            if (need > field.width())
                cut << QStringLiteral("list %1 \"%2\": needs %3, has %4").arg(describe(c), c->itemText(i)).arg(need)
                           .arg(field.width());
        }
    }
    cut << cutListEntries(window);
    return cut;
}

} // namespace testsupport
