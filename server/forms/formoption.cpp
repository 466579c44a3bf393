#include "server/forms/formoption.h"

#include "common/capacity.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/formparts.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/letters.h"
#include "common/widgets/modal.h"
#include "common/widgets/settingbox.h"
#include "platform/db/aliases.h"
#include "platform/files/wholefile.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/base/texts.h"
#include "server/forms/ipform.h"
#include "server/forms/chainsettings.h"
#include "server/forms/settingrules.h"
#include "server/forms/websettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace server {
namespace {

// Section names of the settings file, and the local address that is never listed, edited or
// written.
const QString kMain = QStringLiteral("MAIN");
const QString kDatabase = QStringLiteral("DATABASE");
const QString kTimeopt = QStringLiteral("TIMEOPT");
const QString kLanguage = QStringLiteral("LANGUAGE");
const QString kLocalhost = QStringLiteral("127.0.0.1");

QGroupBox *group(QWidget *parent, const char *name)
{
    auto *g = new QGroupBox(parent);
    g->setObjectName(QString::fromLatin1(name));
    return g;
}

// Returns the same widget so creation and naming fit in one expression.
template <class W>
W *named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

using common::SettingBox;

// Every range-checked box is a SettingBox made here; valuesAllowed relies on this when it casts
// the boxes in its list back with static_cast.
QSpinBox *spin(QWidget *parent, const char *name, int low, int high)
{
    return named(new SettingBox(parent, low, high), name);
}

} // namespace

