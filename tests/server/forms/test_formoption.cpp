// The server's settings dialog on a temporary program directory: what it reads and writes, what
// the running server takes from a Save at once, the address list and the language list.

#include "../service/linkclient.h"
#include "common/functions.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/base/texts.h"
#include "server/forms/formoption.h"
#include "server/forms/ipform.h"
#include "server/forms/pack.h"
#include "server/loop/mainloop.h"
#include "server/app/mainform.h"
#include "server/loop/mainloop.h"
#include "server/base/texts.h"
#include "server/forms/formoption.h"
#include "server/forms/pack.h"
#include "support/caption.h"
#include "support/focuswalk.h"
#include "support/localservice.h"
#include "support/fulldisk.h"
#include "support/nullmonitorservice.h"
#include "support/pump.h"
#include "support/tempdir.h"
#include "support/textsfit.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

using namespace server;
using testsupport::NullMonitorService;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Each test runs a server form over a temporary program directory holding the two shipped language
// files and an alias file. Dialogs opened modally are answered by the handler installed in SetUp,
// which records confirmation texts and types the queued addresses.
class FormOptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt reads XDG_RUNTIME_DIR for the runtime location, so this points it at a temporary
        // directory of the test's own; every alias below names that same directory.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        // Only the Russian and English files are copied; the default LANG names a Ukrainian file,
        // which is therefore missing here.
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(program.filePath(QString("Languages/") + name), readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        // The names the tests save: a new alias is taken only when the alias file holds it.
        qputenv("OVIMETRA_ALIASES", program.filePath("aliases.ini").toLocal8Bit());
        // The alias file is in INI form with CRLF lines, each name mapped to the runtime
        // directory. "Straße" is among the names, so its refusal in the 1251 test comes from the
        // settings file, not from an unknown alias.
        QString registered = "[ALIASES]\r\n";
        for (const char *name : {"Ovimetra", "Elsewhere", "Other", "Straße"})
            registered += QString::fromUtf8(name) + "=" + runtime.path() + "\r\n";
        writeAll(program.filePath("aliases.ini"), registered.toUtf8());
        // A confirmation records its text and returns confirmAnswer. An address dialog types the
        // next queued text and accepts; once the queue is empty it is cancelled, which ends the
        // dialog's retries. The pack dialog is accepted, and any other dialog gets 0, the value of
        // QDialog::Rejected.
        common::setModalHandler([this](QDialog &d) {
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d)) {
                messages << confirm->Label1->text();
                return int(confirmAnswer);
            }
            if (auto *ip = qobject_cast<TIPForm *>(&d)) {
                if (typed.empty())
                    return int(QDialog::Rejected);
                ipTitles << ip->windowTitle();
                ipShown << ip->IPValue->text();
                ip->IPValue->setText(typed.front());
                typed.pop_front();
                return int(QDialog::Accepted);
            }
            if (qobject_cast<TPack *>(&d))
                return int(QDialog::Accepted);
            return 0;
        });
    }
    void TearDown() override
    {
        // Both the handler and the variable are cleared so neither reaches the next test.
        common::setModalHandler({});
        qunsetenv("OVIMETRA_ALIASES");
    }

    // Settings are written in code page 1251 with the line ends given, and read back the same way.
    void config(const QString &body) { writeAll(program.filePath("config_srv.ini"), text::toCp1251(body)); }
    QString configText() const { return text::fromCp1251(readAll(program.filePath("config_srv.ini"))); }
    QString setting(const QString &section, const QString &key) const
    {
        return ini::IniFile(program.filePath("config_srv.ini")).readString(section, key, "<none>");
    }

    // A server whose monitor service only records what it is given.
    std::unique_ptr<TMainForm> start(const QString &programDir = {})
    {
        // A fixed work area and no tray, so the form does not depend on the machine's screen or
        // tray.
        ServerEnvironment e;
        e.programDir = programDir.isEmpty() ? program.path() : programDir;
        e.workArea = [] { return QRect(0, 0, 1024, 738); };
        e.trayAvailable = [] { return false; };
        e.createMonitorService = [this](TMainForm &) -> std::unique_ptr<MonitorService> {
            auto s = std::make_unique<NullMonitorService>();
            // The raw pointer is kept for the checks; the form owns the service, so the pointer is
            // valid only while the form lives.
            service = s.get();
            return s;
        };
        e.openDatabase = [](const QString &) { return std::optional<QString>(QString()); };
        return std::make_unique<TMainForm>(e);
    }

    QTemporaryDir program, runtime;
    NullMonitorService *service = nullptr;
    std::deque<QString> typed;   // what the operator types into each address dialog
    QStringList ipShown, ipTitles, messages;
    // The answer confirmations get unless a test changes it.
    TConfirmForm::Answer confirmAnswer = TConfirmForm::Yes;
};

// The built-in texts the address checks show: a duplicate, a malformed address, and the local
// address, which is allowed without being listed.
const char *const kEr34 = "Данный IP-адрес уже есть в списке.";
const char *const kEr35 = "Неверный IP-адрес.";
const char *const kEr36 = "Данному IP-адресу всегда разрешено корректирование счетчиков.";

} // namespace

TEST_F(FormOptionTest, MissingKeysAreWrittenWithTheirDefaultsAndShown)
{
    auto form = start();
    // The config is written after the start, so it is the dialog, not the start-up, that meets the
    // missing keys.
    config("[MAIN]\r\nGETCOUNTS=YES\r\n");
    TFormOption dialog(form.get());
    // Opening the dialog wrote PORT with its default 1024 to the file.
    EXPECT_EQ(setting("MAIN", "PORT"), "1024");
    EXPECT_EQ(dialog.RzEdit2->value(), 1024);
    EXPECT_TRUE(dialog.RzCheckBox8->isChecked());
    EXPECT_EQ(dialog.RzSpinEdit4->value(), 10);
    EXPECT_EQ(dialog.RzSpinEdit2->value(), 5);
    EXPECT_TRUE(dialog.RzCheckBox6->isChecked());
    EXPECT_TRUE(dialog.RzCheckBox2->isChecked());
    EXPECT_TRUE(dialog.RzCheckBox3->isChecked());
    // LANG is written as Ukr_srv.ini even though no such file was copied.
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Ukr_srv.ini");
    EXPECT_TRUE(dialog.RzEdit1->isReadOnly());
    // RzCheckBox1 unlocks the alias box, and a second click locks it again.
    dialog.RzCheckBox1->click();
    EXPECT_FALSE(dialog.RzEdit1->isReadOnly());
    dialog.RzCheckBox1->click();
    EXPECT_TRUE(dialog.RzEdit1->isReadOnly());

    // F1 opens its topic and leaves it open; Esc closes it.
    QStringList topics;
    // Help calls are recorded as program#topic instead of opening help.
    help::setRecorder([&topics](const QString &program, const QString &topic) { topics << program + "#" + topic; });
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_F1);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(topics, QStringList({"ServerOvimetra#Tuning"}));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    // Esc rejects the dialog.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    help::setRecorder({});
}

