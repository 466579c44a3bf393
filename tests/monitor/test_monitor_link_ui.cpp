// The monitor's windows on a real network thread talking to a scripted server on 127.0.0.1:
// the error display on a lost link and its recovery, the correction dialog's bytes on the
// wire and its messages, the right to correct, and the settings dialog's immediate effects.

#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"
#include "monitor/placement.h"
#include "platform/ini/inifile.h"

#include "fakeserver.h"
#include "monitorform_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace monitor;
using namespace testsupport;

namespace {

// Fixture whose scripted server answers the hall list with two halls and echoes correction and
// edit-right commands with a status byte; the two statuses are atomics so a test can change the
// server's answer between steps while the replier reads them. Every other command gets an empty
// reply.
class LinkUiTest : public MonitorFormTest {
protected:
    void SetUp() override
    {
        // The base setup runs first, so the fixture state it prepares exists before the network
        // flag and the replier are set on top of it.
        MonitorFormTest::SetUp();
        network = true;
        server.setReplier([this](quint16 command, const QByteArray &) -> QByteArray {
            switch (command) {
            case ovlink::CmdHallList:
                // Hall "05" carries count 37 and state 0, so it shows its count; hall "07" carries
                // state 2512, which the tests expect to put its window into error display from the
                // first list.
                return replyBlock(hallRecord("05", 37, 0, "Five") + hallRecord("07", 3, 2512, "Seven") + endRecord());
            case ovlink::CmdCorrect:
                // The status is sent as one byte, so only its low eight bits reach the wire.
                return replyBlock(replyRecord(ovlink::CmdCorrect, quint8(correctionStatus.load())));
            case ovlink::CmdEditRight:
                return replyBlock(replyRecord(ovlink::CmdEditRight, quint8(rightStatus.load())));
            default:
                return {};
            }
        });
        // The settings file is written after the server is set up, because it must name the port
        // that the server listens on.
        config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=%1\r\n").arg(server.port()));
    }

    // Starts and waits for the first hall list; opens every window.
    void startAndOpen()
    {
        start();
        // Four menu items are item 0, the separator and the two listed halls, so this waits until
        // the first hall list has been turned into menu entries before item 0 opens one window per
        // hall.
        ASSERT_TRUE(pumpUntil([&] { return form->popMonitor->actions().size() == 4; }));
        form->ViewMonitor(menuItem(0));
        ASSERT_EQ(form->MonitorForms.size(), 2u);
    }

    // Keeps only the recorded requests whose byte at index 4 is the correction command; in
    // correctionBytes that index is the body's second byte, after the three-byte lead and the
    // body's first byte. Requests of four bytes or fewer are skipped, so the index is never read
    // out of range.
    std::vector<QByteArray> corrections() const
    {
        std::vector<QByteArray> out;
        for (const QByteArray &r : server.requests())
            if (r.size() > 4 && quint8(r[4]) == ovlink::CmdCorrect)
                out.push_back(r);
        return out;
    }

    // The correction dialog answered with amount and sign.
    void answerCorrection(int amount, bool minus, int result = QDialog::Accepted)
    {
        // The values are captured by copy, so the callback stays valid after this helper returns.
        // Any dialog other than the correction dialog, such as the notice that follows a sent
        // correction, gets 0.
        answer = [=](QDialog &d) {
            if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
                dialog->CValue->setValue(amount);
                if (minus)
                    dialog->btnMinus->click();
                // The result is set on the dialog as well as returned, so code that reads result()
                // afterwards sees the same outcome as the caller of the answer.
                dialog->setResult(result);
                return result;
            }
            return 0;
        };
    }

    FakeServer server;
    // Both statuses start as done, so the server accepts corrections and grants the right until a
    // test sets a refusal.
    std::atomic<int> correctionStatus{ovlink::StDone};
    std::atomic<int> rightStatus{ovlink::StDone};
};

// Builds the exact request expected for a correction: a fixed five-byte body start, the two id
// characters, the amount as four bytes with the low byte first, then the CRC of the body with its
// low byte first, behind a fixed three-byte lead. For -25 the amount is 0xFFFFFFE7 as unsigned, so
// the four bytes are E7 FF FF FF.
QByteArray correctionBytes(const char *id, qint32 amount)
{
    // The length is given explicitly because the literal holds zero bytes, which would otherwise
    // end it early.
    QByteArray body("\x01\x32\x00\x06\x00", 5);
    body += id;
    for (int i = 0; i < 4; ++i)
        body.append(char((quint32(amount) >> (8 * i)) & 0xff));
    const quint16 crc = ovlink::Crc16(body);
    // The CRC covers only the body, not the lead in front of it.
    return QByteArray("\x06\x0D\x00", 3) + body + char(crc & 0xff) + char(crc >> 8);
}

} // namespace

