// The reports program's main window in a temporary program directory with the shipped language
// files and a database registered under an alias of its own; its dialogs answered by the test.

#include "common/widgets/dialogs.h"
#include "common/widgets/application.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogtexts.h"
#include "common/functions.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "reports/app/formoption.h"
#include "reports/app/formwait.h"
#include "reports/app/mainform.h"
#include "reports/app/namedialogs.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "support/caption.h"
#include "support/editorforms.h"
#include "support/heldtemporary.h"
#include "support/f1walk.h"
#include "support/focuswalk.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"
#include "support/textsfit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWheelEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

using reports::TMainForm;
using testsupport::readAll;
using testsupport::writeAll;
namespace tx = reports::tx;

// googletest finds this printer by argument lookup, so a failed comparison of two QStrings prints
// both texts in quotes rather than raw bytes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The reference definitions file copied into the working folder by many tests; the tests below
// show it holds kind 1 "Двери за год" and kind 4 "Залы вечером" and nothing of kinds 2 and 3.
const QString kGolden = QStringLiteral(OVI_FIXTURES "/reports/report.xml");

// Runs each test with three temporary folders: dir stands for the program's folder, work for the
// reports folder and base for the alias file and the database folders. Every modal dialog goes
// through a handler that records it and answers it.
class ReportsFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A temporary folder that could not be made leaves every later path meaningless, so the
        // test stops here.
        ASSERT_TRUE(dir.isValid() && work.isValid() && base.isValid());
        // The main form reads its texts from the Languages folder, so the copies must be in place
        // before start().
        installLanguages();
        // Points the alias registry at a file inside base, so the aliases registered below never
        // touch the user's own alias file.
        qputenv("OVIMETRA_ALIASES", base.filePath("aliases.ini").toLocal8Bit());
        QDir().mkpath(base.filePath("db"));
        QDir().mkpath(base.filePath("second"));
        // Registers the default alias and a second one, each naming an existing folder; tests that
        // switch databases compare DatabaseDir against these two folders.
        db::AliasRegistry().setDirectory("Ovimetra", base.filePath("db"));
        db::AliasRegistry().setDirectory("Second", base.filePath("second"));
        // Dialogs are not shown here: the handler records the class name, plus the text of a
        // message box or of a confirm form's label, and returns whatever the current answer gives.
        common::setModalHandler([this](QDialog &d) {
            dialogs.append(d.metaObject()->className());
            if (auto *box = qobject_cast<QMessageBox *>(&d))
                boxTexts.append(box->text());
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                boxTexts.append(confirm->Label1->text());
            // With no answer set, every dialog gets 0, which is QDialog::Rejected; the start-up
            // cases that open the settings after a message end this way, as a Cancel.
            return answer ? answer(d) : 0;
        });
        // Help is not opened; each request is kept as "program#topic", with the topic empty for
        // the contents.
        help::setRecorder([this](const QString &program, const QString &topic) { helps.append(program + "#" + topic); });
    }
    void TearDown() override
    {
        // The form goes first, so anything its destructor does, such as writing the window's
        // position, still runs under the test's handlers and main window.
        form.reset();
        common::setModalHandler({});
        help::setRecorder({});
        common::setDialogTexts({});
        common::setMainWindow(nullptr);
        qunsetenv("OVIMETRA_ALIASES");
    }

    // Copies both shipped language files into the program folder's Languages subfolder. Because it
    // goes through path(), it follows otherProgramDir when a test moves the program onto another
    // disk.
    void installLanguages()
    {
        for (const char *name : {"Rus_rpt.ini", "Eng_rpt.ini"})
            writeAll(path(QString("Languages/") + name), readAll(QString(OVI_REPORT_LANGUAGES "/") + name));
    }
    // Every file the program keeps beside itself is reached through here, so changing
    // otherProgramDir moves all of them at once.
    QString path(const QString &name) const { return QDir(programDir()).filePath(name); }
    QString programDir() const { return otherProgramDir.isEmpty() ? dir.path() : otherProgramDir; }
    QString reportPath() const { return work.filePath("report.xml"); }
    // A kind's menus with no saved definition: only "create" can be chosen.
    void expectOnlyCreate(int kind) const
    {
        // Entry 0 is the create entry; entries 1 and 2 of the kind's master menu are the other
        // two, and with nothing saved both must be disabled along with the saved-reports submenu.
        const QList<QAction *> items = form->MasterMenu(kind)->actions();
        EXPECT_TRUE(items[0]->isEnabled()) << "create";
        EXPECT_FALSE(items[1]->isEnabled());
        EXPECT_FALSE(items[2]->isEnabled());
        EXPECT_FALSE(form->SavedMenu(kind)->menuAction()->isEnabled());
    }
    // The settings file is kept in code page 1251, so test text is encoded before it is written
    // and decoded when read back.
    void config(const QString &body) { writeAll(path("config_rpt.ini"), text::toCp1251(body)); }
    QString configText() const { return text::fromCp1251(readAll(path("config_rpt.ini"))); }
    QString setting(const char *section, const char *key) const
    {
        // "<missing>" marks an absent key, so a test can tell a missing key from an empty value.
        return ini::IniFile(path("config_rpt.ini")).readString(section, key, "<missing>");
    }

    // Builds the environment the form starts in. The work area is fixed at 1024x768, so the
    // expected window positions do not depend on the real screen.
    reports::ReportsEnvironment env()
    {
        reports::ReportsEnvironment e;
        e.programDir = programDir();
        e.reportDir = work.path();
        e.workArea = [] { return QRect(0, 0, 1024, 768); };
        // Instead of showing a master, the form hands over the kind and the saved definition, if
        // any; the tests read these back from masters.
        e.openMaster = [this](int kind, const std::optional<reports::Report> &saved) {
            masters.push_back({kind, saved});
        };
        return e;
    }
    void start()
    {
        // Construction does the whole start-up, so a failing start shows up as a StartFailure
        // thrown from here.
        form = std::make_unique<TMainForm>(env());
        // Dialogs and boxes are parented to the main window set here; TearDown sets it back to
        // null.
        common::setMainWindow(form.get());
    }

    // Answers the names dialog with the entry (or Cancel) and the name dialog with the text.
    void answerNames(const QString &choose, const QString &newName = QString())
    {
        // The two strings are captured by value, because the lambda outlives this call and is used
        // by whichever RenameReport or DeleteReport comes next.
        answer = [choose, newName](QDialog &d) {
            if (auto *names = qobject_cast<reports::TFormNamesReport *>(&d)) {
                const auto found = names->ListNames->findItems(choose, Qt::MatchExactly);
                // A name not in the list answers as Cancel, so the test sees what happens when
                // nothing is chosen.
                if (found.isEmpty())
                    return int(QDialog::Rejected);
                names->ListNames->setCurrentItem(found.front());
                return int(QDialog::Accepted);
            }
            if (auto *enter = qobject_cast<reports::TFormEnterName *>(&d)) {
                enter->txtName->setText(newName);
                return int(QDialog::Accepted);
            }
            // Any other dialog, such as a confirmation, is answered Yes.
            return int(TConfirmForm::Yes);
        };
    }

    QStringList savedItems(int kind) const
    {
        QStringList names;
        // The names come from each action's data rather than its text, because the captions double
        // every '&' (see the saved-menu test).
        for (QAction *a : form->SavedMenu(kind)->actions())
            names << a->data().toString();
        return names;
    }

    // One call of openMaster: the kind, with saved empty when the create entry was used.
    struct Opened {
        int kind;
        std::optional<reports::Report> saved;
    };

    QTemporaryDir dir, work, base;
    QString otherProgramDir;   // the program's folder elsewhere than dir (its language files copied there)
    std::unique_ptr<TMainForm> form;
    // Set by each test; a null function makes the modal handler answer 0.
    std::function<int(QDialog &)> answer;
    QStringList dialogs, boxTexts, helps;
    std::vector<Opened> masters;
};

} // namespace

