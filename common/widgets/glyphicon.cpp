/*
 * Draws command icons on demand and caches them, and keeps a picture index on actions and tool
 * buttons as a dynamic property beside their icon.
 */
#include "common/widgets/glyphicon.h"

#include <QAction>
#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

namespace common {

namespace {
const char *const kPicture = "picture";
}

QIcon GlyphIcon(const char *glyph, QRgb colour)
{
    // Keyed by the glyph's bytes and the colour, so a repeated pair returns the cached icon
    // without drawing.
    static QHash<QPair<QByteArray, QRgb>, QIcon> cache;
    const QPair<QByteArray, QRgb> key(QByteArray(glyph), colour);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QIcon icon;
    // Each size is drawn separately: the font size size*5/8 gives 10, 15 and 20, and the corner
    // radius size/5 gives 3.2, 4.8 and 6.4.
    for (int size : {16, 24, 32}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(colour));
        p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 5.0, size / 5.0);
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(size * 5 / 8);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8(glyph));
        p.end();
        icon.addPixmap(pm);
    }
    cache.insert(key, icon);
    return icon;
}

int CommandPicture(const QObject *command)
{
    // A command never given a picture has no such property, and toInt() of the empty value yields
    // 0.
    return command->property(kPicture).toInt();
}

void SetCommandPicture(QObject *command, int picture, const QIcon &icon)
{
    command->setProperty(kPicture, picture);
    // Objects other than actions and tool buttons keep only the index.
    if (auto *a = qobject_cast<QAction *>(command))
        a->setIcon(icon);
    else if (auto *b = qobject_cast<QToolButton *>(command))
        b->setIcon(icon);
}

} // namespace common
