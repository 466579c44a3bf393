#pragma once

#include <QDialog>

class QDateEdit;
class QLabel;
class QPushButton;

namespace server {

// The date choice of the transaction archive. The caller sets the texts and the date, shows it
// modally and reads theDate after the result kOk.
class TArchDate : public QDialog {
    Q_OBJECT
public:
    enum Result { kOk = 1, kCancel = 2 };

    explicit TArchDate(QWidget *owner);

    QLabel *txtDate;
    QDateEdit *theDate;
    QPushButton *btnOk;
    QPushButton *btnCancel;

    void reject() override;   // Esc and the close box answer Cancel
    // Sized for the texts the caller set, the title in the window manager's bar included.
    void setVisible(bool visible) override;

public slots:
    void btnOkClick();
    void btnCancelClick();
};

} // namespace server