TEST_F(ReportsFormTest, StartUpReadsItsSettingsAndTexts)
{
    struct Case {
        const char *name;
        QString body;
        std::function<void(TMainForm &, const QString &configText)> check;
    };
    // Each case starts from its own settings file, or from none when the body is empty, and checks
    // the started form together with the file's text afterwards.
    const Case cases[] = {
        {"no settings file", "",
         [](TMainForm &f, const QString &text) {
             EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Отчеты Ovimetra"));
             EXPECT_EQ(f.ALIAS, "Ovimetra");
             // Start-up writes the alias it fell back to into the file, while it leaves the
             // language key out.
             EXPECT_TRUE(text.contains("ALIAS=Ovimetra"));
             EXPECT_FALSE(text.contains("LANG")) << "the start-up does not write LANG";
             // The default place when no position is stored: 447 left, 172 top.
             EXPECT_EQ(f.pos(), QPoint(447, 172)) << "the designed place";
         }},
        {"language by its file", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n",
         [](TMainForm &f, const QString &) {
             EXPECT_EQ(f.windowTitle(), "Ovimetra Reports");
             EXPECT_EQ(testsupport::withoutMark(f.BtnMasterReport->text()), "Report master");
             EXPECT_EQ(testsupport::withoutMark(f.itemRenameA2->text()), "Rename");
             EXPECT_EQ(testsupport::withoutMark(f.itemRArea1->title()), "Hall visits (No. 1)");
             // The language file also sets the texts shared by the common dialogs, not only the
             // main window's.
             EXPECT_EQ(common::dialogTexts().yes, "Yes");
         }},
        {"a language file that does not exist", "[LANGUAGE]\r\nLANG=Pol_rpt.ini\r\n",
         [](TMainForm &f, const QString &) {
             // A LANG naming a file that is not there leaves the built-in Russian texts in place,
             // with no box about it.
             EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Отчеты Ovimetra"));
             EXPECT_EQ(testsupport::withoutMark(f.itemDeleteR->text()), QString::fromUtf8("Удалить"));
         }},
        {"the alias in another letter case", "[DATABASE]\r\nALIAS=SECOND\r\n",
         [this](TMainForm &f, const QString &) { EXPECT_EQ(f.DatabaseDir, base.filePath("second") + "/"); }},
        {"position far beyond the screen", "[FORMS]\r\nMAIN=5000;5000\r\n",
         [](TMainForm &f, const QString &) { EXPECT_EQ(f.pos(), QPoint(1024 - f.width(), 768 - f.height())); }},
        {"negative top, left not a number", "[FORMS]\r\nMAIN=-40;abc\r\n",
         [](TMainForm &f, const QString &) { EXPECT_EQ(f.pos(), QPoint(0, 0)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting the file from the last case means that a case with an empty body really starts
        // with no settings file.
        QFile::remove(path("config_rpt.ini"));
        if (!c.body.isEmpty())
            config(c.body);
        start();
        c.check(*form, configText());
        // No case may raise a box or a dialog; when one does, the recorded class names are
        // printed.
        EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(',').toStdString();
        form.reset();
    }
}

// A settings file as another editor saved it: the language is found and the missing alias goes
// into its one [DATABASE], in the file's own form.
TEST_F(ReportsFormTest, SettingsInAnotherEditorsFormAreReadAndCompletedInPlace)
{
    // Each form is the same settings text as saved by another editor; savedAs gives the bytes, so
    // the check after start is byte for byte.
    for (const testsupport::EditorForm &f : testsupport::editorForms()) {
        SCOPED_TRACE(f.name);
        writeAll(path("config_rpt.ini"), testsupport::savedAs(f, "[DATABASE]\nNOTE=Склад\n[LANGUAGE]\nLANG=Eng_rpt.ini\n"));
        start();
        EXPECT_EQ(form->ALIAS, "Ovimetra");
        EXPECT_EQ(form->DatabaseDir, base.filePath("db") + "/");
        EXPECT_EQ(form->windowTitle(), "Ovimetra Reports");
        // The missing ALIAS goes at the end of the existing [DATABASE] section, after NOTE, rather
        // than into a new section, and the rest of the file is kept in its own form.
        EXPECT_EQ(readAll(path("config_rpt.ini")),
                  testsupport::savedAs(f, "[DATABASE]\nNOTE=Склад\nALIAS=Ovimetra\n[LANGUAGE]\nLANG=Eng_rpt.ini\n"));
        form.reset();
    }
}

// Temporary files of a copy killed while it saved go at start: the settings' from the program's
// folder, report.xml's from the working folder, the tables' from the database folder. One another
// copy is still writing, and every other file, stay.
TEST_F(ReportsFormTest, TemporaryFilesOfKilledWritersGoAtStart)
{
    const QString db = base.filePath("db");
    // For each folder: stale temporary files that must go, other files that must stay, and one
    // temporary file kept in use by a live writer.
    struct Where { QString dir; QStringList stale, others; QString held; };
    // A stale name is "." + the folder's own file + "." + a token + ".tmp". The same pattern for
    // another folder's file, a lock, or a name without a token stays.
    const Where places[] = {
        {dir.path(),
         {".config_rpt.ini.0a1b2c.tmp"},
         {".report.xml.0a1b2c.tmp", ".Report.dbf.31337.0.tmp", "config_rpt.ini.bak"},
         ".config_rpt.ini.123456.tmp"},
        {work.path(),
         {".report.xml.0a1b2c.tmp"},
         {".config_rpt.ini.0a1b2c.tmp", ".report.xml.lock", "report.xml.lock", ".report.xml.tmp"},
         ".report.xml.123456.tmp"},
        {db,
         {".Report.dbf.31337.0.tmp", ".report.cdx.31337.1.tmp"},
         {".report.xml.0a1b2c.tmp", ".unconfirmed_3031.abcdef.tmp"},
         ".Report.dbf.999.0.tmp"},
    };
    // The holders live until the test ends, so each held file is still in use while start() runs.
    std::vector<std::unique_ptr<testsupport::HeldTemporary>> held;
    for (const Where &w : places) {
        for (const QString &name : w.stale + w.others)
            writeAll(QDir(w.dir).filePath(name), "x");
        held.push_back(std::make_unique<testsupport::HeldTemporary>(QDir(w.dir).filePath(w.held)));
        // If the file could not be held, the check that it stays would prove nothing.
        ASSERT_TRUE(held.back()->held());
    }
    start();
    for (const Where &w : places) {
        SCOPED_TRACE(w.dir.toStdString());
        for (const QString &name : w.stale)
            EXPECT_FALSE(QFile::exists(QDir(w.dir).filePath(name))) << name.toStdString();
        // The held file is checked with the others: a temporary file still in use by another copy
        // must survive.
        for (const QString &name : w.others + QStringList{w.held})
            EXPECT_TRUE(QFile::exists(QDir(w.dir).filePath(name))) << name.toStdString();
    }
}

TEST_F(ReportsFormTest, StoredPositionTable)
{
    // Values are "top;left", clamped so the 431x45 window fits the 1024x768 area.
    const QRect area(0, 0, 1024, 768);
    const QSize window(431, 45);
    const struct {
        const char *value;
        std::optional<QPoint> expected;
    } cases[] = {
        {"172;447", QPoint(447, 172)},   {"5000;5000", QPoint(593, 723)}, {"-5;abc", QPoint(0, 0)},
        {"10;", QPoint(0, 10)},          {";20", QPoint(20, 0)},          {"172", std::nullopt},
        {"", std::nullopt},              {"1;2;3", QPoint(0, 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reports::storedMainPosition(c.value, window, area), c.expected) << c.value;
}

TEST_F(ReportsFormTest, FatalStartUpFailuresTellTheUserAndEnd)
{
    // An alias of 5 MB, and a settings file that cannot be written (a folder in its place).
    const QByteArray hugeAlias(5 * 1024 * 1024, 'A');
    // The alias is shown cut to 40 characters followed by an ellipsis; for such an alias the
    // sentence about the alias file is left out.
    const QString shortAlias = QString(40, u'A') + QChar(0x2026);
    const QString aliases = base.filePath("aliases.ini");
    const struct {
        const char *name;
        bool languages;
        QByteArray body;
        QString message;
        bool unwritable = false;
    } cases[] = {
        {"no language file", false, "", common::missingLanguageText()},
        // The unknown alias's cases end by Cancel in the settings that follow the message.
        {"unknown alias", true, "[DATABASE]\r\nALIAS=Nowhere\r\n",
         QString::fromUtf8("Неизвестное имя базы данных: 'Nowhere'. Имена баз данных ищутся в файле '%1'.").arg(aliases)},
        {"unknown alias, English", true, "[DATABASE]\r\nALIAS=Nowhere\r\n[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n",
         QString("Unknown database name: 'Nowhere'. Database names are looked up in the file '%1'.").arg(aliases)},
        {"alias of 5 MB", true, "[DATABASE]\r\nALIAS=" + hugeAlias + "\r\n",
         QString::fromUtf8("Неизвестное имя базы данных: '%1'").arg(shortAlias)},
        {"alias that is no name", true, "[DATABASE]\r\nALIAS=Ovi=metra\r\n",
         QString::fromUtf8("Неизвестное имя базы данных: 'Ovi=metra'")},
        {"alias whose folder is gone", true, "[DATABASE]\r\nALIAS=moved\r\n",
         QString::fromUtf8("Имя базы данных 'moved' обозначает в файле '%1' папку '%2', но такой папки нет. Подключите "
                           "диск с этой папкой или исправьте строку имени в этом файле.")
             .arg(aliases, base.filePath("moved"))},
        {"alias whose folder is gone, English", true, "[DATABASE]\r\nALIAS=moved\r\n[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n",
         QString("The database name 'moved' stands in the file '%1' for the folder '%2', but there is no such folder. "
                 "Attach the disk that holds it, or correct the name's line in that file.")
             .arg(aliases, base.filePath("moved"))},
        {"settings file not writable", true, "", QString(), true},
    };
    // A registered alias whose folder is never created, for the "folder is gone" cases.
    db::AliasRegistry().setDirectory("Moved", base.filePath("moved"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.languages)
            installLanguages();
        else
            QDir(path("Languages")).removeRecursively();
        QFile::remove(path("config_rpt.ini"));
        if (c.unwritable)
            ASSERT_TRUE(QDir().mkpath(path("config_rpt.ini")));
        else
            writeAll(path("config_rpt.ini"), c.body);
        const QString message = c.unwritable
            ? QString::fromUtf8("Не удалось записать файл настроек '%1'. Программа не запущена.").arg(path("config_rpt.ini"))
            : c.message;
        dialogs.clear();
        boxTexts.clear();
        try {
            start();
            ADD_FAILURE() << "started";
        } catch (const common::StartFailure &f) {
            // A failed start ends with a nonzero code.
            EXPECT_NE(f.exitCode, 0);
        }
        // When the file names an alias, the message is followed by the settings dialog, so a
        // corrected alias can be tried; otherwise there is only the message.
        const bool choice = c.body.contains("ALIAS");
        EXPECT_EQ(dialogs, choice ? (QStringList{"QMessageBox", "reports::TFormOption"}) : QStringList{"QMessageBox"});
        EXPECT_EQ(boxTexts, QStringList{message});
        // After a failed start no main form is left registered.
        EXPECT_EQ(reports::MainForm, nullptr);
        if (!c.unwritable) {
            // A start that ended must not write the window's position.
            EXPECT_FALSE(configText().contains("FORMS"));
        }
        // removeRecursively clears both the folder made for the unwritable case and the file of
        // the other cases.
        QDir(path("config_rpt.ini")).removeRecursively();
    }
}

TEST_F(ReportsFormTest, ShippedLanguageFilesHoldEveryText)
{
    // Built from the key list alone, so it holds the built-in Russian text for each key.
    const common::InterfaceTexts builtIn(reports::reportLanguageKeys());
    // 26 of the export and the command-line run, 2 of the advice to join a folder's group, 11 of
    // the occupancy report, 4 of its master and chart, 8 of its damaged tables and recorded
    // capacities, 18 of the chain database as the source, 1 of the masters' site list, 11 of the
    // command line's table of exit codes and its end by a signal, 3 of the occupancy workbook's
    // chart sheet and its damaged rows, 12 of the occupancy pages' header and foot and the table
    // layer's reasons in the report's words, 5 of the chain's refusals by their class and of a
    // string that does not read, 1 of a hall too long for a workbook's sheet.
    ASSERT_EQ(builtIn.size(), 91 + 50 + 26 + 2 + 11 + 4 + 8 + 15 + 1 + 11 + 3 + 12 + 5 + 1);
    ASSERT_EQ(builtIn.size(), tx::count);
    ini::IniFile rus(path("Languages/Rus_rpt.ini"));
    ini::IniFile eng(path("Languages/Eng_rpt.ini"));
    for (int i = 0; i < builtIn.size(); ++i) {
        SCOPED_TRACE(builtIn.key(i).toStdString());
        // er07 is the missing-language text itself, checked against the common text below rather
        // than against the language file.
        if (builtIn.key(i) == "er07")
            continue;
        // The Russian file must repeat each built-in text exactly; the English file only needs
        // every key.
        EXPECT_EQ(rus.readString("LANGUAGE", builtIn.key(i), "<missing>"), builtIn[i]);
        EXPECT_TRUE(eng.valueExists("LANGUAGE", builtIn.key(i)));
    }
    EXPECT_EQ(builtIn[tx::er07], common::missingLanguageText());
    EXPECT_EQ(builtIn[tx::ca10], QString::fromUtf8("Идет обратотка данных. Ждите..."));
}

TEST_F(ReportsFormTest, WeekdayHelpers)
{
    start();
    // Only an exact day name gives its number, 1 to 7. Another letter case, a leading space, an
    // empty or numeric text give "0".
    const std::pair<const char *, const char *> numbers[] = {
        {"Понедельник", "1"}, {"Воскресенье", "7"}, {"Среда", "3"}, {"понедельник", "0"},
        {" Среда", "0"},      {"", "0"},             {"1", "0"},
    };
    for (const auto &[name, number] : numbers)
        EXPECT_EQ(form->WeekdayNumber(QString::fromUtf8(name)), number) << name;
    // The reverse takes only "1" to "7" as written: "8", "0", "01", " 1" and "" give an empty
    // name.
    const std::pair<const char *, const char *> names[] = {
        {"1", "Понедельник"}, {"7", "Воскресенье"}, {"8", ""}, {"01", ""}, {"0", ""}, {"", ""}, {" 1", ""},
    };
    for (const auto &[number, name] : names)
        EXPECT_EQ(form->WeekdayName(number), QString::fromUtf8(name)) << number;
}

// An unknown alias at start: after the message the settings open with the name ready to be
// typed; Save (or Enter) takes only a name whose database opens and the start goes on; Cancel,
// Esc or the close box ends.
TEST_F(ReportsFormTest, AnUnknownAliasAtStartCanBeCorrectedInTheSettings)
{
    using Keys = QList<QPair<QString, Qt::Key>>;   // text typed (the name's text replaced), then a key
    // The first %1 is passed back in as "%1", so the template keeps a slot that each case fills
    // later, e.g. unknown.arg("Nowhere").
    const QString unknown = QString::fromUtf8("Неизвестное имя базы данных: '%1'. Имена баз данных ищутся в файле '%2'.")
                                .arg("%1", base.filePath("aliases.ini"));
    const struct {
        const char *name;
        QString language;
        Keys keys;
        bool started;
        QStringList messages;   // after the first, of the start
        QString alias;          // in the file afterwards
    } cases[] = {
        {"another alias", "", {{"Second", Qt::Key_Return}}, true, {}, "Second"},
        {"in other letter case", "", {{"second", Qt::Key_Return}}, true, {}, "second"},
        {"an unknown one, then a known one", "", {{"Nowhere", Qt::Key_Return}, {"Ovimetra", Qt::Key_Return}}, true,
         {unknown.arg("Nowhere")}, "Ovimetra"},
        {"the same unknown one is refused, then Cancel", "", {{"", Qt::Key_Return}, {"", Qt::Key_Tab}, {"", Qt::Key_Tab},
         {"", Qt::Key_Tab}, {"", Qt::Key_Tab}, {"", Qt::Key_Tab}, {"", Qt::Key_Space}}, false, {unknown.arg("Missing")},
         "Missing"},
        {"Esc ends as Cancel does", "", {{"Second", Qt::Key_Escape}}, false, {}, "Missing"},
        {"the close box ends", "", {{"Second", Qt::Key_Close}}, false, {}, "Missing"},
        {"English", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n", {{"Second", Qt::Key_Return}}, true, {}, "Second"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an alias that is not registered, so the start always shows the
        // message and then the settings.
        config("[DATABASE]\r\nALIAS=Missing\r\n" + c.language);
        dialogs.clear();
        boxTexts.clear();
        QStringList focused, cut;
        // Only the settings dialog is driven; the message box before it is answered 0.
        answer = [&](QDialog &d) {
            auto *options = qobject_cast<reports::TFormOption *>(&d);
            if (!options)
                return 0;
            // Keys reach only the focused control of a shown, active window, so a dialog that
            // could not be shown counts as Cancel.
            if (!testsupport::showActive(&d))
                return int(QDialog::Rejected);
            cut << testsupport::cutTexts(&d);
            // Each step records where the focus was, replaces the field's text when there is text
            // to type (Ctrl+A selects all), then sends the key; once the dialog has closed, the
            // remaining steps are skipped.
            for (const auto &[typed, key] : c.keys) {
                QWidget *f = QApplication::focusWidget();
                focused << (f ? f->objectName() : QString());
                if (!typed.isEmpty()) {
                    QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(f, typed);
                }
                if (key == Qt::Key_Close)
                    d.close();
                else
                    QTest::keyClick(QApplication::focusWidget(), key);
                if (!d.isVisible())
                    break;
            }
            // The result is read before hide() so the test returns exactly what the keys produced.
            const int result = d.result();
            d.hide();
            return result;
        };
        bool started = true;
        try {
            start();
        } catch (const common::StartFailure &f) {
            started = false;
            // Cancel, Esc and the close box all end the start with code 1.
            EXPECT_EQ(f.exitCode, 1);
        }
        EXPECT_EQ(started, c.started);
        ASSERT_GE(dialogs.size(), 2);
        EXPECT_EQ(dialogs.mid(0, 2), (QStringList{"QMessageBox", "reports::TFormOption"}));
        // The first box is always the start's unknown-alias message; only those that follow depend
        // on the case.
        EXPECT_EQ(boxTexts.mid(1), c.messages);
        EXPECT_EQ(focused.value(0), "RzEdit1") << "the name ready to be typed";
        // Only the Tab-walk case has more than four steps, and its last focus must be the Cancel
        // button.
        if (c.keys.size() > 4) {
            EXPECT_EQ(focused.last(), "btnCancel");
        }
        EXPECT_EQ(cut, QStringList());
        // The file keeps the alias as typed, letter case included; a start that ended leaves
        // "Missing" untouched.
        EXPECT_EQ(setting("DATABASE", "ALIAS"), c.alias);
        if (started) {
            EXPECT_EQ(form->ALIAS, c.alias);
            // Canonical paths are compared so the trailing slash and the alias's letter case do
            // not matter; the alias picks its folder ignoring case.
            EXPECT_EQ(QDir(form->DatabaseDir).canonicalPath(),
                      QDir(base.filePath(c.alias.compare("Ovimetra", Qt::CaseInsensitive) == 0 ? "db" : "second"))
                          .canonicalPath());
            form.reset();
        } else {
            EXPECT_EQ(reports::MainForm, nullptr);
            EXPECT_FALSE(configText().contains("FORMS"));
        }
    }
}

TEST_F(ReportsFormTest, MenusFollowTheDefinitionsInTheFile)
{
    start();
    // Without a file: it is created, nothing can be renamed, deleted or opened.
    form->pm1Popup();
    EXPECT_TRUE(QFile::exists(reportPath()));
    form->pm2Popup();
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        expectOnlyCreate(kind);
        const QList<QAction *> items = form->MasterMenu(kind)->actions();
        // The disabled entries and submenu show their own pictures; the numbers are the ones the
        // form assigns.
        EXPECT_EQ(TMainForm::Picture(items[1]), 51);
        EXPECT_EQ(TMainForm::Picture(items[2]), 49);
        EXPECT_EQ(TMainForm::Picture(form->SavedMenu(kind)->menuAction()), 45);
    }

    // With definitions of kinds 1 and 4.
    writeAll(reportPath(), readAll(kGolden));
    form->pm1Popup();
    form->pm2Popup();
    // The menu is rebuilt on each drop-down; a second call must not add its items twice.
    form->pm2Popup();   // built afresh each time, never twice
    // Indexed by kind - 1: the reference file holds definitions of kinds 1 and 4 only.
    const bool expected[] = {true, false, false, true};
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        const QList<QAction *> items = form->MasterMenu(kind)->actions();
        EXPECT_EQ(items[1]->isEnabled(), expected[kind - 1]);
        EXPECT_EQ(items[2]->isEnabled(), expected[kind - 1]);
        // The last entry's picture changes with its state: 48 while enabled, 49 while disabled.
        EXPECT_EQ(TMainForm::Picture(items[2]), expected[kind - 1] ? 48 : 49);
        EXPECT_EQ(form->SavedMenu(kind)->menuAction()->isEnabled(), expected[kind - 1]);
    }
    EXPECT_EQ(savedItems(1), QStringList{QString::fromUtf8("Двери за год")});
    EXPECT_EQ(savedItems(4), QStringList{QString::fromUtf8("Залы вечером")});
    EXPECT_TRUE(dialogs.isEmpty());
}

// The saved-reports menu keeps its items while the file is unchanged and, when it changes,
// follows it item for item, whatever changed where.
TEST_F(ReportsFormTest, SavedMenuFollowsEveryChangeAndKeepsItsItemsWhileUnchanged)
{
    // Builds a 1251 definitions file with the given kind-3 names in order, plus one fixed kind-4
    // definition that must never change.
    const auto file = [](const QStringList &kind3) {
        QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>");
        for (const QString &name : kind3)
            body += QStringLiteral("<report name=\"%1\"><type>3</type></report>").arg(name.toHtmlEscaped());
        body += QStringLiteral("<report name=\"Залы\"><type>4</type></report></reports>\r\n");
        return text::toCp1251(body);
    };
    start();
    const QStringList first{"A", "B", "C", "D", "E"};
    writeAll(reportPath(), file(first));
    form->pm2Popup();
    ASSERT_EQ(savedItems(3), first);
    // Pointers to the actions themselves are kept, so the check below proves they are the same
    // objects, not equal copies.
    const QList<QAction *> kept = form->SavedMenu(3)->actions();
    form->pm2Popup();
    EXPECT_EQ(form->SavedMenu(3)->actions(), kept) << "an unchanged file keeps the items";

    const struct {
        const char *what;
        QStringList names;
    } steps[] = {
        {"one appended", {"A", "B", "C", "D", "E", "F"}},
        {"one renamed in the middle", {"A", "B", "X & Y", "D", "E", "F"}},
        {"two removed", {"A", "D", "E", "F"}},
        {"two inserted at the front", {"P", "Q", "A", "D", "E", "F"}},
        {"reordered", {"F", "E", "D", "A", "Q", "P"}},
        {"all gone", {}},
        {"back", {"A", "B"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        writeAll(reportPath(), file(step.names));
        form->pm2Popup();
        EXPECT_EQ(savedItems(3), step.names);
        QStringList captions;
        for (QAction *a : form->SavedMenu(3)->actions())
            captions << a->text();
        // Captions double each '&' so it is shown rather than taken as a shortcut mark: "X & Y"
        // appears as "X && Y", while data keeps the plain name.
        EXPECT_EQ(captions, QStringList(step.names).replaceInStrings("&", "&&"));
        // An empty kind disables its submenu, and names coming back enable it again.
        EXPECT_EQ(form->SavedMenu(3)->menuAction()->isEnabled(), !step.names.isEmpty());
        // The kind-4 item stays the same through every kind-3 change.
        EXPECT_EQ(savedItems(4), QStringList{QString::fromUtf8("Залы")});
    }
}

// 2,000 saved definitions of a kind: the menu stays on the screen, and every one is reached,
// shown and opened from the keyboard and with the mouse.
TEST_F(ReportsFormTest, EverySavedDefinitionOfThousandsIsReachableInItsMenu)
{
    const int count = 2000;
    QStringList names;
    QString body = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>";
    for (int i = 1; i <= count; ++i) {
        // Zero-padded numbers keep the 2,000 names distinct and in order: "0001" to "2000".
        names << QString::fromUtf8("Отчёт по дверям номер %1").arg(i, 4, 10, QChar(u'0'));
        body += QString("<report name=\"%1\"><type>3</type></report>").arg(names.last());
    }
    writeAll(reportPath(), text::toCp1251(body + "</reports>\r\n"));
    start();
    ASSERT_TRUE(testsupport::showActive(form.get()));
    // The menu must fit the real screen's available area, not the 1024x768 work area passed to the
    // form.
    const QRect screen = form->screen()->availableGeometry();

    // The menu as the toolbar button drops it down; the kind's submenu opened by the keys.
    const auto openSubmenu = [&]() -> QMenu * {
        // Opened below the toolbar button, where a click would drop it.
        form->pm2->popup(form->BtnReport->mapToGlobal(QPoint(0, form->BtnReport->height())));
        // popup() returns before the menu is active, so events are processed until it is, or for
        // at most the time limit.
        if (!testsupport::pumpUntil([&] { return QApplication::activePopupWidget() == form->pm2; }, testsupport::eventLimitMs))
            return nullptr;
        for (int i = 0; i < 3; ++i)   // past the separator to the third submenu, door passages №2
            QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Right);
        QMenu *menu = form->SavedMenu(3);
        return testsupport::pumpUntil([&] { return QApplication::activePopupWidget() == menu; }, testsupport::eventLimitMs) ? menu : nullptr;
    };
    QMenu *menu = openSubmenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), count);
    EXPECT_TRUE(screen.contains(menu->geometry())) << "the menu on the screen";
    QStringList unseen;
    for (int i = 0; i < count; ++i) {
        // Home goes to the first item, then one Down per item. Each name must become the active
        // item, lie inside the menu's visible rectangle and leave the menu on the screen.
        QTest::keyClick(QApplication::activePopupWidget(), i == 0 ? Qt::Key_Home : Qt::Key_Down);
        QAction *active = menu->activeAction();
        if (!active || active->data().toString() != names[i] || !menu->rect().contains(menu->actionGeometry(active))
            || !screen.contains(menu->geometry()))
            unseen << names[i];
    }
    EXPECT_EQ(unseen.size(), 0) << unseen.mid(0, 5).join(", ").toStdString();
    // Return on the active item after the walk, the 2000th, must open exactly that definition.
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Return);
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0].saved ? masters[0].saved->name : QString(), names.last()) << "Enter opened the last one";

    // The mouse: the wheel brings the last one into view, a click opens it.
    menu = openSubmenu();
    ASSERT_NE(menu, nullptr);
    QAction *last = menu->actions().last();
    EXPECT_TRUE(screen.contains(menu->geometry())) << "opened again, the menu on the screen from its top";
    // Each wheel event of -120 is one notch downward; wheeling stops as soon as the last item is
    // fully inside the menu, and the loop is bounded by the item count.
    for (int i = 0; i < count && !menu->rect().contains(menu->actionGeometry(last)); ++i) {
        QWheelEvent wheel(QPointF(menu->rect().center()), QPointF(menu->mapToGlobal(menu->rect().center())), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(menu, &wheel);
    }
    ASSERT_TRUE(menu->rect().contains(menu->actionGeometry(last))) << "the wheel reaches the last one";
    // The move comes first so the item under the mouse becomes the active one before the click.
    QTest::mouseMove(menu, menu->actionGeometry(last).center());
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(last).center());
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(masters[1].saved ? masters[1].saved->name : QString(), names.last()) << "the click opened the last one";
}

