#pragma once
// Small pieces the programs' dialogs build their forms from.

#include <QFont>
#include <QGroupBox>
#include <QString>

namespace common {

// A group box with a bold caption.
inline QGroupBox *boldGroup(QWidget *parent, const char *name)
{
    auto *g = new QGroupBox(parent);
    g->setObjectName(QString::fromLatin1(name));
    QFont f = g->font();
    f.setBold(true);
    g->setFont(f);
    return g;
}

// A child of a bold group in the normal font.
template <class W>
W *plain(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    QFont f = w->font();
    f.setBold(false);
    w->setFont(f);
    return w;
}

} // namespace common