// NEARFULL: 90 without the key, which opening the dialog does not write; a save writes it and
// gives it to the monitors at once; a value out of range in the file is named in the log.
TEST_F(FormOptionTest, NearFullIsShownSavedAndGivenToTheMonitors)
{
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    EXPECT_EQ(form->NEARFULL, 90);
    {
        TFormOption dialog(form.get());
        EXPECT_EQ(dialog.spnNearFull->value(), 90);
        EXPECT_EQ(dialog.lblNearFull->buddy(), dialog.spnNearFull);
        EXPECT_EQ(setting("MAIN", "NEARFULL"), "<none>") << "shown, not written";
        dialog.spnNearFull->setValue(75);
        // Save is called directly; the dialog is destroyed at the closing brace.
        dialog.btnSaveClick();
    }
    EXPECT_EQ(setting("MAIN", "NEARFULL"), "75");
    EXPECT_EQ(form->NEARFULL, 75);
    // The save hands 75 to the monitor service as well.
    EXPECT_EQ(service->nearFull, 75);
    {
        TFormOption dialog(form.get());
        EXPECT_EQ(dialog.spnNearFull->value(), 75);
        // Cancel leaves the form, the file and the service at 75.
        dialog.btnCancelClick();
    }
    EXPECT_EQ(service->nearFull, 75);
    // The form is destroyed before the start-up cases, each of which starts its own.
    form.reset();

    const struct {
        const char *value;
        int taken;
        bool logged;
    } cases[] = {{"100", 100, false}, {"1", 1, false}, {"150", 90, true}, {"0", 90, true}, {"abc", 90, true}, {"", 90, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The log is removed so each case reads only its own start's lines.
        QFile::remove(program.filePath("connect.log"));
        config(QString("[MAIN]\r\nPORT=1024\r\nNEARFULL=%1\r\n").arg(c.value));
        auto f = start();
        EXPECT_EQ(f->NEARFULL, c.taken);
        const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
        const QString line = QString::fromUtf8("Ключ NEARFULL раздела [MAIN] в файле '%1' принимает целые числа от 1 до 100, а "
                                               "не '%2': используется 90.")
                                 .arg(program.filePath("config_srv.ini"), c.value);
        EXPECT_EQ(log.contains(line), c.logged) << log.toStdString();
        EXPECT_EQ(setting("MAIN", "NEARFULL"), c.value) << "left for its owner to mend";
    }
}

// A changed port says, once saved, that it takes effect at the next start; an unchanged one says nothing.
TEST_F(FormOptionTest, PortIsSavedInDigitsAndHandedToTheServiceOnlyWhenChanged)
{
    auto form = start();
    {
        TFormOption dialog(form.get());
        dialog.RzEdit2->setValue(2000);
        dialog.btnSaveClick();
    }
    EXPECT_EQ(setting("MAIN", "PORT"), "2000");
    EXPECT_EQ(form->PORT, 2000);
    // The first save with a new port hands it to the service exactly once.
    EXPECT_EQ(service->restartedPorts, QList<int>({2000}));
    EXPECT_EQ(messages, QStringList{"Новый порт для связи с мониторами начнет действовать при следующем запуске сервера."});
    messages.clear();
    {
        TFormOption dialog(form.get());
        dialog.btnSaveClick();
    }
    EXPECT_EQ(service->restartedPorts, QList<int>({2000})) << "saved unchanged: not asked again";
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    // With English loaded, the message for the next changed port comes in English.
    form->LoadLanguage("Eng_srv.ini");
    {
        TFormOption dialog(form.get());
        dialog.RzEdit2->setValue(2001);
        dialog.btnSaveClick();
    }
    EXPECT_EQ(messages, QStringList{"The new port for the monitors takes effect at the next start of the server."});
}

// The port is a code: "50821", never "50,821" or "50 821", whether the box has the focus or not,
// in every locale; so are the intervals.
TEST_F(FormOptionTest, ThePortIsShownWithoutGroupingInEveryLocale)
{
    auto form = start();
    // Written after the start; the dialog reads the values from the file.
    config("[MAIN]\r\nPORT=50821\r\n[TIMEOPT]\r\nTIMETOGETTRANS=1440\r\n");
    // The default locale is kept and restored at the end so the other tests do not run under
    // German.
    const QLocale before;
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::Russian, QLocale::Russia),
                                  QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // The box's locale has a group separator, so grouping would show if the box used it.
        ASSERT_FALSE(dialog.RzEdit2->locale().groupSeparator().isEmpty());
        // Focus moves to another box first, so the port box is checked without the focus and then
        // with it.
        dialog.RzSpinEdit2->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(dialog.RzEdit2->text(), "50821");
        // With grouping, 1440 would read as "1,440" or "1.440".
        EXPECT_EQ(dialog.RzSpinEdit4->text(), "1440");
        dialog.RzEdit2->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(dialog.RzEdit2->text(), "50821");
    }
    QLocale::setDefault(before);
}

TEST_F(FormOptionTest, TimersTakeTheirIntervalsAndKeepTheirState)
{
    auto form = start();
    // One timer is running and one is stopped before the save, to show the save keeps each timer's
    // state.
    form->TransTimer->start();
    form->CounetrsTimer->stop();
    TFormOption dialog(form.get());
    dialog.RzSpinEdit4->setValue(30);
    dialog.RzSpinEdit2->setValue(12);
    dialog.RzCheckBox6->setChecked(false);
    dialog.btnSaveClick();
    // Minutes become milliseconds: 30 × 60000 = 1,800,000.
    EXPECT_EQ(form->TransTimer->interval(), 30 * 60000);
    // Seconds become milliseconds: 12 × 1000 = 12000.
    EXPECT_EQ(form->CounetrsTimer->interval(), 12000);
    EXPECT_TRUE(form->TransTimer->isActive());
    EXPECT_FALSE(form->CounetrsTimer->isActive());
    EXPECT_FALSE(form->TIMESYNCHRONIZE.load());
    EXPECT_FALSE(form->Loop->TIMESYNCHRONIZE.load()) << "the loop reads the same setting";
    EXPECT_EQ(setting("TIMEOPT", "TIMETOGETTRANS"), "30");
    EXPECT_EQ(setting("TIMEOPT", "TIMETOGETCOUNTERS"), "12");
    EXPECT_EQ(setting("TIMEOPT", "TIMESYNCHRONIZE"), "NO");
}

