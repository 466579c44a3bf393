/*
 * Drives the server's main form through start-up, settings, language, placement, menu state and
 * shutdown, with every outside effect routed through a ServerEnvironment of recording lambdas. The
 * fixture copies the shipped language files into a temporary program folder and points
 * XDG_RUNTIME_DIR at a second temporary folder. It installs a modal handler that records each
 * dialog's class, texts, buttons and title before answering with the test's answer function. Each
 * test writes config_srv.ini in cp1251, builds a TMainForm or calls RunServerProgram, then
 * compares the recorded calls and dialogs and the rewritten settings file. TearDown clears the
 * modal handler, the help recorder and the dialog texts so that no test sees another's.
 */
#include "common/widgets/confirmform.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/clock/clock.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/instance/instance.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/app/program.h"
#include "server/base/texts.h"
#include "server/service/ovmettcpserver.h"
#include "server/forms/archdate.h"
#include "server/forms/formcounter.h"
#include "server/forms/formoption.h"
#include "server/forms/pack.h"
#include "common/tables.h"
#include "server/forms/formarea.h"
#include "support/nullmonitorservice.h"
#include "support/editorforms.h"
#include "support/focuswalk.h"
#include "support/heldtemporary.h"
#include "support/pump.h"
#include "support/tempdir.h"

#include <QDateEdit>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "support/textsfit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

using namespace server;
using testsupport::NullMonitorService;
using testsupport::readAll;
using testsupport::writeAll;

// Readable QString values in GoogleTest messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A monitor service whose listening socket cannot be opened: the service's own error with the
// given errno, or (0) some other exception.
class RefusingService : public NullMonitorService {
public:
    explicit RefusingService(int errorNumber) : errorNumber_(errorNumber) {}
    // Both throws happen where the form asks the service to listen; a test selects this service by
    // setting refuseListen.
    int StartServer(int port) override
    {
        if (errorNumber_ == 0)
            throw std::runtime_error("something else");
        throw ListenError(port, errorNumber_, std::strerror(errorNumber_));
    }

private:
    int errorNumber_;
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The single-instance lock is made under this folder, so each test gets its own; a folder
        // at the lock's path makes acquiring it fail.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        // Only the Russian and English files are copied; a test that needs none removes the
        // Languages folder.
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(dir.filePath(QString("Languages/") + name),
                     readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        // Dialogs never block: the handler records them and returns the test's answer, or 0 when
        // none is set.
        common::setModalHandler([this](QDialog &d) {
            dialogs.append(d.metaObject()->className());
            if (auto *box = qobject_cast<QMessageBox *>(&d)) {
                boxTexts.append(box->text());
                for (QAbstractButton *b : box->buttons())
                    boxButtons.append(b->text());
                boxTitles.append(box->windowTitle());
            }
            // A confirm form's text is its Label1, so boxTexts holds both message boxes and
            // confirms in the order they were shown.
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                boxTexts.append(confirm->Label1->text());
            // The mode distinguishes the packing at start-up ("pack 1") from the packing chosen
            // from the menu ("pack 0").
            if (auto *pack = qobject_cast<TPack *>(&d))
                calls.append(QString("pack %1").arg(int(pack->Mode)));
            if (const QString title = d.windowTitle(); !title.isEmpty())
                titles.append(title);
            return answer ? answer(d) : 0;
        });
        // Help is recorded as "program#topic" instead of being opened.
        help::setRecorder([this](const QString &program, const QString &topic) { helps.append(program + "#" + topic); });
    }
    void TearDown() override
    {
        common::setModalHandler({});
        help::setRecorder({});
        common::setDialogTexts({});
    }

    QString path(const QString &name) const { return dir.filePath(name); }
    // The settings file is written and read back as cp1251 on both sides of the test.
    void config(const QString &body) { writeAll(path("config_srv.ini"), text::toCp1251(body)); }
    QString configText() const { return text::fromCp1251(readAll(path("config_srv.ini"))); }
    void language(const QString &name, const QString &body) { writeAll(path("Languages/" + name), text::toCp1251(body)); }

    ServerEnvironment env()
    {
        ServerEnvironment e;
        e.programDir = dir.path();
        // A fixed 1024×738 work area makes every placement result exact.
        e.workArea = [] { return QRect(0, 0, 1024, 738); };
        // Read at each call, so a test can set tray before start().
        e.trayAvailable = [this] { return tray; };
        // The returned service is owned by the form; service keeps only a raw pointer to it, valid
        // while that form lives.
        e.createMonitorService = [this](TMainForm &) -> std::unique_ptr<MonitorService> {
            if (refuseListen)
                return std::make_unique<RefusingService>(*refuseListen);
            auto s = std::make_unique<NullMonitorService>();
            service = s.get();
            return s;
        };
        // Alias "X" fails to open; every other alias opens at databaseDir, which stays empty
        // unless a test sets it.
        e.openDatabase = [this](const QString &alias) -> std::optional<QString> {
            calls.append("open " + alias);
            if (alias == "X")
                return std::nullopt;
            return databaseDir;
        };
        e.upgradeDoorTable = [this](TMainForm &) { calls.append("upgrade"); };
        // Recording Stopped at the moment of the call shows where each step falls against the
        // server's stop state, as in "ports stopped=0" then "counters stopped=1" on a first start.
        e.buildPortList = [this](TMainForm &f) { calls.append(QString("ports stopped=%1").arg(f.Stopped.load())); };
        e.loadCounterCache = [this](TMainForm &f) { calls.append(QString("counters stopped=%1").arg(f.Stopped.load())); };
        e.loadAreas = [this](TMainForm &) { calls.append("areas"); };
        e.reloadAreaList = [this](TMainForm &) { calls.append("reload areas"); };
        e.startServer = [this](TMainForm &) {
            calls.append("start");
            return startSucceeds;
        };
        e.stopServer = [this](TMainForm &) { calls.append("stop"); };
        return e;
    }
    // Constructing the form runs the whole start-up; tests that need the exit code call
    // RunServerProgram instead.
    std::unique_ptr<TMainForm> start() { return std::make_unique<TMainForm>(env()); }

    QTemporaryDir dir, runtime;
    bool tray = false, startSucceeds = false;
    std::optional<int> refuseListen;   // the errno of a listening socket that cannot be opened
    QString databaseDir;
    NullMonitorService *service = nullptr;
    QStringList calls, dialogs, boxTexts, boxButtons, boxTitles, titles, helps;
    std::function<int(QDialog &)> answer;
};

// Runs the form's queued calls (the first-paint handler, the log's memo lines) without painting:
// painting a full window converts images on Qt's thread pool, which ThreadSanitizer cannot
// follow in an uninstrumented Qt.
void deliverQueuedCalls(QObject &form)
{
    // Only posted MetaCall events for this form are delivered; other posted events stay queued.
    QCoreApplication::sendPostedEvents(&form, QEvent::MetaCall);
}

