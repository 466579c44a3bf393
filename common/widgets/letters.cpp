/*
 * Chooses Alt letters for groups of captions and writes them onto buttons, tabs and menu items,
 * and adds keyboard handling for rows of menu buttons and for dialogs. withLetters does the
 * choosing; the giveLetters overloads and giveWindowLetters gather the present captions, undo an
 * earlier marking through two properties kept on each object, and set the marked captions back.
 * MenuRow, LettersOnShow and DialogKeys are owned by their window, so each lasts as long as it.
 * They act through event filters or shortcuts that menuKeys, lettersOnShow and dialogKeys set up.
 */
#include "common/widgets/letters.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <utility>

namespace common {

namespace {

// A caption as it stood before its letter was given, kept while the caption is still the marked
// one: set again (a language switch), the caption is plain again.
const char *const kPlain = "oviPlainCaption";
const char *const kMarked = "oviMarkedCaption";

// The stored plain caption is used only while the object still shows exactly the marked text
// stored with it; any other text was set since and counts as plain. An empty caption is returned
// as it is.
QString plainOf(const QObject *o, const QString &now)
{
    return !now.isEmpty() && o->property(kMarked).toString() == now ? o->property(kPlain).toString() : now;
}

// Kept as dynamic properties on the object itself, so no table outside the widgets has to follow
// their lifetime.
void remember(QObject *o, const QString &plain, const QString &marked)
{
    o->setProperty(kPlain, plain);
    o->setProperty(kMarked, marked);
}

} // namespace

QStringList withLetters(const QStringList &captions)
{
    // Letters already given in this group, lower-cased, so "S" and "s" count as the same letter.
    QString taken;   // lower case
    QStringList result;
    for (const QString &caption : captions) {
        // Word starts first, then the other letters, in the caption's order.
        qsizetype chosen = -1;
        // Pass 0 looks only at word starts, pass 1 at any letter or digit. For "Save" then "Save
        // as": "Save" gets the S at 0; for "Save as" the S is taken, so pass 0 goes on to the word
        // start a at 5, giving "Save &as".
        for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
            for (qsizetype i = 0; i < caption.size(); ++i) {
                const QChar c = caption[i];
                const bool wordStart = i == 0 || !caption[i - 1].isLetterOrNumber();
                if (c.isLetterOrNumber() && (pass == 1 || wordStart) && !taken.contains(c.toLower())) {
                    chosen = i;
                    break;
                }
            }
        }
        QString marked;
        // The marker goes before the chosen character. Any "&" in the text is copied twice; it can
        // never be the chosen character, since it is not a letter or number.
        for (qsizetype i = 0; i < caption.size(); ++i) {
            if (i == chosen)
                marked += u'&';
            marked += caption[i];
            if (caption[i] == u'&')
                marked += u'&';
        }
        // With chosen still -1 nothing is taken, and the caption keeps no letter but still has its
        // "&" doubled.
        if (chosen >= 0)
            taken += caption[chosen].toLower();
        result << marked;
    }
    return result;
}

void giveLetters(const QList<QAbstractButton *> &buttons)
{
    giveLetters(buttons, {});
}

void giveLetters(const QList<QAbstractButton *> &buttons, const QList<QTabWidget *> &tabs)
{
    QStringList captions;
    for (const QAbstractButton *b : buttons)
        captions << plainOf(b, b->text());
    // A tab has no object of its own, so its page widget holds the remembered captions. Captions
    // are buttons first, then the pages in order, so page i sits at buttons.size() + i.
    QList<std::pair<QTabWidget *, int>> pages;
    for (QTabWidget *t : tabs) {
        for (int i = 0; i < t->count(); ++i) {
            pages << std::pair(t, i);
            captions << plainOf(t->widget(i), t->tabText(i));
        }
    }
    const QStringList marked = withLetters(captions);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        remember(buttons[i], captions[i], marked[i]);
        buttons[i]->setText(marked[i]);
    }
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const auto &[t, index] = pages[i];
        const qsizetype at = buttons.size() + i;
        remember(t->widget(index), captions[at], marked[at]);
        t->setTabText(index, marked[at]);
    }
}