TEST_F(FormOptionTest, LogModeFollowsTheBoxAndADebugTwoStaysWhenUntouched)
{
    struct Case {
        const char *what;
        const char *stored;
        std::optional<bool> tick;   // none: the box left alone
        int mode;
    };
    // A stored 2 survives only while the box is untouched; ticking the box gives 1 and unticking
    // it gives 0.
    const Case cases[] = {
        {"debug left alone", "2", std::nullopt, 2},
        {"debug unticked", "2", false, 0},
        {"off ticked", "0", true, 1},
        {"on left alone", "1", std::nullopt, 1},
    };
    auto form = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // LOG is written straight to the file before each dialog, so each case starts from its own
        // stored value.
        ini::IniFile(program.filePath("config_srv.ini")).writeString("MAIN", "LOG", c.stored);
        TFormOption dialog(form.get());
        if (c.tick)
            dialog.RzCheckBox3->setChecked(*c.tick);
        dialog.btnSaveClick();
        EXPECT_EQ(form->LOG.load(), c.mode);
        EXPECT_EQ(form->Log().mode(), c.mode) << "the log reads the same setting";
        EXPECT_EQ(setting("MAIN", "LOG"), QString::number(c.mode));
    }
}

TEST_F(FormOptionTest, AliasIsWrittenForTheNextStartOnly)
{
    auto form = start();
    const QString running = form->ALIAS;
    TFormOption dialog(form.get());
    // The alias box is unlocked first because it is read-only otherwise.
    dialog.RzCheckBox1->click();
    dialog.RzEdit1->setText("Elsewhere");
    dialog.btnSaveClick();
    EXPECT_EQ(setting("DATABASE", "ALIAS"), "Elsewhere");
    // The running form keeps its alias; only the file changes.
    EXPECT_EQ(form->ALIAS, running);
}

TEST_F(FormOptionTest, AddressChecks)
{
    struct Case {
        const char *what;
        std::vector<QString> typed;   // each try in the address dialog; the list ends in Cancel
        QStringList messages;
        QStringList listed;
    };
    const std::vector<Case> cases = {
        {"local address", {"127.0.0.1"}, {kEr36}, {"10.0.0.1"}},
        {"blanks trimmed", {" 10.0.0.5 "}, {}, {"10.0.0.1", "10.0.0.5"}},
        {"group above 255", {"10.0.0.256"}, {kEr35}, {"10.0.0.1"}},
        {"three groups", {"10.0.1"}, {kEr35}, {"10.0.0.1"}},
        {"letters", {"10.a.0.1"}, {kEr35}, {"10.0.0.1"}},
        {"duplicate", {"10.0.0.1"}, {kEr34}, {"10.0.0.1"}},
        {"duplicate with leading zeros", {"010.0.0.001"}, {kEr34}, {"10.0.0.1"}},
        {"leading zeros normalised", {"010.0.0.2"}, {}, {"10.0.0.1", "10.0.0.2"}},
        {"error then a good one", {"x", "10.0.0.9"}, {kEr35}, {"10.0.0.1", "10.0.0.9"}},
    };
    auto form = start();
    form->TCPServer->AddAllowedIP("10.0.0.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TFormOption dialog(form.get());
        typed.assign(c.typed.begin(), c.typed.end());
        messages.clear();
        ipShown.clear();
        dialog.btnAddClick();
        EXPECT_EQ(messages, c.messages);
        // The edited list and the list widget must both hold the expected addresses.
        EXPECT_EQ(dialog.EditedIPs, c.listed);
        QStringList shown;
        for (int i = 0; i < dialog.ListIP->count(); ++i)
            shown << dialog.ListIP->item(i)->text();
        EXPECT_EQ(shown, c.listed);
        // After an error the dialog comes back with the text as typed.
        for (size_t i = 1; i < c.typed.size(); ++i)
            EXPECT_EQ(ipShown[qsizetype(i)], c.typed[i - 1]);
    }
}

TEST_F(FormOptionTest, EditingAnAddress)
{
    auto form = start();
    form->TCPServer->AddAllowedIP("10.0.0.1");
    form->TCPServer->AddAllowedIP("10.0.0.2");
    TFormOption dialog(form.get());

    typed = {"10.0.0.7"};
    // With no row current the dialog is not shown, so the queued text is left unused.
    dialog.btnEditClick();
    EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.2"})) << "nothing selected: nothing happens";
    EXPECT_TRUE(ipShown.isEmpty());

    dialog.ListIP->setCurrentRow(1);
    typed = {"10.0.0.2"};
    dialog.btnEditClick();
    EXPECT_TRUE(messages.isEmpty()) << "an address confirmed unchanged is accepted";
    EXPECT_EQ(ipShown, QStringList({"10.0.0.2"}));
    EXPECT_EQ(ipTitles, QStringList({"Редактировать IP-адрес"}));

    // The typed address belongs to the other entry, so it is refused. The dialog is then shown
    // again with no text left in the queue, is cancelled, and the list stays as it was.
    typed = {"10.0.0.1"};
    dialog.btnEditClick();
    EXPECT_EQ(messages, QStringList({kEr34})) << "another entry's address";
    EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.2"}));

    // The accepted address replaces row 1 in place.
    typed = {"10.0.0.3"};
    dialog.btnEditClick();
    EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(dialog.ListIP->item(1)->text(), "10.0.0.3");
}

