#pragma once
// Tests of windows under a real X server with a window manager (label x11; scripts/test starts
// Xvfb with openbox). Without them the tests skip. Provides main(): include it in one file of
// the test program, which links PkgConfig::XCB. Input is sent through the X server, as the
// desktop sends it.

#include "common/widgets/application.h"
#include "support/focuswalk.h"
#include "support/pump.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace x11 {

inline xcb_connection_t *&connection()
{
    static xcb_connection_t *c = nullptr;
    return c;
}
inline std::string &skipReason()
{
    static std::string s;
    return s;
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

inline xcb_atom_t atom(const char *name)
{
    xcb_connection_t *x = connection();
    const Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

inline xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

inline std::vector<uint32_t> cardinals(xcb_window_t w, const char *name)
{
    xcb_connection_t *x = connection();
    const Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(x, xcb_get_property(x, 0, w, atom(name), XCB_ATOM_ANY, 0, 4096), nullptr), &std::free);
    if (!r || r->format != 32)
        return {};
    const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(r.get()));
    return std::vector<uint32_t>(data, data + xcb_get_property_value_length(r.get()) / 4);
}

inline bool windowManagerRunning()
{
    const std::vector<uint32_t> check = cardinals(root(), "_NET_SUPPORTING_WM_CHECK");
    return !check.empty() && check[0] != 0;
}

// The window manager has taken the window in, shows it (ICCCM normal state) and told its frame.
inline bool framed(QWidget *w)
{
    const auto id = xcb_window_t(w->winId());
    const std::vector<uint32_t> s = cardinals(id, "WM_STATE");
    return !s.empty() && s[0] == 1 && cardinals(id, "_NET_FRAME_EXTENTS").size() == 4;
}

// The corner of the window's contents on the screen, as the X server tells it.
inline QPoint contentsOnScreen(QWidget *w)
{
    xcb_connection_t *x = connection();
    const Reply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, xcb_window_t(w->winId()), root(), 0, 0), nullptr),
        &std::free);
    return at ? QPoint(at->dst_x, at->dst_y) : QPoint(-1, -1);
}

// The window with its frame on the screen, as the X server and the window manager tell it.
inline QRect frameOnScreen(QWidget *w)
{
    xcb_connection_t *x = connection();
    const auto id = xcb_window_t(w->winId());
    const Reply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, id, root(), 0, 0), nullptr), &std::free);
    const Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(x, xcb_get_geometry(x, id), nullptr), &std::free);
    const std::vector<uint32_t> e = cardinals(id, "_NET_FRAME_EXTENTS");   // left, right, top, bottom
    if (!at || !size || e.size() != 4)
        return {};
    return QRect(at->dst_x - int(e[0]), at->dst_y - int(e[2]), size->width + int(e[0] + e[1]),
                 size->height + int(e[2] + e[3]));
}

inline bool showFramed(QWidget *w, int ms = testsupport::eventLimitMs)
{
    w->show();
    const bool ok = testsupport::pumpUntil([&] { return framed(w); }, ms);
    if (!ok)
        std::fprintf(stderr, "the window manager did not take %s in\n", qPrintable(w->objectName()));
    return ok;
}

// Waits until the window manager has dealt with every request the program made so far and the
// program has read what it answered: a small window of the program's own, shown after them
// without taking the keyboard, comes up framed and exposed (the X server and the window manager
// go in order).
inline bool windowManagerCaughtUp()
{
    QWidget probe;
    probe.setAttribute(Qt::WA_ShowWithoutActivating);
    probe.resize(8, 8);
    probe.show();
    return testsupport::pumpUntil([&] { return framed(&probe) && probe.windowHandle()->isExposed(); },
                                  testsupport::eventLimitMs);
}

// Waits until the window manager has dealt with every request the program made so far and the
// program knows where the window stands as the X server tells it (the corner of its contents): a
// move the window manager makes is told to the program in events of their own, which may still be
// on their way after the probe above came up.
inline bool placeKnown(QWidget *w)
{
    return windowManagerCaughtUp()
           && testsupport::pumpUntil([&] { return w->geometry().topLeft() == contentsOnScreen(w); },
                                     testsupport::eventLimitMs);
}

