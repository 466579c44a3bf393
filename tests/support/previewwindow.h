#pragma once
// The report preview as a test finds and works it: the preview window shown, and keys to the
// control that has the keyboard.

#include <QApplication>
#include <QPrintPreviewDialog>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace testsupport {

// The preview window on the screen; nullptr when none is.
inline QPrintPreviewDialog *shownPreview()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *d = qobject_cast<QPrintPreviewDialog *>(w); d && d->isVisible())
            return d;
    }
    return nullptr;
}

// A key pressed and released on the focused control, as the desktop delivers it.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << "nothing has the keyboard";
    QTest::keyClick(focus, key, modifiers);
}

} // namespace testsupport