TEST_F(ReportsFormTest, SavedDefinitionOpensItsMaster)
{
    writeAll(reportPath(), readAll(kGolden));
    start();
    form->pm2Popup();
    // The first kind-4 item opens the master with the definition read from the file.
    form->ReportItemClick(form->SavedMenu(4)->actions().front());
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0].kind, 4);
    ASSERT_TRUE(masters[0].saved);
    EXPECT_EQ(masters[0].saved->lastDValue, 14);

    // A caption with a mnemonic "&" and no name of its own finds the name without it.
    QAction bare(QString::fromUtf8("&Двери за год"));
    form->ReportItemClick(&bare);
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(masters[1].kind, 1);
    EXPECT_TRUE(dialogs.isEmpty());
}

// A missing file that this user cannot make (here its lock is no file): both menus drop down as
// for an empty file, with no box; the refusal is told when a definition is saved.
TEST_F(ReportsFormTest, AMissingFileThatCannotBeMadeLeavesTheMenusEmptyWithoutABox)
{
    start();
    // The lock path is made a folder, so the lock file, and with it the definitions file, cannot
    // be created.
    ASSERT_TRUE(QDir().mkpath(reports::ReportFile::lockPath(reportPath())));
    form->pm1Popup();
    form->pm2Popup();
    EXPECT_TRUE(boxTexts.isEmpty()) << boxTexts.join(u'|').toStdString();
    // The file must not appear: no menu may create it while it cannot be locked.
    EXPECT_FALSE(QFile::exists(reportPath()));
    for (int kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(kind);
        expectOnlyCreate(kind);
    }
}

