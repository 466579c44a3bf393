// A hall's capacity on the monitor's windows. The real monitor against the real monitor service
// on 127.0.0.1, fed by a simulated controller: counts moved by corrections asked in the
// monitor's own dialog take a hall through normal, near full, full and back, and the window
// draws the colour, text and hint of each step and says once, in the tray's balloon, that the
// hall is full. Then the capacity set from the window's menu by keyboard, the values a settings
// file may hold, and a window without capacity as it always was.

#include "monitor/capacity.h"
#include "monitor/formcapacity.h"
#include "monitor/placement.h"
#include "monitor/formeditcounter.h"
#include "monitor/texts.h"
#include "common/widgets/settingbox.h"
#include "platform/ini/inifile.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/link/counterport.h"
#include "server/loop/corrections.h"
#include "server/service/halltotals.h"
#include "server/service/ovmettcpserver.h"
#include "tools/controller-sim/controllersim.h"

#include "monitorform_fixture.h"
#include "support/focuswalk.h"
#include "support/fulldisk.h"

#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <mutex>
#include <variant>

using namespace monitor;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// What a hall window shows: its text, hint, and the pixels drawn in each colour it may take.
struct Look {
    QString text, hint;
    int green = 0, amber = 0, red = 0, error = 0;
    int barLit = 0;   // lit pixels of the bottom row
    QColor drawn() const
    {
        const int most = std::max({green, amber, red, error});
        if (most == 0)
            return QColor();
        return most == green   ? countColour(Fill::Below)
               : most == amber ? countColour(Fill::Near)
               : most == red   ? countColour(Fill::Full)
                               : errorColour();
    }
    // Only one of the colours is drawn.
    bool oneColour() const { return (green > 0) + (amber > 0) + (red > 0) + (error > 0) == 1; }
};

Look lookOf(TFormMonitor *w)
{
    Look look;
    look.text = w->Value->text();
    look.hint = w->Value->toolTip();
    const QImage image = w->Value->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            look.green += c == countColour(Fill::Below);
            look.amber += c == countColour(Fill::Near);
            look.red += c == countColour(Fill::Full);
            look.error += c == errorColour();
            if (y == image.height() - 1 && c != Qt::black && c != QColor(0x30, 0x30, 0x30))
                ++look.barLit;
        }
    }
    return look;
}

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

class CapacityTest : public testsupport::MonitorFormTest {
protected:
    // The main window beside a notification area, its balloons recorded.
    void startWithTray()
    {
        MonitorEnvironment e = env();
        e.trayAvailable = [] { return true; };
        e.balloon = [this](const QString &title, const QString &message) { balloons.append(title + " | " + message); };
        e.balloonHoldMs = 0;   // the steps follow faster than anyone reads: no balloon waits for the last
        form = std::make_unique<TMainForm>(e);
    }
    QStringList balloons;
};

// --- Against the real server ---------------------------------------------------------------------

class CapacityRoad : public CapacityTest {
protected:
    void SetUp() override
    {
        CapacityTest::SetUp();
        network = true;
        line.addController("01", "001234");
        // Door 1 between the foyer (side 1) and the hall (side 2): 30 went into the hall, 4 came back.
        line.setCounters("01", {0, 12, 30, 4, 0, 0, 0, 0});
        ini::IniFile(serverDir.filePath("config_srv.ini")).writeString("SERIAL", "COM3", line.devicePath());
        server::LinkContext context;
        context.configPath = serverDir.filePath("config_srv.ini");
        port = std::make_unique<server::TCounterPort>("3", context);
        ASSERT_TRUE(port->OpenPort());

        service.OnEditCheck = [this](int, const QString &, int &code) { code = serverState; };
        service.OnCorrection = [this](const QString &hall, qint32 amount) {
            std::lock_guard<std::mutex> l(mutex);
            requests.push_back({hall, amount});
        };
        ASSERT_EQ(service.AddAllowedIP("127.0.0.1"), 0);
        service.Halls().AddOrUpdateMonitor("1", QString::fromUtf8("Фойе"), 0, 0);
        service.Halls().AddOrUpdateMonitor("2", QString::fromUtf8("Большой зал"), 0, 0);
        ASSERT_EQ(service.StartServer(0), 0);
        poll();
    }
    void TearDown() override
    {
        CapacityTest::TearDown();
        service.StopServer();
    }

