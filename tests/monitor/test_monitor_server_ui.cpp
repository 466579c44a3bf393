// The monitor's main window against the real monitor service on 127.0.0.1: a hall's window
// shows its count and follows it, and a correction asked in the dialog reaches the service's
// correction handler.

#include "monitor/formeditcounter.h"
#include "server/service/ovmettcpserver.h"

#include "monitorform_fixture.h"

#include <QRadioButton>
#include <QSpinBox>

#include <mutex>

using namespace monitor;

namespace {

class ServerUiTest : public testsupport::MonitorFormTest {
protected:
    void SetUp() override
    {
        MonitorFormTest::SetUp();
        network = true;
        service.OnEditCheck = [](int, const QString &, int &code) { code = 0; };
        service.OnCorrection = [this](const QString &hall, qint32 amount) {
            std::lock_guard<std::mutex> l(mutex);
            corrections.push_back({hall, amount});
        };
        ASSERT_EQ(service.AddAllowedIP("127.0.0.1"), 0);
        service.Halls().AddOrUpdateMonitor("3", QString::fromUtf8("Малый зал"), 37, 0);
        service.Halls().AddOrUpdateMonitor("12", QString::fromUtf8("Фойе"), 5, 0);
        ASSERT_EQ(service.StartServer(0), 0);
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=%1\r\n[RUNS]\r\n03=1\r\n").arg(service.ListeningPort()));
    }
    void TearDown() override
    {
        MonitorFormTest::TearDown();
        service.StopServer();
    }

    server::ServiceOptions anyFreePort()
    {
        server::ServiceOptions o;
        o.anyFreePort = true;
        return o;
    }

    server::TOvmetTCPServer service{1024, true, anyFreePort()};
    std::mutex mutex;
    std::vector<std::pair<QString, qint32>> corrections;
};

} // namespace

TEST_F(ServerUiTest, AHallWindowFollowsItsCountAndACorrectionReachesTheServer)
{
    start();
    // The hall remembered under RUNS opens by itself once the server lists it.
    ASSERT_TRUE(pumpUntil([&] { return window("03") != nullptr; }));
    EXPECT_EQ(menu(), QStringList({QString::fromUtf8("Все мониторы"), "-", QString::fromUtf8("03-Малый зал"),
                                   QString::fromUtf8("12-Фойе")}));
    TFormMonitor *w = window("03");
    EXPECT_EQ(w->Value->text(), "03:    37");

    service.Halls().SetMonitorValue("3", 1234);
    ASSERT_TRUE(pumpUntil([&] { return w->Value->text() == "03:  1234"; }, testsupport::eventLimitMs));

    w->popPopup();
    ASSERT_TRUE(w->itemEdit->isEnabled());
    answer = [](QDialog &d) {
        if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
            dialog->CValue->setValue(6);
            dialog->btnMinus->click();
            return int(QDialog::Accepted);
        }
        return 0;
    };
    w->itemEditClick();
    {
        std::lock_guard<std::mutex> l(mutex);
        ASSERT_EQ(corrections.size(), 1u) << boxTexts.join("|").toStdString();
        EXPECT_EQ(corrections[0], (std::pair<QString, qint32>{"03", -6}));
    }
    EXPECT_EQ(boxTexts.last(), QString::fromUtf8("Указанная коррекция вступит в силу после связи с контроллером."));

    // A hall taken out of the registry leaves the menu and its window closes.
    service.Halls().DeleteMonitor("3");
    ASSERT_TRUE(pumpUntil([&] { return window("03") == nullptr && form->popMonitor->actions().size() == 3; }, testsupport::eventLimitMs));
}