TEST_F(LinkUiTest, WindowsShowTheLinkErrorAndRecoverWithTheirCounts)
{
    startAndOpen();
    TFormMonitor *five = window("05");
    TFormMonitor *seven = window("07");
    // The count is right-aligned after the id and colon: 37 is padded with four blanks to six
    // characters.
    EXPECT_EQ(five->Value->text(), "05:    37");
    EXPECT_FALSE(five->ErrorShown);
    EXPECT_TRUE(seven->ErrorShown);
    EXPECT_EQ(seven->Value->toolTip(), QString::fromUtf8("Ошибка получения данных от контроллера."));

    server.stop();
    // Stopping the server must reach the window through the network thread, so the test waits for
    // both the window's error display and a nonzero last error on the main form.
    ASSERT_TRUE(pumpUntil([&] { return five->ErrorShown && form->LastError != 0; }));
    EXPECT_EQ(five->Value->text(), "05: Error");
    EXPECT_EQ(five->Value->toolTip(), form->ErrorText(form->LastError));

    // A window opened during the error shows it, without the correction item.
    form->ViewMonitor(menuItem(2));
    ASSERT_EQ(window("05"), nullptr);
    // On the menu item of an open hall, the first call closes its window and the second opens a
    // new one while the link is still down.
    form->ViewMonitor(menuItem(2));
    five = window("05");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->Value->text(), "05: Error");
    // The new window reads Error from the link state, yet its ErrorShown flag stays false and its
    // correction item is disabled.
    EXPECT_FALSE(five->ErrorShown);
    EXPECT_FALSE(five->itemEdit->isEnabled());

    server.start();
    // The reconnect may take longer than an ordinary event, so this wait is given the test
    // support's event limit.
    ASSERT_TRUE(pumpUntil([&] { return form->LastError == 0 && five->Value->text() == "05:    37"; }, testsupport::eventLimitMs));
    EXPECT_EQ(five->Value->toolTip(), "Five");
    // Hall "07" keeps its own error display after the link recovers, because its record still
    // carries state 2512.
    EXPECT_TRUE(seven->ErrorShown) << "its own state stays";
    EXPECT_EQ(seven->Value->toolTip(), QString::fromUtf8("Ошибка получения данных от контроллера."));
}

TEST_F(LinkUiTest, ACorrectionIsSentFirstAndItsOutcomeShown)
{
    startAndOpen();
    TFormMonitor *five = window("05");

    // Opening the popup asks the server for the edit right; with the right granted, the correction
    // item is enabled.
    five->popPopup();
    EXPECT_TRUE(five->itemEdit->isEnabled());
    EXPECT_EQ(testsupport::withoutMark(five->itemEdit->text()), QString::fromUtf8("Корректирование счетчика"));
    EXPECT_EQ(testsupport::withoutMark(five->itemClose->text()), QString::fromUtf8("Закрыть"));

    // "-" and 25: -25 on the wire, then the notice.
    QString caption;
    answerCorrection(25, true);
    // The previous answer is copied before answer is replaced, so the wrapper can record the
    // caption and then hand the dialog on without calling itself.
    auto inner = answer;
    answer = [&](QDialog &d) {
        if (qobject_cast<TFormEditCounter *>(&d))
            caption = d.windowTitle();
        return inner(d);
    };
    five->itemEditClick();
    EXPECT_EQ(caption, QString::fromUtf8("Корректирование счетчика [05]"));
    ASSERT_EQ(corrections().size(), 1u);
    // The minus sign turns the amount 25 into -25 in the request's four amount bytes.
    EXPECT_EQ(corrections()[0], correctionBytes("05", -25));
    EXPECT_EQ(boxTexts.last(), QString::fromUtf8("Указанная коррекция вступит в силу после связи с контроллером."));
    EXPECT_EQ(boxTitles.last(), QString::fromUtf8("Сообщение"));

    // "+" and 25.
    answerCorrection(25, false);
    five->itemEditClick();
    ASSERT_EQ(corrections().size(), 2u);
    EXPECT_EQ(corrections()[1], correctionBytes("05", 25));

    // Refused by the server: its reason, not the notice.
    correctionStatus = ovlink::StRefused;
    boxTexts.clear();
    answerCorrection(7, false);
    five->itemEditClick();
    ASSERT_EQ(corrections().size(), 3u);
    EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8("Недостаточно прав.")});
    EXPECT_EQ(boxTitles.last(), QString::fromUtf8("Ошибка"));

    // 0, and Cancel: nothing sent, nothing shown.
    boxTexts.clear();
    // An amount of 0 that is accepted, and a dialog that is rejected, must each leave the request
    // count at three and show no box.
    answerCorrection(0, false);
    five->itemEditClick();
    answerCorrection(9, false, QDialog::Rejected);
    five->itemEditClick();
    EXPECT_EQ(corrections().size(), 3u);
    EXPECT_TRUE(boxTexts.isEmpty());
}

