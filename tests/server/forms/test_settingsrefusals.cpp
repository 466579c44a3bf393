// The settings dialog refusing what the server could not use: each mistake typed into its field and
// Save pressed gives one whole message in the window's language naming the field as it is
// labelled; the focus is back in that field with its text selected, and the file is unchanged.
// Run again under Xvfb with a window manager (label x11), where the box really takes the focus.

#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/ini/inifile.h"
#include "server/app/mainform.h"
#include "server/forms/chainsettings.h"
#include "server/forms/formoption.h"
#include "server/forms/websettings.h"
#include "support/focuswalk.h"
#include "support/pump.h"
#include "support/settingssection.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QRegularExpression>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace server;
using testsupport::readAll;

namespace {

// The fixture opens the MAIN section through SettingsSectionTest and gives every test an alias
// file path, a registered alias and a modal handler. The handler answers each box shown during the
// test and collects the text of each confirm box into messages.
class SettingsRefusalsTest : public testsupport::SettingsSectionTest {
protected:
    SettingsRefusalsTest() : SettingsSectionTest(QStringLiteral("MAIN")) {}

    void SetUp() override
    {
        SettingsSectionTest::SetUp();
        // The variable is set to aliases() before any form is started, and TearDown unsets it
        // before the base TearDown runs, so no later test sees this path.
        qputenv("OVIMETRA_ALIASES", aliases().toLocal8Bit());
        // Registers the alias that the usual [DATABASE] section names, with the temporary base
        // directory as its folder.
        db::AliasRegistry().setDirectory("Ovimetra", base.path());
        // The boxes shown for real and answered with Enter on their focused button.
        common::setModalHandler([this](QDialog &d) {
            // The answer is deferred by a zero-delay timer so that it runs inside d.exec()'s own
            // event loop, once the box is shown. Run before exec, it would find nothing to answer,
            // and exec would block.
            QTimer::singleShot(0, &d, [this, &d] {
                // Waits up to eventLimitMs for the box to become the active window, as a window
                // manager makes it. Where that never happens, the box is activated by hand so the
                // key below reaches it.
                if (!testsupport::pumpUntil([&] { return QApplication::activeWindow() == &d; }, testsupport::eventLimitMs))
                    QApplication::setActiveWindow(&d);
                // Only confirm forms add to messages. Other dialogs are still answered but leave
                // no text, so the tests' message counts are counts of confirm boxes.
                if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                    messages << confirm->Label1->text();
                // Enter goes to whatever holds the focus, normally the box's default button. If
                // nothing holds it, Enter is sent to the box itself.
                QWidget *focus = QApplication::focusWidget();
                QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
            });
            // exec's result is handed back, so the code that raised the box sees the button that
            // Enter pressed.
            return d.exec();
        });
    }
    void TearDown() override
    {
        qunsetenv("OVIMETRA_ALIASES");
        SettingsSectionTest::TearDown();
    }
    // The alias file lives in the base fixture's program folder; the tests substitute this same
    // path into the expected alias messages.
    QString aliases() const { return program.filePath("aliases.ini"); }

    // The directory given to the registered aliases. It is removed when the fixture is destroyed.
    QTemporaryDir base;
};

// One row of the first test: the lines added to the usual file, the field to edit, the text to put
// in it, and the exact message Save must raise.
struct Mistake {
    const char *what;
    const char *settings;   // [MAIN], [WEB] and [CHAIN] lines beyond the usual ones
    const char *field;      // object name of the field typed into ("" leaves the fields as loaded)
    // Unused when field is empty, because nothing is typed then.
    QString typed;
    QString message;        // %1: the alias file
    const char *focus = nullptr;   // where the focus goes when not into the field typed into
};

} // namespace

