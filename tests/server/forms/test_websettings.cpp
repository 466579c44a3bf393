// The halls page's settings: the [WEB] group of the settings dialog (what it shows, refuses and
// writes) and the main window starting the page from them, with its address or its refusal in
// the log while the server runs on.

#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/forms/formoption.h"
#include "server/forms/websettings.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/webthread.h"
#include "support/pump.h"
#include "support/settingssection.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace server;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

class WebSettingsTest : public testsupport::SettingsSectionTest {
protected:
    WebSettingsTest() : SettingsSectionTest(QStringLiteral("WEB")) {}
};

} // namespace

TEST_F(WebSettingsTest, WarnsOfAnOpenPageAndWritesOnlyWhatIsSetUp)
{
    // The config has only [MAIN], so the dialog opens with WebPort at 0, the page off, and no
    // warning.
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    {
        // The dialog lives in its own scope so it is gone before the file and form->Web are
        // checked.
        TFormOption dialog(form.get());
        WebSettingsBox &web = *dialog.grpWeb;
        EXPECT_EQ(web.WebPort->value(), 0);
        EXPECT_TRUE(web.WebWarning->isHidden());
        // A port with neither an address nor a key shows the warning; setting either the address
        // or the key hides it again.
        web.WebPort->setValue(18080);
        EXPECT_FALSE(web.WebWarning->isHidden()) << "no key on every address";
        EXPECT_EQ(web.WebWarning->text(), QStringLiteral("Без ключа и на всех адресах: счета залов может читать любой в сети."));
        web.WebAddress->setText("127.0.0.1");
        EXPECT_TRUE(web.WebWarning->isHidden());
        web.WebAddress->clear();
        web.WebKey->setText("k1");
        EXPECT_TRUE(web.WebWarning->isHidden());
        // Nothing set up: a save writes no [WEB].
        web.WebPort->setValue(0);
        // Port 0 and no key, with the address already cleared, is the state that a save must turn
        // into no [WEB] section at all.
        web.WebKey->clear();
        dialog.btnSaveClick();
    }
    // The file on disk is read, not the dialog, to see what the save wrote.
    EXPECT_FALSE(ini::IniFile(program.filePath("config_srv.ini")).sectionExists("WEB"));
    EXPECT_EQ(form->Web, nullptr);
}

TEST_F(WebSettingsTest, RefusesHalfHttpsAndBadAddressesWritingNothing)
{
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    // Each case sets port 18080 plus these three fields, and expects exactly this one message with
    // the focus on the widget named by focus.
    struct Case {
        const char *address, *certificate, *key;
        const char *message;
        const char *focus;
    } cases[] = {
        {"", "/etc/web.crt", "", "Для HTTPS нужны оба поля, 'Сертификат (PEM)' и 'Закрытый ключ (PEM)': заполните поле 'Закрытый ключ (PEM)' "
         "или очистите оба. Настройки не сохранены.", "WebPrivateKey"},
        {"", "", "/etc/web.key", "Для HTTPS нужны оба поля, 'Сертификат (PEM)' и 'Закрытый ключ (PEM)': заполните поле 'Сертификат (PEM)' "
         "или очистите оба. Настройки не сохранены.", "WebCertificate"},
        {"300.1.1.1", "", "", "Поле 'Адрес (пусто - все)' принимает IP-адрес этого компьютера, например 192.168.1.10, или пусто (все "
         "адреса). Настройки не сохранены.", "WebAddress"},
        {"not an address", "", "", "Поле 'Адрес (пусто - все)' принимает IP-адрес этого компьютера, например 192.168.1.10, или пусто (все "
         "адреса). Настройки не сохранены.", "WebAddress"},
    };
    for (const Case &c : cases) {
        // Cleared for each case so the comparison sees only the message of this save.
        messages.clear();
        TFormOption dialog(form.get());
        dialog.show();
        dialog.grpWeb->WebPort->setValue(18080);
        dialog.grpWeb->WebAddress->setText(c.address);
        dialog.grpWeb->WebCertificate->setText(c.certificate);
        dialog.grpWeb->WebPrivateKey->setText(c.key);
        dialog.btnSaveClick();
        EXPECT_EQ(messages, QStringList{QString::fromUtf8(c.message)}) << c.address << c.certificate << c.key;
        EXPECT_EQ(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(),
                  QString::fromLatin1(c.focus));
        // Nothing is written on a refusal, not even the valid port 18080.
        EXPECT_EQ(setting("PORT"), "<none>");
    }
}