    // One polling pass of the server's worker and the hall totals after it.
    void poll()
    {
        server::CValue counters{"01"};
        ASSERT_TRUE(port->GetCounters(false, "01", "001234", counters));
        ASSERT_TRUE(server::UpdateAreaCounts({"01", "02"}, {counters}, doors(), service.Halls(), log, texts));
    }
    static server::HallDoorQuery doors()
    {
        return [](const QString &) -> std::optional<std::vector<server::DoorRow>> {
            return std::vector<server::DoorRow>{{"01", "1", "01", "02"}};
        };
    }

    // The operator corrects the hall's count from its window; the server turns the request
    // into a correction of the controller, and its next poll brings the new count back.
    void correct(TFormMonitor *w, int amount)
    {
        answer = [amount](QDialog &d) {
            if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
                dialog->CValue->setValue(std::abs(amount));
                (amount < 0 ? dialog->btnMinus : dialog->btnAdd)->click();
                return int(QDialog::Accepted);
            }
            return 0;
        };
        w->itemEditClick();
        answer = nullptr;
        std::vector<server::EditCounter> taken;
        {
            std::lock_guard<std::mutex> l(mutex);
            taken.swap(requests);
        }
        ASSERT_EQ(taken.size(), 1u);
        server::CorrectionSources sources;
        sources.doors = doors();
        sources.controllers = [] {
            return std::optional<std::vector<server::directory::ControllerRow>>{{{"01", "001234", 3, false}}};
        };
        for (const server::ATask &task : server::BuildCorrectionTasks(taken, sources, log, texts))
            ASSERT_TRUE(port->CorrectCounters(false, task.Number, task.Serial, *task.Values));
        poll();
    }

    QTemporaryDir serverDir;
    sim::ControllerSim line;
    std::unique_ptr<server::TCounterPort> port;
    NullLog log;
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    server::TOvmetTCPServer service{1024, true, [] {
        server::ServiceOptions o;
        o.anyFreePort = true;
        return o;
    }()};
    std::atomic<int> serverState{0};
    std::mutex mutex;
    std::vector<server::EditCounter> requests;
};

} // namespace

TEST_F(CapacityRoad, AHallGoesFromNormalToNearToFullAndBackAndIsToldFullOnce)
{
    // Capacity 40 from the server's hall directory, near from 90 %: 36. The server's capacities
    // hold over the monitor's own, which gives none here.
    ASSERT_EQ(service.Halls().SetMonitorCapacity("02", 40), 0);
    config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=%1\r\n[RUNS]\r\n02=1\r\n")
               .arg(service.ListeningPort()));
    startWithTray();
    ASSERT_TRUE(pumpUntil([&] { return window("02") && window("02")->Value->text() == "02: 26/40"; }));
    TFormMonitor *w = window("02");
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(", ").toStdString();

    struct Step {
        const char *name;
        int amount;
        const char *text;
        QColor colour;
        const char *hint;
        int balloons;
    };
    const QColor green = countColour(Fill::Below), amber = countColour(Fill::Near), red = countColour(Fill::Full);
    const Step steps[] = {
        {"normal", 0, "02: 26/40", green, "Большой зал: 26 из 40 (65%)", 0},
        {"exactly at the near line", 10, "02: 36/40", amber, "Большой зал: 36 из 40 (90%)", 0},
        {"full", 4, "02: 40/40", red, "Большой зал: 40 из 40 (100%)", 1},
        {"above: still full, not told again", 2, "02: 42/40", red, "Большой зал: 42 из 40 (105%)", 1},
        {"near again", -5, "02: 37/40", amber, "Большой зал: 37 из 40 (92%)", 1},
        {"full again without falling below the line", 3, "02: 40/40", red, "Большой зал: 40 из 40 (100%)", 1},
        {"normal again", -15, "02: 25/40", green, "Большой зал: 25 из 40 (62%)", 1},
        {"full after normal: told again", 15, "02: 40/40", red, "Большой зал: 40 из 40 (100%)", 2},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.amount != 0)
            correct(w, s.amount);
        ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == s.text; }))
            << "shows " << w->Value->text().toStdString();
        const Look look = lookOf(w);
        EXPECT_EQ(look.drawn(), s.colour);
        EXPECT_TRUE(look.oneColour()) << look.green << " " << look.amber << " " << look.red << " " << look.error;
        EXPECT_GT(look.barLit, 0) << "the bar along the bottom edge";
        EXPECT_EQ(look.hint, QString::fromUtf8(s.hint));
        EXPECT_EQ(balloons.size(), s.balloons);
    }
    EXPECT_EQ(balloons, QStringList(2, QString::fromUtf8("Монитор Ovimetra | Зал 'Большой зал' заполнен: 40 из 40.")));
    // Only the correction notices were shown: nothing else stopped the monitor.
    EXPECT_EQ(boxTexts, QStringList(7, QString::fromUtf8("Указанная коррекция вступит в силу после связи с контроллером.")));

    // The server stops polling: the full hall's window turns to the error display, which keeps
    // its own look and text; no capacity, no bar, no red of a full hall.
    serverState = ovlink::code::NotPolling;
    ASSERT_TRUE(pumpUntil([&] { return w->ErrorShown; }));
    Look look = lookOf(w);
    EXPECT_EQ(look.text, "02: Error");
    EXPECT_EQ(look.hint, QString::fromUtf8("Сервер не получает значения счетчиков для залов."));
    EXPECT_EQ(look.drawn(), errorColour());
    EXPECT_TRUE(look.oneColour());
    EXPECT_EQ(look.barLit, 0);
    // Back, still full: the full look again, and no second word of it.
    serverState = 0;
    ASSERT_TRUE(pumpUntil([&] { return !w->ErrorShown && w->Value->text() == "02: 40/40"; }));
    look = lookOf(w);
    EXPECT_EQ(look.drawn(), red);
    EXPECT_EQ(look.hint, QString::fromUtf8("Большой зал: 40 из 40 (100%)"));
    EXPECT_EQ(balloons.size(), 2);
}

