// The monitor's main window without a network: settings file, texts, the hall menu fed by
// events from another thread, the hall windows it opens, places and closes.

#include "monitor/placement.h"
#include "monitor/program.h"
#include "monitor/texts.h"
#include "monitor/formoption.h"
#include "platform/ini/inifile.h"
#include "support/fulldisk.h"
#include "support/editorforms.h"
#include "support/focuswalk.h"
#include "support/heldtemporary.h"

#include "monitorform_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

using namespace monitor;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// The base fixture is used unchanged.
class MainFormTest : public testsupport::MonitorFormTest {};

// The exact bytes expected in a newly created settings file: the MAIN keys and then the language,
// each line ending in CR LF.
const char *const kDefaults = "[MAIN]\r\n"
                              "IPSERVER=127.0.0.1\r\n"
                              "PORT=1024\r\n"
                              "ALPHABLEND=100\r\n"
                              "TOTRAY=NO\r\n"
                              "BIGMONITOR=YES\r\n"
                              "TOPMONITOR=YES\r\n"
                              "[LANGUAGE]\r\n"
                              "LANG=Ukr_mnt.ini\r\n";

} // namespace

TEST_F(MainFormTest, AMissingSettingsFileIsCreatedWithExactlyItsDefaults)
{
    start();
    EXPECT_EQ(readAll(path("config_mnt.ini")), QByteArray(kDefaults));
    EXPECT_EQ(form->IPSERVER, "127.0.0.1");
    EXPECT_EQ(form->PORT, 1024);
    EXPECT_EQ(form->ALPHABLEND, 100);
    EXPECT_FALSE(form->TOTRAY);
    EXPECT_TRUE(form->BIGMONITOR);
    EXPECT_TRUE(form->TOPMONITOR);
    EXPECT_EQ(form->LastError, 0);
    EXPECT_FALSE(form->itemRestore->isEnabled());
    // With the window not hidden, the restore item is disabled.
    EXPECT_EQ(TMainForm::Picture(form->itemRestore), 40);
    // No Ukr_mnt.ini ships: the built-in texts stay.
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("Монитор Ovimetra"));
    EXPECT_EQ(testsupport::withoutMark(form->BtnMonitor->text()), QString::fromUtf8("Монитор"));
    EXPECT_TRUE(form->popMonitor->isEmpty());
    EXPECT_EQ(MainForm, form.get());

    form->move(200, 100);
    // Destroying the form writes the main window's place as y;x: moved to (200, 100), it is saved
    // as 100;200.
    form.reset();
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_EQ(readAll(path("config_mnt.ini")), QByteArray(kDefaults) + "[FORMS]\r\nMAIN=100;200\r\n");
}

TEST_F(MainFormTest, SettingsKeepTheirRulesOnReading)
{
    struct Case {
        const char *name;
        QString body;
        std::function<void(TMainForm &)> check;
    };
    const Case cases[] = {
        {"yes in any case", "[MAIN]\r\nTOTRAY=yEs\r\nBIGMONITOR=1\r\nTOPMONITOR=no\r\n",
         [](TMainForm &f) {
             EXPECT_TRUE(f.TOTRAY);
             EXPECT_TRUE(f.itemRestore->isEnabled());
             EXPECT_FALSE(f.BIGMONITOR) << "a digit 1 is not yes";
             EXPECT_FALSE(f.TOPMONITOR);
         }},
        {"unreadable integers", "[MAIN]\r\nPORT=abc\r\nALPHABLEND=\r\n",
         [](TMainForm &f) {
             EXPECT_EQ(f.PORT, 1024);
             EXPECT_EQ(f.ALPHABLEND, 100);
         }},
        {"main window below the work area", "[FORMS]\r\nMAIN=5000;-40\r\n",
         [](TMainForm &f) {
             // The whole window on the work area, its frame included.
             EXPECT_EQ(f.pos(), QPoint(0, 768 - f.height()));
             f.show();
             ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, testsupport::eventLimitMs));
             EXPECT_TRUE(QRect(0, 0, 1024, 768).contains(f.frameGeometry()));
             EXPECT_EQ(f.frameGeometry().bottom(), 767);
             f.hide();
         }},
        {"language by its file", "[LANGUAGE]\r\nLANG=Eng_mnt.ini\r\n",
         [](TMainForm &f) {
             EXPECT_EQ(f.windowTitle(), "Ovimetra Monitor");
             EXPECT_EQ(testsupport::withoutMark(f.itemRestore->text()), "Restore");
             EXPECT_EQ(common::dialogTexts().yes, "Yes");
         }},
        {"a language name leading out of the folder", "[LANGUAGE]\r\nLANG=../Languages/Eng_mnt.ini\r\n",
         [](TMainForm &f) { EXPECT_EQ(f.windowTitle(), QString::fromUtf8("Монитор Ovimetra")); }},
    };
    // Every case writes its own file, starts a form, checks it and destroys it before the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config(c.body);
        start();
        c.check(*form);
        form.reset();
    }
}

