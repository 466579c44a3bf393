#pragma once
// The correction dialog: a signed amount for one hall's count.

#include <QDialog>

class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace monitor {

class TFormEditCounter : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxAmount = 16777215;   // the largest 24-bit value

    explicit TFormEditCounter(QWidget *owner = nullptr);

    QString HallId;
    bool Showing = false;   // set while the dialog is shown for a correction
    bool Active() const { return Showing || isVisible(); }
    QLabel *lbl;
    QSpinBox *CValue;
    QRadioButton *btnAdd, *btnMinus;
    QLabel *lblPlus, *lblMinus;
    QPushButton *btnOk, *btnCancel;

    // As wide as the title set for the hall needs.
    void setVisible(bool visible) override;

public slots:
    void btnAddClick();
    void btnMinusClick();
    void CValueChange();
};

} // namespace monitor
