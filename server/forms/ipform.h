#pragma once
// The address dialog: one IP address for the list of addresses allowed to correct. It checks
// nothing; its caller sets caption and label, shows it (common::execModal), reads IPValue
// after Ok and checks the address itself.

#include <QDialog>
#include <QList>

class QLabel;
class QLineEdit;
class QPushButton;

class TIPForm : public QDialog {
    Q_OBJECT
public:
    explicit TIPForm(QWidget *owner = nullptr);

    static constexpr int kDesignedWidth = 242;

    void setVisible(bool visible) override;

    QLabel *lbl;
    QLineEdit *IPValue;
    QPushButton *btnOk;
    QPushButton *btnCancel;

public slots:
    void btnOkClick();
    void btnCancelClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Acts on the release of a key, as the form sees every key before its controls.
    bool FormKeyUp(int key);

    // The keys of FormKeyUp pressed in this dialog since it was last shown: only their release
    // acts. The release of the Enter or Esc that closed a message box over the dialog comes
    // here once the dialog is back, and must not act again.
    QList<int> pressed_;
};