TEST_F(SettingsRefusalsTest, EachMistakeIsRefusedInItsFieldAndNothingIsSaved)
{
    // Appended to every expected message. It starts with a space because it follows the refusal's
    // own sentence.
    const QString notSaved = QString::fromUtf8(" Настройки не сохранены.");
    const QString connectionField = QString::fromUtf8("Подключение (без пароля)");
    const std::vector<Mistake> cases = {
        {"an alias the alias file does not hold", "", "RzEdit1", "Nosuch",
         QString::fromUtf8("Имя базы данных 'Nosuch' в поле 'Имя базы данных' не найдено в файле имен баз данных '%1': "
                           "введите имя, которое там есть, или сначала впишите его в этот файл.")
             + notSaved},
        {"the page on the monitors' port", "", "WebPort", "1024",
         QString::fromUtf8("Порт 1024 в поле 'Порт (0 - выключена)' уже занят связью сервера с мониторами (поле 'Порт "
                           "обмена'): введите в поле 'Порт (0 - выключена)' другой порт.")
             + notSaved},
        {"the monitors on the page's port", "[WEB]\r\nPORT=8080\r\n", "RzEdit2", "8080",
         QString::fromUtf8("Порт 8080 в поле 'Порт обмена' уже занят страницей залов (поле 'Порт (0 - выключена)'): "
                           "введите в поле 'Порт обмена' другой порт.")
             + notSaved},
        {"a certificate without its key", "", "WebCertificate", "/etc/web.crt",
         QString::fromUtf8("Для HTTPS нужны оба поля, 'Сертификат (PEM)' и 'Закрытый ключ (PEM)': заполните поле "
                           "'Закрытый ключ (PEM)' или очистите оба.")
             + notSaved,
         "WebPrivateKey"},
        {"a page address that is none", "", "WebAddress", "300.1.1.1",
         QString::fromUtf8("Поле 'Адрес (пусто - все)' принимает IP-адрес этого компьютера, например 192.168.1.10, или "
                           "пусто (все адреса).")
             + notSaved},
        {"a site of 39 characters read from the file", "[CHAIN]\r\nSITE=north-hall-with-a-name-far-too-long-039\r\n"
                                                       "CONNECTION=dbname=chain\r\n",
         "", QString(),
         QString::fromUtf8("Имя филиала в поле 'Филиал (SITE)' длиной 39 знаков, а допускается не более 32: сократите его.")
             + notSaved},
        {"a site in Cyrillic", "[CHAIN]\r\nCONNECTION=dbname=chain\r\n", "ChainSite", QString::fromUtf8("Север"),
         QString::fromUtf8("Поле 'Филиал (SITE)' принимает от 1 до 32 латинских букв (A-Z, a-z), цифр и знаков '-' и '_': "
                           "введите имя филиала только из этих знаков.")
             + notSaved},
        {"a site without a connection", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "",
         QString::fromUtf8("Для сети филиалов нужны оба поля, 'Филиал (SITE)' и 'Подключение (без пароля)': заполните "
                           "поле 'Подключение (без пароля)' или очистите оба.")
             + notSaved},
        {"a connection string that is none", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "nonsense",
         QString::fromUtf8("Поле 'Подключение (без пароля)' не читается как строка подключения: введите пары "
                           "ключ=значение через пробел, например host=hq dbname=ovimetra user=site1, или адрес вида "
                           "postgresql://hq/ovimetra.")
             + notSaved},
        {"an unclosed quote", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "dbname='chain",
         QString::fromUtf8("Поле 'Подключение (без пароля)' не читается как строка подключения: введите пары "
                           "ключ=значение через пробел, например host=hq dbname=ovimetra user=site1, или адрес вида "
                           "postgresql://hq/ovimetra.")
             + notSaved},
        {"a misspelt key", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "dbname=chain usr=north",
         QString::fromUtf8("В поле 'Подключение (без пароля)' ключ 'usr' не известен PostgreSQL: исправьте его написание "
                           "или уберите его.")
             + notSaved},
        {"sslmode=maybe", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "host=hq dbname=chain sslmode=maybe",
         QString::fromUtf8("В поле 'Подключение (без пароля)' ключ sslmode не принимает значение 'maybe': введите одно из "
                           "значений disable, allow, prefer, require, verify-ca, verify-full.")
             + notSaved},
        {"sslmode=maybe in an address", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection",
         "postgresql://hq/chain?sslmode=maybe",
         QString::fromUtf8("В поле 'Подключение (без пароля)' ключ sslmode не принимает значение 'maybe': введите одно из "
                           "значений disable, allow, prefer, require, verify-ca, verify-full.")
             + notSaved},
        {"a port that is no number", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "host=hq port=fivefour",
         QString::fromUtf8("В поле 'Подключение (без пароля)' ключ port не принимает значение 'fivefour': введите одно из "
                           "значений целое число от 1 до 65535.")
             + notSaved},
        {"a password", "[CHAIN]\r\nSITE=north\r\n", "ChainConnection", "dbname=chain password=secret",
         QString::fromUtf8("Поле 'Подключение (без пароля)' не хранит пароль: уберите из него password=… и запишите пароль "
                           "в файл паролей libpq (~/.pgpass).")
             + notSaved},
    };
    // The file every case starts from. Its PORT=1024 is the monitors' port, which the second case
    // types into WebPort to collide with it.
    const QString usual = "[MAIN]\r\nPORT=1024\r\n[DATABASE]\r\nALIAS=Ovimetra\r\n";
    // One main form serves all cases; each case builds a fresh dialog on it.
    auto form = start();
    for (const Mistake &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the file to usual plus its own lines, so no case inherits another
        // case's edits.
        config(usual + QString::fromUtf8(c.settings));
        TFormOption dialog(form.get());
        // After the dialog completed the keys it shows.
        const QByteArray before = readAll(program.filePath("config_srv.ini"));
        // If the dialog is not shown and active, the keys below would go elsewhere, so the case
        // stops here.
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // An empty field name marks a value read from the file rather than typed: only the
        // 39-character site case does this. The field checked is then ChainSite, and nothing is
        // typed.
        QWidget *field = *c.field ? dialog.findChild<QWidget *>(c.field) : dialog.grpChain->ChainSite;
        ASSERT_TRUE(field);
        if (*c.field) {
            // The alias field is edited only after RzCheckBox1 is toggled with Space. The other
            // tests click the same box before setting an alias.
            if (field == dialog.RzEdit1) {
                dialog.RzCheckBox1->setFocus(Qt::TabFocusReason);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            }
            field->setFocus(Qt::TabFocusReason);
            // Ctrl+A then Delete empties the field the way a user would. An empty typed text, as
            // in "a site without a connection", therefore leaves the field empty.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
            // Text holding any character above U+007F, here only "Север", is pasted with Ctrl+V
            // from the clipboard; ASCII text is typed key by key.
            if (c.typed.contains(QRegularExpression("[^\\x{0}-\\x{7f}]"))) {
                QGuiApplication::clipboard()->setText(c.typed);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            } else {
                QTest::keyClicks(QApplication::focusWidget(), c.typed);
            }
        }
        // Keeps the widget that was typed into, because field may now move to the focus target. In
        // the certificate case the text goes into WebCertificate, but the focus is expected in
        // WebPrivateKey.
        const QWidget *typedInto = field;
        if (c.focus)
            field = dialog.findChild<QWidget *>(c.focus);
        // Cleared just before Save, so only boxes raised by this press are compared, and exactly
        // one is expected.
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        // Only the alias message holds %1, and it gets the alias file path. The other messages are
        // compared as written.
        EXPECT_EQ(messages, QStringList{c.message.contains("%1") ? c.message.arg(aliases()) : c.message});
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
        EXPECT_EQ(readAll(program.filePath("config_srv.ini")), before) << "nothing saved";
        // When the field has a focus proxy, the proxy is the widget expected to hold the focus.
        QWidget *inside = field->focusProxy() ? field->focusProxy() : field;
        EXPECT_EQ(dialog.focusWidget(), inside)
            << "focus on " << (dialog.focusWidget() ? dialog.focusWidget()->objectName().toStdString() : "");
        // With a window manager the keyboard itself comes back to the field once the box is gone.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            // Offscreen, the application-wide focus is not checked. Under xcb the test waits up to
            // eventLimitMs for the keyboard focus to return after the box closes.
            EXPECT_TRUE(testsupport::pumpUntil([&] { return QApplication::focusWidget() == inside; }, testsupport::eventLimitMs));
        }
        // Line edits must show their whole text selected, so the next keystroke replaces the
        // mistake.
        if (auto *edit = qobject_cast<QLineEdit *>(field)) {
            EXPECT_EQ(edit->selectedText(), edit->text()) << "the whole text selected";
            // A field that was typed into and still holds the focus keeps the text exactly as
            // typed.
            if (*c.field && field == typedInto) {
                EXPECT_EQ(edit->text(), c.typed) << "as typed";
            } else {
                // Otherwise there are two cases. WebPrivateKey was never filled, so its length is
                // 0. The site read from the file, "north-hall-with-a-name-far-too-long-039", must
                // show all 39 characters, not 32.
                EXPECT_EQ(edit->text().size(), *c.field ? 0 : 39) << "shown whole, never cut";
            }
        } else if (auto *box = qobject_cast<QSpinBox *>(field)) {
            EXPECT_EQ(box->text(), c.typed);
            EXPECT_TRUE(box->findChild<QLineEdit *>()->hasSelectedText());
        }
    }

    // Mended, the same dialog saves: a registered name, a whole connection (to a socket folder
    // that does not exist: nothing is reached).
    config(usual);
    // A second alias is registered so the mended dialog can switch to a name that is known.
    db::AliasRegistry().setDirectory("Other", base.path());
    TFormOption dialog(form.get());
    ASSERT_TRUE(testsupport::showActive(&dialog));
    // RzCheckBox1 is clicked before the alias is set, as in the cases above.
    dialog.RzCheckBox1->click();
    dialog.RzEdit1->setText("Other");
    dialog.grpChain->ChainSite->setText("north");
    // verify-full and 5433 are values the checks accept, where "maybe" and "fivefour" were refused
    // above.
    dialog.grpChain->ChainConnection->setText("host=" + program.filePath("nowhere")
                                              + " dbname=chain sslmode=verify-full port=5433");
    messages.clear();
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    // No box at all is expected; on failure the stray messages are printed.
    EXPECT_TRUE(messages.isEmpty()) << messages.join("\n").toStdString();
    // The file is read back, so the alias and site are proved to be written, not only accepted.
    EXPECT_EQ(ini::IniFile(program.filePath("config_srv.ini")).readString("DATABASE", "ALIAS", ""), "Other");
    EXPECT_EQ(ini::IniFile(program.filePath("config_srv.ini")).readString("CHAIN", "SITE", ""), "north");
}