// A settings file as another editor saved it: read whole and completed in its own form, with no
// second [MAIN].
TEST_F(MainFormTest, SettingsInAnotherEditorsFormAreReadAndCompletedInPlace)
{
    // Each editor form changes how the same text is saved; the expected text goes through savedAs
    // with the same form, so the comparison is made in that form.
    for (const testsupport::EditorForm &f : testsupport::editorForms()) {
        SCOPED_TRACE(f.name);
        writeAll(path("config_mnt.ini"),
                 testsupport::savedAs(f, "; монитор у входа\n[MAIN]\nIPSERVER=10.0.0.9\nPORT=5000\n[LANGUAGE]\nLANG=Eng_mnt.ini\n"));
        start();
        EXPECT_EQ(form->IPSERVER, "10.0.0.9");
        EXPECT_EQ(form->PORT, 5000);
        EXPECT_EQ(form->windowTitle(), "Ovimetra Monitor");
        // The missing MAIN keys are added inside the existing section after PORT, and the comment
        // line and the language section are kept.
        EXPECT_EQ(readAll(path("config_mnt.ini")),
                  testsupport::savedAs(f, "; монитор у входа\n[MAIN]\nIPSERVER=10.0.0.9\nPORT=5000\nALPHABLEND=100\n"
                                          "TOTRAY=NO\nBIGMONITOR=YES\nTOPMONITOR=YES\n[LANGUAGE]\nLANG=Eng_mnt.ini\n"));
        form.reset();
    }
}

// The temporary file of a copy killed while it saved goes at start; one another copy is still
// writing, and every other file, stay.
TEST_F(MainFormTest, TemporaryFilesOfKilledWritersGoAtStart)
{
    // A backup file and the temporary files of other settings files and of a database file must
    // all survive the start.
    const QStringList others{"config_mnt.ini.bak", ".config_srv.ini.0a1b2c.tmp", ".Sp_door.dbf.31337.0.tmp"};
    for (const QString &name : others + QStringList{".config_mnt.ini.0a1b2c.tmp"})
        writeAll(path(name), "x");
    // The upper-case temporary file is held open for the whole test and must survive the start.
    testsupport::HeldTemporary held(path(".CONFIG_MNT.INI.123456.tmp"));
    ASSERT_TRUE(held.held());
    start();
    // The unheld temporary file of the monitor's own settings file is removed.
    EXPECT_FALSE(QFile::exists(path(".config_mnt.ini.0a1b2c.tmp")));
    EXPECT_TRUE(QFile::exists(path(".CONFIG_MNT.INI.123456.tmp")));
    for (const QString &name : others)
        EXPECT_TRUE(QFile::exists(path(name))) << name.toStdString();
}

TEST_F(MainFormTest, WithoutLanguageFilesTheProgramEndsAfterTheMessage)
{
    QDir(path("Languages")).removeRecursively();
    config("[LANGUAGE]\r\nLANG=Rus_mnt.ini\r\n");
    // Without any language file the start ends by throwing ProgramEnd after one message box.
    EXPECT_THROW(start(), ProgramEnd);
    EXPECT_EQ(dialogs, QStringList{"QMessageBox"});
    EXPECT_EQ(boxTexts, QStringList{common::missingLanguageText()});
    EXPECT_EQ(MainForm, nullptr);
    // That path writes no window places into the settings file.
    EXPECT_FALSE(configText().contains("FORMS"));
}

TEST_F(MainFormTest, ASettingsFileThatCannotBeWrittenEndsTheStartWithAFailure)
{
    // A folder where the file should be: nothing can be written there, not even by root.
    ASSERT_TRUE(QDir().mkpath(path("config_mnt.ini")));
    // The program returns 1 after one box naming the file, and leaves no main window behind.
    EXPECT_EQ(RunMonitorProgram(env()), 1);
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Не удалось записать файл настроек '%1'. Программа не запущена.")
                                        .arg(path("config_mnt.ini"))});
    EXPECT_EQ(MainForm, nullptr);
}

