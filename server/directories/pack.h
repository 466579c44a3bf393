#pragma once

#include <QDialog>

namespace server {

// Table packing window. mode 1: at start-up, a table that cannot be packed is skipped without a
// question; mode 0: from the menu. Packs by itself while shown and closes itself when done.
class TPack : public QDialog {
    Q_OBJECT
public:
    TPack(QWidget *owner, quint8 mode);

    // Until the packer is built there is nothing to pack: done at once, nothing shown.
    int exec() override;

    const quint8 Mode;
};

} // namespace server
