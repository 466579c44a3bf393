/*
 * Tests the address dialog: its designed captions and size, the button texts after a language file
 * is applied, every key or button that closes it with the result returned, and F1 opening its help
 * topic while it stays open. ModalScope installs a modal handler that execModal calls in place of
 * a modal loop: the handler opens the form, waits until it is exposed, runs the case's action and
 * returns the form's result. Its destructor clears the handler, so no later test inherits it.
 */
#include "server/forms/ipform.h"

#include "common/language.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/modal.h"
#include "server/base/texts.h"
#include "platform/help/help.h"
#include "support/pump.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace {

struct ModalScope {
    explicit ModalScope(std::function<void(TIPForm &)> act)
    {
        common::setModalHandler([act](QDialog &d) {
            // The cast holds only because each dialog run while a scope lives is a TIPForm.
            auto &form = static_cast<TIPForm &>(d);
            // open() rather than exec(): the handler is the modal loop, so the action runs on the
            // shown form and result() read afterwards is what execModal returns.
            form.open();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&form, testsupport::eventLimitMs));
            act(form);
            return form.result();
        });
    }
    ~ModalScope() { common::setModalHandler({}); }
};

// Each key to whatever has the keyboard when it comes, as the desktop sends it.
void pressOnFocus(std::initializer_list<Qt::Key> keys)
{
    // Sending each key to the current focus makes Tab moves count: one Tab takes focus from the
    // line edit to Ok, two to Cancel, as the cases below expect.
    for (Qt::Key key : keys)
        QTest::keyClick(QApplication::focusWidget(), key);
}

} // namespace

TEST(IPForm, DesignedForm)
{
    TIPForm form;
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8("Добавить адрес"));
    EXPECT_EQ(form.size(), QSize(242, 76));
    EXPECT_EQ(form.lbl->text(), QString::fromUtf8("IP-адрес"));
    EXPECT_TRUE(form.lbl->font().bold());
    EXPECT_EQ(form.btnOk->text(), QString::fromUtf8("Ок"));
    EXPECT_EQ(form.btnCancel->text(), QString::fromUtf8("Отмена"));
    EXPECT_TRUE(form.IPValue->text().isEmpty());
}

// The buttons speak the program's language, as the settings dialog that opens it does.
TEST(IPForm, ButtonsFollowTheLanguage)
{
    // ApplyDialogTexts changes shared captions, so they are saved here and restored at the end,
    // leaving later tests the designed texts.
    const common::DialogTexts saved = common::dialogTexts();
    // The Russian file's Cancel caption differs from the designed "Отмена", so the check shows the
    // file's text really replaced it.
    for (const auto &[file, ok, cancel] : {std::tuple{"Eng_srv.ini", "Ok", "Cancel"},
                                           std::tuple{"Rus_srv.ini", "Ок", "Отменить"}}) {
        SCOPED_TRACE(file);
        common::InterfaceTexts texts(server::serverLanguageKeys());
        texts.load(QStringLiteral(OVI_SERVER_LANGUAGES "/") + QString::fromLatin1(file));
        common::ApplyDialogTexts(texts);
        TIPForm form;
        EXPECT_EQ(form.btnOk->text(), QString::fromUtf8(ok));
        EXPECT_EQ(form.btnCancel->text(), QString::fromUtf8(cancel));
    }
    common::setDialogTexts(saved);
}

TEST(IPForm, KeysAndButtons)
{
    struct Case {
        const char *name;
        std::function<void(TIPForm &)> act;
        int result;
    };
    const Case cases[] = {
        {"Enter", [](TIPForm &f) { QTest::keyClick(f.IPValue, Qt::Key_Return); }, QDialog::Accepted},
        {"keypad Enter", [](TIPForm &f) { QTest::keyClick(f.IPValue, Qt::Key_Enter); }, QDialog::Accepted},
        {"Esc", [](TIPForm &f) { QTest::keyClick(f.IPValue, Qt::Key_Escape); }, QDialog::Rejected},
        {"Ok button", [](TIPForm &f) { QTest::mouseClick(f.btnOk, Qt::LeftButton); }, QDialog::Accepted},
        {"Cancel button", [](TIPForm &f) { QTest::mouseClick(f.btnCancel, Qt::LeftButton); }, QDialog::Rejected},
        {"Tab to Ok, Enter", [](TIPForm &) { pressOnFocus({Qt::Key_Tab, Qt::Key_Return}); }, QDialog::Accepted},
        {"Tab to Cancel, Enter", [](TIPForm &) { pressOnFocus({Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return}); },
         QDialog::Rejected},
        {"Tab to Cancel, keypad Enter", [](TIPForm &) { pressOnFocus({Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Enter}); },
         QDialog::Rejected},
        {"Tab to Cancel, Space", [](TIPForm &) { pressOnFocus({Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Space}); },
         QDialog::Rejected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString typed;
        ModalScope scope([&](TIPForm &f) {
            // Focus must start in the line edit, so the typed address lands there and the Tab
            // sequences count from it.
            EXPECT_TRUE(f.IPValue->hasFocus());
            QTest::keyClicks(f.IPValue, "10.0.0.5");
            c.act(f);
            // Checked inside the handler, before the result is returned: every case, accepting or
            // not, must close the dialog.
            EXPECT_FALSE(f.isVisible());
        });
        TIPForm form;
        form.setWindowTitle("Caller's caption");
        EXPECT_EQ(common::execModal(form), c.result);
        // The typed address survives both accept and reject, since the caller reads IPValue after
        // execModal returns.
        EXPECT_EQ(form.IPValue->text(), "10.0.0.5");
    }
}

TEST(IPForm, F1OpensTheTopicAndLeavesTheDialogOpen)
{
    QStringList topics;
    // The recorder takes program and topic instead of opening help, so one F1 shows up as
    // "ServerOvimetra#Tuning".
    help::setRecorder([&](const QString &program, const QString &topic) { topics << program + "#" + topic; });
    ModalScope scope([](TIPForm &f) {
        QTest::keyClick(f.IPValue, Qt::Key_F1);
        EXPECT_TRUE(f.isVisible());
        // F1 left the dialog open, so Escape is needed to close it; hence Rejected is expected
        // below.
        QTest::keyClick(f.IPValue, Qt::Key_Escape);
    });
    TIPForm form;
    EXPECT_EQ(common::execModal(form), QDialog::Rejected);
    // Cleared before the local list goes out of scope, since the recorder holds it by reference.
    help::setRecorder({});
    EXPECT_EQ(topics, QStringList({"ServerOvimetra#Tuning"}));
}