// The complete file the form writes when none exists, byte for byte, with CRLF line ends and this
// section order.
const char *const kFirstStart = "[DATABASE]\r\n"
                                "ALIAS=Ovimetra\r\n"
                                "PACK=YES\r\n"
                                "[TIMEOPT]\r\n"
                                "TIMETOGETTRANS=10\r\n"
                                "TIMETOGETCOUNTERS=5\r\n"
                                "TIMESYNCHRONIZE=YES\r\n"
                                "[SENSOPT]\r\n"
                                "SENSCLOSEDEF=128\r\n"
                                "SENSOPENDEF=128\r\n"
                                "[MAIN]\r\n"
                                "TOTRAY=NO\r\n"
                                "GETCOUNTS=NO\r\n"
                                "LOG=1\r\n"
                                "PORT=1024\r\n"
                                "RUNNING=NO\r\n"
                                "[LANGUAGE]\r\n"
                                "LANG=Ukr_srv.ini\r\n"
                                "[DEBUG]\r\n"
                                "DEBUG_COUNTERS=0\r\n";

} // namespace

TEST_F(MainFormTest, FirstStartCompletesTheSettingsAndRunsStartUpInOrder)
{
    {
        auto form = start();
        // The settings are completed and written before the constructor returns.
        EXPECT_EQ(readAll(path("config_srv.ini")), QByteArray(kFirstStart));
        EXPECT_EQ(form->ALIAS, "Ovimetra");
        EXPECT_EQ(form->TIMETOGETTRANS, 10);
        // TIMETOGETTRANS is in minutes and TIMETOGETCOUNTERS in seconds: 10 × 60000 = 600000 ms
        // and 5 × 1000 = 5000 ms.
        EXPECT_EQ(form->TransTimer->interval(), 600000);
        EXPECT_EQ(form->CounetrsTimer->interval(), 5000);
        EXPECT_FALSE(form->TransTimer->isActive());
        EXPECT_TRUE(form->TIMESYNCHRONIZE);
        EXPECT_FALSE(form->TOTRAY);
        EXPECT_FALSE(form->GETCOUNTS);
        EXPECT_FALSE(form->RUNNING);
        EXPECT_FALSE(form->DEBUG_COUNTERS);
        EXPECT_EQ(form->LOG, 1);
        EXPECT_EQ(form->Log().mode(), 1);
        EXPECT_EQ(form->PORT, 1024);
        EXPECT_EQ(form->SENSCLOSEDEF, 128);
        EXPECT_TRUE(form->Stopped);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->startedPort, 1024);
        EXPECT_EQ(service->GetAllowedIPs(), QStringList{"127.0.0.1"});
        EXPECT_EQ(calls, QStringList({"open Ovimetra", "upgrade", "pack 1", "ports stopped=0", "counters stopped=1",
                                      "areas"}));
        // 739×398 at (92, 290) fits inside the 1024×738 work area, so the designed placement is
        // kept.
        EXPECT_EQ(form->geometry(), QRect(92, 290, 739, 398)) << "designed placement";
        EXPECT_EQ(form->IndicatorNames.size(), 7);
        // The global MainForm points at the live form and is cleared when it is destroyed.
        EXPECT_EQ(MainForm, form.get());
    }
    EXPECT_EQ(MainForm, nullptr);
    // Destruction appends the placement as top;left;height;width: QRect(92, 290, 739, 398) gives
    // 290;92;398;739.
    EXPECT_EQ(readAll(path("config_srv.ini")), QByteArray(kFirstStart) + "[FORMS]\r\nMAIN=290;92;398;739\r\n");
}

