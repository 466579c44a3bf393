// Full halls as the monitor tells them, on a real network thread against a scripted server on
// 127.0.0.1: a server killed and started again, a link cut and back, several halls filling in one
// update; and the capacities the server gives (command 0x34) against the monitor's own.

#include "monitor/capacity.h"
#include "monitor/formcapacity.h"
#include "monitor/texts.h"
#include "common/widgets/settingbox.h"
#include "platform/ini/inifile.h"

#include "fakeserver.h"
#include "monitorform_fixture.h"
#include "support/asuser.h"
#include "support/focuswalk.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

using namespace monitor;
using namespace testsupport;

namespace {

// What the scripted server says: its halls, the refusal its lists carry, and whether and how it
// answers the capacities.
class Site {
public:
    struct Hall {
        QString name;
        qint32 count = 0;
        qint32 state = 0;
    };
    enum class Capacities { Unknown, None, Given };

    void set(const QString &id, const QString &name, qint32 count, qint32 state = 0)
    {
        std::lock_guard<std::mutex> l(mutex_);
        halls_[id] = {name, count, state};
    }
    void count(const QString &id, qint32 count, qint32 state = 0)
    {
        std::lock_guard<std::mutex> l(mutex_);
        halls_[id].count = count;
        halls_[id].state = state;
    }
    // Every hall at once, as one polling round gives them.
    void every(qint32 count, qint32 state)
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto &[id, hall] : halls_) {
            hall.count = count;
            hall.state = state;
        }
    }
    void refuse(qint32 code)
    {
        std::lock_guard<std::mutex> l(mutex_);
        refusal_ = code;
    }
    void capacities(Capacities mode, std::map<QString, qint32> values = {}, int nearFull = 90)
    {
        std::lock_guard<std::mutex> l(mutex_);
        mode_ = mode;
        capacities_ = std::move(values);
        nearFull_ = nearFull;
    }

    QByteArray reply(quint16 command) const
    {
        if (command == ovlink::CmdEditRight)
            return replyBlock(replyRecord(command, ovlink::StDone));
        if (command != ovlink::CmdHallList)
            return {};
        std::lock_guard<std::mutex> l(mutex_);
        QByteArray body;
        if (refusal_ != 0)
            body += refusalRecord(ovlink::CmdHallList, refusal_);
        for (const auto &[id, hall] : halls_)
            body += hallRecord(id.toLatin1().constData(), hall.count, hall.state, hall.name);
        body += endRecord();
        switch (mode_) {
        case Capacities::Unknown:   // what a server without the command answers
            body += replyRecord(ovlink::CmdCapacities, ovlink::StUnknown);
            break;
        case Capacities::None:
            break;
        case Capacities::Given:
            for (const auto &[id, hall] : halls_) {
                const auto it = capacities_.find(id);
                body += replyRecord(ovlink::CmdCapacities, ovlink::StDone,
                                    ovlink::EncodeCapacityRecord(
                                        {id, it == capacities_.end() ? 0 : it->second, quint8(nearFull_)}));
            }
            body += replyRecord(ovlink::CmdCapacities, ovlink::StEndOfList);
            break;
        }
        return replyBlock(body);
    }

private:
    mutable std::mutex mutex_;
    std::map<QString, Hall> halls_;
    qint32 refusal_ = 0;
    Capacities mode_ = Capacities::Unknown;
    std::map<QString, qint32> capacities_;
    int nearFull_ = 90;
};

class FullHallsTest : public MonitorFormTest {
protected:
    void SetUp() override
    {
        MonitorFormTest::SetUp();
        network = true;
        server.setReplier([this](quint16 command, const QByteArray &) { return site.reply(command); });
    }

    // The settings: the link to the scripted server, every hall's window open, and body.
    void settings(const QString &body)
    {
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=%1\r\n").arg(server.port()) + body);
    }
    // Starts beside a notification area, its balloons recorded, and opens every hall's window.
    void startAndOpen(int halls)
    {
        MonitorEnvironment e = env();
        e.trayAvailable = [] { return true; };
        e.balloonHoldMs = holdMs;
        e.balloon = [this](const QString &, const QString &message) {
            balloons.append(message);
            shownAt.push_back(std::chrono::steady_clock::now());
        };
        form = std::make_unique<TMainForm>(e);
        ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->actions().size() == halls + 2; }));
        form->ViewMonitor(menuItem(0));
        ASSERT_EQ(int(form->MonitorForms.size()), halls);
    }
    int lists() const
    {
        int n = 0;
        for (int c : server.commands())
            n += c == ovlink::CmdHallList;
        return n;
    }
    // Waits until the monitor has taken in a list the server gave after this call.
    bool nextList()
    {
        const int before = lists();
        return pumpUntil([&] { return lists() >= before + 2; });
    }

    FakeServer server;
    Site site;
    int holdMs = 10000;
    QStringList balloons;   // shown on the interface thread, read there
    std::vector<std::chrono::steady_clock::time_point> shownAt;
};

} // namespace