// --- The setting -------------------------------------------------------------------------------

namespace {

class CapacitySetting : public CapacityTest {
protected:
    void SetUp() override
    {
        CapacityTest::SetUp();
        network = false;
    }
    // Starts with the hall 05 "Five" listed, its window open, showing count.
    TFormMonitor *startWithCount(qint32 count)
    {
        startWithTray();
        addHall("05", "Five");
        if (!pumpUntil([&] { return !form->popMonitor->isEmpty(); }))
            return nullptr;
        form->ViewMonitor(menuItem(2));
        TFormMonitor *w = window("05");
        if (w)
            fromNetwork([&](TMainForm &f) { f.OnMonitorChange("05", "Five", count, 0, 3); });
        if (!w || !pumpUntil([&] { return w->ShownCount == count; }))
            return nullptr;
        return w;
    }
    // The capacity dialog opened from the window's menu, answered by keys sent to the control
    // that has the keyboard; the texts of the boxes it showed.
    void typeCapacity(TFormMonitor *w, const QList<std::variant<QString, Qt::Key>> &keys, bool *accepted = nullptr)
    {
        answer = [&](QDialog &d) {
            auto *dialog = qobject_cast<TFormCapacity *>(&d);
            if (!dialog)
                return 0;   // a message box: Ok
            EXPECT_TRUE(testsupport::showActive(dialog));
            EXPECT_EQ(QApplication::focusWidget(), dialog->Capacity) << "the keys go to the number";
            for (const auto &k : keys) {
                if (!dialog->isVisible())
                    break;
                if (const auto *text = std::get_if<QString>(&k))
                    QTest::keyClicks(QApplication::focusWidget(), *text);
                else
                    QTest::keyClick(QApplication::focusWidget(), std::get<Qt::Key>(k));
                if (dialog->isVisible() && !QApplication::activeModalWidget())
                    testsupport::showActive(dialog);   // back from a message box answered
            }
            const int result = dialog->result();
            dialog->hide();
            if (accepted)
                *accepted = result == QDialog::Accepted;
            return result;
        };
        w->popPopup();
        ASSERT_EQ(testsupport::withoutMark(w->itemCapacity->text()), form->InterfaceTexts[tx::cp1]);
        ASSERT_TRUE(w->itemCapacity->isEnabled());
        w->itemCapacity->trigger();
        answer = nullptr;
    }
};

} // namespace

TEST_F(CapacitySetting, WithoutCapacityTheWindowIsAsItAlwaysWas)
{
    const QString body = "[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\nALPHABLEND=100\r\nTOTRAY=NO\r\n"
                         "BIGMONITOR=YES\r\nTOPMONITOR=YES\r\n[LANGUAGE]\r\nLANG=Rus_mnt.ini\r\n";
    config(body);
    TFormMonitor *w = startWithCount(5000);
    ASSERT_NE(w, nullptr);
    const Look look = lookOf(w);
    EXPECT_EQ(look.text, "05:  5000");
    EXPECT_EQ(look.hint, "Five");
    EXPECT_EQ(look.drawn(), QColor(0x30, 0xff, 0x30));
    EXPECT_TRUE(look.oneColour());
    EXPECT_EQ(look.barLit, 0);
    EXPECT_EQ(w->Value->bar(), std::nullopt);
    EXPECT_TRUE(balloons.isEmpty());
    EXPECT_TRUE(dialogs.isEmpty());
    form.reset();
    // Nothing of the capacity was written: no NEARFULL, no section.
    EXPECT_FALSE(configText().contains("NEARFULL"));
    EXPECT_FALSE(configText().contains("CAPACITY"));
}