TEST_F(MainFormTest, ShippedLanguageFilesHoldEveryText)
{
    const common::InterfaceTexts builtIn(monitorLanguageKeys());
    // The built-in texts hold 103 keys.
    ASSERT_EQ(builtIn.size(), 103);
    ini::IniFile rus(path("Languages/Rus_mnt.ini"));
    ini::IniFile eng(path("Languages/Eng_mnt.ini"));
    for (int i = 0; i < builtIn.size(); ++i) {
        SCOPED_TRACE(builtIn.key(i).toStdString());
        // Key er07 is skipped for both files.
        if (builtIn.key(i) == "er07")
            continue;
        // The Russian file must match every built-in text exactly, while the English file only
        // needs each key.
        EXPECT_EQ(rus.readString("LANGUAGE", builtIn.key(i), "<missing>"), builtIn[i]);
        EXPECT_TRUE(eng.valueExists("LANGUAGE", builtIn.key(i)));
    }
    // The built-in text is kept exactly as is, including its trailing blank.
    EXPECT_EQ(builtIn[tx::er36], QString::fromUtf8("Нет доступных залов для просмотра. "));
    EXPECT_EQ(builtIn[tx::st8], QString::fromUtf8("Парметры мониторов"));
}

TEST_F(MainFormTest, ErrorTextOfEveryCode)
{
    start();
    const std::pair<int, const char *> cases[] = {
        {0, "Нет ошибки."},
        {500, "Сервер не запущен."},
        {501, "Сервер не получает значения счетчиков для залов."},
        {2312, "Невозможно соединиться с сервером."},
        {2322, "Недостаточно прав."},
        {2411, "Некорректное значение параметра."},
        {2417, "Процесс остановлен."},
        {2512, "Ошибка получения данных от контроллера."},
        {2323, "Неизвестная ошибка."},
        {-1, "Неизвестная ошибка."},
    };
    for (auto [code, text] : cases)
        EXPECT_EQ(form->ErrorText(code), QString::fromUtf8(text)) << code;
}

TEST_F(MainFormTest, HallMenuKeepsNumberOrderBehindItsSeparator)
{
    start();
    addHall("10", "Ten");
    addHall("02", "Two");
    addHall("05", "Five");
    // Hall changes are applied on the task timer, so right after the events the menu is still
    // empty.
    EXPECT_TRUE(form->popMonitor->isEmpty()) << "changes wait for the task timer";
    ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->actions().size() == 5; }));
    // The halls were added as 10, 02, 05 but are listed in number order, behind item 0 and the
    // separator.
    EXPECT_EQ(menu(), QStringList({QString::fromUtf8("Все мониторы"), "-", "02-Two", "05-Five", "10-Ten"}));
    EXPECT_EQ(TMainForm::Picture(menuItem(0)), 33);
    EXPECT_EQ(TMainForm::Picture(menuItem(3)), 33);
    // Item 3 is hall "05": item 0, the separator, then "02" and "05"; an unlisted hall gives -1.
    EXPECT_EQ(form->FindMonitorMenuIndex("05"), 3);
    EXPECT_EQ(form->FindMonitorMenuIndex("07"), -1);

    // A hall id that is not a number.
    addHall("x1", "Bad");
    ASSERT_TRUE(pumpUntil([&] { return !boxTexts.isEmpty(); }));
    EXPECT_EQ(boxTexts, QStringList{"Error!!!"});
    EXPECT_EQ(form->popMonitor->actions().size(), 5);

    // A rename; then every hall leaves and the menu empties completely.
    fromNetwork([](TMainForm &f) { f.OnMonitorChange("05", "Fünf", 0, 0, 4); });
    ASSERT_TRUE(pumpUntil([&] { return menu().contains(QString::fromUtf8("05-Fünf")); }));
    for (const char *id : {"02", "10", "05"})
        fromNetwork([id](TMainForm &f) { f.OnMonitorChange(id, QString(), 0, 0, 2); });
    // When the last hall leaves, item 0 and the separator go as well.
    ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->isEmpty(); }));

    // A later hall brings back item 0 and the separator.
    addHall("07", "Seven");
    ASSERT_TRUE(pumpUntil([&] { return !form->popMonitor->isEmpty(); }));
    EXPECT_EQ(menu(), QStringList({QString::fromUtf8("Все мониторы"), "-", "07-Seven"}));
}