TEST_F(FormOptionTest, AddressesReachTheServiceOnlyOnSave)
{
    auto form = start();
    form->TCPServer->AddAllowedIP("10.0.0.1");
    form->TCPServer->AddAllowedIP("10.0.0.2");
    {
        TFormOption dialog(form.get());
        EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.2"})) << "without 127.0.0.1";
        typed = {"10.0.0.3"};
        dialog.btnAddClick();
        dialog.ListIP->setCurrentRow(2);
        dialog.btnDelClick();   // added and deleted before Save
        dialog.ListIP->setCurrentRow(0);
        // The handler answers the confirmation with No, which keeps the entry.
        confirmAnswer = TConfirmForm::No;
        dialog.btnDelClick();
        EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.2"})) << "No keeps the entry";
        confirmAnswer = TConfirmForm::Yes;
        // Yes deletes 10.0.0.1.
        dialog.btnDelClick();
        EXPECT_EQ(form->TCPServer->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.1", "10.0.0.2"}))
            << "nothing applied before Save";
        typed = {"10.0.0.4"};
        dialog.btnAddClick();
        dialog.btnSaveClick();
    }
    EXPECT_EQ(form->TCPServer->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.2", "10.0.0.4"}));
    EXPECT_EQ(setting("MAIN", "IPALLOWED"), "10.0.0.2;10.0.0.4;");
    {
        TFormOption dialog(form.get());
        typed = {"10.0.0.9"};
        dialog.btnAddClick();
        // Cancel drops the address added in this dialog.
        dialog.btnCancelClick();
    }
    EXPECT_EQ(form->TCPServer->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.2", "10.0.0.4"}));
    EXPECT_EQ(setting("MAIN", "IPALLOWED"), "10.0.0.2;10.0.0.4;");
}

TEST_F(FormOptionTest, DeleteAndEditAreDisabledWhileTheListIsEmpty)
{
    auto form = start();
    TFormOption dialog(form.get());
    EXPECT_FALSE(dialog.btnDel->isEnabled());
    EXPECT_FALSE(dialog.btnEdit->isEnabled());
    typed = {"10.0.0.1"};
    // An added entry enables both buttons.
    dialog.btnAddClick();
    EXPECT_TRUE(dialog.btnDel->isEnabled());
    EXPECT_TRUE(dialog.btnEdit->isEnabled());
}

TEST_F(FormOptionTest, LanguageListOnAMissingLangLeavesTheInterfaceAlone)
{
    // LANG names a file that is not shipped: the built-in texts are in use, and they are the
    // Russian file's.
    auto form = start();
    // The default LANG names the file that was not copied into Languages.
    ASSERT_EQ(setting("LANGUAGE", "LANG"), "Ukr_srv.ini");
    {
        TFormOption dialog(form.get());
        // Two entries, one for each copied file.
        ASSERT_EQ(dialog.ListLang->count(), 2);
        EXPECT_TRUE(dialog.ListLang->currentText().contains("Rus_srv.ini")) << dialog.ListLang->currentText().toStdString();
        // Saving without a choice keeps LANG naming the missing file.
        dialog.btnSaveClick();
    }
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Ukr_srv.ini");
    EXPECT_EQ(form->windowTitle().isEmpty(), false);
    const QString russianCaption = form->InterfaceTexts[0];
    {
        TFormOption dialog(form.get());
        // English is chosen by the entry that contains its file name.
        dialog.ListLang->setCurrentIndex(dialog.ListLang->findText("Eng_srv.ini", Qt::MatchContains));
        dialog.btnSaveClick();
    }
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Eng_srv.ini");
    {
        TFormOption dialog(form.get());
        EXPECT_TRUE(dialog.ListLang->currentText().contains("Eng_srv.ini"));
        // The Save button's text, without its mark, is the English st14.
        EXPECT_EQ(testsupport::withoutMark(dialog.btnSave->text()), form->InterfaceTexts[tx::st14]);
    }
}

TEST_F(FormOptionTest, LanguageListSelectsTheLastEntryNamingTheFile)
{
    // A copy whose name also ends in Eng_srv.ini, so two entries contain that text.
    writeAll(program.filePath("Languages/XEng_srv.ini"), readAll(program.filePath("Languages/Eng_srv.ini")));
    config("[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n");
    auto form = start();
    TFormOption dialog(form.get());
    // The order is read from the list rather than assumed; last ends as the index of the later of
    // the two matching entries.
    const QStringList order = {dialog.ListLang->itemText(0), dialog.ListLang->itemText(1), dialog.ListLang->itemText(2)};
    int last = -1;
    for (int i = 0; i < 3; ++i)
        if (order[i].contains("Eng_srv.ini"))
            last = i;
    EXPECT_EQ(dialog.ListLang->currentIndex(), last);
}

// The real monitor service on 127.0.0.1 and simulated controllers: counter polling switched
// off and on again by the dialog, seen by a monitor and by the counters timer.
TEST_F(FormOptionTest, CounterPollingFollowsSaveForTheTimerAndTheMonitors)
{
    QTemporaryDir base;
    qputenv("OVIMETRA_ALIASES", program.filePath("aliases.ini").toLocal8Bit());
    // A sample database is created at base and registered under the alias the server opens by
    // default.
    sample::createSampleDatabase(base.path());
    db::AliasRegistry().setDirectory("Ovimetra", base.path());
    // Two simulated controllers, "01" and "02", on a device the config gives the server as COM3.
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    // The monitor service on a port of 127.0.0.1 that the system picks; PORT is not used.
    ServerEnvironment env = makeServerEnvironment(testsupport::anyLocalPort());
    env.programDir = program.path();
    env.workArea = [] { return QRect(0, 0, 1024, 738); };
    env.trayAvailable = [] { return false; };
    // The config turns polling on and has the server not running at start, with no pack and no
    // time synchronization; COM3 is the simulator's device.
    config(QString("[MAIN]\r\nPORT=1024\r\nGETCOUNTS=YES\r\nRUNNING=NO\r\n[DATABASE]\r\nPACK=NO\r\n"
                   "[TIMEOPT]\r\nTIMESYNCHRONIZE=NO\r\n[SERIAL]\r\nCOM3=%1\r\n")
               .arg(line.devicePath()));
    auto form = std::make_unique<TMainForm>(env);
    // The monitor service's real port, which the correction requests connect to.
    const quint16 port = testsupport::monitorPort(*form);
    ASSERT_NE(port, 0);

    // Asks the service, as an anonymous monitor, for a counter correction of controller "01". It
    // returns -1 if the connection fails and -2 unless exactly one record comes back. For a
    // StNotAllowed answer it returns the code in the payload, or -3 if that does not decode;
    // otherwise it returns 0.
    auto correction = [port] {
        testsupport::LinkClient monitor;
        if (!monitor.connectAnonymous(port))
            return -1;
        const auto answer = monitor.request(ovlink::CorrectionRequest(u"01", 1));
        if (answer.records.size() != 1)
            return -2;
        return answer.records[0].status == ovlink::StNotAllowed ? ovlink::DecodeInt32(answer.records[0].payload).value_or(-3) : 0;
    };
    // Saves the polling box through a dialog that is destroyed as the lambda returns.
    auto save = [&form](bool poll) {
        TFormOption dialog(form.get());
        dialog.RzCheckBox8->setChecked(poll);
        dialog.btnSaveClick();
    };

    save(false);
    EXPECT_EQ(setting("MAIN", "GETCOUNTS"), "NO");
    // Started after the save with polling off, so the counters timer stays idle.
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    EXPECT_FALSE(form->CounetrsTimer->isActive());
    // 501 is the code the service answers with while polling is off.
    EXPECT_EQ(correction(), 501);
    form->itemStopClick();

    save(true);
    EXPECT_EQ(setting("MAIN", "GETCOUNTS"), "YES");
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    EXPECT_TRUE(form->CounetrsTimer->isActive());
    EXPECT_EQ(correction(), 0);
    // The server is stopped before the next save.
    form->itemStopClick();
    qunsetenv("OVIMETRA_ALIASES");
}

TEST_F(FormOptionTest, ASettingsFileThatCannotBeWrittenChangesNothingAndSaysSo)
{
    struct Case {
        const char *what;
        const char *language;   // the interface language's file, none for the built-in texts
    } cases[] = {{"Russian", nullptr}, {"English", "Eng_srv.ini"}};
    auto form = start();
    // One address on the server, to check the failed save leaves the list alone.
    form->TCPServer->AddAllowedIP("10.0.0.1");
    const QString path = program.filePath("config_srv.ini");
    // A folder in the file's place: it cannot be written whoever runs the test.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir(program.path()).mkdir("config_srv.ini"));
    QFile folder(path);
    // Opening the folder fails, and its error text is the reason the message is expected to carry.
    ASSERT_FALSE(folder.open(QIODevice::ReadOnly));
    const QString folderReason = folder.errorString();   // the reason the save names
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.language)
            form->LoadLanguage(c.language);
        // The state before the save; each value is changed in the dialog and compared afterwards.
        const int trans = form->TransTimer->interval(), counters = form->CounetrsTimer->interval();
        const int port = form->PORT, log = form->LOG;
        const bool polling = form->GETCOUNTS, countersRunning = form->CounetrsTimer->isActive();
        messages.clear();
        TFormOption dialog(form.get());
        dialog.show();
        // Every setting moves off its current value: +7 minutes, +3 seconds, port +1, polling
        // flipped, the log box ticked exactly when logging is off, and one address added.
        dialog.RzSpinEdit4->setValue(trans / 60000 + 7);
        dialog.RzSpinEdit2->setValue(counters / 1000 + 3);
        dialog.RzEdit2->setValue(port + 1);
        dialog.RzCheckBox8->setChecked(!polling);
        dialog.RzCheckBox3->setChecked(log == 0);
        typed = {"10.0.0.7"};
        dialog.btnAddClick();
        // Save is clicked as a button, not called, so the dialog's own handling of a refused save
        // runs.
        dialog.btnSave->click();

        // The first replace puts the reason after the quoted '%s', and the second puts the path in
        // every %s, so "'%s'" becomes "'<path>': <reason>".
        EXPECT_EQ(messages.join('\n').toStdString(), QString(form->InterfaceTexts[tx::st29])
                                                         .replace("'%s'", "'%s': " + folderReason)
                                                         .replace("%s", path)
                                                         .toStdString());
        EXPECT_TRUE(messages.value(0).contains(c.language ? "were not saved" : "не сохранены"));
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays for another try";
        EXPECT_EQ(form->TransTimer->interval(), trans);
        EXPECT_EQ(form->CounetrsTimer->interval(), counters);
        EXPECT_EQ(form->PORT, port);
        // The changed port was not handed to the service.
        EXPECT_TRUE(service->restartedPorts.isEmpty());
        EXPECT_EQ(form->GETCOUNTS, polling);
        EXPECT_EQ(form->CounetrsTimer->isActive(), countersRunning);
        EXPECT_EQ(form->LOG, log);
        EXPECT_EQ(form->TCPServer->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.1"}));
        // The folder still stands in the file's place.
        EXPECT_TRUE(QFileInfo(path).isDir());
    }
}

// A name the settings file cannot hold (it keeps 1251 text, and 1251 has no such character) is
// refused naming the character and the file, in the interface's language; nothing is written
// and the server keeps its settings. Never a '?' in its place.
TEST_F(FormOptionTest, ACharacterTheSettingsFileCannotHoldIsRefusedAndNamed)
{
    struct Case {
        const char *what;
        const char *language;   // the interface language's file, none for the built-in texts
        const char *says;
    } cases[] = {{"Russian", nullptr, "нет символа ß (U+00DF)"}, {"English", "Eng_srv.ini", "no character ß (U+00DF)"}};
    // An alias in Cyrillic letters, which 1251 holds, is stored first and must come through
    // unchanged.
    config("[DATABASE]\r\nALIAS=Склад\r\n[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    const QString path = program.filePath("config_srv.ini");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.language)
            form->LoadLanguage(c.language);
        messages.clear();
        TFormOption dialog(form.get());
        dialog.show();
        const QByteArray before = readAll(path);
        dialog.RzCheckBox1->setChecked(true);
        dialog.RzEdit1->setText(QString::fromUtf8("Straße"));
        // The port is changed too, to show it is not applied.
        dialog.RzEdit2->setValue(2000);
        dialog.btnSave->click();
        // cs1 takes the file and the character with its code point.
        EXPECT_EQ(messages.join('\n').toStdString(),
                  QString(form->InterfaceTexts[tx::cs1]).arg(path, QString::fromUtf8("ß (U+00DF)")).toStdString());
        EXPECT_TRUE(messages.value(0).contains(QString::fromUtf8(c.says))) << messages.value(0).toStdString();
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays for another try";
        EXPECT_EQ(form->PORT, 1024);
        EXPECT_EQ(readAll(path), before);
        EXPECT_EQ(setting("DATABASE", "ALIAS"), QString::fromUtf8("Склад"));
    }
}

// On a real full disk the save says it failed and the file keeps every byte, the keys the dialog
// does not show included; so does the placement written at exit.
TEST_F(FormOptionTest, AFullDiskKeepsTheSettingsFileWholeAndSaysSo)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // The language file is copied onto the disk, because the form's program directory is the disk.
    writeAll(disk.filePath("Languages/Rus_srv.ini"), readAll(program.filePath("Languages/Rus_srv.ini")));
    const QString path = disk.filePath("config_srv.ini");
    // COM1 is a key the dialog does not show, used to check the failed save does not drop it.
    writeAll(path, "[DATABASE]\r\nALIAS=Ovimetra\r\n[MAIN]\r\nPORT=1024\r\n[SERIAL]\r\nCOM1=/dev/ttyUSB7\r\n");
    auto form = start(disk.path());
    const QByteArray before = readAll(path);
    ASSERT_TRUE(before.contains("COM1=/dev/ttyUSB7"));
    // The disk is filled after the start, so only the save meets it.
    ASSERT_TRUE(disk.fill());

    TFormOption dialog(form.get());
    dialog.show();
    dialog.RzEdit2->setValue(2000);
    dialog.RzCheckBox1->setChecked(true);
    dialog.RzEdit1->setText("Other");
    dialog.btnSave->click();
    // The same message shape, with the system's text for ENOSPC as the reason.
    EXPECT_EQ(messages.join('\n').toStdString(), QString(form->InterfaceTexts[tx::st29])
                                                     .replace("'%s'", "'%s': " + qt_error_string(ENOSPC))
                                                     .replace("%s", path)
                                                     .toStdString());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(form->PORT, 1024);
    EXPECT_EQ(readAll(path), before);

    dialog.btnCancel->click();
    // Destroying the form writes the placement at exit; that write also fails, leaving the file as
    // it was and no temporary file behind.
    form.reset();
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());
}