TEST_F(CapacitySetting, SetFromTheMenuByKeyboardAndReadBackFromTheFile)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\n");
    TFormMonitor *w = startWithCount(120);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Value->text(), "05:   120");

    // Typed and saved with Enter: in the file at once, on the window at once, and the hall is full.
    bool accepted = false;
    typeCapacity(w, {QString("120"), Qt::Key_Return}, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(configText().contains("[CAPACITY]\r\n05=120\r\n")) << configText().toStdString();
    EXPECT_EQ(w->Value->text(), "05: 120/120");
    EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Full));
    EXPECT_EQ(w->Value->toolTip(), "Five: 120 из 120 (100%)");
    EXPECT_EQ(balloons, QStringList{QString::fromUtf8("Монитор Ovimetra | Зал 'Five' заполнен: 120 из 120.")});

    // Esc keeps what there was, whatever was typed.
    typeCapacity(w, {Qt::Key_Backspace, QString("5"), Qt::Key_Escape}, &accepted);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(configText().contains("05=120\r\n"));
    EXPECT_EQ(form->Capacity("05"), 120);

    // Out of range: told, the dialog stays with the number as typed; mended, it saves.
    for (const char *typed : {"0", "10000000", "-5", "-"}) {
        SCOPED_TRACE(typed);
        boxTexts.clear();
        typeCapacity(w, {QString(typed), Qt::Key_Return, Qt::Key_Escape}, &accepted);
        EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8(
                                "Поле 'Вместимость' принимает целые числа от 1 до 9999999. Настройки не сохранены.")});
        EXPECT_FALSE(accepted);
        EXPECT_EQ(form->Capacity("05"), 120);
    }
    boxTexts.clear();
    typeCapacity(w, {QString("0"), Qt::Key_Return, Qt::Key_Backspace, QString("200"), Qt::Key_Return}, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(boxTexts.size(), 1);
    EXPECT_TRUE(configText().contains("05=200\r\n"));
    EXPECT_EQ(w->Value->text(), "05: 120/200");
    EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Below));

    // Read back at the next start.
    form.reset();
    w = startWithCount(190);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(form->Capacity("05"), 200);
    EXPECT_EQ(w->Value->text(), "05: 190/200");
    EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Near));
    EXPECT_EQ(w->Value->toolTip(), "Five: 190 из 200 (95%)");

    // Emptied: no capacity; the key leaves the file and the window is as it always was.
    typeCapacity(w, {Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Return}, &accepted);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(ini::IniFile(path("config_mnt.ini")).valueExists("CAPACITY", "05"));
    EXPECT_EQ(form->Capacity("05"), std::nullopt);
    EXPECT_EQ(w->Value->text(), "05:   190");
    EXPECT_EQ(w->Value->toolTip(), "Five");
    EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Unlimited));
    EXPECT_EQ(lookOf(w).barLit, 0);
}

