#include "reports/app/formoption.h"

#include "common/widgets/letters.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/application.h"
#include "common/widgets/formparts.h"
#include "common/widgets/placement.h"
#include "common/functions.h"
#include "common/language.h"
#include "platform/db/dbf.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "reports/app/chainsetting.h"
#include "reports/app/mainform.h"
#include "reports/app/texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <vector>

namespace reports {
namespace {

const QString kDatabase = QStringLiteral("DATABASE");
const QString kLanguage = QStringLiteral("LANGUAGE");

using common::boldGroup;
using common::plain;

} // namespace

TFormOption::TFormOption(TMainForm *main, QWidget *owner, Purpose purpose)
    : QDialog(owner), main_(main), purpose_(purpose)
{
    setObjectName(QStringLiteral("FormOption"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    resize(287, 231);   // the chain database's group under the database's

    grpBase = boldGroup(this, "grpBase");
    RzLabel6 = plain(new QLabel(grpBase), "RzLabel6");
    RzEdit1 = plain(new QLineEdit(grpBase), "RzEdit1");
    RzCheckBox1 = plain(new QCheckBox(grpBase), "RzCheckBox1");
    auto *baseLayout = new QVBoxLayout(grpBase);
    baseLayout->setContentsMargins(6, 0, 6, 2);
    baseLayout->setSpacing(2);
    baseLayout->addWidget(RzLabel6);
    baseLayout->addWidget(RzEdit1);
    baseLayout->addWidget(RzCheckBox1);

    grpChain = boldGroup(this, "grpChain");
    lblChain = plain(new QLabel(grpChain), "lblChain");
    edtChain = plain(new QLineEdit(grpChain), "edtChain");
    lblChain->setBuddy(edtChain);
    auto *chainLayout = new QVBoxLayout(grpChain);
    chainLayout->setContentsMargins(6, 0, 6, 2);
    chainLayout->setSpacing(2);
    chainLayout->addWidget(lblChain);
    chainLayout->addWidget(edtChain);
    grpLang = boldGroup(this, "grpLang");
    ListLang = plain(new QComboBox(grpLang), "ListLang");
    auto *langLayout = new QVBoxLayout(grpLang);
    langLayout->setContentsMargins(6, 0, 6, 2);
    langLayout->addWidget(ListLang);

    btnSave = new QPushButton(this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setDefault(true);
    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // The designed 287 x 231 holds while the texts fit in it.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    layout->addWidget(grpBase);
    layout->addWidget(grpChain);
    layout->addWidget(grpLang);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);

    connect(RzCheckBox1, &QCheckBox::clicked, this, &TFormOption::RzCheckBox1Click);
    connect(btnSave, &QPushButton::clicked, this, &TFormOption::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TFormOption::btnCancelClick);
    // Esc cancels; Enter saves through Save's checks, or presses the focused button.
    common::dialogKeys(this, btnSave, btnCancel);
    // F1 from whichever control has the focus: the window's shortcut sees the key first.
    auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, &TFormOption::FormKeyUp);

    LoadSettings();
    TranslateForm();
    common::placeWindow(this, common::Centred);
    if (purpose_ == Purpose::StartDatabase) {
        RzCheckBox1->setChecked(true);
        RzCheckBox1Click();
        RzEdit1->selectAll();
        RzEdit1->setFocus();
    }
}

void TFormOption::LoadSettings()
{
    ini::IniFile config(main_->ConfigPath());
    try {
        RzEdit1->setText(config.completeString(kDatabase, QStringLiteral("ALIAS"), QStringLiteral("Ovimetra"),
                                               QStringLiteral("Ovimetra")));
        if (!config.valueExists(kLanguage, QStringLiteral("LANG")))
            config.writeString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_rpt.ini"));
    } catch (const ini::IniError &) {
        // A settings file that cannot be written: the dialog shows what it could read.
    }
    edtChain->setText(chainConnection(config));
    RzCheckBox1->setChecked(false);
    RzCheckBox1Click();

    languageShown_ = common::FillLanguageList(
        ListLang, main_->DataDir(), QStringLiteral("_rpt.ini"),
        config.readString(kLanguage, QStringLiteral("LANG"), QStringLiteral("Ukr_rpt.ini")), main_->InterfaceTexts);
}

void TFormOption::TranslateForm()
{
    const auto &t = main_->InterfaceTexts;
    setWindowTitle(t[tx::ca2]);
    grpBase->setTitle(t[tx::st5]);
    RzLabel6->setText(t[tx::st6]);
    RzCheckBox1->setText(t[tx::st7]);
    grpChain->setTitle(t[tx::ch10]);
    lblChain->setText(t[tx::ch11]);
    grpLang->setTitle(t[tx::st13]);
    btnSave->setText(t[tx::st14]);
    btnCancel->setText(t[tx::st15]);
}

void TFormOption::RzCheckBox1Click()
{
    const bool editable = RzCheckBox1->isChecked();
    RzEdit1->setReadOnly(!editable);
    QPalette pal = RzEdit1->palette();
    pal.setColor(QPalette::Base, editable ? palette().color(QPalette::Base) : palette().color(QPalette::ToolTipBase));
    RzEdit1->setPalette(pal);
}

void TFormOption::btnSaveClick()
{
    const QString alias = RzEdit1->text().trimmed();
    // The program works on one database at a time: a new alias is taken only when its database
    // opens, and from then on everything uses it. It is looked up before anything is written.
    const bool newDatabase =
        purpose_ == Purpose::StartDatabase || alias.compare(main_->ALIAS, Qt::CaseInsensitive) != 0;
    QString databaseDir = main_->DatabaseDir;
    if (newDatabase) {
        try {
            databaseDir = databaseFolder(alias);
        } catch (const db::DbError &) {
            common::RefuseField(RzEdit1, main_->UnknownAliasMessage(alias));
            return;
        }
    }
    const QString chain = edtChain->text().trimmed();
    if (!chain.isEmpty() && namesPassword(chain)) {
        // libpq's own words stay out of the box: what is wrong, in the window's language.
        QString field = lblChain->text().trimmed();
        if (field.endsWith(u':'))
            field.chop(1);
        common::RefuseField(edtChain, readsAsConnection(chain) ? QString(main_->InterfaceTexts[tx::ch15])
                                                               : QString(main_->InterfaceTexts[tx::ch22]).arg(field));
        return;
    }
    // Without any language file left there is nothing to choose: LANG stays as it is.
    QString language;
    if (ListLang->currentIndex() >= 0 && ListLang->currentIndex() != languageShown_)
        language = common::fileNameFromEntry(ListLang->currentText());

    // Both keys reach the file in one step before the program takes either: a file that cannot
    // be written keeps every setting, and so does the program.
    std::vector<ini::IniFile::Value> values;
    if (!language.isEmpty())
        values.push_back({kLanguage, QStringLiteral("LANG"), language});
    values.push_back({kDatabase, QStringLiteral("ALIAS"), alias});
    values.push_back({kChainSection, kChainConnection, chain});
    try {
        ini::IniFile(main_->ConfigPath()).writeStrings(values);
    } catch (const ini::IniError &e) {
        common::ShowError(e.unheldCharacter().isEmpty()
                              ? QString(main_->InterfaceTexts[tx::st24]).replace(QStringLiteral("%s"), main_->ConfigPath())
                              : QString(main_->InterfaceTexts[tx::cs1])
                                    .arg(main_->ConfigPath(), text::characterName(e.unheldCharacter())), this);
        return;
    }

    if (!language.isEmpty()) {
        main_->LoadLanguage(language);
        main_->ApplyLanguage();
        TranslateForm();
    }
    main_->ALIAS = alias;
    main_->DatabaseDir = databaseDir;
    if (chain != main_->ChainConnection) {
        main_->ChainConnection = chain;
        main_->ApplyLanguage();   // the title says the source
    }
    accept();
}

void TFormOption::btnCancelClick()
{
    LoadSettings();
    reject();
}

void TFormOption::FormKeyUp()
{
    help::showTopic(QStringLiteral("ReportOvimetra"), QStringLiteral("Tuning"));
}

} // namespace reports
