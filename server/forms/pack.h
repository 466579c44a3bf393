#pragma once

#include <QDialog>
#include <QStringList>

namespace server {

// Table packing window. mode 1: at start-up, a table that cannot be packed is skipped without a
// question; mode 0: from the menu. Packs by itself while shown and closes itself when done.
class TPack : public QDialog {
    Q_OBJECT
public:
    TPack(QWidget *owner, quint8 mode);

    // Packs every table of the packing list in Directory through PackTable; a table that
    // cannot be packed is skipped. Nothing to do without a directory.
    int exec() override;

    const quint8 Mode;
    QString Directory;
    // Tables that could not be packed, by file name.
    QStringList Skipped;
};

} // namespace server