TEST_F(MainFormTest, SettingsKeepTheirRulesOnReading)
{
    struct Case {
        const char *name;
        QString body;
        std::function<void(TMainForm &)> check;
    };
    const Case cases[] = {
        {"empty values", "[MAIN]\r\nPORT=\r\nTOTRAY=\r\n[DATABASE]\r\nALIAS=\r\n[TIMEOPT]\r\nTIMETOGETTRANS=\r\n",
         [this](TMainForm &f) {
             // An empty value falls back to the default, but the key stays empty in the file
             // because only absent keys are added.
             EXPECT_EQ(f.PORT, 1024);
             EXPECT_FALSE(f.TOTRAY);
             EXPECT_EQ(f.ALIAS, "");
             EXPECT_EQ(f.TIMETOGETTRANS, 10);
             EXPECT_TRUE(configText().contains("PORT=\r\n")) << "a present key is not completed";
             EXPECT_TRUE(configText().contains("ALIAS=\r\n"));
         }},
        {"yes/no", "[MAIN]\r\nTOTRAY=Yes\r\nGETCOUNTS=1\r\n[TIMEOPT]\r\nTIMESYNCHRONIZE=true\r\n",
         [](TMainForm &f) {
             EXPECT_TRUE(f.TOTRAY);
             EXPECT_FALSE(f.GETCOUNTS);
             EXPECT_FALSE(f.TIMESYNCHRONIZE);
         }},
        {"sensitivities out of range", "[SENSOPT]\r\nSENSCLOSEDEF=4\r\nSENSOPENDEF=256\r\n",
         [this](TMainForm &f) {
             EXPECT_EQ(f.SENSCLOSEDEF, 128);
             EXPECT_EQ(f.SENSOPENDEF, 128);
             EXPECT_TRUE(configText().contains("SENSCLOSEDEF=128\r\nSENSOPENDEF=128\r\n"));
         }},
        {"sensitivities at the limits", "[SENSOPT]\r\nSENSCLOSEDEF=5\r\nSENSOPENDEF=255\r\n",
         [this](TMainForm &f) {
             EXPECT_EQ(f.SENSCLOSEDEF, 5);
             EXPECT_EQ(f.SENSOPENDEF, 255);
             EXPECT_TRUE(configText().contains("SENSCLOSEDEF=5\r\nSENSOPENDEF=255\r\n"));
         }},
        {"hexadecimal and bad integers", "[TIMEOPT]\r\nTIMETOGETTRANS=$2\r\nTIMETOGETCOUNTERS=0x3\r\n[MAIN]\r\nLOG=abc\r\nPORT=0x10\r\n",
         [](TMainForm &f) {
             EXPECT_EQ(f.TransTimer->interval(), 120000);
             EXPECT_EQ(f.CounetrsTimer->interval(), 3000);
             EXPECT_EQ(f.LOG, 1);
             EXPECT_EQ(f.PORT, 16);
         }},
        {"intervals that would spin", "[TIMEOPT]\r\nTIMETOGETTRANS=0\r\nTIMETOGETCOUNTERS=-4\r\n",
         [](TMainForm &f) {
             EXPECT_EQ(f.TIMETOGETTRANS, 0) << "the member keeps the value read";
             EXPECT_EQ(f.TransTimer->interval(), 600000);
             EXPECT_EQ(f.CounetrsTimer->interval(), 5000);
         }},
        {"intervals that overflow", "[TIMEOPT]\r\nTIMETOGETTRANS=99999999\r\nTIMETOGETCOUNTERS=2147483647\r\n",
         [](TMainForm &f) {
             EXPECT_EQ(f.TransTimer->interval(), 600000);
             EXPECT_EQ(f.CounetrsTimer->interval(), 5000);
         }},
        {"allowed addresses", "[MAIN]\r\nIPALLOWED=10.0.0.5;127.0.0.1;abc;10.0.0.5;\r\n",
         [this](TMainForm &) { EXPECT_EQ(service->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.5"})); }},
        {"allowed address without a final separator", "[MAIN]\r\nIPALLOWED=10.0.0.7\r\n",
         [this](TMainForm &) { EXPECT_EQ(service->GetAllowedIPs(), QStringList({"127.0.0.1", "10.0.0.7"})); }},
        {"empty allowed list", "[MAIN]\r\nIPALLOWED=\r\n",
         [this](TMainForm &) {
             EXPECT_EQ(service->GetAllowedIPs(), QStringList{"127.0.0.1"});
             EXPECT_TRUE(configText().contains("IPALLOWED=\r\n"));
         }},
        {"debug counters 2", "[DEBUG]\r\nDEBUG_COUNTERS=2\r\n", [](TMainForm &f) { EXPECT_TRUE(f.DEBUG_COUNTERS); }},
        {"debug counters yes", "[DEBUG]\r\nDEBUG_COUNTERS=yes\r\n", [](TMainForm &f) { EXPECT_FALSE(f.DEBUG_COUNTERS); }},
        {"log 2 and port", "[MAIN]\r\nLOG=2\r\nPORT=70000\r\n",
         [this](TMainForm &f) {
             EXPECT_EQ(f.Log().mode(), 2);
             // The port is passed on unchecked.
             EXPECT_EQ(service->startedPort, 70000) << "the service itself refuses the port";
         }},
        {"no packing", "[DATABASE]\r\nPACK=no\r\n", [this](TMainForm &) { EXPECT_FALSE(calls.contains("pack 1")); }},
        {"packing in any case", "[DATABASE]\r\nPACK=Yes\r\n", [this](TMainForm &) { EXPECT_TRUE(calls.contains("pack 1")); }},
        {"running", "[MAIN]\r\nRUNNING=yes\r\n",
         [this](TMainForm &f) {
             EXPECT_EQ(calls.last(), "start") << "Start comes last";
             EXPECT_TRUE(f.Stopped) << "a failed Start leaves the server stopped";
             EXPECT_TRUE(f.itemStart->isEnabled());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing calls and service keeps each case's checks to the form it builds.
        calls.clear();
        service = nullptr;
        config(c.body);
        auto form = start();
        c.check(*form);
    }
}

// A settings file as another editor saved it: the start reads its alias and port and completes
// it in its own form, with no second [DATABASE] or [MAIN].
TEST_F(MainFormTest, SettingsInAnotherEditorsFormAreReadAndCompletedInPlace)
{
    for (const testsupport::EditorForm &form : testsupport::editorForms()) {
        SCOPED_TRACE(form.name);
        calls.clear();
        // savedAs gives the same content in the way the named editor saves it; the completed file
        // is compared in that same way.
        writeAll(path("config_srv.ini"), testsupport::savedAs(form, "[DATABASE]\nALIAS=Склад\n[MAIN]\nPORT=2000\n"));
        auto f = start();
        EXPECT_EQ(f->ALIAS, "Склад");
        EXPECT_EQ(calls.value(0), "open Склад");
        EXPECT_EQ(f->PORT, 2000);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->startedPort, 2000);
        // Missing keys join their existing sections, and new sections follow in the form's own
        // order.
        EXPECT_EQ(readAll(path("config_srv.ini")),
                  testsupport::savedAs(form, "[DATABASE]\nALIAS=Склад\nPACK=YES\n"
                                             "[MAIN]\nPORT=2000\nTOTRAY=NO\nGETCOUNTS=NO\nLOG=1\nRUNNING=NO\n"
                                             "[TIMEOPT]\nTIMETOGETTRANS=10\nTIMETOGETCOUNTERS=5\nTIMESYNCHRONIZE=YES\n"
                                             "[SENSOPT]\nSENSCLOSEDEF=128\nSENSOPENDEF=128\n"
                                             "[LANGUAGE]\nLANG=Ukr_srv.ini\n[DEBUG]\nDEBUG_COUNTERS=0\n"));
    }
}

TEST_F(MainFormTest, LanguageIsLoadedAndAppliedToTheWindow)
{
    config("[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n");
    // With a tray, the form creates RzTrayIcon1, whose tooltip also takes the language.
    tray = true;
    auto form = start();
    EXPECT_EQ(form->windowTitle(), "Ovimetra Server");
    ASSERT_NE(form->RzTrayIcon1, nullptr);
    EXPECT_EQ(form->RzTrayIcon1->toolTip(), "Ovimetra Server");
    EXPECT_EQ(form->RzVersionInfoStatus1->text(), "Version: " + common::GetFileVersionText());
    const std::pair<QObject *, const char *> captions[] = {
        {form->BtnServer, "Server"},          {form->itemStart, "Start"},
        {form->itemStop, "Stop"},             {form->BtnTable, "Directories"},
        {form->itemTArea, "Hall directory"},  {form->itemTCount, "Controller directory"},
        {form->itemTDoors, "Door directory"}, {form->itemTArhiv, "Transaction archive"},
        {form->BtnAction, "Operations"},      {form->itemSet, "Set parameters"},
        {form->itemGet, "Get parameters"},    {form->itemGetTrans, "Get transactions"},
        {form->itemGetTime, "Get time"},      {form->itemSetTime, "Set time"},
        {form->itemNullCounters, "Reset counters"}, {form->BtnService, "Service"},
        {form->itemSetup, "Settings"},        {form->itemPack, "Pack tables"},
        {form->BtnHelp, "Help"},              {form->itemAbout, "About"},
        {form->itemHelp, "Help"},             {form->BtnExit, "Exit"},
        {form->itemRestore, "Restore"},       {form->itemExit, "Exit"},
    };
    // The captions with their Alt letters left out.
    for (const auto &[command, text] : captions)
        EXPECT_EQ(command->property("text").toString().remove(u'&'), text) << command->objectName().toStdString();
    // The common dialog texts are set from the language file too.
    EXPECT_EQ(common::dialogTexts().yes, "Yes");
    EXPECT_EQ(common::dialogTexts().question, "Question");
    EXPECT_EQ(form->IndicatorNames[6], "Direction 1<->2");

    // The log line reaches the memo through a queued call, so it appears only after
    // deliverQueuedCalls.
    form->WriteLog(true, "x", false, "1", "05", 1);
    deliverQueuedCalls(*form);
    EXPECT_TRUE(form->RichView1->toPlainText().endsWith(">Port[1]>Ovimetra[05]>----ERROR!!! x"));
}

TEST_F(MainFormTest, LanguageFallbacks)
{
    // ca0 is present but empty, and df2 replaces one word of the indicator names.
    language("Test_srv.ini", "[LANGUAGE]\r\nLANG=Test\r\nca0=\r\ndf2=Count\r\n");
    {
        SCOPED_TRACE("a name that leads out of Languages is not read");
        writeAll(path("Eng_srv.ini"), readAll(path("Languages/Eng_srv.ini")));
        // A copy of the English file one folder up is ignored, so the built-in Russian title
        // stays.
        config("[LANGUAGE]\r\nLANG=../Eng_srv.ini\r\n");
        auto form = start();
        EXPECT_EQ(form->windowTitle(), "Сервер Ovimetra");
    }
    // A named file that does not exist also leaves the built-in Russian texts.
    config("[LANGUAGE]\r\nLANG=Missing_srv.ini\r\n");
    auto form = start();
    EXPECT_EQ(form->windowTitle(), "Сервер Ovimetra");
    EXPECT_EQ(form->IndicatorNames,
              QStringList({"Без отображения", "Время", "Количество 1->2", "Количество 2->1", "Направление 1->2",
                           "Направление 2->1", "Направление 1<->2"}));

    form->LoadLanguage("Test_srv.ini");
    form->ApplyLanguage();
    // An empty value is used as given, not replaced by the built-in text.
    EXPECT_EQ(form->windowTitle(), "");
    // Keys that the file lacks keep the built-in text.
    EXPECT_EQ(form->InterfaceTexts[tx::er09], "Контроллер не отвечает.");
    EXPECT_EQ(form->IndicatorNames.size(), 7);
    // Only names 2 and 3 contain the df2 word, so only they change.
    EXPECT_EQ(form->IndicatorNames[2], "Count 1->2");
    EXPECT_EQ(form->IndicatorNames[3], "Count 2->1");

    // Loading Test after English keeps English for every key that Test lacks.
    form->LoadLanguage("Eng_srv.ini");
    form->LoadLanguage("Test_srv.ini");
    EXPECT_EQ(form->InterfaceTexts[tx::er09], "The controller does not answer.")
        << "a missing key keeps the previous language's text";
    EXPECT_EQ(form->IndicatorNames.size(), 7);
}

TEST_F(MainFormTest, ShippedLanguageFilesHoldEveryText)
{
    // serverLanguageKeys with no file loaded gives the built-in Russian texts.
    common::InterfaceTexts builtIn(serverLanguageKeys());
    // 4 of --help, 2 of the advice to join the folder's group and of a folder that cannot be
    // written, 6 of the halls' capacities, 3 of the occupancy record, 18 of the web page, 1 of
    // the settings' general group, 12 of the chain of sites, 15 of the settings' refusals and the
    // start-up's offer of the settings.
    ASSERT_EQ(builtIn.size(), 358 + 4 + 2 + 6 + 3 + 18 + 1 + 12 + 15);
    // Fixed keys at fixed positions make any insertion that shifts the order fail here.
    EXPECT_EQ(builtIn.key(0), "ca0");
    EXPECT_EQ(builtIn.key(300), "ms4");
    EXPECT_EQ(builtIn.key(302), "er39");
    EXPECT_EQ(builtIn.key(315), "er41");
    EXPECT_EQ(builtIn.key(317), "st31");
    EXPECT_EQ(builtIn.key(318), "er42");
    EXPECT_EQ(builtIn[tx::lg10], "Невозможно установить параметры СОМ- порта.");
    EXPECT_FALSE(builtIn[tx::lg10].contains(QChar('C'))) << "СОМ in Cyrillic letters";

    common::InterfaceTexts ukr(serverLanguageKeys());
    // The shipped Rus_srv.ini must repeat each built-in text exactly.
    ukr.load(path("Languages/Rus_srv.ini"));
    const QStringList engKeys = ini::IniFile(path("Languages/Eng_srv.ini")).sectionKeys("LANGUAGE");
    for (int i = 0; i < builtIn.size(); ++i) {
        EXPECT_FALSE(builtIn[i].isEmpty()) << builtIn.key(i).toStdString();
        EXPECT_EQ(ukr[i], builtIn[i]) << builtIn.key(i).toStdString();
        // er07 is always shown in its built-in wording, so no file carries it.
        EXPECT_EQ(engKeys.contains(builtIn.key(i)), i != tx::er07) << builtIn.key(i).toStdString();
    }
    // The language list shows the file's language name followed by its file name in brackets.
    EXPECT_EQ(common::languageEntry(dir.path(), "Eng_srv.ini"), "English (Eng_srv.ini)");
}

TEST_F(MainFormTest, WithoutLanguageFilesTheProgramEnds)
{
    QDir(path("Languages")).removeRecursively();
    // Other programs' language files do not count as the server's.
    language("Ukr_rpt.ini", "[LANGUAGE]\r\n");
    language("Ukr_mnt.ini", "[LANGUAGE]\r\n");
    // The program ends with 1 after a single message box, having written RUNNING=NO but no
    // DEBUG_COUNTERS and no [FORMS].
    EXPECT_EQ(RunServerProgram(env()), 1);
    EXPECT_EQ(boxTexts, QStringList{common::missingLanguageText()});
    EXPECT_EQ(dialogs, QStringList{"QMessageBox"});
    EXPECT_TRUE(calls.isEmpty()) << "nothing after the language check runs";
    EXPECT_TRUE(configText().contains("RUNNING=NO"));
    EXPECT_FALSE(configText().contains("DEBUG_COUNTERS"));
    EXPECT_FALSE(configText().contains("FORMS"));
}

TEST_F(MainFormTest, UnknownAliasShowsItsErrorAndEnds)
{
    config("[DATABASE]\r\nALIAS=X\r\n[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n");
    // Answered No: the program ends.
    EXPECT_EQ(RunServerProgram(env()), 1);
    // The message names the settings file and its key, and the alias file, so the operator knows
    // what to mend by hand; the question offers the settings.
    EXPECT_EQ(boxTexts, QStringList{"The unknown database name 'X' is set by the key ALIAS of section [DATABASE] in the "
                                    "file '" + path("config_srv.ini") + "'. Database names are looked up in the file '"
                                    + db::AliasRegistry::defaultPath()
                                    + "'. Open the settings to give another database name? The answer \"No\" ends the "
                                      "program."});
    EXPECT_EQ(titles, QStringList{"Question"});
    EXPECT_EQ(calls, QStringList{"open X"});
    // The keys already completed stay in the file even though the start ends.
    EXPECT_TRUE(configText().contains("DEBUG_COUNTERS=0")) << "the settings keep what was completed";
    EXPECT_FALSE(configText().contains("FORMS"));
}

// Answered Yes, the settings open with the name ready to be typed; a name the alias file does not
// hold is refused there too, one it holds is saved and the start goes on with it.
TEST_F(MainFormTest, AnUnknownAliasOpensTheSettingsAndTheStartGoesOnWithTheNameSaved)
{
    config("[DATABASE]\r\nALIAS=X\r\n[MAIN]\r\nPORT=1024\r\n");
    // OVIMETRA_ALIASES points the alias lookup at a test file that holds only Good.
    qputenv("OVIMETRA_ALIASES", path("aliases.ini").toLocal8Bit());
    writeAll(path("aliases.ini"), "[ALIASES]\r\nGood=" + dir.path().toUtf8() + "\r\n");
    bool editable = false;
    // The settings dialog first tries a name the file lacks, which is refused with its own box,
    // then saves Good. Only the first box, the question, gets Yes.
    answer = [&](QDialog &d) -> int {
        if (auto *settings = qobject_cast<TFormOption *>(&d)) {
            editable = !settings->RzEdit1->isReadOnly();
            settings->RzEdit1->setText("Nosuch");
            settings->btnSaveClick();
            settings->RzEdit1->setText("Good");
            settings->btnSaveClick();
            return settings->result();
        }
        return boxTexts.size() == 1 ? int(TConfirmForm::Yes) : 0;
    };
    std::unique_ptr<TMainForm> form;
    ASSERT_NO_THROW(form = std::make_unique<TMainForm>(env()));
    // Unset once the form is built, so later tests look aliases up in the default file.
    qunsetenv("OVIMETRA_ALIASES");
    const QString unknown = QString::fromUtf8("Неизвестное имя базы данных 'X' задано ключом ALIAS раздела [DATABASE] в "
                                              "файле '%1'. Имена баз данных ищутся в файле '%2'.")
                                .arg(path("config_srv.ini"), path("aliases.ini"));
    ASSERT_EQ(boxTexts.size(), 2) << boxTexts.join("\n").toStdString();
    EXPECT_EQ(boxTexts[0], unknown + QString::fromUtf8(" Открыть настройки, чтобы указать другое имя базы данных? Ответ "
                                                       "«Нет» завершает программу."));
    EXPECT_EQ(boxTexts[1], QString::fromUtf8("Имя базы данных 'Nosuch' в поле 'Имя базы данных' не найдено в файле имен "
                                             "баз данных '%1': введите имя, которое там есть, или сначала впишите его в "
                                             "этот файл. Настройки не сохранены.")
                               .arg(path("aliases.ini")));
    EXPECT_TRUE(editable) << "the name is there to be typed";
    // The start opens the saved alias after the failed one.
    EXPECT_EQ(calls.mid(0, 2), (QStringList{"open X", "open Good"}));
    EXPECT_EQ(form->ALIAS, "Good");
    EXPECT_TRUE(configText().contains("\r\nALIAS=Good\r\n")) << configText().toStdString();
    // The log file is read only after the form is destroyed.
    form.reset();
    EXPECT_TRUE(text::fromCp1251(readAll(path("connect.log"))).contains(unknown)) << "the log says it too";
}

TEST_F(MainFormTest, FailedListenShowsTheErrorAndEnds)
{
    const QString configPath = path("config_srv.ini");
    const struct {
        const char *name;
        int errorNumber;
        const char *settings;
        QString message;
    } cases[] = {
        // The settings open only from a running server: the message names the key and its file.
        {"port taken", EADDRINUSE, "[MAIN]\r\nPORT=1500\r\n",
         QString::fromUtf8("Порт 1500 для связи с мониторами занят другой программой. Сервер не запущен. Другой порт "
                           "задает ключ PORT раздела [MAIN] в файле '%1'.")
             .arg(configPath)},
        {"port taken, English", EADDRINUSE, "[MAIN]\r\nPORT=1500\r\n[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n",
         QString("Port 1500 for the monitors is in use by another program. The server has not started. Another port is "
                 "set by the key PORT of section [MAIN] in the file '%1'.")
             .arg(configPath)},
        {"no right to the port", EACCES, "[MAIN]\r\nPORT=80\r\n",
         QString::fromUtf8("Не удалось открыть порт 80 для связи с мониторами. Сервер не запущен.")},
        {"another failure", 0, "",
         QString::fromUtf8("Не удалось открыть порт 1024 для связи с мониторами. Сервер не запущен.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config(QString::fromUtf8(c.settings));
        // 0 makes RefusingService throw an exception other than ListenError.
        refuseListen = c.errorNumber;
        boxTexts.clear();
        EXPECT_EQ(RunServerProgram(env()), 1) << "a failed start is no success";
        EXPECT_EQ(boxTexts, QStringList{c.message});
        EXPECT_EQ(MainForm, nullptr);
    }
    // The boxes' button takes its text from the interface language, Russian by default.
    EXPECT_EQ(boxButtons.value(0), QString::fromUtf8("Ок"));
}

TEST_F(MainFormTest, ADoorTableHeldElsewhereIsNamedInTheInterfaceLanguage)
{
    config("[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n");
    QTemporaryDir database;
    databaseDir = database.path();
    ServerEnvironment e = env();
    // The upgrade step throws a table error naming only the file; the form joins it to the
    // database folder and names the table in the interface language.
    e.upgradeDoorTable = [](TMainForm &) {
        throw db::DbError("Sp_door.dbf", "table is in use by another program", EWOULDBLOCK);
    };
    EXPECT_EQ(RunServerProgram(e), 1);
    EXPECT_EQ(boxTexts, QStringList{"Cannot open the table 'Door directory': the file is in use by another program "
                                    "(file '" + QDir(databaseDir).filePath("Sp_door.dbf") + "')."});
    EXPECT_EQ(boxButtons, QStringList{"Ok"}) << "the button in the interface language too";
    EXPECT_EQ(MainForm, nullptr);
}

TEST_F(MainFormTest, AnAliasThatCannotBeANameIsRefusedAndLogged)
{
    // 5 MB of alias: never looked up, never shown whole.
    QByteArray settings = "[DATABASE]\r\nALIAS=" + QByteArray(5 * 1024 * 1024, 'A') + "\r\n";
    writeAll(path("config_srv.ini"), settings);
    EXPECT_EQ(RunServerProgram(env()), 1);
    // The alias is shown as its first 40 characters followed by an ellipsis (U+2026).
    const QString shortAlias = QString(40, u'A') + QChar(0x2026);
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Неизвестное имя базы данных '%1' задано ключом ALIAS раздела "
                                                      "[DATABASE] в файле '%2'. Открыть настройки, чтобы указать другое "
                                                      "имя базы данных? Ответ «Нет» завершает программу.")
                                        .arg(shortAlias, path("config_srv.ini"))});
    // The refused alias is never passed to openDatabase.
    EXPECT_TRUE(calls.isEmpty()) << "no database opened: " << calls.join(", ").toStdString();
    const QString log = text::fromCp1251(readAll(path("connect.log")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Значение ALIAS в файле настроек не может быть именем базы данных "
                                               "(не более 64 символов, без знаков = [ ] ;): '")
                             + shortAlias + "'"))
        << log.left(400).toStdString();
    // The log holds the shortened alias, not 5 MB of it.
    EXPECT_LT(log.size(), 1000);
    // The refused value is kept in the file as it was.
    EXPECT_TRUE(readAll(path("config_srv.ini")).contains(settings)) << "the settings keep what they hold";

    // A name of 64 characters is looked up as it stands.
    const QString longest(64, u'b');
    config("[DATABASE]\r\nALIAS=" + longest + "\r\n");
    calls.clear();
    boxTexts.clear();
    {
        auto form = start();
        EXPECT_EQ(form->ALIAS, longest);
    }
    EXPECT_EQ(calls.value(0), "open " + longest);
}

TEST_F(MainFormTest, ASettingsFileThatCannotBeWrittenEndsTheStartWithAFailure)
{
    // A folder where the file should be: nothing can be written there, not even by root.
    ASSERT_TRUE(QDir().mkpath(path("config_srv.ini")));
    EXPECT_EQ(RunServerProgram(env()), 1);
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Не удалось записать файл настроек '%1': %2. Сервер не запущен.")
                                        .arg(path("config_srv.ini"), qt_error_string(EISDIR))});
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(MainForm, nullptr);
}