// An alias pasted with line breaks never becomes sections and keys of its own: the save is
// refused with a message and the file keeps every byte.
TEST_F(FormOptionTest, APastedAliasWithLineBreaksWritesNothing)
{
    auto form = start();
    const QString path = program.filePath("config_srv.ini");
    const QByteArray before = readAll(path);
    // A line feed, a CR LF pair and a lone CR; each could start a line of its own in the file.
    for (const char *pasted : {"Ovimetra\n[SERIAL]\nCOM1=/dev/ttyUSB7", "Ovimetra\r\nPORT=1", "Ovi\rmetra"}) {
        SCOPED_TRACE(pasted);
        messages.clear();
        TFormOption dialog(form.get());
        dialog.show();
        dialog.RzCheckBox1->setChecked(true);
        // setText puts the breaks in as they stand, without any editing a keyboard entry would do.
        dialog.RzEdit1->setText(pasted);
        dialog.RzEdit2->setValue(2000);
        dialog.btnSave->click();
        EXPECT_EQ(messages.size(), 1);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(readAll(path), before);
        EXPECT_EQ(form->PORT, 1024);
        // The text after the first break would otherwise have made a SERIAL section with COM1.
        EXPECT_EQ(setting("SERIAL", "COM1"), "<none>");
    }
}