void giveWindowLetters(QWidget *window, const QList<QAbstractButton *> &first)
{
    QList<QAbstractButton *> buttons = first;
    // findChildren also finds nested buttons; the window() check leaves out those inside windows
    // of their own, such as dialogs parented to this one. Buttons without text are skipped, and
    // the ones in first keep their places ahead of the rest.
    for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
        if (!buttons.contains(b) && !b->text().isEmpty() && b->window() == window)
            buttons << b;
    }
    QList<QTabWidget *> tabs;
    for (QTabWidget *t : window->findChildren<QTabWidget *>()) {
        if (t->window() == window)
            tabs << t;
    }
    giveLetters(buttons, tabs);
}

void giveLetters(QMenu *menu)
{
    QList<QAction *> items;
    QStringList captions;
    // Only the menu's own actions are marked; the items of a submenu form a group of their own.
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        items << a;
        captions << plainOf(a, a->text());
    }
    const QStringList marked = withLetters(captions);
    for (qsizetype i = 0; i < items.size(); ++i) {
        remember(items[i], captions[i], marked[i]);
        items[i]->setText(marked[i]);
    }
}

namespace {

// A row of buttons that drop menus down, as a menu bar: F10 and the menu key open the first
// menu (the focused button's when it has one), Left and Right in an open menu close it and open
// the neighbour's. A menu without items is passed over.
class MenuRow : public QObject {
public:
    // Pairs lacking a button or a menu are dropped. Each kept menu is filtered for Left and Right
    // while it is open.
    MenuRow(QWidget *window, const QList<MenuButton> &row) : QObject(window), window_(window)
    {
        for (const MenuButton &m : row) {
            if (m.button && m.menu) {
                row_ << Entry{m.button, m.menu};
                m.menu->installEventFilter(this);
            }
        }
    }

    void openFirst()
    {
        // The first usable entry is chosen unless a later usable one has the focus, which wins.
        // Nothing opens while the window is not active.
        qsizetype chosen = -1;
        for (qsizetype i = 0; i < row_.size(); ++i) {
            if (usable(i) && (chosen < 0 || row_[i].button->hasFocus()))
                chosen = i;
        }
        if (chosen >= 0 && window_->isActiveWindow())
            open(chosen);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *menu = static_cast<QMenu *>(watched);
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key != Qt::Key_Left && key != Qt::Key_Right)
            return false;
        // Right on an item with a submenu opens that submenu.
        if (key == Qt::Key_Right && menu->activeAction() && menu->activeAction()->menu())
            return false;
        qsizetype at = -1;
        for (qsizetype i = 0; i < row_.size(); ++i) {
            if (row_[i].menu == menu)
                at = i;
        }
        if (at < 0)
            return false;
        const qsizetype n = row_.size();
        // A step of n - 1 is one step back, modulo n. With n = 3 and at = 0, Left tries 2, then 1,
        // and stops on reaching 0 again, so unusable menus are passed over in either direction.
        const qsizetype step = key == Qt::Key_Right ? 1 : n - 1;
        for (qsizetype i = (at + step) % n; i != at; i = (i + step) % n) {
            if (usable(i)) {
                // The menu is hidden first; the neighbour is opened from the event loop, after the
                // closed menu has returned, and only if it is still usable and the window still
                // active.
                menu->hide();
                // Once the closed menu's own loop has ended.
                QTimer::singleShot(0, this, [this, i] {
                    if (usable(i) && window_->isActiveWindow())
                        open(i);
                });
                return true;
            }
        }
        // When no other menu is usable, the key goes on to the menu itself.
        return false;
    }

private:
    struct Entry {
        QPointer<QAbstractButton> button;
        QPointer<QMenu> menu;
    };
    bool usable(qsizetype i) const
    {
        const Entry &e = row_[i];
        // A QPointer turns null once its object is destroyed, so a deleted button or menu makes
        // its entry unusable rather than dangling.
        return e.button && e.menu && e.button->isVisible() && e.button->isEnabled() && !e.menu->isEmpty();
    }
    void open(qsizetype i)
    {
        // A tool button that owns this menu shows it directly; any other button is expected to
        // show it when clicked.
        auto *tool = qobject_cast<QToolButton *>(row_[i].button.data());
        if (tool && tool->menu() == row_[i].menu)
            tool->showMenu();
        else
            row_[i].button->click();   // the button drops its menu down itself
    }

