#pragma once
// The programs' style: the platform's own, with the keyboard's place always in sight. The base
// style frames the focus only once a key has moved it, so the control that has the keyboard when
// a window opens (a toolbar's first button) showed nothing; and a list without entries has no
// current entry to frame; and a button given the focus by the program showed none. Here every
// focus frame is drawn, every window is drawn as worked by keys, and a list or table with the
// keyboard has its frame marked.

#include <QProxyStyle>

namespace common {

class FocusStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit FocusStyle(QStyle *base = nullptr);

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void polish(QWidget *widget) override;
    void unpolish(QWidget *widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Gives the application the style above, over the style it has now.
void useFocusStyle();

} // namespace common