TEST_F(MainFormTest, EmptyHallMenuExplainsWhy)
{
    start();
    // With no halls and no error, the press shows the plain no-halls text.
    form->BtnMonitorMouseUp();
    fromNetwork([](TMainForm &f) { f.OnNetStatus(2, "", 2312, ""); });
    ASSERT_TRUE(pumpUntil([&] { return form->LastError == 2312; }));
    // After error 2312 the second press adds a message naming that error's text after the no-halls
    // text.
    form->BtnMonitorMouseUp();
    EXPECT_EQ(boxTexts, QStringList({QString::fromUtf8("Нет доступных залов для просмотра. "),
                                     QString::fromUtf8("Невозможно получить список доступных залов.\n"
                                                       "Ошибка: Невозможно соединиться с сервером.")}));
    EXPECT_EQ(boxTitles, QStringList({QString::fromUtf8("Ошибка"), QString::fromUtf8("Ошибка")}));
}

TEST_F(MainFormTest, WindowsRememberedUnderRunsOpenWhenTheirHallIsListed)
{
    // Hall "05" is remembered as open with a place of y 100, x 200; hall "10" is remembered as
    // closed.
    config("[RUNS]\r\n05=1\r\n10=0\r\n[FORMS]\r\n05=100;200\r\n");
    start();
    addHall("05", "Five");
    addHall("10", "Ten");
    ASSERT_TRUE(pumpUntil([&] { return form->MonitorForms.size() == 1; }));
    TFormMonitor *w = window("05");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->pos(), QPoint(200, 100));
    EXPECT_EQ(w->size(), kBigMonitor);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Зал №05"));
    // A count of 0 is padded to six characters after the id and colon.
    EXPECT_EQ(w->Value->text(), "05:     0");
    EXPECT_EQ(w->Value->toolTip(), "Five");
    EXPECT_EQ(w->Alpha(), 100);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    // Picture 32 marks the open hall's item, 33 a closed one; item 0 shows 33 while not every hall
    // is open.
    EXPECT_EQ(TMainForm::Picture(menuItem(2)), 32);
    EXPECT_EQ(TMainForm::Picture(menuItem(3)), 33);
    EXPECT_EQ(TMainForm::Picture(menuItem(0)), 33);
    EXPECT_TRUE(form->AutoOpenList.isEmpty());

    // A count change reaches the open window through the queue.
    fromNetwork([](TMainForm &f) { f.OnMonitorChange("05", "Five", 1234567, 0, 3); });
    // Seven digits fill the field with no padding.
    ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == "05:1234567"; }));
    // A state change shows at once, with the count carried by it.
    fromNetwork([](TMainForm &f) { f.OnMonitorChange("05", "Five", 1234567, 2511, 5); });
    ASSERT_TRUE(pumpUntil([&] { return w->ErrorShown; }));
    EXPECT_EQ(w->Value->text(), "05: Error");
    // State 2511 puts the window into error display with that state's text and disables its
    // correction item.
    EXPECT_EQ(w->Value->toolTip(), QString::fromUtf8("Все двери/контроллеры заблокированы."));
    EXPECT_FALSE(w->itemEdit->isEnabled());
    fromNetwork([](TMainForm &f) { f.OnMonitorChange("05", "Five", -5, 0, 5); });
    ASSERT_TRUE(pumpUntil([&] { return !w->ErrorShown; }));
    // A negative count is padded like any other: -5 takes six characters with its sign.
    EXPECT_EQ(w->Value->text(), "05:    -5");

    // The hall leaves the list: its window closes; it enters anew: it opens again.
    fromNetwork([](TMainForm &f) { f.OnMonitorChange("05", "", 0, 0, 2); });
    ASSERT_TRUE(pumpUntil([&] { return form->MonitorForms.empty(); }));
    addHall("05", "Five");
    ASSERT_TRUE(pumpUntil([&] { return form->MonitorForms.size() == 1; }));
    // A window closed because its hall left the list keeps its remembered RUNS value of 1, which
    // is why it opens again.
    EXPECT_EQ(ini::IniFile(path("config_mnt.ini")).readString("RUNS", "05", ""), "1");
    // In the interface language: the English file's word for the hall.
    form->InterfaceTexts.load(path("Languages/Eng_mnt.ini"));
    addHall("11", "Eleven");
    ASSERT_TRUE(pumpUntil([&] { return menu().contains("11-Eleven"); })) << menu().join(", ").toStdString();
    form->ViewMonitor(menuItem(int(menu().indexOf("11-Eleven"))));
    ASSERT_NE(window("11"), nullptr);
    EXPECT_EQ(window("11")->windowTitle(), QString::fromUtf8("Hall №11"));
}