TEST_F(MainFormTest, SecondCopyEndsAtOnce)
{
    instance::SingleInstance first("ServerOvimetra");
    ASSERT_EQ(first.acquire(), instance::Acquire::Held);
    // When another copy holds the lock, the start ends with 0 and does nothing: no dialogs, calls
    // or settings file.
    EXPECT_EQ(RunServerProgram(env()), 0);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(dialogs.isEmpty());
    EXPECT_FALSE(QFile::exists(path("config_srv.ini")));
}

TEST_F(MainFormTest, ALockThatCannotBeHadEndsWithAFailure)
{
    // A folder at the lock's path cannot be taken as the lock, so the start fails without creating
    // the settings file.
    ASSERT_TRUE(QDir(runtime.path()).mkdir("ServerOvimetra.lock"));
    EXPECT_NE(RunServerProgram(env()), 0);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(QFile::exists(path("config_srv.ini")));
}

TEST_F(MainFormTest, StoredPlacementIsUsedAndWrittenBack)
{
    const QRect area(0, 0, 1024, 738);
    const QString bounded = QString::fromUtf8("Положение главного окна в настройках (FORMS/MAIN=");
    // top 5000, left -7 and a 100×100 size: the size rises to the 550×185 minimum, left becomes 0
    // and top becomes 738 - 185 = 553.
    config("[FORMS]\r\nMAIN=5000;-7;100;100\r\n");
    {
        auto form = start();
        // The whole window on the work area, its frame included: at its bottom, and said in the log.
        EXPECT_EQ(form->geometry(), QRect(0, 738 - 185, 550, 185));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), testsupport::eventLimitMs));
        EXPECT_TRUE(area.contains(form->frameGeometry()));
        EXPECT_EQ(form->frameGeometry().bottom(), area.bottom());
        deliverQueuedCalls(*form);
        // The log quotes the stored value as it was written.
        EXPECT_TRUE(form->RichView1->toPlainText().contains(bounded + "5000;-7;100;100)"));
        form->hide();
        form->move(30, 40);
        form->resize(600, 300);
    }
    // move(30, 40) and resize(600, 300) are saved as 40;30;300;600, top and left first.
    EXPECT_TRUE(configText().contains("MAIN=40;30;300;600\r\n"));
    // top "abc" reads as 0 and left as 20; the missing height and width keep the designed 398 and
    // 739.
    config("[FORMS]\r\nMAIN=abc;20\r\n");
    {
        auto form = start();
        EXPECT_EQ(form->geometry(), QRect(20, 0, 739, 398));
        EXPECT_EQ(form->minimumSize(), QSize(550, 185));
        deliverQueuedCalls(*form);
        EXPECT_FALSE(form->RichView1->toPlainText().contains(bounded)) << "inside the work area: nothing to say";
    }
    // Values far outside the work area, or at the int limit, give exactly the work area.
    for (const char *absurd : {"999999999;-999999999;99999999;99999999", "2147483647;2147483647;2147483647;2147483647"}) {
        SCOPED_TRACE(absurd);
        config(QString("[FORMS]\r\nMAIN=%1\r\n").arg(absurd));
        auto form = start();
        EXPECT_EQ(form->geometry(), area) << "never larger than the work area";
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), testsupport::eventLimitMs));
        EXPECT_TRUE(area.contains(form->frameGeometry())) << "the whole window, frame and title included";
        deliverQueuedCalls(*form);
        EXPECT_TRUE(form->RichView1->toPlainText().contains(bounded));
        form->hide();
    }
}