// The dialog shown for real and worked from the keyboard: at every opening the amount has the
// focus with its 0 selected and "+" is chosen, whichever way the last opening was left (Esc,
// Ok reached by Tab, "-" clicked and then Esc, "-" chosen and sent), so "5" and Enter send
// exactly +5.
TEST_F(LinkUiTest, EveryOpeningStartsOnTheAmountSoFiveAndEnterSendPlusFive)
{
    startAndOpen();
    TFormMonitor *five = window("05");
    five->popPopup();
    ASSERT_TRUE(five->itemEdit->isEnabled());

    // What each opening found, and what it does before it closes.
    struct Opening {
        QString focus, selected;
        bool plus = false;
    };
    std::vector<Opening> found;
    std::function<void(TFormEditCounter &)> act;
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(QApplication::focusWidget(), k, m); };
    // The dialog runs for real through exec(); the zero-delay timer queues the checks and the
    // keystrokes into exec's own event loop, after the dialog is shown, and its context &d drops
    // the call if the dialog is gone.
    answer = [&](QDialog &d) {
        QTimer::singleShot(0, &d, [&] {
            // When the desktop does not activate the dialog within the limit, it is activated by
            // hand, so that the focus widget read next belongs to the dialog.
            if (!pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs))
                QApplication::setActiveWindow(&d);
            if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
                // The state is recorded before act runs, so each opening shows what the previous
                // closing left behind, not what this one did.
                QWidget *focus = QApplication::focusWidget();
                found.push_back({focus ? focus->objectName() : QString("nothing"),
                                 dialog->CValue->findChild<QLineEdit *>()->selectedText(), dialog->btnAdd->isChecked()});
                act(*dialog);
            } else {
                // Any other dialog here is the notice shown after a sent correction; Return closes
                // it, so exec() does not wait forever.
                key(Qt::Key_Return);   // the notice
            }
        });
        // The real exec() result is returned, so itemEditClick sees whatever the keystrokes or
        // clicks chose.
        return d.exec();
    };
    const auto sendFive = [&](TFormEditCounter &) {
        // Typing 5 replaces the selected 0, so the amount becomes 5 and not 50 or 05.
        key(Qt::Key_5);
        key(Qt::Key_Return);
    };
    const std::vector<std::pair<const char *, std::function<void(TFormEditCounter &)>>> waysOut = {
        {"Esc after typing", [&](TFormEditCounter &) {
             key(Qt::Key_7);
             key(Qt::Key_Escape);
         }},
        {"Ok reached by Tab with nothing typed", [&](TFormEditCounter &d) {
             // Tab is pressed at most ten times to reach Ok; Space then presses it with the amount
             // still 0, which sends nothing.
             for (int i = 0; i < 10 && QApplication::focusWidget() != d.btnOk; ++i)
                 key(Qt::Key_Tab);
             key(Qt::Key_Space);
         }},
        {"\"-\" clicked, then Esc", [&](TFormEditCounter &d) {
             // The click goes through the dialog's window handle at the button's centre mapped
             // into dialog coordinates, as a desktop click would.
             QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {}, d.btnMinus->mapTo(&d, d.btnMinus->rect().center()));
             key(Qt::Key_Escape);
         }},
        {"\"-\" chosen with the mouse and 3 sent", [&](TFormEditCounter &d) {
             QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {}, d.btnMinus->mapTo(&d, d.btnMinus->rect().center()));
             d.CValue->setFocus(Qt::MouseFocusReason);
             // Ctrl+A selects the whole amount so that the 3 replaces it rather than joining it.
             key(Qt::Key_A, Qt::ControlModifier);
             key(Qt::Key_3);
             QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {}, d.btnOk->mapTo(&d, d.btnOk->rect().center()));
         }},
    };
    std::vector<QByteArray> expected;
    act = sendFive;
    five->itemEditClick();
    expected.push_back(correctionBytes("05", 5));
    for (const auto &[what, wayOut] : waysOut) {
        SCOPED_TRACE(what);
        act = wayOut;
        five->itemEditClick();
        // Only the way out whose name contains "sent" adds a correction, here -3.
        if (QString(what).contains("sent"))
            expected.push_back(correctionBytes("05", -3));
        act = sendFive;
        five->itemEditClick();
        expected.push_back(correctionBytes("05", 5));
        // The whole list is compared after every way out, so a stray or missing request shows at
        // the step that caused it.
        EXPECT_EQ(corrections(), expected);
    }
    // One first opening plus two openings per way out: with four ways, 1 + 2 * 4 = 9 records.
    ASSERT_EQ(found.size(), 2 * waysOut.size() + 1);
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].focus, "CValue");
        EXPECT_EQ(found[i].selected, "0");
        EXPECT_TRUE(found[i].plus);
    }
}

