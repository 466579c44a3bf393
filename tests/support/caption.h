#pragma once
// Captions as they are drawn: the "&" that marks a caption's Alt letter is not ("&&" is one "&").

#include <QAction>
#include <QList>
#include <QMenu>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace testsupport {

inline QString withoutMark(QString caption)
{
    return caption.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
}

// The letter a caption was given, after its "&".
inline Qt::Key letterOf(const QString &caption)
{
    const qsizetype at = caption.indexOf(u'&');
    return at >= 0 && at + 1 < caption.size() ? Qt::Key(caption[at + 1].toUpper().unicode()) : Qt::Key(0);
}

// The letters of the captions, each once: empty when one has none or shares one.
inline QList<Qt::Key> uniqueLetters(const QStringList &captions)
{
    QList<Qt::Key> letters;
    for (const QString &c : captions) {
        const Qt::Key l = letterOf(c);
        if (l == Qt::Key(0) || letters.contains(l))
            return {};
        letters << l;
    }
    return letters;
}

// A menu's captions, its separators left out.
inline QStringList captionsOf(const QMenu *menu)
{
    QStringList out;
    for (const QAction *a : menu->actions()) {
        if (!a->isSeparator())
            out << a->text();
    }
    return out;
}

// A check that of the menus only the i-th is open, as a menu bar keeps them.
inline std::function<bool()> onlyOpen(std::vector<const QMenu *> menus, int i)
{
    return [menus = std::move(menus), i] {
        for (size_t j = 0; j < menus.size(); ++j) {
            if (menus[j]->isVisible() != (int(j) == i))
                return false;
        }
        return true;
    };
}

} // namespace testsupport