TEST_F(MainFormTest, MenuStateFollowsTheServersState)
{
    auto form = start();
    struct Command {
        QObject *object;
        int enabledPicture, disabledPicture;
    };
    // Case fields: stopped and idle are passed to UpdateMenuState, then the expected enabled state
    // of Stop, Get transactions, Reset counters and the rest.
    const bool T = true, F = false;
    struct Case {
        bool stopped, idle;
        // itemStop, itemGetTrans, itemNullCounters, itemStart, directories/operations/service/exit
        bool stop, trans, reset, rest;
    } cases[] = {
        {T, T, F, T, T, T},
        {F, T, T, T, T, F},
        {F, F, F, F, F, F},
    };
    const std::vector<Command> rest = {
        {form->itemStart, 2, 3},   {form->itemTArea, 8, 9},     {form->itemTCount, 10, 11},
        {form->itemTDoors, 12, 13}, {form->itemGet, 19, 20},     {form->itemSet, 21, 22},
        {form->itemGetTime, 23, 24}, {form->itemSetTime, 25, 26}, {form->BtnExit, 37, 38},
        {form->itemExit, 37, 38},  {form->BtnService, 34, 35},
    };
    auto enabled = [](QObject *o) { return o->property("enabled").toBool(); };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stopped " << c.stopped << " idle " << c.idle);
        form->UpdateMenuState(c.stopped, c.idle);
        EXPECT_EQ(enabled(form->itemStop), c.stop);
        // Each command's picture follows its enabled state, except Reset counters, whose picture
        // is 52 in every case.
        EXPECT_EQ(TMainForm::Picture(form->itemStop), c.stop ? 4 : 5);
        EXPECT_EQ(enabled(form->itemGetTrans), c.trans);
        EXPECT_EQ(TMainForm::Picture(form->itemGetTrans), c.trans ? 17 : 18);
        EXPECT_EQ(enabled(form->itemNullCounters), c.reset);
        EXPECT_EQ(TMainForm::Picture(form->itemNullCounters), 52);
        for (const Command &cmd : rest) {
            EXPECT_EQ(enabled(cmd.object), c.rest) << cmd.object->objectName().toStdString();
            EXPECT_EQ(TMainForm::Picture(cmd.object), c.rest ? cmd.enabledPicture : cmd.disabledPicture)
                << cmd.object->objectName().toStdString();
        }
        // BtnServer is always enabled, but its picture follows the rest of the commands.
        EXPECT_EQ(TMainForm::Picture(form->BtnServer), c.rest ? 0 : 1);
        EXPECT_TRUE(form->BtnServer->isEnabled());
        // These commands stay enabled in every state.
        for (QObject *always : std::initializer_list<QObject *>{form->BtnAction, form->BtnTable, form->BtnHelp,
                                                                form->itemTArhiv, form->itemSetup, form->itemPack,
                                                                form->itemAbout, form->itemHelp})
            EXPECT_TRUE(enabled(always)) << always->objectName().toStdString();
    }
}