TEST_F(WebSettingsTest, SavedSettingsStartThePageAndItsAddressIsShown)
{
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    // A port of the loopback address that this test holds: taken, so the page stays off. Freed,
    // the same settings saved again start the page on it; when another program took it in
    // between (refused a second time), all of it is done again on another port.
    quint16 port = 0;
    // Runs at most 50 rounds and stops as soon as the page is running.
    for (int attempt = 0; attempt < 50 && !form->Web; ++attempt) {
        QTcpServer holder;
        // Port 0 lets the system choose a free loopback port; holder keeps it bound so the first
        // save's start is refused.
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
        port = holder.serverPort();
        {
            TFormOption dialog(form.get());
            dialog.grpWeb->WebPort->setValue(port);
            dialog.grpWeb->WebAddress->setText("127.0.0.1");
            dialog.grpWeb->WebKey->setText("k1");
            dialog.btnSaveClick();
        }
        // The settings are written even though the page could not start.
        EXPECT_EQ(setting("PORT"), QString::number(port));
        EXPECT_EQ(setting("ADDRESS"), "127.0.0.1");
        EXPECT_EQ(setting("KEY"), "k1");
        EXPECT_EQ(form->Web, nullptr);
        // The refusal names the port and the config file; the key's value must never appear in it.
        const QString refused = QStringLiteral("Страница залов выключена: порт %1 (ключ PORT раздела [WEB] в файле '%2') занят другой программой.")
                                    .arg(port)
                                    .arg(form->ConfigPath());
        EXPECT_EQ(log(*form).count(refused), 1) << log(*form).toStdString();
        EXPECT_FALSE(log(*form).contains("k1")) << "the key is never written to the log";

        // Freeing the port and saving again with key k2 should start the page. If it is still off,
        // the port was taken again, and the refusal must then be logged a second time. The loop
        // then retries with a new holder and port.
        holder.close();
        {
            TFormOption dialog(form.get());
            dialog.grpWeb->WebKey->setText("k2");
            dialog.btnSaveClick();
        }
        if (!form->Web) {
            ASSERT_EQ(log(*form).count(refused), 2) << "the page stays off only when its port is taken again";
        }
    }
    // After the loop, the page runs on the port of the last round.
    ASSERT_NE(form->Web, nullptr);
    EXPECT_EQ(form->Web->Port(), port);
    // The address shown is built from the saved ADDRESS and the port, ending in a slash; the log
    // and WebStatus both carry it.
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    EXPECT_TRUE(log(*form).contains(QStringLiteral("Страница залов открыта по адресу ") + url));
    ASSERT_NE(form->WebStatus, nullptr);
    EXPECT_EQ(form->WebStatus->text(), url);
    EXPECT_FALSE(log(*form).contains("k2"));
}

TEST_F(WebSettingsTest, AnUnreadableCertificateLeavesTheServerRunning)
{
    // LANG=Eng_srv.ini makes the log English. The certificate and key paths lie under /nowhere, so
    // reading the certificate fails at start.
    config("[MAIN]\r\nPORT=1024\r\n[WEB]\r\nPORT=1\r\nADDRESS=127.0.0.1\r\nCERTIFICATE=/nowhere/web.crt\r\n"
           "PRIVATEKEY=/nowhere/web.key\r\n[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n");
    auto form = start();
    EXPECT_EQ(form->Web, nullptr);
    // The expected text stops after "could not be read: ", so the check matches whatever reason
    // follows, while the form stays up with Web null.
    EXPECT_TRUE(log(*form).contains(QStringLiteral("The halls page is off: the file '/nowhere/web.crt' (key CERTIFICATE of "
                                                   "section [WEB] in the file '%1') could not be read: ")
                                        .arg(form->ConfigPath())))
        << log(*form).toStdString();
}
