#pragma once

#include <QDate>
#include <QDialog>

namespace server {

// Read-only view of the day table of one date; the caller sets the caption.
class TFormArch : public QDialog {
    Q_OBJECT
public:
    TFormArch(QWidget *owner, const QDate &date);

    const QDate Date;
};

} // namespace server