TEST_F(FormOptionTest, TheAliasShowsItsReadOnlyStateInTheInfoColour)
{
    auto form = start();
    TFormOption dialog(form.get());
    dialog.show();
    // The info colour and the plain base must differ, or the check proves nothing.
    const QColor info = dialog.palette().color(QPalette::ToolTipBase);
    const QColor plain = dialog.palette().color(QPalette::Base);
    ASSERT_NE(info, plain);
    // While locked, the alias box uses the info colour.
    EXPECT_EQ(dialog.RzEdit1->palette().color(QPalette::Base), info);
    dialog.RzCheckBox1->click();
    EXPECT_FALSE(dialog.RzEdit1->isReadOnly());
    EXPECT_EQ(dialog.RzEdit1->palette().color(QPalette::Base), plain);
    dialog.RzCheckBox1->click();
    EXPECT_EQ(dialog.RzEdit1->palette().color(QPalette::Base), info);
}

// Shown in each language over a settings file with a long address and the default alias:
// every text whole, the addresses included.
TEST_F(FormOptionTest, EveryTextWholeInBothLanguages)
{
    auto form = start();
    // A long address in the list, to check it fits without a horizontal scroll bar.
    form->TCPServer->AddAllowedIP("192.168.100.200");
    for (const char *language : {"Rus_srv.ini", "Eng_srv.ini"}) {
        SCOPED_TRACE(language);
        form->LoadLanguage(language);
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // The default alias is shown.
        EXPECT_EQ(dialog.RzEdit1->text(), "Ovimetra");
        // cutTexts returns the texts that do not fit, tagged with "settings-" plus the language
        // file's first three letters, such as "settings-Eng".
        const QStringList cut = testsupport::cutTexts(&dialog, QStringLiteral("settings-") + QString(language).left(3));
        EXPECT_TRUE(cut.isEmpty()) << cut.join("\n").toStdString();
        EXPECT_FALSE(dialog.ListIP->horizontalScrollBar()->isVisible()) << "the address list scrolls";
        if (QString(language).startsWith("Eng")) {
            // Every caption from the language file: no Russian left in the English dialog.
            static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
            QStringList russian;
            for (const QGroupBox *g : dialog.findChildren<QGroupBox *>())
                if (g->title().contains(cyrillic))
                    russian << g->objectName() + ": " + g->title();
            for (const QLabel *l : dialog.findChildren<QLabel *>())
                if (l->text().contains(cyrillic))
                    russian << l->objectName() + ": " + l->text();
            for (const QAbstractButton *b : dialog.findChildren<QAbstractButton *>())
                if (b->text().contains(cyrillic))
                    russian << b->objectName() + ": " + b->text();
            EXPECT_TRUE(russian.isEmpty()) << russian.join("\n").toStdString();
        }

        // The address dialog, to add and to edit: its caption whole in the title bar.
        QStringList addressCut, titles;
        // For this part the handler shows the address dialog for real, records its title and cut
        // texts, then hides and cancels it.
        common::setModalHandler([&](QDialog &d) {
            if (qobject_cast<TIPForm *>(&d) && testsupport::showActive(&d)) {
                titles << d.windowTitle();
                addressCut << testsupport::cutTexts(&d, QStringLiteral("address-") + QString(language).left(3));
                d.hide();
            }
            return int(QDialog::Rejected);
        });
        // Row 0 becomes current so Edit shows its dialog.
        dialog.ListIP->setCurrentRow(0);
        dialog.btnAddClick();
        dialog.btnEditClick();
        // The add dialog's title is st25 and the edit dialog's is st27.
        EXPECT_EQ(titles, QStringList({form->InterfaceTexts[tx::st25], form->InterfaceTexts[tx::st27]}));
        EXPECT_TRUE(addressCut.isEmpty()) << addressCut.join("\n").toStdString();
    }
}