TEST_F(FullHallsTest, AServerKilledAndStartedAgainDoesNotTellAFullHallAgain)
{
    site.set("01", QString::fromUtf8("Лекторий"), 26);
    settings("[CAPACITY]\r\n01=20\r\n");
    startAndOpen(1);
    TFormMonitor *w = window("01");
    ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == "01: 26/20"; }));
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 1; }));
    EXPECT_EQ(balloons[0], QString::fromUtf8("Зал 'Лекторий' заполнен: 26 из 20."));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        server.stop();
        ASSERT_TRUE(pumpUntil([&] { return w->ErrorShown; }));
        // Started again: no count yet until its first polling round, and its lists are not refused.
        site.every(0, ovlink::code::NoData);
        server.start();
        ASSERT_TRUE(nextList());
        ASSERT_TRUE(pumpUntil([&] { return w->ErrorShown && w->Value->toolTip() == form->ErrorText(2512); }));
        // The first round: the hall is as full as it was.
        site.every(26, 0);
        ASSERT_TRUE(pumpUntil([&] { return !w->ErrorShown && w->Value->text() == "01: 26/20"; }));
        pump(100);
        EXPECT_EQ(balloons.size(), 1) << balloons.join(" / ").toStdString();
    }
}

TEST_F(FullHallsTest, ALinkCutAndBackDoesNotTellAFullHallAgain)
{
    holdMs = 200;
    site.set("01", QString::fromUtf8("Лекторий"), 26);
    site.set("02", QString::fromUtf8("Фойе"), 3);
    settings("[CAPACITY]\r\n01=20\r\n02=50\r\n");
    startAndOpen(2);
    TFormMonitor *w = window("01");
    ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == "01: 26/20" && balloons.size() == 1; }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        server.stop();
        ASSERT_TRUE(pumpUntil([&] { return w->ErrorShown; }));
        server.start();
        ASSERT_TRUE(nextList());
        ASSERT_TRUE(pumpUntil([&] { return !w->ErrorShown && w->Value->text() == "01: 26/20"; }));
        pump(100);
        EXPECT_EQ(balloons.size(), 1) << balloons.join(" / ").toStdString();
    }
    // Below the near line (18) and full again: told again.
    site.count("01", 10);
    ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == "01: 10/20"; }));
    site.count("01", 21);
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 2; }));
    EXPECT_EQ(balloons[1], QString::fromUtf8("Зал 'Лекторий' заполнен: 21 из 20."));
}

TEST_F(FullHallsTest, HallsFillingInOneUpdateAreToldInOneBalloonNamingEach)
{
    holdMs = 200;
    site.set("01", "A", 0);
    site.set("02", "B", 0);
    site.set("03", "C", 0);
    site.set("04", "D", 0);
    settings("[CAPACITY]\r\n01=1\r\n02=1\r\n03=1\r\n04=1\r\n");
    startAndOpen(4);
    ASSERT_TRUE(pumpUntil([&] { return window("03")->Value->text() == "03: 0/1"; }));
    site.count("01", 1);
    site.count("02", 2);
    site.count("03", 1);
    ASSERT_TRUE(pumpUntil([&] { return window("03")->Value->text() == "03: 1/1"; }));
    pump(100);
    ASSERT_EQ(balloons.size(), 1) << balloons.join(" / ").toStdString();
    EXPECT_EQ(balloons[0], QString::fromUtf8("Зал 'A' заполнен: 1 из 1.\nЗал 'B' заполнен: 2 из 1.\n"
                                             "Зал 'C' заполнен: 1 из 1."));

    // Empty again; the server killed, and started again with the halls full at its first round:
    // each hall's state comes back on its own, and one balloon names them all, in hall order.
    site.every(0, 0);
    ASSERT_TRUE(pumpUntil([&] { return window("02")->Value->text() == "02: 0/1"; }));
    server.stop();
    ASSERT_TRUE(pumpUntil([&] { return window("02")->ErrorShown; }));
    site.every(0, ovlink::code::NoData);
    server.start();
    ASSERT_TRUE(nextList());
    site.every(1, 0);
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 2; }));
    pump(100);
    EXPECT_EQ(balloons.size(), 2);
    EXPECT_EQ(balloons[1], QString::fromUtf8("Зал 'A' заполнен: 1 из 1.\nЗал 'B' заполнен: 1 из 1.\n"
                                             "Зал 'C' заполнен: 1 из 1.\nЗал 'D' заполнен: 1 из 1."));
}