// A mouse button pressed and released at pos of widget (4 and 5 turn the wheel), sent to the
// window's X window.
inline void button(QWidget *widget, const QPoint &pos, int number)
{
    xcb_connection_t *x = connection();
    QWidget *top = widget->window();
    const QPoint local = widget->mapTo(top, pos);
    const QPoint global = widget->mapToGlobal(pos);
    for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
        xcb_button_press_event_t e {};
        e.response_type = type;
        e.detail = xcb_button_t(number);
        e.time = XCB_CURRENT_TIME;
        e.root = root();
        e.event = xcb_window_t(top->winId());
        e.child = XCB_NONE;
        e.root_x = int16_t(global.x());
        e.root_y = int16_t(global.y());
        e.event_x = int16_t(local.x());
        e.event_y = int16_t(local.y());
        e.state = type == XCB_BUTTON_RELEASE && number <= 3 ? uint16_t(XCB_BUTTON_MASK_1 << (number - 1)) : 0;
        e.same_screen = 1;
        xcb_send_event(x, 0, e.event,
                       type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                       reinterpret_cast<const char *>(&e));
    }
    xcb_flush(x);
}

// The key code that gives keysym on the X server's keyboard without a modifier; 0: none. A
// keysym the keyboard lacks (a Cyrillic letter on a Latin keyboard) is put on a key that has
// none, as a second layout would give it: the program reads the new map before the key, which
// comes after it.
inline xcb_keycode_t keycode(uint32_t keysym);

inline xcb_keycode_t mappedKeycode(uint32_t keysym)
{
    xcb_connection_t *x = connection();
    const xcb_setup_t *setup = xcb_get_setup(x);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, uint8_t(count)), nullptr),
        &std::free);
    if (!map)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int code = 0; code < count; ++code) {
        if (syms[code * map->keysyms_per_keycode] == keysym)
            return xcb_keycode_t(setup->min_keycode + code);
    }
    return 0;
}

inline xcb_keycode_t keycode(uint32_t keysym)
{
    if (const xcb_keycode_t code = mappedKeycode(keysym); code || keysym < 0x01000000)
        return code;
    xcb_connection_t *x = connection();
    const xcb_setup_t *setup = xcb_get_setup(x);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(x, xcb_get_keyboard_mapping(x, setup->min_keycode, uint8_t(count)), nullptr),
        &std::free);
    if (!map)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    // From the top: the low codes are the keyboard's real keys.
    for (int code = count - 1; code > 0; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
            empty = empty && syms[code * per + i] == 0;
        if (!empty)
            continue;
        std::vector<xcb_keysym_t> row(size_t(per), 0);
        row[0] = keysym;
        if (per > 1)
            row[1] = keysym;
        const auto at = xcb_keycode_t(setup->min_keycode + code);
        const Reply<xcb_generic_error_t> error(
            xcb_request_check(x, xcb_change_keyboard_mapping_checked(x, 1, at, uint8_t(per), row.data())), &std::free);
        return error ? 0 : at;
    }
    return 0;
}

// The keysym of the keys the tests press through the X server.
inline uint32_t keysym(Qt::Key key)
{
    switch (key) {
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_F1: return 0xffbe;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_F10: return 0xffc7;
    case Qt::Key_Menu: return 0xff67;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Enter: return 0xff8d;
    default:
        if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
            return uint32_t(QChar(key).toLower().unicode());
        // A letter of another alphabet (Qt gives its capital): the keysym of its small letter.
        if (key > 0xff && key < 0x10000)
            return 0x01000000 | QChar(char16_t(key)).toLower().unicode();
        return 0;
    }
}

