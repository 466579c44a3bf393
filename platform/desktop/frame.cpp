/*
 * Asks the X server directly where a top-level window's frame and contents are, instead of taking
 * Qt's cached geometry. frameExtents reads the window manager's frame-extents property, and
 * contentsOnScreen translates the window's origin into root coordinates. Both need Qt on X11 and a
 * native window, and return nothing otherwise.
 */
#include "platform/desktop/frame.h"

#include <QWindow>

#ifdef OVI_HAVE_XCB
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace desktop {

std::optional<QMargins> frameExtents(const QWindow *window)
{
#ifdef OVI_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !window->handle() || !x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t *c = x11->connection();
    // The atom is interned once per process and cached. A failed intern leaves it NONE, so the
    // next call tries again.
    static xcb_atom_t extents = XCB_ATOM_NONE;
    if (extents == XCB_ATOM_NONE) {
        const char name[] = "_NET_FRAME_EXTENTS";
        xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        if (!a)
            return std::nullopt;
        extents = a->atom;
        std::free(a);
    }
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, xcb_window_t(window->winId()), extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    QMargins m;
    // Only four 32-bit values (16 bytes) are taken as extents. A missing or differently shaped
    // property leaves m as zero margins, which are still returned as a value.
    if (r && r->format == 32 && xcb_get_property_value_length(r) == 16) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r));   // left, right, top, bottom
        // The property order is left, right, top, bottom, while QMargins takes left, top, right,
        // bottom, hence indices 0, 2, 1, 3.
        m = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    }
    std::free(r);
    return m;
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

std::optional<QPoint> contentsOnScreen(const QWindow *window)
{
#ifdef OVI_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !window->handle() || !x11 || !x11->connection())
        return std::nullopt;
    xcb_connection_t *c = x11->connection();
    // The origin is translated into the root of the connection's first screen.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_translate_coordinates_reply_t *r =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, xcb_window_t(window->winId()), root, 0, 0), nullptr);
    if (!r)
        return std::nullopt;
    const QPoint at(r->dst_x, r->dst_y);
    std::free(r);
    return at;
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

} // namespace desktop