// Enter on a focused button presses it, as Space does; in any other control it saves, as Save
// does.
TEST_F(FormOptionTest, EnterPressesTheFocusedButtonElsewhereItSaves)
{
    auto form = start();
    form->TCPServer->AddAllowedIP("10.0.0.1");
    struct Case {
        const char *control;
        std::function<bool(TFormOption &)> pressed;   // what the key did
    };
    // The list's texts, in order.
    const auto listed = [](TFormOption &d) {
        QStringList shown;
        for (int i = 0; i < d.ListIP->count(); ++i)
            shown << d.ListIP->item(i)->text();
        return shown;
    };
    const std::vector<Case> cases = {
        {"btnAdd", [&](TFormOption &d) { return listed(d) == QStringList({"10.0.0.1", "10.0.0.9"}); }},
        {"btnEdit", [&](TFormOption &d) { return listed(d) == QStringList({"10.0.0.9"}); }},
        {"btnDel", [&](TFormOption &d) { return listed(d).isEmpty() && messages == QStringList{form->InterfaceTexts[tx::sk7]}; }},
        {"btnCancel", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "1024"; }},
        // Controls that are not buttons: saved through Save's checks.
        {"RzEdit2", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
        {"RzEdit1", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
        {"RzSpinEdit4", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
        {"RzCheckBox3", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
        {"ListLang", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
        {"ListIP", [&](TFormOption &d) {
             // In the list, Return saves and leaves the current entry neither edited nor deleted.
             return !d.isVisible() && setting("MAIN", "PORT") == "2000" && listed(d) == QStringList{"10.0.0.1"};
         }},
        {"btnSave", [&](TFormOption &d) { return !d.isVisible() && setting("MAIN", "PORT") == "2000"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        // The file is rewritten for each case so a previous save's PORT=2000 does not count.
        config("[MAIN]\r\nPORT=1024\r\nIPALLOWED=10.0.0.1;\r\n");
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // The port is changed in the box but not saved; it tells a save from a close.
        dialog.RzEdit2->setValue(2000);
        dialog.ListIP->setCurrentRow(0);
        typed = {"10.0.0.9"};
        messages.clear();
        auto *control = dialog.findChild<QWidget *>(c.control);
        ASSERT_TRUE(control);
        control->setFocus(Qt::TabFocusReason);
        QWidget *focused = QApplication::focusWidget();
        // The focus may land on the control's focus proxy instead of the control.
        ASSERT_TRUE(focused == control || focused == control->focusProxy());
        QTest::keyClick(focused, Qt::Key_Return);
        EXPECT_TRUE(c.pressed(dialog));
        // A dialog still open after its case is closed before the next case.
        if (dialog.isVisible())
            dialog.btnCancelClick();
    }
}

// The address list worked from the keyboard: the entry the focus is on is the one «…» and «−»
// act on, and with none chosen they are unavailable.
TEST_F(FormOptionTest, TheAddressButtonsActOnTheEntryTheKeyboardIsOn)
{
    auto form = start();
    form->TCPServer->AddAllowedIP("10.0.0.1");
    form->TCPServer->AddAllowedIP("10.0.0.2");
    TFormOption dialog(form.get());
    ASSERT_TRUE(testsupport::showActive(&dialog));
    const auto press = [](Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, mods);
    };
    // The text of the current item when it is selected and is the only selected item; otherwise an
    // empty text.
    const auto chosen = [&] {
        const QListWidgetItem *item = dialog.ListIP->currentItem();
        return item && item->isSelected() && dialog.ListIP->selectedItems().size() == 1 ? item->text() : QString();
    };
    const auto available = [&] { return dialog.btnDel->isEnabled() && dialog.btnEdit->isEnabled(); };
    const auto unavailable = [&] { return !dialog.btnDel->isEnabled() && !dialog.btnEdit->isEnabled(); };
    EXPECT_TRUE(unavailable()) << "nothing chosen as the dialog opens";

    // Tab, as the operator goes, until the list has the keyboard: its first entry is chosen.
    for (int i = 0; i < 40 && QApplication::focusWidget() != dialog.ListIP; ++i)
        press(Qt::Key_Tab);
    // Reached within 40 Tab presses.
    ASSERT_EQ(QApplication::focusWidget(), dialog.ListIP);
    // The focus arriving on the list chooses its first entry.
    EXPECT_EQ(chosen(), "10.0.0.1");
    EXPECT_TRUE(available());
    press(Qt::Key_Down);
    EXPECT_EQ(chosen(), "10.0.0.2");
    press(Qt::Key_Up);
    EXPECT_EQ(chosen(), "10.0.0.1");
    press(Qt::Key_Down);

    // Ctrl+Space takes the choice back: the buttons go out; Space chooses again.
    press(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(chosen(), QString());
    EXPECT_TRUE(unavailable());
    press(Qt::Key_Space);
    EXPECT_EQ(chosen(), "10.0.0.2");
    EXPECT_TRUE(available());

    // «…» reached with Tab and pressed with Enter edits the chosen entry.
    while (QApplication::focusWidget() != dialog.btnEdit && dialog.isVisible())
        press(Qt::Key_Tab);
    typed = {"10.0.0.7"};
    press(Qt::Key_Return);
    EXPECT_EQ(ipShown, QStringList{"10.0.0.2"});
    EXPECT_EQ(dialog.EditedIPs, QStringList({"10.0.0.1", "10.0.0.7"}));

    // «−» with Space deletes it; the entry left is the one chosen then.
    dialog.btnDel->setFocus(Qt::TabFocusReason);
    // Space on Delete removes the entry; the confirmation is answered Yes.
    press(Qt::Key_Space);
    EXPECT_EQ(dialog.EditedIPs, QStringList{"10.0.0.1"});
    EXPECT_EQ(chosen(), "10.0.0.1");
    EXPECT_TRUE(available());

    // The list with its one entry, reached with Shift+Tab after the choice was taken back.
    dialog.ListIP->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_TRUE(unavailable());
    // Tab moves away, and Shift+Tab comes back to the list.
    press(Qt::Key_Tab);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), dialog.ListIP);
    EXPECT_EQ(chosen(), "10.0.0.1") << "the keyboard back on the list chooses its entry";
    EXPECT_TRUE(available());
    confirmAnswer = TConfirmForm::Yes;
    dialog.btnDelClick();
    EXPECT_TRUE(dialog.EditedIPs.isEmpty());
    EXPECT_TRUE(unavailable()) << "an empty list";
}

// A value out of its setting's range, an empty box or an alias that the start-up refuses, left
// by a mouse click on Save or by Tab and Space: refused with a message naming the field and its
// range, answered from the keyboard; nothing written; the focus back in the field with the text
// as typed. A stored value out of range (an old demo's TIMETOGETTRANS=1) is shown as it is and
// refused the same way, never written back changed.
TEST_F(FormOptionTest, ValuesOutOfRangeAreRefusedWithTheirMessageAndNothingIsWritten)
{
    // The expected built-in messages; each names its field and range and ends by saying the
    // settings were not saved.
    const QString transField = "Поле 'Период забора транзакций (мин)' принимает целые числа от 5 до 1440. "
                               "Настройки не сохранены.";
    const QString countersField = "Поле 'Период опроса счетчиков (сек)' принимает целые числа от 5 до 60. "
                                  "Настройки не сохранены.";
    const QString portField = "Поле 'Порт обмена' принимает целые числа от 0 до 65535. Настройки не сохранены.";
    const QString nearFullField = "Поле 'Зал почти полон с (%)' принимает целые числа от 1 до 100. Настройки не сохранены.";
    // The alias rule: at most 64 characters, with no control characters and none of = [ ] ;.
    const QString aliasRule = "Имя базы данных не может быть длиннее 64 символов и содержать управляющие символы "
                              "(в том числе перевод строки) и знаки = [ ] ;. Настройки не сохранены.";
    enum Way { Mouse, Keys };
    enum Entry { Typed, Pasted };
    struct Case {
        const char *what;
        const char *field;
        QString text;
        Entry entry;
        Way way;
        QString message;
    };
    // Ranges: transaction period 5 to 1440, counters period 5 to 60, port 0 to 65535, near-full 1
    // to 100. Each text is typed or pasted, then saved with the mouse or with Tab and Space.
    const std::vector<Case> cases = {
        {"transaction period 3, Save clicked", "RzSpinEdit4", "3", Typed, Mouse, transField},
        {"transaction period 1441, Tab and Space", "RzSpinEdit4", "1441", Typed, Keys, transField},
        {"counter period emptied", "RzSpinEdit2", "", Typed, Mouse, countersField},
        {"counter period 61", "RzSpinEdit2", "61", Typed, Keys, countersField},
        {"counter period -5", "RzSpinEdit2", "-5", Typed, Mouse, countersField},
        {"port 70000", "RzEdit2", "70000", Typed, Keys, portField},
        {"port 65536", "RzEdit2", "65536", Typed, Mouse, portField},
        {"near full 0", "spnNearFull", "0", Typed, Keys, nearFullField},
        {"near full 101", "spnNearFull", "101", Typed, Mouse, nearFullField},
        {"alias with pasted line breaks", "RzEdit1", "Ovimetra\n[SERIAL]\nCOM1=/dev/ttyUSB7", Pasted, Mouse, aliasRule},
        {"alias of 65 characters", "RzEdit1", QString(65, u'a'), Typed, Keys, aliasRule},
        {"alias with =", "RzEdit1", "a=b", Typed, Mouse, aliasRule},
        {"alias with ;", "RzEdit1", "Ovimetra;", Pasted, Keys, aliasRule},
    };
    auto form = start();
    // The stored values every refusal must leave in the file.
    config("[MAIN]\r\nPORT=1024\r\n[DATABASE]\r\nALIAS=Ovimetra\r\n[TIMEOPT]\r\nTIMETOGETTRANS=10\r\n");
    // The boxes shown for real and answered with Enter on their focused control.
    common::setModalHandler([this](QDialog &d) {
        // Queued on a zero timer, so it runs inside d.exec()'s event loop once the box is up.
        QTimer::singleShot(0, &d, [this, &d] {
            // Waits up to the event limit for the box to become active, and makes it active by
            // hand if it did not.
            if (!testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs))
                QApplication::setActiveWindow(&d);
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                messages << confirm->Label1->text();
            QWidget *focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
        });
        // A real modal run, whose result is the handler's result.
        return d.exec();
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            TFormOption dialog(form.get());
            const QByteArray before = readAll(program.filePath("config_srv.ini"));
            ASSERT_TRUE(testsupport::showActive(&dialog));
            QWidget *field = dialog.findChild<QWidget *>(c.field);
            ASSERT_TRUE(field);
            // The alias box is read-only until RzCheckBox1 is ticked; Space on the focused box
            // ticks it.
            if (field == dialog.RzEdit1) {
                dialog.RzCheckBox1->setFocus(Qt::TabFocusReason);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
                ASSERT_FALSE(dialog.RzEdit1->isReadOnly());
            }
            field->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(field->hasFocus());
            // Ctrl+A and Delete empty the field; the "emptied" case then types nothing.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
            if (c.entry == Pasted) {
                // Pasted text goes through the clipboard, so line breaks reach the box as a paste
                // brings them.
                QGuiApplication::clipboard()->setText(c.text);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            } else {
                QTest::keyClicks(QApplication::focusWidget(), c.text);
            }
            messages.clear();
            // Mouse means a click on Save; Keys means up to 40 Tabs to Save, then Space.
            if (c.way == Mouse) {
                QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
            } else {
                for (int i = 0; i < 40 && QApplication::focusWidget() != dialog.btnSave; ++i)
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                ASSERT_EQ(QApplication::focusWidget(), dialog.btnSave);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            }
            EXPECT_EQ(messages, QStringList{c.message});
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(readAll(program.filePath("config_srv.ini")), before) << "nothing written";
            // For a field with a focus proxy, the focus is expected on the proxy.
            QWidget *inside = field->focusProxy() ? field->focusProxy() : field;
            EXPECT_EQ(dialog.focusWidget(), inside) << (dialog.focusWidget() ? dialog.focusWidget()->objectName().toStdString() : "");
            // For a spin box the text is compared, so the box must still show exactly what was
            // typed.
            if (auto *box = qobject_cast<QSpinBox *>(field)) {
                EXPECT_EQ(box->text(), c.text) << "shown as typed";
            } else {
                EXPECT_EQ(dialog.RzEdit1->text(), c.text) << "shown as typed";
            }
        }
        // The file still holds the stored values after the dialog is gone.
        EXPECT_EQ(setting("TIMEOPT", "TIMETOGETTRANS"), "10");
        EXPECT_EQ(setting("MAIN", "PORT"), "1024");
        EXPECT_EQ(setting("DATABASE", "ALIAS"), "Ovimetra");
    }

    // Within the range: saved as typed.
    {
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        dialog.RzSpinEdit4->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        // Ctrl+A selected the old text, and the typed text replaces it.
        QTest::keyClicks(QApplication::focusWidget(), "1440");
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
        EXPECT_FALSE(dialog.isVisible());
    }
    EXPECT_EQ(setting("TIMEOPT", "TIMETOGETTRANS"), "1440");

    // A name pasted with a line break after it: the name alone is written, as the start-up reads it.
    {
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        dialog.RzCheckBox1->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        dialog.RzEdit1->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        // The name with a trailing CR LF, as a paste of a whole line brings it.
        QGuiApplication::clipboard()->setText("Elsewhere\r\n");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    }
    EXPECT_EQ(setting("DATABASE", "ALIAS"), "Elsewhere");
    // The name stands between the CR LF pairs of its own key line.
    EXPECT_TRUE(configText().contains("\r\nALIAS=Elsewhere\r\n")) << configText().toStdString();
    // A written break after the name would show as "\n\r", as in "ALIAS=Elsewhere\r\n\r\n".
    EXPECT_FALSE(configText().contains("\n\r")) << "no line of its own";

    // A stored 1, as an old demo wrote it: shown as 1, and refused rather than saved as 5.
    ini::IniFile(program.filePath("config_srv.ini")).writeString("TIMEOPT", "TIMETOGETTRANS", "1");
    {
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // Shown as stored, 1, below the box's range.
        EXPECT_EQ(dialog.RzSpinEdit4->text(), "1");
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        EXPECT_EQ(messages, QStringList{transField});
        // The focus goes back to the transaction period box.
        EXPECT_EQ(dialog.focusWidget(), dialog.RzSpinEdit4);
    }
    // The stored 1 is not rewritten as 5.
    EXPECT_EQ(setting("TIMEOPT", "TIMETOGETTRANS"), "1");

    // English names the field as its label does.
    form->LoadLanguage("Eng_srv.ini");
    {
        // The stored 1 is still in the file, so the save in English is refused too, naming the
        // field as its English label does.
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        EXPECT_EQ(messages, QStringList{"The field 'Transaction download period (min)' takes whole numbers from 5 to 1440. "
                                        "The settings were not saved."});
    }
}