TEST_F(ReportsFormTest, OpeningFailuresGiveAClearMessageAndNoMaster)
{
    writeAll(reportPath(), readAll(kGolden));
    start();
    form->pm2Popup();
    // The item is kept across file changes, as a menu left open while another copy edits the file
    // would be.
    QAction *item = form->SavedMenu(1)->actions().front();

    // Gone from the file since the menu was built.
    QByteArray other = readAll(kGolden);
    // The definition now has another name, so the kept item names one that is gone; the box names
    // it and nothing opens.
    other.replace(text::toCp1251(QString::fromUtf8("Двери за год")), "Renamed");
    writeAll(reportPath(), other);
    form->ReportItemClick(item);
    EXPECT_TRUE(masters.empty());
    ASSERT_EQ(boxTexts.size(), 1);
    EXPECT_TRUE(boxTexts[0].contains(QString::fromUtf8("Двери за год"))) << boxTexts[0].toStdString();

    // A hostile time value.
    QByteArray hostile = readAll(kGolden);
    // A time range replaced by text with quotes and SQL words is refused with a box, and no master
    // opens.
    hostile.replace("09:00-12:59", "00:00') OR (1=1");
    writeAll(reportPath(), hostile);
    form->ReportItemClick(item);
    EXPECT_TRUE(masters.empty());
    ASSERT_EQ(boxTexts.size(), 2);

    // A damaged file: reported, and left as it is by every menu.
    const QByteArray damaged = readAll(kGolden).left(300);
    writeAll(reportPath(), damaged);
    form->ReportItemClick(item);
    form->pm1Popup();
    form->pm2Popup();
    form->RenameReport(1);
    form->DeleteReport(1);
    EXPECT_TRUE(masters.empty());
    // Two boxes before, then one for each of the five calls on the damaged file: 2 + 5 = 7, each
    // naming the file's path.
    EXPECT_EQ(boxTexts.size(), 7);
    for (const QString &t : boxTexts.mid(2))
        EXPECT_TRUE(t.contains(reportPath())) << t.toStdString();
    // No menu or action may rewrite a damaged file.
    EXPECT_EQ(readAll(reportPath()), damaged);
    EXPECT_FALSE(form->itemRenameR->isEnabled());
}

