#pragma once
// The capacity of one hall, from its window's menu: a whole number, or empty for none. Saved
// straight into the settings file and onto the hall's window. While the server gives the
// capacities, the dialog only shows the server's and says where it is set.

#include <QDialog>

class QLabel;
class QPushButton;

namespace common {
class SettingBox;
}

namespace monitor {

class TMainForm;

class TFormCapacity : public QDialog {
    Q_OBJECT
public:
    TFormCapacity(TMainForm *main, const QString &hallId, QWidget *owner = nullptr);

    QString HallId;
    QLabel *lbl;
    QLabel *note = nullptr;   // where the server's capacity is set; only while the server gives them
    common::SettingBox *Capacity;
    QPushButton *btnOk, *btnCancel;

public slots:
    // Writes the capacity and closes; a number out of range or a file that refuses the write is
    // told, and the dialog stays with the number as typed.
    void btnOkClick();

private:
    TMainForm *main_;
};

} // namespace monitor