TEST_F(MainFormTest, CloseBoxHidesToTheTrayOrMinimises)
{
    for (bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "with a tray" : "without a tray");
        tray = withTray;
        auto form = start();
        form->show();
        deliverQueuedCalls(*form);
        EXPECT_FALSE(form->itemRestore->isEnabled());
        EXPECT_EQ(TMainForm::Picture(form->itemRestore), 40);
        // close() is refused in both cases; restoring becomes possible either way.
        EXPECT_FALSE(form->close()) << "the close box never closes";
        EXPECT_TRUE(form->itemRestore->isEnabled());
        EXPECT_EQ(TMainForm::Picture(form->itemRestore), 39);
        if (withTray) {
            EXPECT_FALSE(form->isVisible());
            // A click on the tray icon shows the window again and disables Restore.
            form->RzTrayIcon1LButtonDown();
            EXPECT_TRUE(form->isVisible());
            EXPECT_FALSE(form->itemRestore->isEnabled());
        } else {
            EXPECT_TRUE(form->isVisible());
            EXPECT_TRUE(form->isMinimized());
        }
    }
}

TEST_F(MainFormTest, ToTrayHidesAtTheFirstPaint)
{
    config("[MAIN]\r\nTOTRAY=YES\r\n");
    tray = true;
    auto form = start();
    // TOTRAY enables Restore before the window is ever shown.
    EXPECT_TRUE(form->itemRestore->isEnabled()) << "set by the settings";
    form->show();
    // The hiding is done by the first-paint handler, which deliverQueuedCalls runs.
    deliverQueuedCalls(*form);
    EXPECT_FALSE(form->isVisible());
    form->itemRestoreClick();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->itemRestore->isEnabled());
    deliverQueuedCalls(*form);
    // A second delivery does not hide the window again.
    EXPECT_TRUE(form->isVisible()) << "the first paint hides only once";
}

