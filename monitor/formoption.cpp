/*
 * The options dialog: it fills its fields with the server address, port, transparency, tray, size
 * and on-top flags and the language list from the settings file, then captions them in the main
 * window's language. Save checks the address and number ranges, writes every setting in one step,
 * and only then hands the changes to the main window, which passes them on to the monitor windows
 * and the network thread. Cancel reloads the fields from the file, so the next showing starts from
 * what is stored.
 */
#include "monitor/formoption.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/formparts.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/letters.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/settingbox.h"
#include "monitor/mainform.h"
#include "monitor/texts.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace monitor {
namespace {

// Section names in the settings file; both the load and the save go through them.
const QString kMain = QStringLiteral("MAIN");
const QString kLanguage = QStringLiteral("LANGUAGE");

using common::boldGroup;
using common::plain;

} // namespace

// The widgets are built first, then LoadSettings fills them and TranslateForm captions them. Both
// calls need every field to exist already.
TFormOption::TFormOption(TMainForm *main, QWidget *owner) : QDialog(owner), main_(main)
{
    setObjectName(QStringLiteral("FormOption"));
    common::centreOnScreen(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    resize(435, 156);

    grpMain = boldGroup(this, "grpMain");
    RzLabel6 = plain(new QLabel(grpMain), "RzLabel6");
    RzEdit1 = plain(new QLineEdit(grpMain), "RzEdit1");
    // Room for the longest address, whatever the captions beside it.
    RzEdit1->setMinimumWidth(RzEdit1->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);
    RzLabel2 = plain(new QLabel(grpMain), "RzLabel2");
    // The numbers show whole whatever is typed; Save holds them to their ranges.
    auto *port = plain(new common::SettingBox(grpMain, 0, 65535), "RzEdit2");
    // Held as a plain spin box but built as a SettingBox; btnSaveClick casts it back to reach
    // inRange, low and high.
    RzEdit2 = port;
    RzEdit2->setValue(1024);
    RzEdit2->setButtonSymbols(QAbstractSpinBox::NoButtons);
    RzEdit2->setMinimumWidth(RzEdit2->fontMetrics().horizontalAdvance(QStringLiteral("(65,535)")) + 16);
    RzCheckBox5 = plain(new QCheckBox(grpMain), "RzCheckBox5");
    RzCheckBox5->setLayoutDirection(Qt::RightToLeft);
    auto *mainLayout = new QFormLayout(grpMain);
    mainLayout->addRow(RzLabel6, RzEdit1);
    mainLayout->addRow(RzLabel2, RzEdit2);
    mainLayout->addRow(RzCheckBox5);

    grpMonitor = boldGroup(this, "grpMonitor");
    RzLabel1 = plain(new QLabel(grpMonitor), "RzLabel1");
    // 25..255 is the range SetAlpha of the monitor windows keeps, and the caption in TranslateForm
    // repeats it.
    RzSpinEdit1 = plain(new common::SettingBox(grpMonitor, 25, 255), "RzSpinEdit1");
    RzSpinEdit1->setValue(100);
    RzCheckBox7 = plain(new QCheckBox(grpMonitor), "RzCheckBox7");
    RzCheckBox9 = plain(new QCheckBox(grpMonitor), "RzCheckBox9");
    auto *monitorLayout = new QFormLayout(grpMonitor);
    monitorLayout->addRow(RzLabel1, RzSpinEdit1);
    monitorLayout->addRow(RzCheckBox7);
    monitorLayout->addRow(RzCheckBox9);

    grpLang = boldGroup(this, "grpLang");
    ListLang = plain(new QComboBox(grpLang), "ListLang");
    ListLang->setEditable(false);
    auto *langLayout = new QVBoxLayout(grpLang);
    langLayout->addWidget(ListLang);

    btnSave = new QPushButton(this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setDefault(true);
    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto *grid = new QGridLayout(this);
    grid->addWidget(grpMain, 0, 0);
    grid->addWidget(grpMonitor, 0, 1);
    grid->addWidget(grpLang, 1, 0, 1, 2);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 2, 0, 1, 2);

    connect(btnSave, &QPushButton::clicked, this, &TFormOption::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TFormOption::btnCancelClick);
    // Esc cancels; Enter saves through Save's checks, or presses the focused button.
    common::dialogKeys(this, btnSave, btnCancel);

    LoadSettings();
    TranslateForm();
    common::helpOnF1(this, QStringLiteral("MonitorOvimetra"), [] { return QStringLiteral("Tuning"); });
}

void TFormOption::LoadSettings()
{
    // Declared outside the try, so the language read below still runs after a failed write.
    ini::IniFile config(main_->ConfigPath());
    try {
        // A failure ends the try at that point: the fields after it keep the values they held
        // before, the constructor's defaults on the first load.
        RzEdit1->setText(config.completeString(kMain, QStringLiteral("IPSERVER"), QStringLiteral("127.0.0.1"),
                                               QStringLiteral("127.0.0.1")));
        RzEdit2->setValue(config.completeInteger(kMain, QStringLiteral("PORT"), QStringLiteral("1024"), 1024));
        RzSpinEdit1->setValue(config.completeInteger(kMain, QStringLiteral("ALPHABLEND"), QStringLiteral("100"), 100));
        RzCheckBox5->setChecked(
            config.completeYesNo(kMain, QStringLiteral("TOTRAY"), QStringLiteral("NO"), QStringLiteral("NO")));
        RzCheckBox7->setChecked(
            config.completeYesNo(kMain, QStringLiteral("BIGMONITOR"), QStringLiteral("YES"), QStringLiteral("YES")));
        RzCheckBox9->setChecked(
            config.completeYesNo(kMain, QStringLiteral("TOPMONITOR"), QStringLiteral("YES"), QStringLiteral("YES")));
        if (!config.valueExists(kLanguage, QStringLiteral("LANG")))
            config.writeString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_mnt.ini"));
    } catch (const ini::IniError &) {
        // A settings file that cannot be written: the dialog shows what it could read.
    }

    // The index of the language shown now; Save compares the list's current index with it to tell
    // whether the operator picked another language.
    languageShown_ = common::FillLanguageList(
        ListLang, main_->DataDir(), QStringLiteral("_mnt.ini"),
        config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_mnt.ini")), main_->InterfaceTexts);
}

void TFormOption::TranslateForm()
{
    const auto &t = main_->InterfaceTexts;
    setWindowTitle(t[tx::ca2]);
    grpMain->setTitle(t[tx::st21]);
    RzLabel6->setText(t[tx::st22]);
    RzLabel2->setText(t[tx::st23]);
    RzCheckBox5->setText(t[tx::st12]);
    grpMonitor->setTitle(t[tx::st8]);
    RzLabel1->setText(t[tx::st19] + QStringLiteral(" (25-255):"));
    RzCheckBox7->setText(t[tx::st16]);
    RzCheckBox9->setText(t[tx::st20]);
    grpLang->setTitle(t[tx::st13]);
    btnSave->setText(t[tx::st14]);
    btnCancel->setText(t[tx::st15]);
}

void TFormOption::btnSaveClick()
{
    const QString address = RzEdit1->text().trimmed();
    if (!common::IsValidIP(address)) {
        common::RefuseField(RzEdit1, main_->InterfaceTexts[tx::er35]);
        return;
    }
    // A number outside its range is refused, not cut: nothing is written. Port 0 is allowed;
    // the network thread refuses it and keeps its connection.
    const auto &t = main_->InterfaceTexts;
    // Each box is paired with its caption so a refusal can name the field. Both boxes were created
    // as SettingBox, which makes the cast below valid.
    const std::pair<QSpinBox *, QString> numbers[] = {{RzEdit2, t[tx::st23]}, {RzSpinEdit1, t[tx::st19]}};
    for (const auto &[spinBox, caption] : numbers) {
        auto *box = static_cast<common::SettingBox *>(spinBox);
        if (!box->inRange()) {
            // A caption such as "Port:" becomes "Port" in the message, with the box's limits
            // filled in after it.
            QString field = caption.trimmed();
            if (field.endsWith(u':'))
                field.chop(1);
            common::RefuseField(box, QString(t[tx::st25]).arg(field, QString::number(box->low()), QString::number(box->high())));
            return;
        }
    }
    const int port = RzEdit2->value();

    QString language;
    // The file name is the text between the first '(' and the first ')' of the entry; for example
    // "X (Y_mnt.ini)" gives "Y_mnt.ini". An entry without a pair, or the unchanged language,
    // leaves language empty, so nothing about the language is written or loaded.
    if (ListLang->currentIndex() >= 0 && ListLang->currentIndex() != languageShown_) {
        const QString entry = ListLang->currentText();
        const qsizetype open = entry.indexOf(u'(');
        const qsizetype close = entry.indexOf(u')');
        if (open >= 0 && close > open)
            language = entry.mid(open + 1, close - open - 1);
    }
    const int alpha = RzSpinEdit1->value();

    // Every setting reaches the file in one step before the program takes any of them: a file
    // that cannot be written keeps every setting, and so does the program.
    std::vector<ini::IniFile::Value> values;
    if (!language.isEmpty())
        values.push_back({kLanguage, QStringLiteral("LANG"), language});
    values.push_back({kMain, QStringLiteral("IPSERVER"), address});
    values.push_back({kMain, QStringLiteral("PORT"), QString::number(port)});
    values.push_back({kMain, QStringLiteral("ALPHABLEND"), QString::number(alpha)});
    values.push_back({kMain, QStringLiteral("TOTRAY"), ini::yesNo(RzCheckBox5->isChecked())});
    values.push_back({kMain, QStringLiteral("BIGMONITOR"), ini::yesNo(RzCheckBox7->isChecked())});
    values.push_back({kMain, QStringLiteral("TOPMONITOR"), ini::yesNo(RzCheckBox9->isChecked())});
    try {
        // On failure the exception says which character the file could not hold, and the dialog
        // stays open with the operator's values.
        ini::IniFile(main_->ConfigPath()).writeStrings(values);
    } catch (const ini::IniError &e) {
        common::ShowError(main_->ConfigRefusal(e.unheldCharacter()), this);
        return;
    }

    // Loaded only after the file holds it. The main window retranslates itself and its windows,
    // then this dialog takes the new captions.
    if (!language.isEmpty()) {
        main_->LoadLanguage(language);
        main_->ApplyLanguage();
        TranslateForm();
    }
    // Worked out before the new values overwrite the main window's, since the comparison needs the
    // old ones.
    const bool reconnect = address != main_->IPSERVER || port != main_->PORT;
    main_->IPSERVER = address;
    main_->PORT = port;
    // Each change goes to the monitor windows only when it differs from the stored value, and
    // before that value is replaced. For example, alpha 100 against a stored 100 touches no
    // window.
    if (alpha != main_->ALPHABLEND)
        main_->SetMonitorsAlpha(alpha);
    main_->ALPHABLEND = alpha;
    main_->TOTRAY = RzCheckBox5->isChecked();
    if (RzCheckBox7->isChecked() != main_->BIGMONITOR)
        main_->SetMonitorsSize(RzCheckBox7->isChecked());
    main_->BIGMONITOR = RzCheckBox7->isChecked();
    if (RzCheckBox9->isChecked() != main_->TOPMONITOR)
        main_->SetMonitorsOnTop(RzCheckBox9->isChecked());
    main_->TOPMONITOR = RzCheckBox9->isChecked();

    // A missing network thread gets nothing here; it finds the new address and port in the main
    // window.
    if (reconnect && main_->ClientThread)
        main_->ClientThread->SetParams(main_->IPSERVER, main_->PORT, QString(), QString(), true);
    accept();
}

void TFormOption::btnCancelClick()
{
    // The stored settings go back into the fields, and languageShown_ is set again, so the next
    // showing does not carry over the discarded edits.
    LoadSettings();
    reject();
}

} // namespace monitor