// startUp_ is true when the dialog is opened during start-up; it unlocks the alias and makes Save
// only write the file.
TFormOption::TFormOption(TMainForm *main, QWidget *owner, bool startUp) : QDialog(owner), main_(main), startUp_(startUp)
{
    setObjectName(QStringLiteral("FormOption"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [] { return QStringLiteral("Tuning"); });
    resize(673, 215);

    grpWork = group(this, "grpWork");
    RzLabel2 = named(new QLabel(grpWork), "RzLabel2");
    // TIMETOGETTRANS spans 5..1440 and is applied in minutes, TIMETOGETCOUNTERS spans 5..60 and is
    // applied in seconds.
    RzSpinEdit4 = spin(grpWork, "RzSpinEdit4", 5, 1440);
    RzLabel3 = named(new QLabel(grpWork), "RzLabel3");
    RzSpinEdit2 = spin(grpWork, "RzSpinEdit2", 5, 60);
    RzCheckBox8 = named(new QCheckBox(grpWork), "RzCheckBox8");
    RzCheckBox6 = named(new QCheckBox(grpWork), "RzCheckBox6");
    auto *work = new QFormLayout(grpWork);
    work->addRow(RzLabel2, RzSpinEdit4);
    work->addRow(RzLabel3, RzSpinEdit2);
    work->addRow(RzCheckBox8);
    work->addRow(RzCheckBox6);

    grpBase = group(this, "grpBase");
    RzLabel6 = named(new QLabel(grpBase), "RzLabel6");
    RzEdit1 = named(new QLineEdit(grpBase), "RzEdit1");
    // Room for a usual database name; a longer one scrolls inside the box.
    RzEdit1->setMinimumWidth(RzEdit1->fontMetrics().horizontalAdvance(QStringLiteral("Ovimetra_Ovimetra")) + 12);
    RzCheckBox1 = named(new QCheckBox(grpBase), "RzCheckBox1");
    auto *base = new QFormLayout(grpBase);
    base->addRow(RzLabel6, RzEdit1);
    base->addRow(RzCheckBox1);

    RzGroupBox1 = group(this, "RzGroupBox1");
    RzCheckBox2 = named(new QCheckBox(RzGroupBox1), "RzCheckBox2");
    RzCheckBox5 = named(new QCheckBox(RzGroupBox1), "RzCheckBox5");
    RzCheckBox4 = named(new QCheckBox(RzGroupBox1), "RzCheckBox4");
    auto *startup = new QVBoxLayout(RzGroupBox1);
    for (QCheckBox *b : {RzCheckBox2, RzCheckBox5, RzCheckBox4})
        startup->addWidget(b);

    RzGroupBox2 = group(this, "RzGroupBox2");
    RzLabel1 = named(new QLabel(RzGroupBox2), "RzLabel1");
    // The monitors' port spans 0..65535 and is typed, with no step arrows.
    RzEdit2 = spin(RzGroupBox2, "RzEdit2", 0, 65535);
    RzEdit2->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Made before the box below it: Tab goes as the eye does.
    lblNearFull = named(new QLabel(RzGroupBox2), "lblNearFull");
    spnNearFull = spin(RzGroupBox2, "spnNearFull", common::kNearFullMin, common::kNearFullMax);
    RzCheckBox3 = named(new QCheckBox(RzGroupBox2), "RzCheckBox3");
    lblNearFull->setBuddy(spnNearFull);
    auto *general = new QFormLayout(RzGroupBox2);
    general->addRow(RzLabel1, RzEdit2);
    general->addRow(lblNearFull, spnNearFull);
    general->addRow(RzCheckBox3);

    grpLang = group(this, "grpLang");
    ListLang = named(new QComboBox(grpLang), "ListLang");
    ListLang->setEditable(false);
    (new QVBoxLayout(grpLang))->addWidget(ListLang);

    grpIP = group(this, "grpIP");
    ListIP = named(new QListWidget(grpIP), "ListIP");
    // The longest address whole beside the list's scroll bar.
    ListIP->setMinimumWidth(common::listWidthFor(ListIP, {QStringLiteral("255.255.255.255")}));
    ListIP->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    btnAdd = named(new QPushButton(QStringLiteral("+"), grpIP), "btnAdd");
    btnDel = named(new QPushButton(QStringLiteral("−"), grpIP), "btnDel");
    btnEdit = named(new QPushButton(QStringLiteral("…"), grpIP), "btnEdit");
    auto *ipButtons = new QVBoxLayout;
    for (QPushButton *b : {btnAdd, btnDel, btnEdit}) {
        // Address buttons are never default buttons, so Enter in the dialog goes to dialogKeys'
        // handling rather than to them.
        b->setAutoDefault(false);
        ipButtons->addWidget(b);
    }
    ipButtons->addStretch();
    auto *ip = new QHBoxLayout(grpIP);
    ip->addWidget(ListIP);
    ip->addLayout(ipButtons);

    grpWeb = new WebSettingsBox(this);
    grpChain = new ChainSettingsBox(this);

    btnSave = named(new QPushButton(this), "btnSave");
    btnCancel = named(new QPushButton(this), "btnCancel");

    // The address group spans rows 0 and 1 of the third column, the web and chain boxes span all
    // three columns, and Save and Cancel sit in row 5 under the addresses.
    auto *grid = new QGridLayout(this);
    grid->addWidget(grpWork, 0, 0);
    grid->addWidget(grpBase, 0, 1);
    grid->addWidget(grpIP, 0, 2, 2, 1);
    grid->addWidget(RzGroupBox1, 1, 0);
    grid->addWidget(RzGroupBox2, 1, 1);
    grid->addWidget(grpLang, 2, 0, 1, 2);
    grid->addWidget(grpWeb, 3, 0, 1, 3);
    grid->addWidget(grpChain, 4, 0, 1, 3);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 5, 2);

    connect(RzCheckBox1, &QCheckBox::clicked, this, &TFormOption::RzCheckBox1Click);
    // The address the keyboard is on is the one the buttons act on: the current entry is the
    // selected one, also when Tab first brings the focus to the list.
    ListIP->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(ListIP->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid())
                    ListIP->selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
                updateAddressButtons();
            });
    connect(ListIP->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TFormOption::updateAddressButtons);
    // The event filter selects the current address when the list gains focus.
    ListIP->installEventFilter(this);
    connect(btnAdd, &QPushButton::clicked, this, &TFormOption::btnAddClick);
    connect(btnDel, &QPushButton::clicked, this, &TFormOption::btnDelClick);
    connect(btnEdit, &QPushButton::clicked, this, &TFormOption::btnEditClick);
    connect(btnSave, &QPushButton::clicked, this, &TFormOption::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TFormOption::btnCancelClick);
    // Esc cancels; Enter saves through Save's checks, or presses the focused button.
    common::dialogKeys(this, btnSave, btnCancel);

    // Settings are read before the texts are set, and the addresses come from the running server
    // rather than from the file; with no server the list starts empty.
    LoadSettings();
    TranslateForm();
    const QStringList serving = main_->TCPServer ? main_->TCPServer->GetAllowedIPs() : QStringList();
    for (const QString &address : serving) {
        if (address != kLocalhost) {
            ListIP->addItem(address);
            EditedIPs.append(address);
        }
    }
    // Nothing is selected yet, so Delete and Edit start disabled.
    updateAddressButtons();
}

