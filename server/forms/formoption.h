#pragma once
// The server's settings dialog: shows config_srv.ini, writes it on Save and applies what the
// running server can take at once (timers, counter polling, log, language, allowed addresses).
// The main window offers it only while the server is stopped and idle.

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace server {

class TMainForm;
class WebSettingsBox;
class ChainSettingsBox;

class TFormOption : public QDialog {
    Q_OBJECT
public:
    // startUp: opened by a start-up that could not use a setting; Save then only writes the file
    // and the alias is checked even when left as it was.
    explicit TFormOption(TMainForm *main, QWidget *owner = nullptr, bool startUp = false);

    QGroupBox *grpWork, *grpBase, *RzGroupBox1, *RzGroupBox2, *grpLang, *grpIP;
    QLabel *RzLabel2, *RzLabel3, *RzLabel6, *RzLabel1;
    QSpinBox *RzSpinEdit4, *RzSpinEdit2;
    QCheckBox *RzCheckBox8, *RzCheckBox6, *RzCheckBox1, *RzCheckBox2, *RzCheckBox5, *RzCheckBox4, *RzCheckBox3;
    QLineEdit *RzEdit1;
    QSpinBox *RzEdit2;   // the port
    QLabel *lblNearFull;
    QSpinBox *spnNearFull;   // NEARFULL: the percentage from which a hall is near full
    QComboBox *ListLang;
    QListWidget *ListIP;
    WebSettingsBox *grpWeb;   // [WEB]: the halls page
    ChainSettingsBox *grpChain;   // [CHAIN]: the chain database
    QPushButton *btnAdd, *btnDel, *btnEdit, *btnSave, *btnCancel;
    // The working copy of the allowed addresses, in ListIP's order, without "127.0.0.1".
    QStringList EditedIPs;

    void LoadSettings();
    void TranslateForm();

public slots:
    void RzCheckBox1Click();
    void btnAddClick();
    void btnEditClick();
    void btnDelClick();
    void btnSaveClick();
    void btnCancelClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The address dialog until it is cancelled or its address passes the checks; row is the
    // entry being edited (left out of the duplicate check), -1 for a new one.
    QString askAddress(const QString &caption, const QString &text, int row);
    void updateAddressButtons();
    // The row of the address the buttons act on: the current entry when it is selected; else -1.
    int chosenAddress() const;
    // Each number within its setting's range and the alias a name the start-up takes; else the
    // first that is not says so and takes the focus.
    bool valuesAllowed();
    void setAliasReadOnly(bool readOnly);
    // The language file chosen for a save; empty when the list is left as it was.
    QString chosenLanguage() const;
    int chosenLog() const;
    // Writes every setting of a save in one step; throws ini::IniError and leaves the file as it
    // was when it cannot be written.
    void writeSettings();
    // Gives the running server what it takes at once.
    void applySettings();

    TMainForm *main_;
    int languageShown_ = -1;   // the entry shown while LANG names a missing file
    int logShown_ = 1;         // LOG as read: a 2 stays 2 unless the box is changed
    bool startUp_ = false;
    QString loadedAlias_;      // ALIAS as read
    int loadedPort_ = 0;       // PORT as read
};

} // namespace server