TEST_F(MainFormTest, AllWindowsOpenTiledAndCloseThroughItemZero)
{
    // RUNS names hall 33, which is never listed, to show that closing through item 0 resets
    // unlisted keys too.
    config("[RUNS]\r\n33=1\r\n");
    start();
    addHall("02", "Two");
    addHall("05", "Five");
    ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->actions().size() == 4; }));

    form->ViewMonitor(menuItem(3));   // 05 alone first
    ASSERT_EQ(form->MonitorForms.size(), 1u);
    EXPECT_EQ(TMainForm::Picture(menuItem(0)), 33);
    // Item 0 with "05" already open opens only "02", so "02" is the second window in MonitorForms.
    form->ViewMonitor(menuItem(0));   // then the missing one only
    ASSERT_EQ(form->MonitorForms.size(), 2u);
    EXPECT_EQ(form->MonitorForms[1]->HallId, "02");
    EXPECT_EQ(TMainForm::Picture(menuItem(0)), 32);
    // One column at the right edge: 05 took the first place, 02 the next free one.
    EXPECT_EQ(window("05")->pos(), QPoint(1024 - 165, 0));
    EXPECT_EQ(window("02")->pos(), QPoint(1024 - 165, 30));
    ini::IniFile settings(path("config_mnt.ini"));
    EXPECT_EQ(settings.readString("RUNS", "02", ""), "1");
    EXPECT_EQ(settings.readString("RUNS", "05", ""), "1");

    // With every hall open, item 0 closes all the windows and sets every RUNS key to 0.
    form->ViewMonitor(menuItem(0));
    EXPECT_TRUE(form->MonitorForms.empty());
    EXPECT_EQ(TMainForm::Picture(menuItem(0)), 33);
    EXPECT_EQ(TMainForm::Picture(menuItem(2)), 33);
    for (const char *key : {"02", "05", "33"})
        EXPECT_EQ(settings.readString("RUNS", key, ""), "0") << key << ": every key, listed or not";
}

TEST_F(MainFormTest, AMovedWindowSnapsAndIsReopenedWhereItWasLeft)
{
    TFormMonitor *w = startWithHallWindow();
    ASSERT_NE(w, nullptr);
    w->move(203, 127);
    // At the end of a move the window snaps to a 10-pixel grid: (203, 127) becomes (200, 130),
    // saved as 130;200.
    w->WMExitSizeMove();
    EXPECT_EQ(w->pos(), QPoint(200, 130));
    ini::IniFile settings(path("config_mnt.ini"));
    EXPECT_EQ(settings.readString("FORMS", "05", ""), "130;200");

    // Dropped 10 pixels above the bottom: flush with it.
    w->move(203, 768 - 30 - 10);
    // Within 10 pixels of the bottom the window goes flush with it instead: y 728 becomes 738,
    // which is 768 - 30.
    w->WMExitSizeMove();
    EXPECT_EQ(w->pos(), QPoint(200, 738));
    EXPECT_EQ(settings.readString("FORMS", "05", ""), "738;200");

    // Its own menu closes it and clears RUNS.
    w->itemCloseClick();
    EXPECT_TRUE(form->MonitorForms.empty());
    EXPECT_EQ(settings.readString("RUNS", "05", ""), "0");
    EXPECT_EQ(TMainForm::Picture(menuItem(2)), 33);

    form->ViewMonitor(menuItem(2));
    ASSERT_NE(window("05"), nullptr);
    // The reopened window takes the place last saved for it.
    EXPECT_EQ(window("05")->pos(), QPoint(200, 738));
    EXPECT_EQ(settings.readString("RUNS", "05", ""), "1");

    // Closing at exit leaves RUNS as it is.
    form.reset();
    EXPECT_EQ(settings.readString("RUNS", "05", ""), "1");
}

