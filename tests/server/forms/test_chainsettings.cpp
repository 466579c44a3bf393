// The chain's settings: the [CHAIN] group of the settings dialog (what it refuses and writes) and
// the main window starting the shipper from them, with a bad value or a stop in the log while the
// server runs on.

#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/chain/shipper.h"
#include "server/forms/chainsettings.h"
#include "server/forms/formoption.h"
#include "server/service/ovmettcpserver.h"
#include "support/pump.h"
#include "support/settingssection.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace server;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Fixture for the [CHAIN] section; config, start, messages, setting, log and program come from
// SettingsSectionTest.
class ChainSettingsTest : public testsupport::SettingsSectionTest {
protected:
    ChainSettingsTest() : SettingsSectionTest(QStringLiteral("CHAIN")) {}
};

} // namespace

TEST_F(ChainSettingsTest, RefusesWhatCannotShipWritingNothing)
{
    // Only [MAIN] is written, so every case starts with the chain off and no [CHAIN] section on
    // disk.
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    // Each pair of values must give exactly one message box, move the focus to the field named in
    // focus, and leave the file unchanged.
    struct Case {
        const char *site, *connection;
        const char *message; // "": any message but libpq's own words
        const char *focus;
    } cases[] = {
        {"", "dbname=chain",
         "Для сети филиалов нужны оба поля, 'Филиал (SITE)' и 'Подключение (без пароля)': заполните поле 'Филиал (SITE)' "
         "или очистите оба. Настройки не сохранены.",
         "ChainSite"},
        {"north", "", "Для сети филиалов нужны оба поля, 'Филиал (SITE)' и 'Подключение (без пароля)': заполните поле "
                      "'Подключение (без пароля)' или очистите оба. Настройки не сохранены.",
         "ChainConnection"},
        {"north hall", "dbname=chain",
         "Поле 'Филиал (SITE)' принимает от 1 до 32 латинских букв (A-Z, a-z), цифр и знаков '-' и '_': введите имя "
         "филиала только из этих знаков. Настройки не сохранены.",
         "ChainSite"},
        {"north", "dbname=chain password=secret",
         "Поле 'Подключение (без пароля)' не хранит пароль: уберите из него password=… и запишите пароль в файл паролей "
         "libpq (~/.pgpass). Настройки не сохранены.",
         "ChainConnection"},
        {"north", "dbname='chain", "", "ChainConnection"},
    };
    // A fresh dialog per case, so neither the typed values nor the focus of one case carry into
    // the next.
    for (const Case &c : cases) {
        messages.clear();
        TFormOption dialog(form.get());
        dialog.show();
        dialog.grpChain->ChainSite->setText(c.site);
        dialog.grpChain->ChainConnection->setText(c.connection);
        dialog.btnSaveClick();
        // ASSERT rather than EXPECT, because the checks below read messages[0].
        ASSERT_EQ(messages.size(), 1) << c.site << " " << c.connection;
        // An empty expected message means the libpq parser refused the value: only the dialog's
        // own prefix is checked, and libpq's English wording must not appear.
        if (*c.message) {
            EXPECT_EQ(messages[0], QString::fromUtf8(c.message));
        } else {
            EXPECT_TRUE(messages[0].startsWith(QString::fromUtf8("Поле 'Подключение (без пароля)'"))) << messages[0].toStdString();
            EXPECT_FALSE(messages[0].contains("connection info string")) << "libpq's words stay out of the box";
        }
        EXPECT_EQ(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(), QString::fromLatin1(c.focus));
        // Checked after every refusal, so a refused save never writes SITE.
        EXPECT_EQ(setting("SITE"), "<none>");
    }
    // Both empty: off, and no section written.
    TFormOption dialog(form.get());
    dialog.btnSaveClick();
    EXPECT_FALSE(ini::IniFile(program.filePath("config_srv.ini")).sectionExists("CHAIN"));
    EXPECT_EQ(form->Chain, nullptr);
}

TEST_F(ChainSettingsTest, SavedSettingsStartShippingAndAStopIsOneLine)
{
    config("[MAIN]\r\nPORT=1024\r\n");
    auto form = start();
    // The host is a path in the temporary program directory where no server listens, so every pass
    // fails, and connect_timeout=2 keeps each attempt short.
    const QString connection = "host=" + program.filePath("nowhere") + " dbname=chain connect_timeout=2";
    {
        TFormOption dialog(form.get());
        dialog.grpChain->ChainSite->setText("north");
        dialog.grpChain->ChainConnection->setText(connection);
        dialog.btnSaveClick();
    }
    EXPECT_EQ(setting("SITE"), "north");
    EXPECT_EQ(setting("CONNECTION"), connection);
    ASSERT_NE(form->Chain, nullptr);
    // the connection as the log may name it: host, port, database and user
    const QString stopped = QStringLiteral("Сеть филиалов: отправка в базу %1 остановлена: ").arg(chain::LoggedConnection(connection));
    // The shipper runs in the background, so events are pumped until the first stop line shows up
    // or eventLimitMs runs out.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return log(*form).contains(stopped); }, testsupport::eventLimitMs))
        << log(*form).toStdString();
    // Two more passes that fail the same way add no line.
    const qint64 passes = form->Chain->Figures().passes;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            form->Chain->Wake();
            return form->Chain->Figures().passes >= passes + 2;
        },
        testsupport::eventLimitMs));
    // Those passes fail the same way, so the stop line must still appear exactly once.
    EXPECT_EQ(log(*form).count(stopped), 1) << "once, not at every try";
}

TEST_F(ChainSettingsTest, ABadValueInTheFileIsOneLineNamingTheKeyAndTheServerRunsOn)
{
    // Each case writes a [CHAIN] section the shipper must refuse at start: no Chain is made, and
    // the log gets one line naming the key and the configuration file.
    struct Case {
        const char *chain;
        const char *line;
    } cases[] = {
        {"SITE=north;drop\r\nCONNECTION=dbname=chain",
         "Сеть филиалов выключена: неверное значение ключа SITE в разделе [CHAIN] файла %1: имя филиала"},
        {"SITE=north\r\nCONNECTION=dbname=chain password=secret",
         "Сеть филиалов выключена: неверное значение ключа CONNECTION в разделе [CHAIN] файла %1: пароль не хранится"},
        {"SITE=north", "Сеть филиалов выключена: неверное значение ключа CONNECTION в разделе [CHAIN] файла %1: нужны оба ключа"},
        // Read by libpq but refused only when it connects: said at the start, not at every try.
        {"SITE=north\r\nCONNECTION=dbname=chain sslmode=maybe",
         "Сеть филиалов выключена: неверное значение ключа CONNECTION в разделе [CHAIN] файла %1: invalid sslmode value: \"maybe\""},
    };
    for (const Case &c : cases) {
        // Each case rewrites the whole file and starts a new form, so one case's section never
        // reaches the next.
        config(QStringLiteral("[MAIN]\r\nPORT=1024\r\n[CHAIN]\r\n") + QString::fromUtf8(c.chain) + "\r\n");
        auto form = start();
        EXPECT_EQ(form->Chain, nullptr);
        const QString text = log(*form);
        // The %1 in each expected line is filled with the configuration path the form itself
        // reports.
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.line).arg(form->ConfigPath()))) << text.toStdString();
        // The second case puts password=secret in the file, and the word must not reach the log
        // for any case.
        EXPECT_FALSE(text.contains("secret")) << "a password is never written to the log";
    }
}