// A key pressed (or released) as the X server sends it: to the window that has the keyboard at
// that moment, with the modifiers of state held (XCB_MOD_MASK_1: Alt). False when no window of
// the program has it.
inline bool key(Qt::Key key, bool press, uint16_t state = 0)
{
    xcb_connection_t *x = connection();
    const xcb_keycode_t code = keycode(keysym(key));
    const Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr),
                                                   &std::free);
    if (!code || !focus || focus->focus <= XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root())
        return false;
    xcb_key_press_event_t e{};
    e.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    e.detail = code;
    e.time = XCB_CURRENT_TIME;
    e.root = root();
    e.event = focus->focus;
    e.child = XCB_NONE;
    e.state = state;
    e.same_screen = 1;
    xcb_send_event(x, 0, e.event, press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char *>(&e));
    xcb_flush(x);
    return true;
}

// Counts the key releases that reach the program.
struct KeyReleases : QObject {
    KeyReleases() { qApp->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A release reaches the widget and, passed on, its parents: counted once, at the window.
        if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent *>(event)->isAutoRepeat())
            seen.insert(event);
        return false;
    }
    QSet<QEvent *> seen;
};

// Each stroke pressed and released through the X server, the next once the program has had the
// release of the one before: as the operator types. False when a stroke did not arrive.
inline bool strokes(const QList<Qt::Key> &keys, uint16_t state = 0)
{
    for (const Qt::Key k : keys) {
        KeyReleases releases;
        if (!key(k, true, state) || !key(k, false, state))
            return false;
        if (!testsupport::pumpUntil([&] { return !releases.seen.isEmpty(); }, testsupport::eventLimitMs))
            return false;
        // What the key started (a menu, a dialog) runs before the next one comes.
        testsupport::drainPosted();
    }
    return true;
}

// The text typed key by key (characters of the keys the tests know).
inline bool type(const QString &text)
{
    QList<Qt::Key> keys;
    for (const QChar c : text)
        keys << Qt::Key(c.toUpper().unicode());
    return strokes(keys);
}

// Keys pressed through the X server one after another, each once what the key before it was to
// do is seen. It runs in whatever loop is running (a menu's, a dialog's), so that a key may open
// a menu or a modal dialog and the next one goes there.
class KeyScript : public QObject {
public:
    struct Step {
        QString name;
        Qt::Key key;
        uint16_t state;                // XCB_MOD_MASK_1: Alt
        std::function<bool()> done;    // what the key did, seen
        std::function<Qt::Key()> keyOf = {};   // the key, when known only once the step before is done
    };
    explicit KeyScript(QList<Step> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (at_ >= steps_.size())
                return;
            if (!sent_) {
                const Step &s = steps_[at_];
                const Qt::Key k = s.keyOf ? s.keyOf() : s.key;
                // No key: the step only waits.
                sent_ = k == Qt::Key(0) || (key(k, true, s.state) && key(k, false, s.state));
            } else if (steps_[at_].done()) {
                ++at_;
                sent_ = false;
            }
        });
    }
    // True once every step was seen done; else the step that was not is named by stuck().
    bool run()
    {
        start();
        const bool all = testsupport::pumpUntil([&] { return finished(); }, testsupport::eventLimitMs);
        timer_.stop();
        return all;
    }
    // Started before a call that blocks in a loop of its own (a dialog's exec).
    void start() { timer_.start(); }
    bool finished() const { return at_ >= steps_.size(); }
    QString stuck() const { return at_ < steps_.size() ? steps_[at_].name : QString(); }

private:
    QList<Step> steps_;
    qsizetype at_ = 0;
    bool sent_ = false;
    QTimer timer_;
};

// The window the window manager tells as active (_NET_ACTIVE_WINDOW); 0: none.
inline xcb_window_t activeWindow()
{
    const std::vector<uint32_t> a = cardinals(root(), "_NET_ACTIVE_WINDOW");
    return a.empty() ? 0 : a[0];
}

// The window that has the keyboard, as the X server tells it; 0: none (or the root).
inline xcb_window_t inputFocus()
{
    xcb_connection_t *x = connection();
    const Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr),
                                               &std::free);
    return r && r->focus > XCB_INPUT_FOCUS_POINTER_ROOT && r->focus != root() ? r->focus : 0;
}

// The window has the keyboard both for the X server and the window manager, and for Qt.
inline bool activeOnScreen(QWidget *w)
{
    const auto id = xcb_window_t(w->winId());
    return activeWindow() == id && inputFocus() == id && QApplication::activeWindow() == w;
}