TEST_F(LinkUiTest, TheDialogClosesWithItsWindowAndSendsNothing)
{
    startAndOpen();
    answer = [&](QDialog &d) {
        if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
            dialog->CValue->setValue(10);
            // The hall leaves the list while the dialog is open.
            form->CloseMonitorWindows("05");
            return int(QDialog::Accepted);
        }
        return 0;
    };
    window("05")->itemEditClick();
    // The pump gives any queued send or notice the chance to happen before the checks.
    pump(50);
    EXPECT_TRUE(corrections().empty());
    EXPECT_TRUE(boxTexts.isEmpty());
    // Closing the window leaves the dialog rejected, whatever the answer returned.
    EXPECT_EQ(form->FormEditCounter->result(), QDialog::Rejected);
}

TEST_F(LinkUiTest, TheCorrectionItemFollowsTheServersRight)
{
    startAndOpen();
    TFormMonitor *five = window("05");
    rightStatus = ovlink::StRefused;
    five->popPopup();
    // A refused right disables the item at this opening; a granted right enables it again at the
    // next one.
    EXPECT_FALSE(five->itemEdit->isEnabled());
    rightStatus = ovlink::StDone;
    five->popPopup();
    EXPECT_TRUE(five->itemEdit->isEnabled());
    EXPECT_FALSE(window("07")->itemEdit->isEnabled()) << "in error display";
    window("07")->popPopup();
    // Hall "07" is in error display, so its item stays disabled even after a popup opened with the
    // right granted.
    EXPECT_FALSE(window("07")->itemEdit->isEnabled());
}

