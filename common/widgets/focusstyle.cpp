#include "common/widgets/focusstyle.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace common {

FocusStyle::FocusStyle(QStyle *base) : QProxyStyle(base) {}

void FocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                               const QWidget *widget) const
{
    if (element == PE_FrameFocusRect && option && !(option->state & State_KeyboardFocusChange)) {
        if (const auto *focus = qstyleoption_cast<const QStyleOptionFocusRect *>(option)) {
            QStyleOptionFocusRect shown(*focus);
            shown.state |= State_KeyboardFocusChange;
            QProxyStyle::drawPrimitive(element, &shown, painter, widget);
            return;
        }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FocusStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    QProxyStyle::drawControl(element, option, painter, widget);
    // The frame of a list or table with the keyboard, in the colour of a focused text box's.
    if (element == CE_ShapedFrame && option && (option->state & State_HasFocus)
        && qobject_cast<const QAbstractItemView *>(widget)) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(option->palette.color(QPalette::Active, QPalette::Highlight));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->drawRect(option->rect.adjusted(1, 1, -2, -2));
        painter->restore();
    }
}

void FocusStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (widget->focusPolicy() != Qt::NoFocus || qobject_cast<QAbstractItemView *>(widget))
        widget->installEventFilter(this);
}

void FocusStyle::unpolish(QWidget *widget)
{
    widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

bool FocusStyle::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        auto *widget = static_cast<QWidget *>(watched);
        // A style draws a button's or a box's focus only in a window marked as worked by keys;
        // the keyboard's place shows however the focus came there.
        if (event->type() == QEvent::FocusIn && !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
            widget->window()->setAttribute(Qt::WA_KeyboardFocusChange);
            widget->window()->update();
        }
        // A view's frame is its own, which the view does not paint again when the focus moves.
        widget->update();
    }
    return QProxyStyle::eventFilter(watched, event);
}

void useFocusStyle()
{
    QStyle *current = QApplication::style();
    if (!current || qobject_cast<FocusStyle *>(current))
        return;
    QStyle *base = QStyleFactory::create(current->name());
    QApplication::setStyle(new FocusStyle(base));
}

} // namespace common