// Another program's window on the screen: a plain X window of another client (the tests'
// connection, not Qt's), shown and framed by the window manager, which may give it the focus.
class OtherProgramWindow {
public:
    explicit OtherProgramWindow(const QRect &at)
    {
        xcb_connection_t *x = connection();
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
        id_ = xcb_generate_id(x);
        const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(x, XCB_COPY_FROM_PARENT, id_, screen->root, int16_t(at.x()), int16_t(at.y()),
                          uint16_t(at.width()), uint16_t(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const char title[] = "another program";
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(sizeof title - 1), title);
        xcb_map_window(x, id_);
        xcb_flush(x);
    }
    ~OtherProgramWindow()
    {
        xcb_destroy_window(connection(), id_);
        xcb_flush(connection());
    }
    OtherProgramWindow(const OtherProgramWindow &) = delete;
    OtherProgramWindow &operator=(const OtherProgramWindow &) = delete;
    xcb_window_t id() const { return id_; }
    bool framed() const
    {
        const std::vector<uint32_t> s = cardinals(id_, "WM_STATE");
        return !s.empty() && s[0] == 1;
    }

private:
    xcb_window_t id_ = 0;
};

// Opens dialogs from the active window and answers them with keys, one stroke each in turn (see
// testsupport::pressInDialogs; Qt::Key_Close: the title bar's close box): the keyboard must come
// back to that window, on the screen and to the control that had it, not to the other program's
// window.
inline void expectKeyboardBack(QWidget *window, const OtherProgramWindow &other, const QList<QList<Qt::Key>> &keys,
                               const std::function<void()> &open)
{
    QWidget *before = QApplication::focusWidget();
    ASSERT_NE(before, nullptr);
    const auto pressed = testsupport::pressInDialogs(keys);
    open();
    EXPECT_EQ(*pressed, keys.size()) << "every dialog shown, active and answered";
    EXPECT_TRUE(testsupport::pumpUntil([&] { return activeOnScreen(window); }, testsupport::eventLimitMs))
        << "active: " << std::hex << activeWindow() << ", the window " << window->winId() << ", the other "
        << other.id();
    EXPECT_EQ(QApplication::focusWidget(), before);
}

inline void expectKeyboardBack(QWidget *window, const OtherProgramWindow &other, const QList<Qt::Key> &keys,
                               const std::function<void()> &open)
{
    QList<QList<Qt::Key>> strokes;
    for (const Qt::Key key : keys)
        strokes.append(QList<Qt::Key>{key});
    expectKeyboardBack(window, other, strokes, open);
}

// Skips the test without an X server and its window manager.
#define OVI_NEED_X11()                                                                                        \
    do {                                                                                                      \
        if (!x11::connection())                                                                               \
            GTEST_SKIP() << x11::skipReason();                                                                \
    } while (0)

} // namespace x11

int main(int argc, char **argv)
{
    using namespace x11;
    // The X server and its window manager. scripts/test starts the tests once the window manager
    // is up; the short wait here is for one started by hand a moment ago, and a display without
    // one skips the tests rather than failing them.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        skipReason() = "no X server (DISPLAY is not set)";
    } else {
        connection() = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection())) {
            skipReason() = "no X server at DISPLAY";
            xcb_disconnect(connection());
            connection() = nullptr;
        } else {
            for (int i = 0; i < 100 && !windowManagerRunning(); ++i)
                QThread::msleep(50);
            if (!windowManagerRunning()) {
                skipReason() = "no window manager on the X server";
                xcb_disconnect(connection());
                connection() = nullptr;
            }
        }
    }
    qputenv("QT_QPA_PLATFORM", connection() ? "xcb" : "offscreen");
    // The wheel as core button events (4 and 5), which a test can send through the X server.
    qputenv("QT_XCB_NO_XI2", "1");
    common::Application app(argc, argv);   // the programs' own, as their runner expects
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (connection())
        xcb_disconnect(connection());
    return result;
}