// In English the same refusals are English sentences, the site's rule saying which letters.
TEST_F(SettingsRefusalsTest, RefusalsAreInTheWindowsLanguage)
{
    // LANG=Eng_srv.ini switches the windows to English. The CHAIN connection is already present,
    // so the site case faces only the character rule.
    config("[MAIN]\r\nPORT=1024\r\n[DATABASE]\r\nALIAS=Ovimetra\r\n[LANGUAGE]\r\nLANG=Eng_srv.ini\r\n"
           "[CHAIN]\r\nCONNECTION=dbname=chain\r\n");
    auto form = start();
    const struct {
        const char *field;
        QString typed, message;
    } cases[] = {
        {"ChainSite", QString::fromUtf8("Север"),
         "The field 'Site (SITE)' takes 1 to 32 Latin letters (A-Z, a-z), digits, '-' and '_': type the site's name in "
         "these characters only. The settings were not saved."},
        {"RzEdit1", "Nosuch",
         "The database name 'Nosuch' in the field 'Database name' is not in the database names file '" + aliases()
             + "': type a name listed there, or first add it to that file. The settings were not saved."},
        {"ChainConnection", "nonsense",
         "The field 'Connection (no password)' does not read as a connection string: type key=value pairs separated by "
         "blanks, for instance host=hq dbname=ovimetra user=site1, or an address like postgresql://hq/ovimetra. The "
         "settings were not saved."},
    };
    // Each case opens a fresh dialog on the same English main form.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        TFormOption dialog(form.get());
        ASSERT_TRUE(testsupport::showActive(&dialog));
        // The alias field is enabled and the site set to "north" first. For the ChainSite case the
        // next line then overwrites "north" with the Cyrillic text.
        dialog.RzCheckBox1->click();
        dialog.grpChain->ChainSite->setText("north");
        // All three fields named in cases are expected to be line edits; the cast result is used
        // without a check.
        qobject_cast<QLineEdit *>(dialog.findChild<QWidget *>(c.field))->setText(c.typed);
        messages.clear();
        QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
        // Exactly one box is expected, with the whole English sentence, including the closing "not
        // saved" sentence.
        EXPECT_EQ(messages, QStringList{c.message});
    }
}