TEST_F(ReportsFormTest, RenameRules)
{
    const QString doors = QString::fromUtf8("Двери за год");
    // 50 characters is the longest name these cases take; it must be accepted and listed whole.
    const QString fifty = QString(50, QChar(u'Я'));
    const struct {
        const char *name;
        QString newName;
        QString message;   // empty: no message
        QString listed;    // the kind-1 name afterwards
    } cases[] = {
        {"own name", doors, QString::fromUtf8("Данное имя отчета уже используется. Введите другое имя!!!"), doors},
        {"a name of another kind", QString::fromUtf8("Залы вечером"),
         QString::fromUtf8("Данное имя отчета уже используется. Введите другое имя!!!"), doors},
        {"ampersand", "A&B", QString::fromUtf8("В наименовании отчета присутствует запрещенный символ '&'"), doors},
        {"empty", "", QString(), doors},
        {"zero", "0", QString(), doors},
        {"another letter case", QString::fromUtf8("двери за год"), QString(), QString::fromUtf8("двери за год")},
        {"fifty characters", fifty, QString(), fifty},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the reference file, so one case's rename never shows in the next.
        writeAll(reportPath(), readAll(kGolden));
        boxTexts.clear();
        answerNames(doors, c.newName);
        form->RenameReport(1);
        EXPECT_EQ(boxTexts, c.message.isEmpty() ? QStringList{} : QStringList{c.message});
        form->pm2Popup();
        EXPECT_EQ(savedItems(1), QStringList{c.listed});
        EXPECT_EQ(savedItems(4), QStringList{QString::fromUtf8("Залы вечером")}) << "the other keeps its place";
        // Where the name did not change, the file must be byte for byte the reference, not
        // rewritten with the same content.
        if (c.listed == doors) {
            EXPECT_EQ(readAll(reportPath()), readAll(kGolden)) << "nothing written";
        }
    }

    // Only the names of the kind are offered; Cancel changes nothing.
    writeAll(reportPath(), readAll(kGolden));
    QStringList offered;
    answer = [&offered](QDialog &d) {
        if (auto *names = qobject_cast<reports::TFormNamesReport *>(&d)) {
            for (int i = 0; i < names->ListNames->count(); ++i)
                offered << names->ListNames->item(i)->text();
            // The list opens with its first name selected, and the button is labelled for
            // renaming.
            EXPECT_EQ(names->ListNames->currentRow(), 0);
            EXPECT_EQ(names->btnOk->text(), QString::fromUtf8("Переименовать"));
        }
        return int(QDialog::Rejected);
    };
    form->RenameReport(4);
    EXPECT_EQ(offered, QStringList{QString::fromUtf8("Залы вечером")});
    dialogs.clear();
    // With no kind-2 definition no dialog is opened at all.
    form->RenameReport(2);
    EXPECT_TRUE(dialogs.isEmpty()) << "no definition of the kind: no dialog";
    EXPECT_EQ(readAll(reportPath()), readAll(kGolden));
}

TEST_F(ReportsFormTest, DeleteAsksFirst)
{
    const QString halls = QString::fromUtf8("Залы вечером");
    start();
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        writeAll(reportPath(), readAll(kGolden));
        boxTexts.clear();
        // The names dialog is accepted with its preselected first name; the confirmation gets No
        // on the first round and Yes on the second.
        answer = [&](QDialog &d) {
            if (auto *names = qobject_cast<reports::TFormNamesReport *>(&d)) {
                EXPECT_EQ(names->btnOk->text(), QString::fromUtf8("Удалить"));
                return int(QDialog::Accepted);
            }
            return int(yes ? TConfirmForm::Yes : TConfirmForm::No);
        };
        form->DeleteReport(4);
        // The question names the definition before anything is deleted.
        EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Вы уверены, что хотите удалить отчет 'Залы вечером' ?")});
        form->pm2Popup();
        EXPECT_EQ(savedItems(4), yes ? QStringList{} : QStringList{halls});
        // Kind 1 stays, whatever the answer.
        EXPECT_EQ(savedItems(1), QStringList{QString::fromUtf8("Двери за год")});
    }
}

TEST_F(ReportsFormTest, TheNameListShowsFiftyCharacterNamesWhole)
{
    // Names of the full 50 characters, told apart only by their last one.
    const QString first = QString(49, QChar(u'Ш')) + "1", second = QString(49, QChar(u'Ш')) + "2";
    for (const char *language : {"", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n"}) {
        SCOPED_TRACE(language);
        config(language);
        start();
        QString body = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>";
        for (const QString &name : {first, second})
            body += QString("<report name=\"%1\"><type>1</type></report>").arg(name);
        // The file is written once per language, so neither round below may change it.
        writeAll(reportPath(), text::toCp1251(body + "</reports>\r\n"));
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(rename ? "rename" : "delete");
            QStringList cut;
            QString chosen, entered;
            answer = [&](QDialog &d) {
                if (auto *enter = qobject_cast<reports::TFormEnterName *>(&d)) {
                    // The name box shows the whole name, and 50 of the widest letters of each
                    // language.
                    if (!testsupport::showActive(&d))
                        return int(QDialog::Rejected);
                    entered = enter->txtName->text();
                    // language[0] is '\0' for the empty config, which picks the Russian label.
                    cut << testsupport::cutTexts(&d, QString("entername-%1").arg(language[0] ? "eng" : "rus"));
                    // The name box must also hold 50 of each of the widest letters in both
                    // alphabets without clipping.
                    for (const QChar wide : {u'W', u'M', u'Ш', u'Щ', u'Ж', u'Ю'}) {
                        enter->txtName->setText(QString(reports::kMaxReportName, wide));
                        cut << testsupport::cutTexts(&d);
                    }
                    d.hide();
                    return int(QDialog::Rejected);
                }
                auto *names = qobject_cast<reports::TFormNamesReport *>(&d);
                if (!names)
                    return rename ? int(QDialog::Rejected) : int(TConfirmForm::No);
                if (!testsupport::showActive(&d))
                    return int(QDialog::Rejected);
                cut << testsupport::cutEntries(&d) << testsupport::cutTexts(&d);
                // The keys, as the user tells the two apart: the second name, Enter.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                chosen = names->SelectedName();
                const int result = d.result();
                d.hide();
                return result;
            };
            boxTexts.clear();
            rename ? form->RenameReport(1) : form->DeleteReport(1);
            // cutEntries and cutTexts list what is clipped, so an empty list means every name and
            // label is shown whole.
            EXPECT_EQ(cut, QStringList()) << "every name whole";
            EXPECT_EQ(chosen, second);
            EXPECT_EQ(entered, rename ? second : QString()) << "the name box shown with the name";
            // Return in the list opened the next step: the name box for a rename, the confirmation
            // for a delete.
            EXPECT_EQ(dialogs.last(), rename ? "reports::TFormEnterName" : "TConfirmForm") << "Enter chose the name";
        }
        form.reset();
    }
}

TEST_F(ReportsFormTest, MasterEntriesSayTheyAreNotThereYet)
{
    auto e = env();
    // Without a way to open masters, a create entry answers with a box saying the kind is not
    // there yet.
    e.openMaster = nullptr;
    form = std::make_unique<TMainForm>(e);
    common::setMainWindow(form.get());
    form->itemAddR2->trigger();
    ASSERT_EQ(boxTexts.size(), 1);
    // The box names the kind of the triggered entry.
    EXPECT_TRUE(boxTexts[0].contains(QString::fromUtf8("Прохождение дверей (№2)"))) << boxTexts[0].toStdString();
    EXPECT_EQ(dialogs, QStringList{"TConfirmForm"});
}

TEST_F(ReportsFormTest, TemporaryTablesGoOnlyFromTheProgramDirectory)
{
    // Only files whose names start with "_qsql" and end in .dbf, in either letter case, are
    // removed; the names without the underscore or with another extension are there to stay.
    for (const char *name : {"_qsql1.dbf", "_QSQL22.DBF", "qsql.dbf", "_qsql1.cdx"})
        writeAll(path(name), "x");
    // The same kind of name in the working folder must stay: cleaning is limited to the program's
    // folder.
    writeAll(work.filePath("_qsql9.dbf"), "x");
    start();
    form->FormCreate();
    EXPECT_FALSE(QFile::exists(path("_qsql1.dbf")));
    EXPECT_FALSE(QFile::exists(path("_QSQL22.DBF")));
    EXPECT_TRUE(QFile::exists(path("qsql.dbf")));
    EXPECT_TRUE(QFile::exists(path("_qsql1.cdx")));
    EXPECT_TRUE(QFile::exists(work.filePath("_qsql9.dbf")));
}

TEST_F(ReportsFormTest, ExitAsksAndSavesThePositionOnlyOnYes)
{
    start();
    form->show();
    form->move(300, 200);
    // No to the exit question keeps the window open; only Yes closes it.
    answer = [](QDialog &) { return int(TConfirmForm::No); };
    form->close();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Вы уверены, что хотите выйти из программы?")});
    answer = [](QDialog &) { return int(TConfirmForm::Yes); };
    form->BtnExitClick();
    EXPECT_FALSE(form->isVisible());
    const QPoint at = form->pos();
    form.reset();
    // The position is written when the form is destroyed, as "top;left": y first, then x.
    EXPECT_EQ(setting("FORMS", "MAIN"), QString("%1;%2").arg(at.y()).arg(at.x()));
}

TEST_F(ReportsFormTest, HelpAndAbout)
{
    start();
    form->itemHelp->trigger();
    form->itemAbout->trigger();
    // Help asks for the contents (empty topic); About opens its dialog as a modal one.
    EXPECT_EQ(helps, QStringList{"ReportOvimetra#"});
    EXPECT_EQ(dialogs, QStringList{"TFormAbout"});
}

// --- Options dialog -----------------------------------------------------------------------------

