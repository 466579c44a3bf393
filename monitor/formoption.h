#pragma once
// The monitor's settings dialog: server address and port, start in the tray, the hall
// windows' transparency, size and on-top style, and the language. Every change takes effect
// on saving.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace monitor {

class TMainForm;

class TFormOption : public QDialog {
    Q_OBJECT
public:
    explicit TFormOption(TMainForm *main, QWidget *owner = nullptr);

    QGroupBox *grpMain, *grpMonitor, *grpLang;
    QLabel *RzLabel6, *RzLabel2, *RzLabel1;
    QLineEdit *RzEdit1;
    QSpinBox *RzEdit2;
    QCheckBox *RzCheckBox5, *RzCheckBox7, *RzCheckBox9;
    QSpinBox *RzSpinEdit1;
    QComboBox *ListLang;
    QPushButton *btnSave, *btnCancel;

    void LoadSettings();
    void TranslateForm();

public slots:
    void btnSaveClick();
    void btnCancelClick();

private:
    TMainForm *main_;
    int languageShown_ = -1;   // the entry shown while LANG names a missing file
};

} // namespace monitor