namespace {

// The letter a caption was given, after its "&".
QChar letterOf(const QString &caption)
{
    // Only the first '&' counts. "&Save" gives 's'. A caption ending in '&', or having none, gives
    // a null QChar. "A&&B" gives '&'.
    const qsizetype at = caption.indexOf(u'&');
    return at >= 0 && at + 1 < caption.size() ? caption[at + 1].toLower() : QChar();
}

} // namespace

// The dialog's keys, in both languages: Esc cancels from any field, Enter in a field saves
// through Save's checks (a refused alias gets the keyboard back), Enter on a focused button
// presses it, and the buttons and boxes have letters of their own.
TEST_F(SettingsRefusalsTest, EnterSavesThroughTheChecksAndEscCancels)
{
    // Refused keeps the dialog open with one box. Saved and Cancelled close it without any box.
    enum Outcome { Saved, Cancelled, Refused };
    const struct {
        const char *focus;
        Qt::Key key;
        const char *alias;   // typed into the alias field first ("" leaves it)
        Outcome outcome;
    } cases[] = {
        {"spnNearFull", Qt::Key_Return, "", Saved},
        {"spnNearFull", Qt::Key_Enter, "", Saved},
        {"RzEdit1", Qt::Key_Return, "Other", Saved},
        {"ListLang", Qt::Key_Return, "", Saved},
        {"RzCheckBox3", Qt::Key_Return, "", Saved},
        {"RzEdit1", Qt::Key_Return, "Nosuch", Refused},
        {"RzEdit2", Qt::Key_Return, "Nosuch", Refused},
        {"btnCancel", Qt::Key_Return, "Other", Cancelled},
        {"RzEdit1", Qt::Key_Escape, "Other", Cancelled},
        {"RzEdit2", Qt::Key_Escape, "", Cancelled},
        {"ListIP", Qt::Key_Escape, "", Cancelled},
    };
    // Registered once, since both language passes type "Other" into the alias field.
    db::AliasRegistry().setDirectory("Other", base.path());
    // Each language gets its own main form, started after the file names that language.
    for (const char *language : {"Rus_srv.ini", "Eng_srv.ini"}) {
        const QString usual = QString("[MAIN]\r\nPORT=1024\r\n[DATABASE]\r\nALIAS=Ovimetra\r\n[LANGUAGE]\r\nLANG=%1\r\n")
                                  .arg(language);
        config(usual);
        auto form = start();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(language) + ", " + c.focus + ", " + std::to_string(int(c.key)) + ", " + c.alias);
            // The file is reset before every case, so a Saved case's NEARFULL=85 or alias does not
            // reach the next case's before snapshot.
            config(usual);
            TFormOption dialog(form.get());
            ASSERT_TRUE(testsupport::showActive(&dialog));
            QList<QChar> letters;
            // Every button whose caption has a word character must carry an '&' letter, and no two
            // buttons in the dialog may share one. Captions without word characters are skipped.
            for (QAbstractButton *b : dialog.findChildren<QAbstractButton *>()) {
                if (b->text().contains(QRegularExpression("\\w"))) {
                    const QChar l = letterOf(b->text());
                    EXPECT_FALSE(l.isNull()) << b->text().toStdString();
                    EXPECT_FALSE(letters.contains(l)) << b->text().toStdString();
                    letters << l;
                }
            }
            if (*c.alias) {
                dialog.RzCheckBox1->click();
                dialog.RzEdit1->setText(QString::fromLatin1(c.alias));
            }
            // NEARFULL is set to 85 in every case, so a Saved outcome can be proved by reading the
            // setting back.
            dialog.spnNearFull->setValue(85);
            QWidget *focus = dialog.findChild<QWidget *>(c.focus);
            focus->setFocus(Qt::TabFocusReason);
            // setFocus may only be recorded until the window is active, so the test waits for the
            // focus to really arrive before pressing the key.
            ASSERT_TRUE(testsupport::pumpUntil([&] { return focus->hasFocus(); }, testsupport::eventLimitMs));
            const QByteArray before = readAll(program.filePath("config_srv.ini"));
            messages.clear();
            // The key goes to the application's focus widget, which the wait above made the case's
            // field.
            QTest::keyClick(QApplication::focusWidget(), c.key);
            // Only a refusal leaves the dialog visible.
            EXPECT_EQ(dialog.isVisible(), c.outcome == Refused);
            EXPECT_EQ(messages.size(), c.outcome == Refused ? 1 : 0) << messages.join("\n").toStdString();
            if (c.outcome == Saved) {
                EXPECT_EQ(dialog.result(), QDialog::Accepted);
                EXPECT_EQ(setting("NEARFULL"), "85");
            } else {
                EXPECT_EQ(readAll(program.filePath("config_srv.ini")), before) << "nothing saved";
            }
            // A refused alias returns the focus to RzEdit1 with "Nosuch" selected, even when Enter
            // was pressed in RzEdit2.
            if (c.outcome == Refused) {
                EXPECT_EQ(dialog.focusWidget(), dialog.RzEdit1);
                // With a window manager the keyboard itself comes back to the field.
                if (QGuiApplication::platformName() == QLatin1String("xcb")) {
                    EXPECT_TRUE(testsupport::pumpUntil([&] { return QApplication::focusWidget() == dialog.RzEdit1; },
                                                       testsupport::eventLimitMs));
                }
                EXPECT_EQ(dialog.RzEdit1->selectedText(), "Nosuch");
            }
            // Cancel must reject the dialog. The file comparison above has already shown that a
            // cancel writes nothing.
            if (c.outcome == Cancelled) {
                EXPECT_EQ(dialog.result(), QDialog::Rejected);
            }
        }
    }
}