TEST_F(FullHallsTest, ABalloonIsNotReplacedBeforeItCouldBeRead)
{
    holdMs = 300;
    site.set("01", "A", 0);
    site.set("02", "B", 0);
    settings("[CAPACITY]\r\n01=1\r\n02=1\r\n");
    startAndOpen(2);
    ASSERT_TRUE(pumpUntil([&] { return window("02")->Value->text() == "02: 0/1"; }));
    site.count("01", 1);
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 1; }));
    // The next hall fills while the first balloon is up: it waits for the hold to end.
    site.count("02", 1);
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 2; }));
    EXPECT_EQ(balloons, (QStringList{QString::fromUtf8("Зал 'A' заполнен: 1 из 1."),
                                     QString::fromUtf8("Зал 'B' заполнен: 1 из 1.")}));
    EXPECT_GE(shownAt[1] - shownAt[0], std::chrono::milliseconds(holdMs));
}

TEST_F(FullHallsTest, AFullHallLooksApartFromAHallInError)
{
    site.set("01", "A", 26);
    site.set("02", "B", 3, ovlink::code::NoData);
    settings("[CAPACITY]\r\n01=20\r\n02=20\r\n");
    startAndOpen(2);
    ASSERT_TRUE(pumpUntil([&] { return window("01")->Value->text() == "01: 26/20" && window("02")->ErrorShown; }));
    // Most of a full hall's face is its red field, the digits black; a hall in error keeps its
    // orange-red digits on black.
    auto share = [](TFormMonitor *w, const QColor &colour) {
        const QImage image = w->Value->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixelColor(x, y) == colour;
        return double(n) / (image.width() * image.height());
    };
    EXPECT_GT(share(window("01"), countColour(Fill::Full)), 0.5);
    EXPECT_GT(share(window("01"), Qt::black), 0.02) << "the digits";
    EXPECT_GT(share(window("02"), Qt::black), 0.5);
    EXPECT_GT(share(window("02"), errorColour()), 0.02);
    EXPECT_EQ(share(window("02"), countColour(Fill::Full)), 0.0);
}

TEST_F(FullHallsTest, TheServersCapacitiesHoldForEveryHallAndAnOlderServerLeavesTheMonitorsOwn)
{
    site.set("01", "A", 5);
    site.set("02", "B", 33);
    site.set("03", "C", -4);
    site.capacities(Site::Capacities::Given, {{"02", 40}, {"03", 10}}, 80);
    settings("NEARFULL=95\r\n[CAPACITY]\r\n01=10\r\n02=100\r\n");
    startAndOpen(3);
    const QByteArray file = readAll(path("config_mnt.ini"));
    TFormMonitor *a = window("01"), *b = window("02"), *c = window("03");
    // The server's: none for 01, 40 for 02 with its near line of 80 % (32).
    ASSERT_TRUE(pumpUntil([&] { return b->Value->text() == "02: 33/40"; }));
    EXPECT_TRUE(form->CapacitiesFromServer());
    EXPECT_EQ(a->Value->text(), "01:     5");
    EXPECT_EQ(a->Value->toolTip(), "A");
    EXPECT_EQ(b->Value->colour(), countColour(Fill::Near));
    EXPECT_EQ(b->Value->toolTip(), QString::fromUtf8("B: 33 из 40 (82%)"));
    // Below zero: no capacity figures in the window, none in its hint.
    EXPECT_EQ(c->Value->text(), "03:    -4");
    EXPECT_EQ(c->Value->toolTip(), "C");

    // The Capacity… item shows the server's and says where it is set; Enter closes it, nothing written.
    QString shown, note;
    bool editable = true;
    answer = [&](QDialog &d) {
        auto *dialog = qobject_cast<TFormCapacity *>(&d);
        if (!dialog)
            return 0;
        EXPECT_TRUE(testsupport::showActive(dialog));
        shown = dialog->Capacity->text();
        note = dialog->note ? dialog->note->text() : QString();
        editable = !dialog->Capacity->isReadOnly() || dialog->btnOk->isVisible();
        QTest::keyClicks(QApplication::focusWidget(), "77");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_FALSE(dialog->isVisible());
        return dialog->result();
    };
    b->popPopup();
    ASSERT_TRUE(b->itemCapacity->isEnabled());
    b->itemCapacity->trigger();
    answer = nullptr;
    EXPECT_EQ(shown, "40");
    EXPECT_EQ(note, form->InterfaceTexts[tx::cp8]);
    EXPECT_FALSE(editable);
    EXPECT_EQ(readAll(path("config_mnt.ini")), file);
    EXPECT_EQ(b->Value->text(), "02: 33/40");

    // A change in the server's hall directory reaches the window within one update.
    site.capacities(Site::Capacities::Given, {{"02", 30}, {"03", 10}}, 80);
    ASSERT_TRUE(pumpUntil([&] { return b->Value->text() == "02: 33/30"; }));
    EXPECT_TRUE(b->Value->field());
    ASSERT_TRUE(pumpUntil([&] { return balloons.size() == 1; }));
    EXPECT_EQ(balloons[0], QString::fromUtf8("Зал 'B' заполнен: 33 из 30."));

    // Servers that do not give them: the monitor's own capacities and near line.
    for (const Site::Capacities mode : {Site::Capacities::Unknown, Site::Capacities::None}) {
        site.capacities(Site::Capacities::Given, {{"02", 40}}, 80);
        ASSERT_TRUE(pumpUntil([&] { return b->Value->text() == "02: 33/40"; }));
        site.capacities(mode);
        ASSERT_TRUE(pumpUntil([&] { return b->Value->text() == "02: 33/100"; }));
        EXPECT_FALSE(form->CapacitiesFromServer());
        EXPECT_EQ(a->Value->text(), "01: 5/10");
        EXPECT_EQ(form->NearFull(), 95);
    }
}

