/*
 * Moves the keyboard focus to one of the program's windows, and reports which window holds it.
 * When built with XCB and running on X11, both go straight to the X server through Qt's native
 * connection. Otherwise the first falls back to Qt's activation request and the second answers
 * nothing.
 */
#include "platform/desktop/focus.h"

#include <QWindow>

#ifdef OVI_HAVE_XCB
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace desktop {

void giveFocus(QWindow *window)
{
    if (!window)
        return;
#ifdef OVI_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // X refuses input focus for a window that is not viewable, so a hidden or unexposed window
    // takes Qt's activation path instead.
    if (x11 && x11->connection() && window->isVisible() && window->isExposed()) {
        xcb_connection_t *c = x11->connection();
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window->winId()), XCB_CURRENT_TIME);
        xcb_flush(c);
        return;
    }
#endif
    window->requestActivate();
}

std::optional<WId> inputFocus()
{
#ifdef OVI_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 && x11->connection()) {
        xcb_connection_t *c = x11->connection();
        // A null reply means the request failed, so the focus is unknown rather than none.
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!r)
            return std::nullopt;
        const WId focus = r->focus;
        std::free(r);
        return focus;
    }
#endif
    return std::nullopt;
}

} // namespace desktop