TEST_F(LinkUiTest, CorrectionDialogKeepsItsRangeAndSigns)
{
    start();
    TFormEditCounter &d = *form->FormEditCounter;
    // The exact maximum is left to the dialog; the cases only require that 1677721 is accepted and
    // that 16777215 and every longer number show the maximum.
    constexpr int kMax = TFormEditCounter::kMaxAmount;
    // A number typed above the maximum shows the maximum; no keystroke is silently dropped.
    const struct {
        const char *typed;
        int value;
    } amounts[] = {
        {"99999999", kMax}, {"16777216", kMax}, {"16777215", kMax}, {"1677721", 1677721},
        {"123456789012345678901", kMax}, {"25", 25},
    };
    for (const auto &c : amounts) {
        SCOPED_TRACE(c.typed);
        // Selecting all first makes each typed string replace the previous case's text.
        d.CValue->selectAll();
        QTest::keyClicks(d.CValue, c.typed);
        EXPECT_EQ(d.CValue->text(), QString::number(c.value));
        // interpretText commits the shown text to the spin box's value, which is then checked
        // apart from the text.
        d.CValue->interpretText();
        EXPECT_EQ(d.CValue->value(), c.value);
    }
    // A value set from code above the maximum is clamped to the maximum as well.
    d.CValue->setValue(kMax + 5);
    EXPECT_EQ(d.CValue->value(), kMax);

    // Mouse clicks on the signs, from "+" chosen as each correction starts: the sign clicked last
    // is the one chosen, however often it was clicked ('d' is a double click on "-").
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, testsupport::eventLimitMs));
    const struct {
        const char *clicks;
        bool minus;
    } signs[] = {
        {"-", true}, {"--", true}, {"d", true}, {"dd", true}, {"+", false}, {"++", false}, {"-+", false}, {"+-", true},
    };
    for (const auto &c : signs) {
        SCOPED_TRACE(c.clicks);
        // Each sequence starts from "+" chosen, as each correction does; for example "-+" ends on
        // "+", and "+-" ends on "-".
        d.btnAdd->setChecked(true);
        d.btnMinus->setChecked(false);
        for (const char *k = c.clicks; *k; ++k) {
            // Through the window, as the desktop delivers them: a double click is two presses.
            QRadioButton *sign = *k == '+' ? d.btnAdd : d.btnMinus;
            const QPoint at = sign->mapTo(&d, sign->rect().center());
            if (*k == 'd')
                QTest::mouseDClick(d.windowHandle(), Qt::LeftButton, {}, at);
            else
                QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {}, at);
        }
        EXPECT_EQ(d.btnMinus->isChecked(), c.minus);
        EXPECT_EQ(d.btnAdd->isChecked(), !c.minus);
    }
    d.hide();
}

TEST_F(LinkUiTest, SettingsDialogRefusesBadValuesAndWritesNothing)
{
    // A fixed port of 5000 gives the dialog a known starting value to check.
    config(QString("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=5000\r\n"));
    network = false;
    start();
    // The file's bytes are kept so every refused save and the cancel can be checked to leave it
    // untouched.
    const QByteArray before = readAll(path("config_mnt.ini"));
    struct Case { const char *address; int port; const char *message; };
    // Both cases are refused as IP addresses: one has only three parts, the other is a host name.
    const Case cases[] = {
        {"1.2.3", 5000, "Неверный IP-адрес."},
        {"server.local", 5000, "Неверный IP-адрес."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        boxTexts.clear();
        // A new dialog per case starts from the saved settings, which is why its port shows 5000
        // each time.
        TFormOption dialog(form.get());
        EXPECT_EQ(dialog.RzEdit2->value(), 5000);
        dialog.RzEdit1->setText(c.address);
        dialog.RzEdit2->setValue(c.port);
        // The language is changed as well, so the checks below also prove a refused save applies
        // no language.
        dialog.ListLang->setCurrentIndex(dialog.ListLang->findText("English (Eng_mnt.ini)"));
        dialog.btnSaveClick();
        EXPECT_EQ(boxTexts, QStringList{QString::fromUtf8(c.message)});
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(readAll(path("config_mnt.ini")), before);
        EXPECT_EQ(form->windowTitle(), QString::fromUtf8("Монитор Ovimetra")) << "language unchanged";
        EXPECT_EQ(form->PORT, 5000);
    }

    // Cancel after editing leaves everything as it was.
    TFormOption dialog(form.get());
    dialog.RzEdit1->setText("10.0.0.1");
    dialog.RzSpinEdit1->setValue(200);
    // After Cancel, neither the file nor the form's address or transparency take the edited
    // values.
    dialog.btnCancelClick();
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);
    EXPECT_EQ(form->IPSERVER, "127.0.0.1");
    EXPECT_EQ(form->ALPHABLEND, 100);
}