TEST_F(MainFormTest, ToTrayWithoutATrayMinimises)
{
    config("[MAIN]\r\nTOTRAY=YES\r\n");
    auto form = start();
    form->show();
    deliverQueuedCalls(*form);
    // Without a tray, the window is minimised rather than hidden.
    EXPECT_TRUE(form->isVisible()) << "a window without a tray icon could never be found again";
    EXPECT_TRUE(form->isMinimized());
}

TEST_F(MainFormTest, ExitAsksFirst)
{
    auto form = start();
    form->show();
    // No keeps the program running and Exit still usable; Yes hides the window.
    answer = [](QDialog &) { return int(TConfirmForm::No); };
    form->BtnExitClick();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->itemExit->isEnabled());
    EXPECT_EQ(boxTexts.last(), "Вы уверены, что хотите выйти из программы?");

    answer = [](QDialog &) { return int(TConfirmForm::Yes); };
    form->BtnExitClick();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainFormTest, TerminationStopsARunningServerWithoutAQuestion)
{
    startSucceeds = true;
    auto form = start();
    form->show();
    form->itemStartClick();
    EXPECT_FALSE(form->Stopped);
    EXPECT_TRUE(form->itemStop->isEnabled());
    // Termination stops the running server with no confirm, and the window goes.
    form->TerminateRequested();
    EXPECT_EQ(calls.mid(calls.size() - 2), QStringList({"start", "stop"}));
    EXPECT_TRUE(form->Stopped);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(dialogs.filter("TConfirmForm").isEmpty());
}

TEST_F(MainFormTest, TerminationWaitsForACommandInHand)
{
    startSucceeds = true;
    auto form = start();
    form->itemStartClick();
    // idle false marks a command in progress.
    form->UpdateMenuState(false, false);   // a command is in hand
    form->TerminateRequested();
    // Within 250 ms, no stop happens while the command is in progress.
    QTest::qWait(250);
    EXPECT_FALSE(calls.contains("stop"));
    form->UpdateMenuState(false, true);
    // Once idle, the stop runs from the event loop, so the test pumps events until it appears.
    EXPECT_TRUE(testsupport::pumpUntil([&] { return calls.contains("stop"); }, testsupport::eventLimitMs));
    EXPECT_TRUE(form->Stopped);
}

TEST_F(MainFormTest, TemporaryAnswerTablesAreDeletedFromTheProgramDirectoryOnly)
{
    for (const char *name : {"_qsql1.dbf", "_QSQL22.DBF", "qsql.dbf", "_qsql1.cdx", "Sp_door.dbf"})
        writeAll(path(name), "x");
    QTemporaryDir elsewhere;
    writeAll(elsewhere.filePath("_qsql9.dbf"), "x");
    const QString cwd = QDir::currentPath();
    // Running from another folder shows that the deletion uses the program folder, not the current
    // one.
    QDir::setCurrent(elsewhere.path());
    {
        auto form = start();
        // Only _qsql*.dbf goes, in any letter case; names without the underscore or with another
        // extension stay.
        form->FormCreate();
        EXPECT_FALSE(QFile::exists(path("_qsql1.dbf")));
        EXPECT_FALSE(QFile::exists(path("_QSQL22.DBF")));
        EXPECT_TRUE(QFile::exists(path("qsql.dbf")));
        EXPECT_TRUE(QFile::exists(path("_qsql1.cdx")));
        EXPECT_TRUE(QFile::exists(path("Sp_door.dbf")));
        writeAll(path("_qsql2.dbf"), "x");
    }
    // Files of that pattern made while the form lives are deleted when it is destroyed.
    EXPECT_FALSE(QFile::exists(path("_qsql2.dbf"))) << "again at exit";
    EXPECT_TRUE(QFile::exists(elsewhere.filePath("_qsql9.dbf")));
    QDir::setCurrent(cwd);
}

// Temporary files of a copy killed while it saved go at start, from the program's folder and
// the database folder; one another copy is still writing, and every other file, stay.
TEST_F(MainFormTest, TemporaryFilesOfKilledWritersGoAtStart)
{
    QTemporaryDir db;
    databaseDir = db.path();
    // Hidden temporary names of the server's own files: a dot, the file's name, a suffix and .tmp.
    const QStringList programStale{".config_srv.ini.0a1b2c.tmp"};
    const QStringList databaseStale{".Sp_door.dbf.31337.0.tmp", ".SP_DOOR.CDX.31337.1.tmp",
                                    ".unconfirmed_3031.abcdef.tmp"};
    // These stay: a backup, another program's settings temporary, a lock, a temporary of an
    // unrelated name and one without the middle part.
    const QStringList others{"config_srv.ini.bak", ".config_mnt.ini.0a1b2c.tmp", ".report.xml.lock",
                             ".notes.0a1b2c.tmp", ".Sp_door.dbf.tmp"};
    for (const QString &name : programStale + others)
        writeAll(path(name), "x");
    for (const QString &name : databaseStale + others)
        writeAll(db.filePath(name), "x");
    // Files held by HeldTemporary stand for a copy still writing, and must survive the start.
    testsupport::HeldTemporary settings(path(".config_srv.ini.123456.tmp"));
    testsupport::HeldTemporary table(db.filePath(".Sp_area.dbf.999.0.tmp"));
    ASSERT_TRUE(settings.held() && table.held());

    auto form = start();
    for (const QString &name : programStale)
        EXPECT_FALSE(QFile::exists(path(name))) << name.toStdString();
    for (const QString &name : databaseStale)
        EXPECT_FALSE(QFile::exists(db.filePath(name))) << name.toStdString();
    for (const QString &name : others) {
        EXPECT_TRUE(QFile::exists(path(name))) << name.toStdString();
        EXPECT_TRUE(QFile::exists(db.filePath(name))) << name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(path(".config_srv.ini.123456.tmp")));
    EXPECT_TRUE(QFile::exists(db.filePath(".Sp_area.dbf.999.0.tmp")));
}

