#pragma once
// The reports program's options dialog: the database alias, the chain database's connection
// string and the language. A new language takes effect at once; a new alias is refused unless
// its database opens, and then the program works on that database from then on. A connection
// string that names a password is refused: libpq's password file holds it.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace reports {

class TMainForm;

class TFormOption : public QDialog {
    Q_OBJECT
public:
    enum class Purpose {
        Settings,
        // At start, when the configured alias's database does not open: the alias is editable
        // and has the focus, and Save takes only an alias whose database opens, the same one
        // included.
        StartDatabase,
    };
    explicit TFormOption(TMainForm *main, QWidget *owner = nullptr, Purpose purpose = Purpose::Settings);

    QGroupBox *grpBase, *grpChain, *grpLang;
    QLabel *lblChain;
    QLineEdit *edtChain;   // [CHAIN] CONNECTION; empty: the database folder
    QLabel *RzLabel6;
    QLineEdit *RzEdit1;
    QCheckBox *RzCheckBox1;
    QComboBox *ListLang;
    QPushButton *btnSave, *btnCancel;

    void LoadSettings();
    void TranslateForm();

public slots:
    void RzCheckBox1Click();
    void btnSaveClick();
    void btnCancelClick();
    // F1: the dialog's help topic.
    void FormKeyUp();

private:
    TMainForm *main_;
    Purpose purpose_;
    int languageShown_ = -1;   // the entry shown for the texts in use while LANG names no file
};

} // namespace reports