TEST_F(ReportsFormTest, OptionsCompleteTheSettingsAndToggleTheAlias)
{
    config("[DATABASE]\r\nALIAS=Ovimetra\r\n");
    start();
    // The dialog is built directly, without the menus, so its own behaviour can be checked.
    reports::TFormOption dialog(form.get(), form.get());
    // Opening the dialog writes LANG into the settings file.
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Ukr_rpt.ini") << "written on opening";
    EXPECT_EQ(dialog.RzEdit1->text(), "Ovimetra");
    EXPECT_TRUE(dialog.RzEdit1->isReadOnly());
    EXPECT_EQ(dialog.ListLang->count(), 2);
    // The LANG just written names no shipped file, so the list shows the entry of the texts in
    // use.
    EXPECT_EQ(dialog.ListLang->currentText(), QString::fromUtf8("Русский (Rus_rpt.ini)"))
        << "LANG names no file: the entry of the texts in use";
    // The click lands 5 pixels in, on the check box's indicator; each click toggles whether the
    // alias can be edited.
    QTest::mouseClick(dialog.RzCheckBox1, Qt::LeftButton, {}, QPoint(5, dialog.RzCheckBox1->height() / 2));
    EXPECT_FALSE(dialog.RzEdit1->isReadOnly());
    QTest::mouseClick(dialog.RzCheckBox1, Qt::LeftButton, {}, QPoint(5, dialog.RzCheckBox1->height() / 2));
    EXPECT_TRUE(dialog.RzEdit1->isReadOnly());
    // Cancel leaves the LANG written on opening; it does not undo it.
    dialog.btnCancelClick();
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Ukr_rpt.ini");
}

TEST_F(ReportsFormTest, OptionsSaveLanguageAndAlias)
{
    start();
    reports::TFormOption dialog(form.get(), form.get());
    const int eng = dialog.ListLang->findText("English (Eng_rpt.ini)");
    ASSERT_GE(eng, 0);
    dialog.ListLang->setCurrentIndex(eng);
    dialog.RzEdit1->setText("Second");
    // Save writes both values and applies them to the running form at once.
    dialog.btnSaveClick();
    EXPECT_EQ(setting("LANGUAGE", "LANG"), "Eng_rpt.ini");
    EXPECT_EQ(setting("DATABASE", "ALIAS"), "Second");
    EXPECT_EQ(form->windowTitle(), "Ovimetra Reports") << "applied at once";
    EXPECT_EQ(testsupport::withoutMark(form->BtnExit->text()), "Exit");
    EXPECT_EQ(dialog.windowTitle(), "Settings");
    EXPECT_EQ(testsupport::withoutMark(dialog.btnSave->text()), "Save");
    EXPECT_EQ(form->ALIAS, "Second");
    // The form switches to the new alias's folder rather than keeping the old database too.
    EXPECT_EQ(form->DatabaseDir, base.filePath("second") + "/") << "one database at a time: the new one";
    EXPECT_TRUE(dialogs.isEmpty());
}

// A connection string libpq cannot read, or one with a password, is refused in the window's own
// words, never libpq's; the text stays selected in its field and nothing is saved.
TEST_F(ReportsFormTest, OptionsRefuseAConnectionStringInTheirOwnWords)
{
    start();
    const struct {
        const char *conninfo;
        QString message;
    } cases[] = {
        {"nonsense", QString::fromUtf8("Поле 'Строка подключения' не читается как строка подключения: введите пары "
                                       "ключ=значение через пробел, например host=hq dbname=ovimetra user=reader, или "
                                       "адрес вида postgresql://hq/ovimetra. Настройки не сохранены.")},
        {"dbname=chain password=secret", QString(form->InterfaceTexts[tx::ch15])},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conninfo);
        reports::TFormOption dialog(form.get(), form.get());
        const QString completed = configText();
        dialog.show();
        dialog.edtChain->setText(c.conninfo);
        boxTexts.clear();
        dialog.btnSaveClick();
        EXPECT_EQ(boxTexts, QStringList{c.message});
        // The refused text stays focused and selected, ready to be replaced.
        EXPECT_EQ(dialog.focusWidget(), dialog.edtChain);
        EXPECT_EQ(dialog.edtChain->selectedText(), QString::fromLatin1(c.conninfo));
        // Compared with the file after opening, since opening already writes to it.
        EXPECT_EQ(configText(), completed) << "nothing saved";
    }
}

TEST_F(ReportsFormTest, OptionsRefuseAnAliasWithoutDatabase)
{
    start();
    // Taken before the dialog opens, so the last check can show that opening itself writes.
    const QString before = configText();
    reports::TFormOption dialog(form.get(), form.get());
    const QString completed = configText();
    dialog.ListLang->setCurrentIndex(dialog.ListLang->findText("English (Eng_rpt.ini)"));
    // Registered after start, so the registry knows the alias while its folder does not exist.
    db::AliasRegistry().setDirectory("Moved", base.filePath("moved"));
    dialog.RzEdit1->setText("Nowhere");
    dialog.btnSaveClick();
    dialog.RzEdit1->setText("Moved");
    dialog.btnSaveClick();
    EXPECT_EQ(boxTexts, (QStringList{QString::fromUtf8("Неизвестное имя базы данных: 'Nowhere'. Имена баз данных ищутся в файле '%1'.")
                                         .arg(base.filePath("aliases.ini")),
                                     QString::fromUtf8("Имя базы данных 'Moved' обозначает в файле '%1' папку '%2', но такой "
                                                       "папки нет. Подключите диск с этой папкой или исправьте строку имени в "
                                                       "этом файле.")
                                         .arg(base.filePath("aliases.ini"), base.filePath("moved"))}));
    EXPECT_EQ(configText(), completed) << "nothing saved";
    EXPECT_EQ(form->ALIAS, "Ovimetra");
    EXPECT_EQ(form->DatabaseDir, base.filePath("db") + "/");
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("Отчеты Ovimetra"));
    // The dialog did write on opening; only the refused saves left the file alone.
    EXPECT_NE(before, completed);
}

// An alias the settings file cannot hold (it keeps 1251 text) is refused naming the character
// and the file, though the alias file (UTF-8) names its database; nothing is saved.
TEST_F(ReportsFormTest, OptionsRefuseAnAliasTheSettingsFileCannotHold)
{
    config("; Настройки отчетов\r\n[DATABASE]\r\nALIAS=Ovimetra\r\n[LANGUAGE]\r\nLANG=Rus_rpt.ini\r\n");
    start();
    // The registry matches ß in either letter case, so the alias itself resolves; only the
    // settings file's encoding stands in the way.
    db::AliasRegistry().setDirectory(QString::fromUtf8("Straße"), base.filePath("second"));
    ASSERT_EQ(db::AliasRegistry().directory(QString::fromUtf8("straße")), base.filePath("second"));
    reports::TFormOption dialog(form.get(), form.get());
    const QString before = configText();
    dialog.RzEdit1->setText(QString::fromUtf8("Straße"));
    dialog.btnSaveClick();
    // The message names the character with its code point and the settings file's path, and says
    // nothing was saved.
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Файл настроек '%1' хранит текст в кодировке 1251, в которой нет "
                                                      "символа ß (U+00DF). Настройки не сохранены. Замените этот символ "
                                                      "или перекодируйте файл в UTF-8.")
                                        .arg(path("config_rpt.ini"))});
    EXPECT_EQ(configText(), before) << "nothing saved";
    EXPECT_EQ(form->ALIAS, "Ovimetra");
    EXPECT_EQ(form->DatabaseDir, base.filePath("db") + "/");
}

