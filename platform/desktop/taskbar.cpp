/*
 * Sets or clears the skip-taskbar state of a top-level window over Qt's X11 connection.
 * setSkipTaskbar interns both atoms on each call. For a window not yet shown it rewrites the
 * window's state list itself; for a shown one it sends the window manager a client message asking
 * for the change. It then flushes the connection so the request leaves at once. Reply frees each
 * xcb reply with std::free on every return path.
 */
#include "platform/desktop/taskbar.h"

#include <QWindow>

#ifdef OVI_HAVE_XCB
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#endif

namespace desktop {

#ifdef OVI_HAVE_XCB
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr), &std::free);
    // Gives NONE when the server sends no reply; setSkipTaskbar checks for it before any change.
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A window not shown yet: the state list as a property, read by the window manager at mapping.
void changeProperty(xcb_connection_t *c, xcb_window_t window, xcb_atom_t state, xcb_atom_t value, bool add)
{
    // The length argument counts 4-byte units, so up to 1024 atoms of the current list are read.
    const Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr),
        &std::free);
    std::vector<xcb_atom_t> atoms;
    if (r && r->format == 32 && r->type == XCB_ATOM_ATOM) {
        const auto *data = static_cast<const xcb_atom_t *>(xcb_get_property_value(r.get()));
        atoms.assign(data, data + xcb_get_property_value_length(r.get()) / sizeof(xcb_atom_t));
    }
    // Erasing first keeps the value from appearing twice when it is added again, and lets a
    // removal of an absent value pass harmlessly.
    std::erase(atoms, value);
    if (add)
        atoms.push_back(value);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, uint32_t(atoms.size()),
                        atoms.data());
}

// A shown window: the window manager owns its state and changes it on request.
void requestState(xcb_connection_t *c, xcb_window_t window, xcb_atom_t state, xcb_atom_t value, bool add)
{
    // The geometry reply serves only to find the window's root, where the event must go. Without a
    // reply nothing is sent.
    const Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr),
                                            &std::free);
    if (!g)
        return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = state;
    event.data.data32[0] = add ? 1 : 0;   // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    event.data.data32[1] = value;
    event.data.data32[3] = 1;   // from a normal application
    // Sent to the root with substructure masks so that the window manager, which selects them
    // there, receives the request.
    xcb_send_event(c, 0, g->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
}

} // namespace
#endif

void setSkipTaskbar(QWindow *window, bool skip)
{
#ifdef OVI_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !x11 || !x11->connection())
        return;
    xcb_connection_t *c = x11->connection();
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE)
        return;
    if (window->isVisible())
        requestState(c, id, state, skipTaskbar, skip);
    else
        changeProperty(c, id, state, skipTaskbar, skip);
    xcb_flush(c);
#else
    (void)window;
    (void)skip;
#endif
}

} // namespace desktop