void TFormOption::LoadSettings()
{
    ini::IniFile config(main_->ConfigPath());
    // Shown, not written: a file without the key keeps the default until a save.
    spnNearFull->setValue(
        common::parseNearFull(config.readString(kMain, QStringLiteral("NEARFULL"), QString())).value_or(main_->NEARFULL));
    // An IniError ends this block; widgets not yet reached keep what they showed before.
    try {
        RzCheckBox8->setChecked(config.completeYesNo(kMain, QStringLiteral("GETCOUNTS"), QStringLiteral("NO"),
                                                     QStringLiteral("NO")));
        RzCheckBox4->setChecked(config.completeYesNo(kMain, QStringLiteral("RUNNING"), QStringLiteral("NO"),
                                                     QStringLiteral("NO")));
        RzEdit1->setText(config.completeString(kDatabase, QStringLiteral("ALIAS"), QStringLiteral("Ovimetra"),
                                               QStringLiteral("Ovimetra")));
        RzEdit2->setValue(config.completeInteger(kMain, QStringLiteral("PORT"), QStringLiteral("1024"), 1024));
        RzSpinEdit4->setValue(
            config.completeInteger(kTimeopt, QStringLiteral("TIMETOGETTRANS"), QStringLiteral("10"), 10));
        RzSpinEdit2->setValue(
            config.completeInteger(kTimeopt, QStringLiteral("TIMETOGETCOUNTERS"), QStringLiteral("5"), 5));
        RzCheckBox6->setChecked(config.completeYesNo(kTimeopt, QStringLiteral("TIMESYNCHRONIZE"), QStringLiteral("YES"),
                                                     QStringLiteral("YES")));
        RzCheckBox5->setChecked(config.completeYesNo(kMain, QStringLiteral("TOTRAY"), QStringLiteral("NO"),
                                                     QStringLiteral("NO")));
        RzCheckBox2->setChecked(config.completeYesNo(kDatabase, QStringLiteral("PACK"), QStringLiteral("YES"),
                                                     QStringLiteral("YES")));
        // The raw LOG number is kept so chosenLog can write back a value above 1.
        logShown_ = config.completeInteger(kMain, QStringLiteral("LOG"), QStringLiteral("1"), 1);
        RzCheckBox3->setChecked(logShown_ != 0);
        if (!config.valueExists(kLanguage, QStringLiteral("LANG")))
            config.writeString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_srv.ini"));
    } catch (const ini::IniError &) {
        // A settings file that cannot be written: the dialog shows what it could read.
    }
    // The values as read are kept for valuesAllowed's checks of a changed alias or port.
    loadedAlias_ = RzEdit1->text().trimmed();
    loadedPort_ = RzEdit2->value();
    // Opened because the start-up could not use the name: it is there to be mended.
    setAliasReadOnly(!startUp_);
    RzCheckBox1->setChecked(startUp_);

    // languageShown_ is the list index shown at load; chosenLanguage compares the current index
    // against it.
    languageShown_ = common::FillLanguageList(
        ListLang, main_->DataDir(), QStringLiteral("_srv.ini"),
        config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_srv.ini")), main_->InterfaceTexts);
    grpWeb->Load(config);
    grpChain->Load(config);
}

// Also called after a language change in applySettings; window letters are given last, once every
// text is set.
void TFormOption::TranslateForm()
{
    const auto &t = main_->InterfaceTexts;
    setWindowTitle(t[tx::ca2]);
    grpWork->setTitle(t[tx::st1]);
    RzLabel2->setText(t[tx::st2]);
    RzLabel3->setText(t[tx::st3]);
    RzCheckBox8->setText(t[tx::st18]);
    RzCheckBox6->setText(t[tx::st4]);
    grpBase->setTitle(t[tx::st5]);
    RzLabel6->setText(t[tx::st6]);
    RzCheckBox1->setText(t[tx::st7]);
    RzGroupBox1->setTitle(t[tx::st17]);
    RzCheckBox2->setText(t[tx::st9]);
    RzCheckBox5->setText(t[tx::st12]);
    RzCheckBox4->setText(t[tx::st11]);
    RzGroupBox2->setTitle(t[tx::st34]);
    RzLabel1->setText(t[tx::st23]);
    lblNearFull->setText(t[tx::st33]);
    RzCheckBox3->setText(t[tx::st10]);
    grpLang->setTitle(t[tx::st13]);
    grpIP->setTitle(t[tx::st24]);
    btnAdd->setToolTip(t[tx::st25]);
    btnDel->setToolTip(t[tx::st26]);
    btnEdit->setToolTip(t[tx::st27]);
    btnSave->setText(t[tx::st14]);
    btnCancel->setText(t[tx::st15]);
    grpWeb->Translate(t);
    grpChain->Translate(t);
    common::giveWindowLetters(this, {btnSave, btnCancel});
}

void TFormOption::RzCheckBox1Click()
{
    setAliasReadOnly(!RzCheckBox1->isChecked());
}

// The palette starts from the dialog's own each time, so making the field editable again restores
// the normal colours.
void TFormOption::setAliasReadOnly(bool readOnly)
{
    // Read-only shows on the info colours, as hints do.
    RzEdit1->setReadOnly(readOnly);
    QPalette colours = palette();
    if (readOnly) {
        colours.setColor(QPalette::Base, colours.color(QPalette::ToolTipBase));
        colours.setColor(QPalette::Text, colours.color(QPalette::ToolTipText));
    }
    RzEdit1->setPalette(colours);
}

// Returns the address in canonical form, or an empty string on cancel; after each refusal the same
// form opens again with the text as typed.
QString TFormOption::askAddress(const QString &caption, const QString &text, int row)
{
    const auto &t = main_->InterfaceTexts;
    TIPForm form(this);
    form.setWindowTitle(caption);
    form.lbl->setText(t[tx::st28]);
    form.IPValue->setText(text);
    for (;;) {
        if (common::execModal(form) != QDialog::Accepted)
            return QString();
        const QString typed = form.IPValue->text().trimmed();
        const QString address = common::CanonicalIP(typed);
        // row is the entry being edited and is not counted as a duplicate of itself; btnAddClick
        // passes -1, so every listed address counts.
        const qsizetype listed = EditedIPs.indexOf(address);
        if (address == kLocalhost)
            common::ShowError(t[tx::er36], this);
        else if (listed >= 0 && listed != row)
            common::ShowError(t[tx::er34], this);
        else if (!common::IsValidIP(typed))
            common::ShowError(t[tx::er35], this);
        else
            return address;
    }
}

void TFormOption::btnAddClick()
{
    // The new row is made current, and currentChanged then selects it.
    const QString address = askAddress(main_->InterfaceTexts[tx::st25], QString(), -1);
    if (!address.isEmpty()) {
        ListIP->addItem(address);
        EditedIPs.append(address);
        ListIP->setCurrentRow(ListIP->count() - 1);
    }
    updateAddressButtons();
}

// A row counts only when it is current and also selected; a current row whose selection was
// cleared gives -1.
int TFormOption::chosenAddress() const
{
    const int row = ListIP->currentRow();
    return row >= 0 && ListIP->currentItem()->isSelected() ? row : -1;
}

void TFormOption::btnEditClick()
{
    const int row = chosenAddress();
    if (row < 0)
        return;
    const QString address = askAddress(main_->InterfaceTexts[tx::st27], ListIP->item(row)->text(), row);
    if (!address.isEmpty()) {
        ListIP->item(row)->setText(address);
        // The list and EditedIPs are changed at the same row so they stay parallel.
        EditedIPs[row] = address;
    }
}

void TFormOption::btnDelClick()
{
    const int row = chosenAddress();
    if (row >= 0 && common::AskConfirm(main_->InterfaceTexts[tx::sk7])) {
        // takeItem and removeAt drop the same row from both lists.
        delete ListIP->takeItem(row);
        EditedIPs.removeAt(row);
    }
    updateAddressButtons();
}

void TFormOption::updateAddressButtons()
{
    // A button with no address to act on is unavailable.
    const bool chosen = chosenAddress() >= 0;
    btnDel->setEnabled(chosen);
    btnEdit->setEnabled(chosen);
}

bool TFormOption::valuesAllowed()
{
    const auto &t = main_->InterfaceTexts;
    // refuse always returns false, so each check can return its result directly; the first refusal
    // ends the checks.
    const auto refuse = [](QWidget *field, const QString &message) {
        common::RefuseField(field, message);
        return false;
    };
    const std::pair<QSpinBox *, QLabel *> numbers[] = {{RzSpinEdit4, RzLabel2}, {RzSpinEdit2, RzLabel3}, {RzEdit2, RzLabel1},
                                                         {spnNearFull, lblNearFull}};
    for (const auto &[spinBox, label] : numbers) {
        auto *box = static_cast<SettingBox *>(spinBox);
        // Each range check reports the field's label and that box's own low and high bounds.
        if (!box->inRange())
            return refuse(box, QString(t[tx::st30]).arg(fieldName(label), QString::number(box->low()), QString::number(box->high())));
    }
    QString webMessage;
    if (QWidget *field = grpWeb->Refused(t, webMessage))
        return refuse(field, webMessage);
    // The page and the monitors' link are both the server's: one port cannot serve both.
    if (const int web = grpWeb->WebPort->value(); web > 0 && web == RzEdit2->value()) {
        const QString monitors = fieldName(RzLabel1), page = fieldName(grpWeb->PortLabel);
        // The box the user changed is blamed: with 1024 loaded, setting the monitors to the web
        // port 8080 refuses the monitors' port, while setting the web port to the unchanged 1024
        // refuses the web port; a web port of 0 is never compared.
        if (RzEdit2->value() != loadedPort_)
            return refuse(RzEdit2, QString(t[tx::sr3]).arg(QString::number(web), monitors, page));
        return refuse(grpWeb->WebPort, QString(t[tx::sr2]).arg(QString::number(web), page, monitors));
    }
    // webMessage is reused to carry the chain box's refusal.
    if (QWidget *field = grpChain->Refused(t, webMessage))
        return refuse(field, webMessage);
    const auto mendAlias = [this, &refuse](const QString &message) {
        // The name can only be mended where it can be typed.
        RzCheckBox1->setChecked(true);
        setAliasReadOnly(false);
        return refuse(RzEdit1, message);
    };
    if (!db::AliasRegistry::fitsNameRules(RzEdit1->text()))
        return mendAlias(t[tx::st31]);
    // The name the server runs on is left alone; a new one must be one the next start finds.
    const QString alias = RzEdit1->text().trimmed();
    // The registry is consulted only at start-up or when the name differs from the one read.
    if (startUp_ || alias != loadedAlias_) {
        const db::AliasRegistry registry;
        if (!registry.exists(alias))
            return mendAlias(QString(t[tx::sr1]).arg(alias, fieldName(RzLabel6), registry.paths().join(QStringLiteral("', '"))));
    }
    return true;
}

void TFormOption::btnSaveClick()
{
    // Nothing is written while a value is refused.
    if (!valuesAllowed())
        return;
    // Nothing reaches the running server unless the file took every setting.
    try {
        writeSettings();
        if (startUp_) {
            // The start-up reads the file again and goes on; nothing runs yet to take the values.
            accept();
            return;
        }
    } catch (const ini::IniError &e) {
        common::ShowError(e.unheldCharacter().isEmpty()
                              ? withReason(main_->InterfaceTexts[tx::st29], main_->ConfigPath(), e.systemReason())
                              : QString(main_->InterfaceTexts[tx::cs1])
                                    .arg(main_->ConfigPath(), text::characterName(e.unheldCharacter())),
                          this);
        return;
    }
    // The service keeps listening where it does: a new port is taken up at the next start.
    const bool portChanged = RzEdit2->value() != main_->PORT;
    applySettings();
    // The web and chain parts are restarted only when their boxes report a change.
    if (grpWeb->Changed())
        main_->StartWeb();
    if (grpChain->Changed())
        main_->StartChain();
    if (portChanged)
        common::ShowInfoBox(main_->InterfaceTexts[tx::st32]);
    accept();
}

// Empty when no entry is chosen or the shown language is unchanged, so LANG is not rewritten and
// no language is reloaded.
QString TFormOption::chosenLanguage() const
{
    if (ListLang->currentIndex() < 0 || ListLang->currentIndex() == languageShown_)
        return QString();
    return common::fileNameFromEntry(ListLang->currentText());
}

int TFormOption::chosenLog() const
{
    // A LOG of 2 (debug lines, set by hand) stays while the box was left ticked.
    return RzCheckBox3->isChecked() ? (logShown_ != 0 ? logShown_ : 1) : 0;
}

void TFormOption::writeSettings()
{
    // The keys go into a copy of the file, which then replaces it in one step: a file that
    // cannot be written keeps every old setting.
    const QString path = main_->ConfigPath();
    QByteArray bytes;
    // A missing settings file gives an empty copy, which then receives every key.
    if (QFile original(path); original.exists()) {
        if (!original.open(QIODevice::ReadOnly))
            throw ini::IniError(path, original.errorString());
        bytes = original.readAll();
    }
    QTemporaryDir work;
    const QString copyPath = work.filePath(QStringLiteral("settings.ini"));
    QString why;
    // The temporary folder and its copy are removed when work leaves scope, after the copy has
    // replaced the file or after a throw.
    if (!work.isValid() || !files::writeWholeFile(copyPath, bytes, &why))
        throw ini::IniError(path, why);
    ini::IniFile config(copyPath);

    if (const QString language = chosenLanguage(); !language.isEmpty())
        config.writeString(kLanguage, QStringLiteral("LANG"), language);
    config.writeString(kMain, QStringLiteral("PORT"), QString::number(RzEdit2->value()));
    // As the start-up reads it: blanks and line breaks around the name are not part of it.
    config.writeString(kDatabase, QStringLiteral("ALIAS"), RzEdit1->text().trimmed());
    config.writeInteger(kTimeopt, QStringLiteral("TIMETOGETTRANS"), RzSpinEdit4->value());
    config.writeInteger(kTimeopt, QStringLiteral("TIMETOGETCOUNTERS"), RzSpinEdit2->value());
    config.writeYesNo(kTimeopt, QStringLiteral("TIMESYNCHRONIZE"), RzCheckBox6->isChecked());
    config.writeYesNo(kMain, QStringLiteral("GETCOUNTS"), RzCheckBox8->isChecked());
    config.writeYesNo(kDatabase, QStringLiteral("PACK"), RzCheckBox2->isChecked());
    config.writeInteger(kMain, QStringLiteral("LOG"), chosenLog());
    config.writeYesNo(kMain, QStringLiteral("RUNNING"), RzCheckBox4->isChecked());
    config.writeYesNo(kMain, QStringLiteral("TOTRAY"), RzCheckBox5->isChecked());
    config.writeInteger(kMain, QStringLiteral("NEARFULL"), spnNearFull->value());
    QString allowed;
    for (const QString &entry : EditedIPs) {
        if (entry.trimmed() != kLocalhost)
            allowed += entry.trimmed() + u';';
    }
    config.writeString(kMain, QStringLiteral("IPALLOWED"), allowed);
    grpWeb->Write(config);
    grpChain->Write(config);

    // The finished copy is read back in full and written over the original in one call.
    QFile written(copyPath);
    if (!written.open(QIODevice::ReadOnly))
        throw ini::IniError(path, written.errorString());
    const QByteArray result = written.readAll();
    if (!files::writeWholeFile(path, result, &why))
        throw ini::IniError(path, why);
}

void TFormOption::applySettings()
{
    TMainForm &m = *main_;

    // The new language is loaded into the main form and this dialog is translated again.
    if (const QString language = chosenLanguage(); !language.isEmpty()) {
        m.LoadLanguage(language);
        m.ApplyLanguage();
        TranslateForm();
    }

    // The open database keeps its alias: a new one is used from the next start, so that the
    // directory windows and the packing never see two databases in one run.
    m.TIMETOGETTRANS = RzSpinEdit4->value();
    m.TIMETOGETCOUNTERS = RzSpinEdit2->value();
    m.TIMESYNCHRONIZE = RzCheckBox6->isChecked();
    // Minutes and seconds become milliseconds: 10 minutes gives 600000, 5 seconds gives 5000.
    m.TransTimer->setInterval(m.TIMETOGETTRANS * 60000);
    m.CounetrsTimer->setInterval(m.TIMETOGETCOUNTERS * 1000);

    const int port = RzEdit2->value();
    // Only a different port is passed to the server, and only when a server exists; the stored
    // port changes either way.
    if (port != m.PORT) {
        if (m.TCPServer)
            m.TCPServer->RestartServer(port);
        m.PORT = port;
    }

    const bool getCounts = RzCheckBox8->isChecked();
    // The counters timer is started or stopped only when GETCOUNTS changes, so a running timer is
    // not restarted.
    if (getCounts && !m.GETCOUNTS)
        m.CounetrsTimer->start();
    else if (!getCounts && m.GETCOUNTS)
        m.CounetrsTimer->stop();
    m.GETCOUNTS = getCounts;

    m.LOG = chosenLog();
    m.TOTRAY = RzCheckBox5->isChecked();
    m.NEARFULL = spnNearFull->value();

    if (!m.TCPServer)
        return;
    // Every monitor takes it with its next hall list.
    m.TCPServer->SetNearFull(m.NEARFULL);
    // The server's list is read once before any change; addresses no longer listed are removed and
    // new ones added, local address excepted.
    const QStringList serving = m.TCPServer->GetAllowedIPs();
    for (const QString &address : serving) {
        if (address != kLocalhost && !EditedIPs.contains(address))
            m.TCPServer->RemoveAllowedIP(address);
    }
    for (const QString &entry : EditedIPs) {
        const QString address = entry.trimmed();
        if (address != kLocalhost && !serving.contains(address))
            m.TCPServer->AddAllowedIP(address);
    }
}

void TFormOption::btnCancelClick()
{
    // Reloading puts the file's values back into the widgets in case the same dialog is shown
    // again.
    LoadSettings();
    reject();
}

bool TFormOption::eventFilter(QObject *watched, QEvent *event)
{
    // The list taking the keyboard selects the entry its focus frame is on.
    if (watched == ListIP && event->type() == QEvent::FocusIn) {
        // Only a current entry that is not yet selected is selected, so an existing selection is
        // left as it is.
        if (const QModelIndex current = ListIP->currentIndex();
            current.isValid() && !ListIP->selectionModel()->isSelected(current))
            ListIP->selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace server