// On a real full disk the settings file keeps every byte: a hall window moved or closed keeps its
// old place in the file, and the settings dialog says it could not write the file and applies
// nothing.
TEST_F(MainFormTest, AFullDiskKeepsTheSettingsFileWhole)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    otherProgramDir = disk.path();
    // The program folder on the full disk needs the Russian texts, since without language files
    // the start ends.
    writeAll(path("Languages/Rus_mnt.ini"), readAll(dir.filePath("Languages/Rus_mnt.ini")));
    config(QString(kDefaults) + "[FORMS]\r\n05=130;200\r\n");
    TFormMonitor *w = startWithHallWindow();
    ASSERT_NE(w, nullptr);
    const QByteArray before = readAll(path("config_mnt.ini"));
    ASSERT_TRUE(before.contains("05=130;200"));
    // The disk is filled only after the start, so the start's own writes succeed.
    ASSERT_TRUE(disk.fill());

    w->move(403, 227);
    w->WMExitSizeMove();
    // The window still snaps on screen while its new place cannot be written.
    EXPECT_EQ(w->pos(), QPoint(400, 230));
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);

    {
        TFormOption d(form.get(), form.get());
        d.show();
        d.RzEdit2->setValue(5000);
        d.RzSpinEdit1->setValue(60);
        boxTexts.clear();
        d.btnSave->click();
        // The save reports the failed write, is not accepted, and leaves the port and transparency
        // as they were.
        EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Невозможно записать файл настроек '%1'. Настройки не сохранены.")
                                            .arg(path("config_mnt.ini"))});
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_EQ(form->PORT, 1024);
        EXPECT_EQ(form->ALPHABLEND, 100);
    }
    w->itemCloseClick();
    form.reset();
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);
    // No temporary file of the failed writes is left on the disk.
    EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());
}

TEST_F(MainFormTest, HallIdsFromTheNetworkNeverBecomeOtherKeys)
{
    start();
    // Two bytes off the wire that are not two digits write nothing into the settings file.
    for (const char *id : {"..", "5]", "=1", "5"}) {
        SCOPED_TRACE(id);
        TFormMonitor w(form.get(), id, "Odd", 0, 100);
        w.move(100, 100);
        w.WMExitSizeMove();
        w.popPopup();
        // The capacity item is disabled for such an id, and a capacity set for it writes nothing.
        EXPECT_FALSE(w.itemCapacity->isEnabled());
        form->SetCapacity(id, 100);
        w.itemCloseClick();
    }
    EXPECT_FALSE(configText().contains("FORMS"));
    EXPECT_FALSE(configText().contains("RUNS"));
    EXPECT_FALSE(configText().contains("CAPACITY"));
}

TEST_F(MainFormTest, TransparencyNeverMakesAWindowInvisible)
{
    // A transparency of 3 is below the allowed range.
    config("[MAIN]\r\nALPHABLEND=3\r\n");
    TFormMonitor *w = startWithHallWindow();
    ASSERT_NE(w, nullptr);
    // The lowest transparency used is 25, so the window stays visible.
    EXPECT_EQ(w->Alpha(), 25);
    w->ValueMouseEnter();
    // While the pointer is over the value the window is fully opaque, and it returns to 25 on
    // leaving.
    EXPECT_EQ(w->Alpha(), 255);
    w->ValueMouseLeave();
    EXPECT_EQ(w->Alpha(), 25);
    // A negative value makes the windows fully opaque, while 0 is raised to 25.
    form->SetMonitorsAlpha(-4);
    EXPECT_EQ(w->Alpha(), 255);
    form->SetMonitorsAlpha(0);
    EXPECT_EQ(w->Alpha(), 25);
    EXPECT_GE(w->windowOpacity(), 25 / 255.0 - 1e-6);
}

TEST_F(MainFormTest, ExitAsksAndOnlyYesEnds)
{
    start();
    // No keeps the program running and its exit item enabled.
    answer = [](QDialog &) { return int(TConfirmForm::No); };
    form->BtnExitClick();
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Вы уверены, что хотите выйти из программы?")});
    EXPECT_TRUE(form->itemExit->isEnabled());
    form->close();   // the close box hides only
    EXPECT_TRUE(form->itemRestore->isEnabled());
    answer = [](QDialog &) { return int(TConfirmForm::Yes); };
    form->BtnExitClick();
    // Yes is asked with the same question, so two boxes have been shown.
    EXPECT_EQ(boxTexts.size(), 2);
}