// On a real full disk a save takes nothing: the message in the program's language, answered from
// the keyboard; the settings file byte for byte as it was; the program on its database and in its
// language; the dialog open with the values as chosen, saved by a second Enter once there is room.
TEST_F(ReportsFormTest, OptionsOnAFullDiskKeepTheSettingsAndTheProgramAsTheyWere)
{
    // Needs a real small file system that can be filled; without one the test is skipped.
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // The program's folder moves onto that disk, so the settings file lives where writes will
    // fail.
    otherProgramDir = disk.path();
    installLanguages();
    const struct {
        const char *language;   // the file in use
        QString title;          // the main window's caption in it
        const char *chosen;     // the entry chosen in the dialog
        QString chosenTitle;
    } cases[] = {
        {"Rus_rpt.ini", QString::fromUtf8("Отчеты Ovimetra"), "English (Eng_rpt.ini)", "Ovimetra Reports"},
        {"Eng_rpt.ini", "Ovimetra Reports", "Русский (Rus_rpt.ini)", QString::fromUtf8("Отчеты Ovimetra")},
    };
    // The boxes shown for real and answered with Enter on their focused control.
    common::setModalHandler([this](QDialog &d) {
        // Unlike the other tests, boxes are really shown here: the queued call runs inside exec(),
        // waits for the box to become active (or makes it so), checks a confirm form's text is not
        // clipped, then presses Return on the focused control.
        QTimer::singleShot(0, &d, [this, &d] {
            if (!testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs))
                QApplication::setActiveWindow(&d);
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d)) {
                boxTexts << confirm->Label1->text();
                const QStringList cut = testsupport::cutTexts(
                    &d, QStringLiteral("reports-settings-not-written-") + (confirm->Label1->text().startsWith("Cannot") ? "eng" : "rus"));
                EXPECT_TRUE(cut.isEmpty()) << cut.join('\n').toStdString();
            }
            QWidget *focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
        });
        return d.exec();
    });
    const QString settings = path("config_rpt.ini");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        QFile::remove(disk.filePath("filler"));
        config(QString("[DATABASE]\r\nALIAS=Ovimetra\r\n[LANGUAGE]\r\nLANG=%1\r\n[FORMS]\r\nMAIN=172;447\r\n").arg(c.language));
        start();
        // The expected message is the st24 text of the language in use, with %s replaced by the
        // settings path.
        const QString message = QString(form->InterfaceTexts[tx::st24]).replace("%s", settings);
        ASSERT_TRUE(message.contains(c.title.startsWith("Ovimetra") ? "were not saved" : QString::fromUtf8("не сохранены")));
        auto dialog = std::make_unique<reports::TFormOption>(form.get(), form.get());
        // Read before the disk is filled, so the file can be compared byte for byte afterwards.
        const QByteArray before = readAll(settings);
        ASSERT_TRUE(disk.fill());
        ASSERT_TRUE(testsupport::showActive(dialog.get()));

        // Editing allowed with Space, the new alias typed, the language chosen with the arrows.
        dialog->RzCheckBox1->setFocus(Qt::TabFocusReason);
        // Space toggles the check box, making the alias field editable; Backtab then moves the
        // focus to that field.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        ASSERT_FALSE(dialog->RzEdit1->isReadOnly());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), dialog->RzEdit1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), "Second");
        dialog->ListLang->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
        // Home and then Down until the wanted entry, bounded by the entry count so a missing entry
        // cannot loop forever.
        for (int i = 0; i < dialog->ListLang->count() && dialog->ListLang->currentText() != QString::fromUtf8(c.chosen); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        ASSERT_EQ(dialog->ListLang->currentText(), QString::fromUtf8(c.chosen));

        boxTexts.clear();
        // Return in the list presses the default button, Save, which fails on the full disk.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(boxTexts, QStringList{message});
        EXPECT_TRUE(dialog->isVisible()) << "the dialog stays for another try";
        EXPECT_EQ(readAll(settings), before);
        EXPECT_EQ(form->ALIAS, "Ovimetra");
        // A failed save applies nothing: alias, folder and texts stay as the file still says.
        EXPECT_EQ(form->DatabaseDir, base.filePath("db") + "/") << "still on the database the file names";
        EXPECT_EQ(form->windowTitle(), c.title);
        EXPECT_EQ(dialog->windowTitle(), form->InterfaceTexts[tx::ca2]);
        EXPECT_EQ(dialog->RzEdit1->text(), "Second");
        EXPECT_EQ(dialog->ListLang->currentText(), QString::fromUtf8(c.chosen));
        // A failed write leaves no temporary file on the disk.
        EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());

        // With room again the same values are saved and taken.
        ASSERT_TRUE(QFile::remove(disk.filePath("filler")));
        boxTexts.clear();
        ASSERT_TRUE(testsupport::showActive(dialog.get()));
        dialog->ListLang->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), dialog->ListLang);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(boxTexts.isEmpty()) << boxTexts.join('\n').toStdString();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(setting("DATABASE", "ALIAS"), "Second");
        EXPECT_EQ(setting("LANGUAGE", "LANG"), common::fileNameFromEntry(QString::fromUtf8(c.chosen)));
        // The stored position written earlier in the case survives the save.
        EXPECT_EQ(setting("FORMS", "MAIN"), "172;447");
        EXPECT_EQ(form->ALIAS, "Second");
        EXPECT_EQ(form->DatabaseDir, base.filePath("second") + "/");
        EXPECT_EQ(form->windowTitle(), c.chosenTitle);
        dialog.reset();
        form.reset();
    }

    // The position written at every exit leaves a full disk's settings file whole too.
    QFile::remove(disk.filePath("filler"));
    start();
    form->show();
    form->move(300, 200);
    const QByteArray before = readAll(settings);
    // Filled after the position change, so the write at destruction is the one that meets the full
    // disk.
    ASSERT_TRUE(disk.fill());
    form.reset();
    EXPECT_EQ(readAll(settings), before);
    EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());
}

// The first start writes ALIAS into the settings file; on a full disk it says so and ends, and the
// file is as it was (or still absent).
TEST_F(ReportsFormTest, AFirstStartOnAFullDiskSaysTheSettingsWereNotWrittenAndEnds)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    otherProgramDir = disk.path();
    installLanguages();
    const struct {
        const char *what;
        // The first case also checks that a failed write creates no file.
        const char *body;   // nullptr: no settings file
        QString message;
    } cases[] = {
        {"no settings file", nullptr,
         QString::fromUtf8("Не удалось записать файл настроек '%1'. Программа не запущена.")},
        {"a file without ALIAS, English", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n[FORMS]\r\nMAIN=172;447\r\n",
         "Cannot write the settings file '%1'. The program has not started."},
    };
    const QString settings = path("config_rpt.ini");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(disk.filePath("filler"));
        QFile::remove(settings);
        if (c.body)
            writeAll(settings, c.body);
        ASSERT_TRUE(disk.fill());
        dialogs.clear();
        boxTexts.clear();
        try {
            start();
            ADD_FAILURE() << "started";
        } catch (const common::StartFailure &f) {
            // The start fails with a nonzero code after the box.
            EXPECT_NE(f.exitCode, 0);
        }
        // The message is in the language the file names, or Russian when there is none.
        EXPECT_EQ(boxTexts, QStringList{c.message.arg(settings)});
        if (c.body) {
            EXPECT_EQ(readAll(settings), QByteArray(c.body));
        } else {
            EXPECT_FALSE(QFile::exists(settings));
        }
        EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());
    }
}

// --- Wait window --------------------------------------------------------------------------------

TEST_F(ReportsFormTest, WaitWindowClock)
{
    const struct {
        int hours, minutes, seconds;
        const char *after;
    } cases[] = {
        {0, 0, 0, "00:00:01"},   {0, 0, 59, "00:01:00"},   {0, 59, 59, "01:00:00"},
        {9, 9, 8, "09:09:09"},   {99, 59, 59, "100:00:00"}, {1, 2, 2, "01:02:03"},
    };
    for (const auto &c : cases) {
        reports::TFormWait wait;
        EXPECT_EQ(wait.lblTime->text(), "00:00:00");
        EXPECT_FALSE(wait.Timer1->isActive());
        EXPECT_EQ(wait.Timer1->interval(), 1000);
        wait.Hours = c.hours;
        wait.Minutes = c.minutes;
        wait.Seconds = c.seconds;
        // Called directly, so the clock is tested without waiting for the one-second timer.
        wait.Timer1Timer();
        EXPECT_EQ(wait.lblTime->text(), c.after);
    }
}

TEST_F(ReportsFormTest, WaitWindowCancelsByButtonAndEsc)
{
    reports::TFormWait byEsc;
    byEsc.show();
    QTest::keyClick(&byEsc, Qt::Key_Escape);
    EXPECT_TRUE(byEsc.CancelFlag);

    reports::TFormWait byButton;
    byButton.show();
    EXPECT_FALSE(byButton.CancelFlag);
    byButton.btnCancel->click();
    // A second click keeps the flag set.
    byButton.btnCancel->click();
    EXPECT_TRUE(byButton.CancelFlag);
    // Cancel only sets the flag; closing the window is left to the running report.
    EXPECT_TRUE(byButton.isVisible()) << "the run closes it";
    // A key other than Esc must not change the button.
    QTest::keyClick(&byButton, Qt::Key_A);
    EXPECT_EQ(byButton.btnCancel->text(), QString::fromUtf8("Отмена"));
}

// --- Keys as the desktop sends them: to the focused control of the shown, active window ----------

TEST_F(ReportsFormTest, OptionsAnswerF1FromEveryControlAndCloseOnEsc)
{
    start();
    reports::TFormOption dialog(form.get(), form.get());
    ASSERT_TRUE(testsupport::showActive(&dialog));
    // The alias field joins the focus chain only while it is editable, so editing is turned on
    // before the chain is taken.
    dialog.RzCheckBox1->click();   // the alias box takes the focus only while editable
    const QList<QWidget *> controls = testsupport::focusChain(&dialog);
    ASSERT_GE(controls.size(), 5);
    for (QWidget *control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        // Esc closes the dialog on each pass, so it is shown again before the next control is
        // tried.
        if (!dialog.isVisible()) {
            ASSERT_TRUE(testsupport::showActive(&dialog));
            // Re-checked so the alias field is editable and can take the focus.
            if (!dialog.RzCheckBox1->isChecked())
                dialog.RzCheckBox1->click();
        }
        control->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), control);
        helps.clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        // From any control, F1 asks for the settings topic.
        EXPECT_EQ(helps, QStringList{"ReportOvimetra#Tuning"});
        EXPECT_TRUE(dialog.isVisible()) << "F1 keeps it open";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible()) << "Esc closes it";
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    EXPECT_TRUE(boxTexts.isEmpty());
}

namespace {

// The label shows its whole text: what the text needs, wrapped as the label wraps, fits the
// label's contents.
bool wholeText(const QLabel *label)
{
    // Compares the room inside the label's frame with the rectangle the text needs under the same
    // alignment and wrapping.
    const QRect room = label->contentsRect();
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect need = label->fontMetrics().boundingRect(room, flags, label->text());
    return need.width() <= room.width() && need.height() <= room.height();
}

} // namespace

TEST_F(ReportsFormTest, WaitWindowShowsItsWholeTextInBothLanguages)
{
    for (const char *language : {"", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n"}) {
        SCOPED_TRACE(language);
        config(language);
        start();
        reports::TFormWait wait;
        wait.lbl->setText(form->InterfaceTexts[tx::ca10]);
        wait.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wait, testsupport::eventLimitMs));
        // The waiting text, then the one a run shows while another copy holds Report.dbf.
        for (const int key : {tx::ca10, tx::ca12}) {
            wait.lbl->setText(form->InterfaceTexts[key]);
            // fitText resizes the window for the new text; processEvents lets the layout settle
            // before measuring.
            wait.fitText();
            QCoreApplication::processEvents();
            EXPECT_TRUE(wholeText(wait.lbl)) << wait.lbl->text().toStdString() << " in " << wait.lbl->width();
            EXPECT_TRUE(wait.rect().contains(wait.lbl->geometry()));
            // The window never shrinks below 269x76.
            EXPECT_GE(wait.width(), 269);
            EXPECT_GE(wait.height(), 76);
        }
        form.reset();
    }
}