TEST_F(LinkUiTest, SavedSettingsTakeEffectAtOnce)
{
    // The second server lists no halls and answers nothing else, so a switch to it can be seen by
    // the hall windows closing.
    FakeServer other;
    other.setReplier([](quint16 command, const QByteArray &) -> QByteArray {
        return command == ovlink::CmdHallList ? replyBlock(endRecord()) : QByteArray();
    });
    startAndOpen();
    // The connection count is kept so the first save can be shown not to reconnect.
    const int connections = server.connections();

    // Nothing about the link changed: no reconnection.
    {
        TFormOption dialog(form.get());
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Настройки"));
        EXPECT_EQ(dialog.RzLabel1->text(), QString::fromUtf8("Прозрачность (25-255):"));
        EXPECT_TRUE(dialog.RzCheckBox7->isChecked());
        dialog.RzSpinEdit1->setValue(200);
        // The transparency and the big-window box do not touch the link.
        dialog.RzCheckBox7->setChecked(false);
        dialog.btnSaveClick();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    for (TFormMonitor *w : form->MonitorForms) {
        EXPECT_EQ(w->Alpha(), 200);
        // With the big-window box unchecked, every open window takes the small size at once.
        EXPECT_EQ(w->size(), kSmallMonitor);
    }
    pump(200);
    // After 200 ms the count of connections to the first server is unchanged, so no reconnection
    // happened.
    EXPECT_EQ(server.connections(), connections);

    // Big windows again, one of them at the bottom-right corner: it stays inside.
    window("05")->move(1024 - 115, 768 - 20);
    {
        TFormOption dialog(form.get());
        dialog.RzCheckBox7->setChecked(true);
        dialog.RzCheckBox9->setChecked(false);
        // With the stays-on-top box unchecked and the language set to English, the same save also
        // changes the window flags and the texts.
        dialog.ListLang->setCurrentIndex(dialog.ListLang->findText("English (Eng_mnt.ini)"));
        // Blanks around the address are dropped; a new port reconnects.
        dialog.RzEdit1->setText("  127.0.0.1 ");
        // A new port makes the monitor reconnect, now to the second server.
        dialog.RzEdit2->setValue(other.port());
        dialog.btnSaveClick();
        // The dialog's own title is already in English before it is destroyed.
        EXPECT_EQ(dialog.windowTitle(), "Settings") << "the dialog takes the new language at once";
    }
    EXPECT_EQ(window("05")->size(), kBigMonitor);
    // The grown window is pulled back so its right and bottom edges lie inside the 1024 by 768
    // screen.
    EXPECT_EQ(window("05")->pos(), QPoint(1024 - 165, 768 - 30));
    EXPECT_FALSE(window("05")->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form->windowTitle(), "Ovimetra Monitor");
    EXPECT_EQ(testsupport::withoutMark(form->BtnExit->text()), "Exit");
    ASSERT_TRUE(pumpUntil([&] { return other.connections() == 1; }));

    ini::IniFile settings(path("config_mnt.ini"));
    // The address is saved without its surrounding blanks.
    EXPECT_EQ(settings.readString("MAIN", "IPSERVER", ""), "127.0.0.1");
    EXPECT_EQ(settings.readString("MAIN", "PORT", ""), QString::number(other.port()));
    EXPECT_EQ(settings.readString("MAIN", "ALPHABLEND", ""), "200");
    EXPECT_EQ(settings.readString("MAIN", "BIGMONITOR", ""), "YES");
    EXPECT_EQ(settings.readString("MAIN", "TOPMONITOR", ""), "NO");
    EXPECT_EQ(settings.readString("LANGUAGE", "LANG", ""), "Eng_mnt.ini");
    EXPECT_EQ(form->PORT, other.port());
    // The other server lists no halls: the windows' halls leave the menu and the windows close.
    ASSERT_TRUE(pumpUntil([&] { return form->MonitorForms.empty() && form->popMonitor->isEmpty(); }));
}

TEST_F(LinkUiTest, APortOfZeroIsSavedAndTheNetworkThreadKeepsItsServer)
{
    startAndOpen();
    const int connections = server.connections();
    {
        TFormOption dialog(form.get());
        dialog.RzEdit2->setValue(0);
        dialog.btnSaveClick();
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << "the box allows 0";
    }
    EXPECT_TRUE(boxTexts.isEmpty());
    // The port 0 is accepted by the dialog and written to the file as is.
    EXPECT_TRUE(readAll(path("config_mnt.ini")).contains("PORT=0\r\n"));
    EXPECT_EQ(form->PORT, 0);
    // The thread refused the port (2411) and goes on with the server it has.
    EXPECT_EQ(form->ClientThread->SetParams("127.0.0.1", 0, {}, {}, true), ovlink::code::BadParameter);
    // After 300 ms there is no new connection and both windows still show their counts, so the
    // thread kept its previous server.
    pump(300);
    EXPECT_EQ(server.connections(), connections);
    EXPECT_EQ(form->MonitorForms.size(), 2u);
    EXPECT_EQ(window("05")->Value->text(), "05:    37");
}

TEST_F(LinkUiTest, ThePortIsWrittenAsPlainDigits)
{
    network = false;
    start();
    TFormOption dialog(form.get());
    dialog.RzEdit2->setValue(50000);
    // The port is expected as plain digits, with no group separators.
    dialog.btnSaveClick();
    EXPECT_TRUE(readAll(path("config_mnt.ini")).contains("PORT=50000\r\n"));
    // Destroying the form and starting again proves that the saved value is read back as the same
    // number.
    form.reset();
    start();
    EXPECT_EQ(form->PORT, 50000);
}

TEST_F(LinkUiTest, LanguageListSelectsTheLastEntryNamingTheFile)
{
    // The backup file's name contains "Eng_mnt.ini", so two list entries match the saved language.
    writeAll(path("Languages/Eng_mnt.ini.bak_mnt.ini"), "[LANGUAGE]\r\nLANG=Backup\r\n");
    config("[LANGUAGE]\r\nLANG=Eng_mnt.ini\r\n");
    network = false;
    start();
    TFormOption dialog(form.get());
    // The list holds the two shipped files and the backup.
    ASSERT_EQ(dialog.ListLang->count(), 3);
    // Both names contain the value: the later entry wins.
    EXPECT_EQ(dialog.ListLang->currentText(), "Backup (Eng_mnt.ini.bak_mnt.ini)");
}

TEST_F(LinkUiTest, AMissingLangShowsTheTextsInUseAndASaveLeavesThemAlone)
{
    // The default "Ukr_mnt.ini" is not shipped: the built-in texts, the Russian file's, are in use.
    network = false;
    start();
    {
        TFormOption dialog(form.get());
        // The current entry is the one whose text contains "Rus_mnt.ini", the file whose texts are
        // built in.
        EXPECT_EQ(dialog.ListLang->currentText(), dialog.ListLang->itemText(dialog.ListLang->findText("Rus_mnt.ini", Qt::MatchContains)));
        dialog.btnSaveClick();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // Saving without choosing a language keeps the missing file's name in the settings.
    EXPECT_EQ(ini::IniFile(path("config_mnt.ini")).readString("LANGUAGE", "LANG", ""), "Ukr_mnt.ini");
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("Монитор Ovimetra"));
}

TEST_F(LinkUiTest, ShutDownWhileTheLinkIsBusyFreesNothingTheNetworkThreadStillUses)
{
    // Every hall list carries new counts, so the network thread keeps firing events while
    // the window goes away.
    std::atomic<int> counter{0};
    // Each hall-list reply carries new counts, and hall "07" flips between state 2512 and 0, so
    // every reply produces changes for the windows.
    server.setReplier([&](quint16 command, const QByteArray &) -> QByteArray {
        if (command != ovlink::CmdHallList)
            return {};
        const int n = ++counter;
        return replyBlock(hallRecord("05", n, 0, "Five") + hallRecord("07", -n, n % 2 ? 2512 : 0, "Seven")
                          + endRecord());
    });
    // Five rounds repeat start, open and destruction to make a late event meeting a destroyed
    // window more likely.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        startAndOpen();
        const int seen = counter;
        // At least three more lists must be answered after the windows open, so events are flowing
        // when the form is destroyed.
        ASSERT_TRUE(pumpUntil([&] { return counter > seen + 2; }));
        form.reset();
        // The global MainForm pointer is cleared with the form.
        EXPECT_EQ(MainForm, nullptr);
        pump(30);   // whatever was still queued for the window finds nothing
    }
}

TEST_F(LinkUiTest, TrayStartHidesTheWindowAndTheTrayBringsItBack)
{
    network = false;
    config("[MAIN]\r\nTOTRAY=YES\r\n");
    monitor::MonitorEnvironment e = env();
    // The tray is reported as available, so starting to the tray can hide the window.
    e.trayAvailable = [] { return true; };
    form = std::make_unique<TMainForm>(e);
    EXPECT_TRUE(form->itemRestore->isEnabled());
    form->show();
    QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);   // the first paint
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->itemRestore->isEnabled());
    // A click on the tray icon shows the window and disables the restore item.
    form->RzTrayIcon1LButtonDown();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->itemRestore->isEnabled());
    EXPECT_EQ(TMainForm::Picture(form->itemRestore), 40);
    form->close();
    EXPECT_FALSE(form->isVisible()) << "the close box hides to the tray";
    EXPECT_TRUE(form->itemRestore->isEnabled());
    form->itemRestoreClick();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->itemRestore->isEnabled());
}