    QWidget *window_;
    QList<Entry> row_;
};

// The letters of a window's buttons given each time it is shown, to the captions as its code
// left them.
class LettersOnShow : public QObject {
public:
    LettersOnShow(QWidget *window, const QList<QAbstractButton *> &first) : QObject(window), window_(window)
    {
        // Held through QPointer so buttons deleted before a later Show are left out.
        for (QAbstractButton *b : first)
            first_ << b;
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_ && event->type() == QEvent::Show) {
            QList<QAbstractButton *> first;
            for (const QPointer<QAbstractButton> &b : first_) {
                if (b)
                    first << b;
            }
            giveWindowLetters(window_, first);
        }
        // The Show event is never consumed; the window shows as usual, with its captions already
        // marked.
        return false;
    }

private:
    QWidget *window_;
    QList<QPointer<QAbstractButton>> first_;
};

// The keys of a dialog, seen at the dialog once its focused control has left them.
class DialogKeys : public QObject {
public:
    DialogKeys(QDialog *dialog, QAbstractButton *accept, QAbstractButton *cancel)
        : QObject(dialog), dialog_(dialog), accept_(accept), cancel_(cancel)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The dialog only receives the keys its focused control did not take, which is how
        // multi-line texts and open lists keep Enter.
        if (watched != dialog_ || event->type() != QEvent::KeyPress)
            return false;
        const auto *k = static_cast<QKeyEvent *>(event);
        // Any modifier other than the keypad one, as in Shift+Enter or Ctrl+Esc, leaves the key
        // alone.
        if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (k->key() == Qt::Key_Escape) {
            if (cancel_ && cancel_->isEnabled())
                cancel_->click();
            else
                dialog_->reject();
            return true;
        }
        if (k->key() != Qt::Key_Return && k->key() != Qt::Key_Enter)
            return false;
        QWidget *focus = dialog_->focusWidget();
        // A focused push or tool button is clicked itself. Focus on anything else presses accept,
        // but only when it is enabled and visible.
        if (qobject_cast<QPushButton *>(focus) || qobject_cast<QToolButton *>(focus)) {
            if (focus->isEnabled())
                static_cast<QAbstractButton *>(focus)->click();
        } else if (accept_ && accept_->isEnabled() && accept_->isVisible()) {
            accept_->click();
        }
        // Enter is consumed even when no button was pressed, so it reaches nothing further.
        return true;
    }

private:
    QDialog *dialog_;
    QPointer<QAbstractButton> accept_, cancel_;
};

} // namespace

void menuKeys(QWidget *window, const QList<QAbstractButton *> &buttons)
{
    QList<MenuButton> row;
    for (QAbstractButton *b : buttons) {
        // Only tool buttons that own a menu take part; other buttons are dropped.
        if (auto *t = qobject_cast<QToolButton *>(b); t && t->menu())
            row << MenuButton{t, t->menu()};
    }
    menuKeys(window, row);
}

void menuKeys(QWidget *window, const QList<MenuButton> &row)
{
    auto *menus = new MenuRow(window, row);
    for (const QKeySequence &key : {QKeySequence(Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        auto *shortcut = new QShortcut(key, window);
        // WindowShortcut makes the keys work with the focus anywhere in the window, its child
        // controls included.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, menus, &MenuRow::openFirst);
    }
}

void dialogKeys(QDialog *dialog, QAbstractButton *accept, QAbstractButton *cancel)
{
    // Enter is the filter's alone: no button takes it as the default one first.
    for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
        // Clears both flags on the push buttons the dialog has now; buttons added later are not
        // covered.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    new DialogKeys(dialog, accept, cancel);
    QList<QAbstractButton *> first;
    // Null buttons and a button given as both accept and cancel are left out of the first list.
    for (QAbstractButton *b : {accept, cancel}) {
        if (b && !first.contains(b))
            first << b;
    }
    lettersOnShow(dialog, first);
}

void lettersOnShow(QWidget *window, const QList<QAbstractButton *> &first)
{
    // Owned by the window, so the watching ends with the window.
    new LettersOnShow(window, first);
}

} // namespace common