TEST_F(ReportsFormTest, MessagesOfTheDefinitionFileFollowTheLanguage)
{
    writeAll(reportPath(), readAll(kGolden));
    config("[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n");
    start();
    form->pm2Popup();
    QAction *item = form->SavedMenu(1)->actions().front();

    QByteArray other = readAll(kGolden);
    other.replace(text::toCp1251(QString::fromUtf8("Двери за год")), "Renamed");
    writeAll(reportPath(), other);
    // The kept item names a definition no longer in the file: the first box.
    form->ReportItemClick(item);

    QByteArray hostile = readAll(kGolden);
    hostile.replace("09:00-12:59", "00:00') OR (1=1");
    writeAll(reportPath(), hostile);
    // The time value with quotes and SQL words: the second box.
    form->ReportItemClick(item);

    writeAll(reportPath(), readAll(kGolden).left(300));
    // A file cut at 300 bytes: the third box, naming the file and ending with the note that it was
    // left unchanged.
    form->ReportItemClick(item);

    ASSERT_EQ(boxTexts.size(), 3);
    EXPECT_TRUE(boxTexts[0].startsWith(QString::fromUtf8("The report 'Двери за год' is no longer in the file")))
        << boxTexts[0].toStdString();
    // The user's definition name stays as written, in Russian, inside an English message.
    EXPECT_TRUE(boxTexts[1].startsWith(QString::fromUtf8("The report 'Двери за год' in the file 'report.xml' was not opened: "
                                                         "Incorrect value")))
        << boxTexts[1].toStdString();
    EXPECT_TRUE(boxTexts[2].startsWith("The report file '" + reportPath() + "' is damaged")) << boxTexts[2].toStdString();
    EXPECT_TRUE(boxTexts[2].endsWith("The file was left unchanged.")) << boxTexts[2].toStdString();

    // And back in the built-in language.
    boxTexts.clear();
    // Switching the language back changes the next message at once.
    form->LoadLanguage("Rus_rpt.ini");
    form->ReportItemClick(item);
    ASSERT_EQ(boxTexts.size(), 1);
    EXPECT_TRUE(boxTexts[0].startsWith(QString::fromUtf8("Файл отчетов '"))) << boxTexts[0].toStdString();
}

TEST_F(ReportsFormTest, AStoredPositionKeepsTheWholeWindowOnTheWorkArea)
{
    const QRect area(0, 0, 1024, 768);
    const struct {
        const char *value;
        bool bottomRight;   // at the work area's bottom-right corner
    } cases[] = {{"5000;5000", true}, {"2147483647;2147483647", true}, {"-40;abc", false}, {"760;1020", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        config(QString("[FORMS]\r\nMAIN=%1\r\n").arg(c.value));
        start();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), testsupport::eventLimitMs));
        // The frame, title bar and borders included, must fit the area; the inner geometry alone
        // is not enough.
        const QRect frame = form->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // Frame and geometry must differ, or the check above would not cover the borders.
        EXPECT_NE(frame, form->geometry()) << "the frame counts";
        if (c.bottomRight) {
            EXPECT_EQ(frame.bottomRight(), area.bottomRight());
        } else {
            EXPECT_EQ(frame.topLeft(), area.topLeft());
        }
        form.reset();
    }
}

TEST_F(ReportsFormTest, TheToolbarShowsWhichButtonHasTheKeyboard)
{
    start();
    ASSERT_TRUE(testsupport::showActive(form.get()));
    const QList<QWidget *> buttons = {form->BtnMasterReport, form->BtnReport, form->BtnService, form->BtnHelp,
                                      form->BtnExit};
    // Returns the buttons that take the keyboard focus without showing it; none may be listed.
    EXPECT_EQ(testsupport::focusNotShown(form.get(), buttons), QStringList());
}

TEST_F(ReportsFormTest, DesignedSizesHoldWhileTheTextsFit)
{
    for (const char *language : {"", "[LANGUAGE]\r\nLANG=Eng_rpt.ini\r\n"}) {
        SCOPED_TRACE(language);
        config(language);
        start();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), testsupport::eventLimitMs));
        // The window keeps its designed size in both languages while every toolbar button still
        // fits inside it.
        EXPECT_EQ(form->size(), QSize(431, 41));
        for (QToolButton *b : {form->BtnMasterReport, form->BtnReport, form->BtnService, form->BtnHelp, form->BtnExit}) {
            EXPECT_TRUE(form->rect().contains(b->mapTo(form.get(), b->rect().bottomRight()))) << b->objectName().toStdString()
                << " at " << b->mapTo(form.get(), QPoint()).x() << "," << b->mapTo(form.get(), QPoint()).y() << " "
                << b->width() << "x" << b->height() << " bar " << form->RzToolbar1->height();
            // Each button is at least as large as its size hint, so the caption is not cut.
            EXPECT_GE(b->width(), b->sizeHint().width()) << b->objectName().toStdString();
            EXPECT_GE(b->height(), b->sizeHint().height()) << b->objectName().toStdString() << ": the caption whole";
        }

        auto owned = std::make_unique<reports::TFormOption>(form.get(), form.get());
        reports::TFormOption &dialog = *owned;
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, testsupport::eventLimitMs));
        // The designed size of the settings dialog in both languages.
        EXPECT_EQ(dialog.size(), QSize(287, 231));
        for (QWidget *w : dialog.findChildren<QWidget *>()) {
            SCOPED_TRACE(w->objectName().toStdString());
            // Unnamed and hidden children are the framework's own, not the dialog's controls, and
            // are skipped.
            if (!w->isVisible() || w->objectName().isEmpty())
                continue;
            EXPECT_GE(w->width(), w->minimumSizeHint().width());
            EXPECT_GE(w->height(), w->minimumSizeHint().height());
        }
        EXPECT_TRUE(wholeText(dialog.RzLabel6));
        owned.reset();
        form.reset();
    }
}

// F1 from every control of the main window opens the contents.
TEST_F(ReportsFormTest, F1FromEveryControlOfTheMainWindowOpensTheContents)
{
    start();
    // The helper presses F1 on each control with the empty contents topic expected and returns the
    // controls that failed, joined; an empty string means none failed.
    EXPECT_EQ(testsupport::pressF1OnEveryControl(*form, QString()).join(", ").toStdString(), "");
}

// The hall occupancy kind has its menus beside the other four: create opens its master, a saved
// one is listed, opened, renamed and deleted by the lists of its own kind only.
TEST_F(ReportsFormTest, TheOccupancyKindHasItsMenusBesideTheOthers)
{
    writeAll(reportPath(), readAll(kGolden));
    {
        // The occupancy definition is added through ReportFile before start, so the form reads it
        // like any saved one.
        reports::ReportFile file(reportPath());
        file.open();
        reports::Report r;
        r.name = QString::fromUtf8("Залы сегодня");
        r.type = reports::kOccupancyKind;
        r.lastMEmpty = false;
        r.lastDEmpty = true;
        // The door area entry must come back unchanged when the definition is opened.
        r.doorArea = {QString::fromUtf8("01: Фойе >")};
        file.append(r);
        file.save();
    }
    start();
    // MasterMenu and SavedMenu return the occupancy kind's own submenus, titled with its oc1 text.
    EXPECT_EQ(form->MasterMenu(reports::kOccupancyKind), form->itemROcc);
    EXPECT_EQ(form->SavedMenu(reports::kOccupancyKind), form->itemROcc1);
    EXPECT_EQ(testsupport::withoutMark(form->itemROcc->title()), form->InterfaceTexts[reports::tx::oc1]);
    EXPECT_EQ(testsupport::withoutMark(form->itemROcc1->title()), form->InterfaceTexts[reports::tx::oc1]);
    EXPECT_TRUE(form->pm1->actions().contains(form->itemROcc->menuAction()));
    EXPECT_TRUE(form->pm2->actions().contains(form->itemROcc1->menuAction()));
    form->pm1Popup();
    form->pm2Popup();
    EXPECT_TRUE(form->itemRenameO->isEnabled());
    EXPECT_TRUE(form->itemDeleteO->isEnabled());
    EXPECT_EQ(savedItems(reports::kOccupancyKind), QStringList{QString::fromUtf8("Залы сегодня")});
    EXPECT_EQ(savedItems(4), QStringList{QString::fromUtf8("Залы вечером")}) << "the other kinds keep theirs";

    // Create opens the kind's master with nothing saved; the saved item then opens it with the
    // definition.
    form->itemAddO->trigger();
    form->ReportItemClick(form->itemROcc1->actions().front());
    ASSERT_EQ(masters.size(), 2u);
    EXPECT_EQ(masters[0].kind, reports::kOccupancyKind);
    EXPECT_FALSE(masters[0].saved);
    EXPECT_EQ(masters[1].kind, reports::kOccupancyKind);
    ASSERT_TRUE(masters[1].saved);
    EXPECT_EQ(masters[1].saved->doorArea, QStringList{QString::fromUtf8("01: Фойе >")});

    // Rename and delete list this kind's names alone.
    QStringList listed;
    // Records the names offered, picks the first, renames it, and answers any confirmation Yes.
    answer = [&](QDialog &d) {
        if (auto *names = qobject_cast<reports::TFormNamesReport *>(&d)) {
            for (int i = 0; i < names->ListNames->count(); ++i)
                listed << names->ListNames->item(i)->text();
            names->ListNames->setCurrentRow(0);
            return int(QDialog::Accepted);
        }
        if (auto *enter = qobject_cast<reports::TFormEnterName *>(&d)) {
            enter->txtName->setText(QString::fromUtf8("Залы за день"));
            return int(QDialog::Accepted);
        }
        return int(TConfirmForm::Yes);
    };
    form->itemRenameO->trigger();
    // Only the occupancy definition is offered, not the kind-1 or kind-4 ones.
    EXPECT_EQ(listed, QStringList{QString::fromUtf8("Залы сегодня")});
    form->pm2Popup();
    EXPECT_EQ(savedItems(reports::kOccupancyKind), QStringList{QString::fromUtf8("Залы за день")});
    listed.clear();
    form->itemDeleteO->trigger();
    EXPECT_EQ(listed, QStringList{QString::fromUtf8("Залы за день")});
    form->pm1Popup();
    form->pm2Popup();
    // After the delete the kind has nothing left, so only create can be chosen, while kind 4 keeps
    // its definition.
    expectOnlyCreate(reports::kOccupancyKind);
    EXPECT_EQ(savedItems(4), QStringList{QString::fromUtf8("Залы вечером")});
}