TEST_F(MainFormTest, TheToolbarShowsWhichButtonHasTheKeyboard)
{
    start();
    ASSERT_TRUE(testsupport::showActive(form.get()));
    const QList<QWidget *> buttons = {form->BtnMonitor, form->BtnService, form->BtnHelp, form->BtnExit};
    // Each toolbar button must show that it holds the keyboard focus when it has it.
    EXPECT_EQ(testsupport::focusNotShown(form.get(), buttons), QStringList());
}

TEST_F(MainFormTest, AboutAndHelp)
{
    start();
    form->BtnHelpClick();
    EXPECT_EQ(dialogs, QStringList{"TFormAbout"});
    form->itemHelpClick();
    // Help opens the monitor's help topic, and About opens the about dialog.
    EXPECT_EQ(helps, QStringList{"MonitorOvimetra#"});
}

TEST_F(MainFormTest, WindowsOpenedOneByOneDoNotCoverEachOther)
{
    config("[RUNS]\r\n01=1\r\n02=1\r\n03=1\r\n");
    start();
    for (const char *id : {"01", "02", "03"})
        addHall(id, "Hall");
    ASSERT_TRUE(pumpUntil([&] { return form->MonitorForms.size() == 3; }));
    // Windows opened one after another take 0, 30 and 60 in the right-edge column, so none covers
    // another.
    EXPECT_EQ(window("01")->pos(), QPoint(1024 - 165, 0));
    EXPECT_EQ(window("02")->pos(), QPoint(1024 - 165, 30));
    EXPECT_EQ(window("03")->pos(), QPoint(1024 - 165, 60));
}

TEST_F(MainFormTest, HintsShowOnWindowsThatAreNotActive)
{
    TFormMonitor *w = startWithHallWindow();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, testsupport::eventLimitMs));
    // Another window is the active one.
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get(), testsupport::eventLimitMs));
    // The hall window is shown but not active, which is the case the hints must work in.
    ASSERT_FALSE(w->isActiveWindow());
    // The name while the count shows, what is wrong in error display.
    const struct {
        bool error;
        const char *hint;
    } cases[] = {{false, "Five"}, {true, "Сервер не запущен."}, {false, "Five"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hint);
        // The window alternates between its count and error display with ErrorText(500), and the
        // hint follows.
        w->SetError(c.error, c.error ? form->ErrorText(500) : QString());
        QToolTip::hideText();
        // The previous hint is hidden and the test waits until it is gone, so the next check sees
        // a fresh hint.
        ASSERT_TRUE(pumpUntil([] { return !QToolTip::isVisible(); }, testsupport::eventLimitMs));
        QTest::mouseMove(w->Value, QPoint(20, 5));
        // Two moves inside the value, one pixel apart, give it pointer movement to start a hint.
        QTest::mouseMove(w->Value, QPoint(21, 6));
        EXPECT_TRUE(pumpUntil([] { return QToolTip::isVisible(); }, testsupport::eventLimitMs));
        EXPECT_EQ(QToolTip::text().toStdString(), c.hint);
    }
    QToolTip::hideText();
}

TEST_F(MainFormTest, TheLedDisplayLightsOnlyItsCharactersOnBlack)
{
    TFormMonitor *w = startWithHallWindow();
    ASSERT_NE(w, nullptr);
    // True when every pixel of the character cell at index, clipped to the grabbed image, is
    // black.
    auto dark = [&](int index) {
        const QImage image = w->Value->grab().toImage();
        const QRect cell = w->Value->cell(index) & image.rect();
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                if (image.pixelColor(x, y) != QColor(Qt::black))
                    return false;
        return true;
    };
    // "05:    37": the segments that are off are black; only the digits are lit.
    w->SetValue(37);
    ASSERT_EQ(w->Value->text(), "05:    37");
    // In "05:    37", indices 3 to 6 are the four blanks and index 7 is the digit 3.
    for (int blank = 3; blank <= 6; ++blank)
        EXPECT_TRUE(dark(blank)) << blank;
    EXPECT_FALSE(dark(7));
    // "05: Error": the blank only separates.
    w->SetError(true, QString());
    ASSERT_EQ(w->Value->text(), "05: Error");
    // In "05: Error", index 3 is the blank between the colon and the word.
    EXPECT_TRUE(dark(3));
}
