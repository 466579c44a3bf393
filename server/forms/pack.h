#pragma once

#include <QDialog>
#include <QStringList>

namespace server {

// Where a packing was asked for: at start-up a table that cannot be packed is skipped without a
// question.
enum class PackMode : quint8 { Menu = 0, StartUp = 1 };

// Table packing window. Packs by itself while shown and closes itself when done.
class TPack : public QDialog {
    Q_OBJECT
public:
    TPack(QWidget *owner, PackMode mode);

    // Packs every table of the packing list in Directory through PackTable; a table that
    // cannot be packed is skipped. Nothing to do without a directory.
    int exec() override;

    const PackMode Mode;
    QString Directory;
    // Tables that could not be packed, by file name.
    QStringList Skipped;
};

} // namespace server