TEST_F(CapacitySetting, EveryBadValueInTheFileIsNamedOnceAndTheWindowGoesOnWithoutIt)
{
    for (const char *value : {"many", "0", "-5", "10000000", "99999999999", "12.5", "1e3"}) {
        SCOPED_TRACE(value);
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\n[CAPACITY]\r\n05=%1\r\n").arg(value));
        boxTexts.clear();
        TFormMonitor *w = startWithCount(37);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Файл настроек '%1', раздел [CAPACITY]: вместимость зала 05 "
                                                          "записана как '%2'. Запишите там целое число от 1 до 9999999 "
                                                          "или удалите эту строку. Пока окно зала показывает счет без "
                                                          "вместимости.")
                                            .arg(path("config_mnt.ini"), value)});
        EXPECT_EQ(w->Value->text(), "05:    37");
        EXPECT_EQ(w->Value->toolTip(), "Five");
        EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Unlimited));
        EXPECT_EQ(form->Capacity("05"), std::nullopt);
        // The file keeps what the operator wrote, to be mended there.
        EXPECT_TRUE(configText().contains(QString("[CAPACITY]\r\n05=%1\r\n").arg(value)));
        form.reset();
    }

    // A bad near line: named, and 90 is used. In English, with two bad values in one box.
    for (const char *value : {"x", "0", "101", "-1"}) {
        SCOPED_TRACE(value);
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\nNEARFULL=%1\r\n[LANGUAGE]\r\nLANG=Eng_mnt.ini\r\n"
                       "[CAPACITY]\r\n05=100\r\n07=none\r\n")
                   .arg(value));
        boxTexts.clear();
        TFormMonitor *w = startWithCount(90);
        ASSERT_NE(w, nullptr);
        const QString file = path("config_mnt.ini");
        EXPECT_EQ(boxTexts,
                  QStringList{QString("The settings file '%1', section [MAIN]: NEARFULL is written as '%2'. Write a whole "
                                      "number from 1 to 100 there: the percentage of the capacity from which a hall is "
                                      "near full. Until then 90 is used.\n\n"
                                      "The settings file '%1', section [CAPACITY]: the capacity of hall 07 is written as "
                                      "'none'. Write a whole number from 1 to 9999999 there, or remove that line. Until "
                                      "then the hall's window shows its count without a capacity.")
                                  .arg(file, value)});
        EXPECT_EQ(form->NEARFULL, 90);
        EXPECT_EQ(w->Value->text(), "05: 90/100");
        EXPECT_EQ(lookOf(w).drawn(), countColour(Fill::Near));
        EXPECT_EQ(w->Value->toolTip(), "Five: 90 of 100 (90%)");
        form.reset();
    }

    // Good near lines are taken; an empty capacity is none, without a word.
    for (const auto &[value, fill] : {std::pair{"100", Fill::Below}, std::pair{"1", Fill::Near}, std::pair{"95", Fill::Below}}) {
        SCOPED_TRACE(value);
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\nNEARFULL=%1\r\n[CAPACITY]\r\n05=100\r\n06=\r\n").arg(value));
        boxTexts.clear();
        TFormMonitor *w = startWithCount(90);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(boxTexts.isEmpty()) << boxTexts.join("|").toStdString();
        EXPECT_EQ(lookOf(w).drawn(), countColour(fill));
        EXPECT_EQ(form->Capacity("06"), std::nullopt);
        form.reset();
    }
}

TEST_F(CapacitySetting, ACountBelowZeroIsShownAsAlwaysAndItsHintHasNoCapacityFigures)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\n[CAPACITY]\r\n05=100\r\n");
    TFormMonitor *w = startWithCount(-5);
    ASSERT_NE(w, nullptr);
    const Look look = lookOf(w);
    EXPECT_EQ(look.text, "05:    -5");
    EXPECT_EQ(look.drawn(), countColour(Fill::Unlimited));
    EXPECT_EQ(look.barLit, 0);
    EXPECT_EQ(look.hint, "Five");
}

// The window's smallest size: the count, its capacity and the bar all within it.
TEST_F(CapacitySetting, TheLongestTextFitsTheSmallWindow)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\nBIGMONITOR=NO\r\n[CAPACITY]\r\n05=9999999\r\n");
    TFormMonitor *w = startWithCount(9999999);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), kSmallMonitor);
    EXPECT_EQ(w->Value->text(), "05: 9999999/9999999");
    const QString text = w->Value->text();
    EXPECT_GE(w->Value->cell(0).left(), 0);
    EXPECT_LE(w->Value->cell(int(text.size()) - 1).right(), w->Value->width());
    EXPECT_GE(w->Value->digitFont().pixelSize(), 8);
    EXPECT_GT(lookOf(w).barLit, w->width() - 2);
}

// On a real full disk: the capacity is refused naming the file; nothing changes.
TEST_F(CapacitySetting, AFileThatCannotBeWrittenKeepsTheCapacity)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    otherProgramDir = disk.path();
    writeAll(path("Languages/Rus_mnt.ini"), readAll(dir.filePath("Languages/Rus_mnt.ini")));
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\nALPHABLEND=100\r\nTOTRAY=NO\r\nBIGMONITOR=YES\r\n"
           "TOPMONITOR=YES\r\n[LANGUAGE]\r\nLANG=Rus_mnt.ini\r\n[RUNS]\r\n05=1\r\n[CAPACITY]\r\n05=100\r\n");
    TFormMonitor *w = startWithCount(50);
    ASSERT_NE(w, nullptr);
    const QByteArray before = readAll(path("config_mnt.ini"));
    ASSERT_TRUE(disk.fill());
    boxTexts.clear();
    bool accepted = true;
    typeCapacity(w, {Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace, QString("60"), Qt::Key_Return,
                     Qt::Key_Escape},
                 &accepted);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Невозможно записать файл настроек '%1'. Настройки не сохранены.")
                                        .arg(path("config_mnt.ini"))});
    EXPECT_EQ(form->Capacity("05"), 100);
    EXPECT_EQ(w->Value->text(), "05: 50/100");
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);
}