TEST_F(MainFormTest, LogLinesFromAWorkerReachTheMemoInOrder)
{
    // LOG=0 still fills the memo but writes no connect.log.
    config("[MAIN]\r\nLOG=0\r\n");
    auto form = start();
    // The worker's lines are queued to the form's thread; the "ui" line is written after join, so
    // it comes last.
    std::thread worker([&form] {
        for (int i = 0; i < 50; ++i)
            form->WriteLog(false, QString("w%1").arg(i), false, "", "", 1);
    });
    worker.join();
    form->WriteLog(false, "ui", false, "", "", 1);
    deliverQueuedCalls(*form);
    const QStringList lines = form->RichView1->toPlainText().split('\n');
    // 50 worker lines plus "ui" make 51.
    ASSERT_EQ(lines.size(), 51);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(lines[i].endsWith(QString(">w%1").arg(i))) << lines[i].toStdString();
    EXPECT_TRUE(lines[50].endsWith(">ui"));
    EXPECT_FALSE(QFile::exists(path("connect.log")));
}

TEST_F(MainFormTest, ArchiveNeedsTheDaysTable)
{
    // The clock is fixed so that today's day table exists and the date dialog opens on it.
    clock_seam::setNow([] { return QDateTime(QDate(2026, 12, 12), QTime(10, 0)); });
    QTemporaryDir db;
    databaseDir = db.path();
    for (const tables::Layout &l : {tables::dayTable(QDate(2026, 12, 12)), tables::spCount(), tables::spArea()})
        tables::createTable(db.path(), l);
    auto form = start();
    QDate shown;
    answer = [&shown](QDialog &d) {
        if (auto *date = qobject_cast<TArchDate *>(&d)) {
            EXPECT_EQ(date->txtDate->text(), "Выберите дату:");
            shown = date->theDate->date();
            return int(TArchDate::kOk);
        }
        return 0;
    };
    form->itemTArhivClick();
    EXPECT_EQ(shown, QDate(2026, 12, 12));
    EXPECT_EQ(dialogs.last(), "server::TFormArch");
    // The archive form's title carries the chosen date as dd.MM.yyyy.
    EXPECT_EQ(titles.last(), "Архив транзакций за 12.12.2026");

    answer = [](QDialog &d) {
        if (auto *date = qobject_cast<TArchDate *>(&d)) {
            date->theDate->setDate(QDate(2026, 12, 11));
            return int(TArchDate::kOk);
        }
        return 0;
    };
    // The 11th has no day table, so only a message follows.
    form->itemTArhivClick();
    EXPECT_EQ(dialogs.last(), "TConfirmForm");
    EXPECT_EQ(boxTexts.last(), "Архива транзакций за указанную дату не существует.");

    const int before = dialogs.size();
    answer = [](QDialog &) { return int(TArchDate::kCancel); };
    form->itemTArhivClick();
    // Cancel shows the date dialog and nothing after it.
    EXPECT_EQ(dialogs.size(), before + 1) << "Cancel: nothing more";
    // Resetting the clock keeps the fixed date out of later tests.
    clock_seam::setNow({});
}

TEST_F(MainFormTest, PackingAndTheControllerDirectoryReloadTheLists)
{
    auto form = start();
    calls.clear();
    answer = [](QDialog &) { return int(TConfirmForm::No); };
    form->itemPackClick();
    EXPECT_TRUE(calls.isEmpty());

    answer = [](QDialog &) { return int(TConfirmForm::Yes); };
    form->itemPackClick();
    // Packing from the menu runs mode 0, then reloads the areas and the port list.
    EXPECT_EQ(calls, QStringList({"pack 0", "areas", "ports stopped=1"}));

    calls.clear();
    answer = [](QDialog &) { return 0; };
    form->itemTCountClick();
    // The port list is rebuilt only when the controller directory reports Changed.
    EXPECT_TRUE(calls.isEmpty()) << "no change, no new port list";
    answer = [](QDialog &d) {
        if (auto *f = qobject_cast<TFormCounter *>(&d))
            f->Changed = true;
        return 0;
    };
    form->itemTCountClick();
    EXPECT_EQ(calls, QStringList{"ports stopped=1"});
}

TEST_F(MainFormTest, TheHallDirectoryRegistersNewHallsAndTheHallListIsReloaded)
{
    auto form = start();
    calls.clear();
    form->itemTAreaClick();
    // With no database folder, the table is looked for by its bare file name.
    EXPECT_EQ(boxTexts.last(), "Невозможно открыть таблицу 'Справочник залов': нет такого файла или папки (файл "
                               "'Sp_area.dbf').")
        << "no database";

    QTemporaryDir db;
    tables::createTable(db.path(), tables::spArea());
    databaseDir = db.path();
    form = start();
    calls.clear();
    answer = [](QDialog &) { return 0; };
    form->itemTAreaClick();
    EXPECT_TRUE(calls.isEmpty()) << "closed without a change";

    answer = [](QDialog &d) {
        if (auto *f = qobject_cast<TFormArea *>(&d)) {
            f->AddClick();
            f->Table.setText(0, "4");
            f->Table.setText(1, "Hall D");
            f->SaveClick();
        }
        return 0;
    };
    form->itemTAreaClick();
    EXPECT_EQ(calls, QStringList{"reload areas"});
    // The saved hall is also registered with the service, as the two-digit "04".
    EXPECT_EQ(service->halls, QStringList{"04"});
}

TEST_F(MainFormTest, AboutBoxAndHelp)
{
    auto form = start();
    form->BtnHelpClick();
    EXPECT_EQ(dialogs.last(), "TFormAbout");
    EXPECT_EQ(titles.last(), "О программе");
    form->itemHelpClick();
    // Help from the menu opens the contents, with an empty topic.
    EXPECT_EQ(helps, QStringList{"ServerOvimetra#"});

    // F1 anywhere in the window. (Pressing it needs an active, painted window, which the
    // sanitizer build cannot paint cleanly; the binding is checked instead.)
    auto *f1 = form->findChild<QShortcut *>();
    ASSERT_NE(f1, nullptr);
    // F1 is bound for the whole window, so it works whichever child widget has focus.
    EXPECT_EQ(f1->key(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(f1->context(), Qt::WindowShortcut);
    emit f1->activated();
    EXPECT_EQ(helps.size(), 2) << "F1 opens the contents";
}

TEST_F(MainFormTest, TheToolbarShowsWhichButtonHasTheKeyboard)
{
    auto form = start();
    ASSERT_TRUE(testsupport::showActive(form.get()));
    const QList<QWidget *> buttons = {form->BtnServer, form->BtnAction, form->BtnTable, form->BtnService,
                                      form->BtnHelp, form->BtnExit};
    // focusNotShown lists each of these buttons that takes keyboard focus without showing it.
    EXPECT_EQ(testsupport::focusNotShown(form.get(), buttons), QStringList());
}

TEST_F(MainFormTest, ToolbarCaptionsWholeInBothLanguages)
{
    for (const char *language : {"Rus_srv.ini", "Eng_srv.ini"}) {
        SCOPED_TRACE(language);
        config(QString("[LANGUAGE]\r\nLANG=%1\r\n").arg(language));
        auto form = start();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), testsupport::eventLimitMs));
        const QStringList cut = testsupport::cutTexts(form->RzToolbar1, QStringLiteral("server-toolbar-") + language);
        // cutTexts lists each toolbar caption that does not fit whole.
        EXPECT_TRUE(cut.isEmpty()) << cut.join("\n").toStdString();
        // The toolbar must still fit in the designed 739-pixel width.
        EXPECT_LE(form->RzToolbar1->sizeHint().width(), 739) << "the designed width still holds the toolbar";
    }
}
