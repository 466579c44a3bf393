#include "common/widgets/letters.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QShortcut>
#include <QToolButton>

#include <functional>

namespace common {

QStringList withLetters(const QStringList &captions)
{
    QString taken;   // lower case
    QStringList result;
    for (const QString &caption : captions) {
        // Word starts first, then the other letters, in the caption's order.
        qsizetype chosen = -1;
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
        for (qsizetype i = 0; i < caption.size(); ++i) {
            if (i == chosen)
                marked += u'&';
            marked += caption[i];
            if (caption[i] == u'&')
                marked += u'&';
        }
        if (chosen >= 0)
            taken += caption[chosen].toLower();
        result << marked;
    }
    return result;
}

void giveLetters(const QList<QAbstractButton *> &buttons)
{
    QStringList captions;
    for (const QAbstractButton *b : buttons)
        captions << b->text();
    const QStringList marked = withLetters(captions);
    for (qsizetype i = 0; i < buttons.size(); ++i)
        buttons[i]->setText(marked[i]);
}

void giveLetters(QMenu *menu)
{
    QList<QAction *> items;
    QStringList captions;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        items << a;
        captions << a->text();
    }
    const QStringList marked = withLetters(captions);
    for (qsizetype i = 0; i < items.size(); ++i)
        items[i]->setText(marked[i]);
}

void menuKeys(QWidget *window, const QList<QAbstractButton *> &buttons)
{
    const auto open = [window, buttons] {
        QToolButton *first = nullptr;
        for (QAbstractButton *b : buttons) {
            auto *t = qobject_cast<QToolButton *>(b);
            if (t && t->menu() && t->isVisible() && t->isEnabled()) {
                if (!first)
                    first = t;
                if (t->hasFocus()) {
                    first = t;
                    break;
                }
            }
        }
        if (first && window->isActiveWindow())
            first->showMenu();
    };
    for (const QKeySequence &key : {QKeySequence(Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        auto *shortcut = new QShortcut(key, window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, open);
    }
}

} // namespace common