TEST_F(FullHallsTest, CapacityKeysThatNameNoWindowAreNamedAtStart)
{
    network = false;
    config("[CAPACITY]\r\n1=100\r\n05=10\r\nabc=5\r\n05=20\r\n100=3\r\n");
    start();
    const QString file = path("config_mnt.ini");
    ASSERT_EQ(boxTexts.size(), 1);
    const QStringList told = boxTexts[0].split("\n\n");
    EXPECT_EQ(told, (QStringList{QString(form->InterfaceTexts[tx::cp9]).arg(file, "1", "01"),
                                 QString(form->InterfaceTexts[tx::cp10]).arg(file, "abc"),
                                 QString(form->InterfaceTexts[tx::cp11]).arg(file, "05", "10", "20"),
                                 QString(form->InterfaceTexts[tx::cp10]).arg(file, "100")}));
    EXPECT_TRUE(told[0].contains(QString::fromUtf8("ключ '1' не называет зал так, как его называют окна")));
    EXPECT_EQ(form->Capacity("05"), 10);
    EXPECT_EQ(form->Capacity("01"), std::nullopt);
}

TEST_F(FullHallsTest, ASettingsFolderThatTakesNoNewFileIsNamedWithTheReason)
{
    if (const QString why = rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    network = false;
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\n[LANGUAGE]\r\nLANG=Eng_mnt.ini\r\n");
    start();
    addHall("05", "Five");
    ASSERT_TRUE(pumpUntil([&] { return !form->popMonitor->isEmpty(); }));
    form->ViewMonitor(menuItem(2));
    TFormMonitor *w = window("05");
    ASSERT_NE(w, nullptr);
    // The file is anyone's to write, its folder only root's.
    const QByteArray before = readAll(path("config_mnt.ini"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("config_mnt.ini")).constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(programDir()).constData(), 0555), 0);
    {
        AsUser user({4711, 4711, {4711}, 022});
        ASSERT_TRUE(user.ok());
        answer = [&](QDialog &d) {
            if (auto *dialog = qobject_cast<TFormCapacity *>(&d)) {
                EXPECT_TRUE(testsupport::showActive(dialog));
                QTest::keyClicks(QApplication::focusWidget(), "50");
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                const int result = dialog->result();
                dialog->hide();
                return result;
            }
            return 0;
        };
        w->popPopup();
        w->itemCapacity->trigger();
        answer = nullptr;
    }
    ::chmod(QFile::encodeName(programDir()).constData(), 0700);
    ASSERT_EQ(boxTexts.size(), 1);
    EXPECT_EQ(boxTexts[0].toStdString(), QString("Cannot write the settings file '%1': no file can be made in the folder '%2' "
                                   "(access denied), and the settings file is written as a new file beside the old "
                                   "one. The settings were not saved. Give this user the right to write to that "
                                   "folder.")
                               .arg(path("config_mnt.ini"), QFileInfo(programDir()).absoluteFilePath())
                               .toStdString());
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);
    EXPECT_EQ(form->Capacity("05"), std::nullopt);
}
