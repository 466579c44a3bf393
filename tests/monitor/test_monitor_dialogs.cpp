// The monitor's correction and settings dialogs shown as the operator sees them: keys sent to
// the focused control, and the port box's display.

#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"

#include "monitorform_fixture.h"
#include "support/focuswalk.h"

#include <QLineEdit>
#include <QSpinBox>

using namespace monitor;
using namespace testsupport;

namespace {

class MonitorDialogs : public MonitorFormTest {
protected:
    // F1 on every control of the shown dialog; the controls where it did not open topic.
    QStringList f1Misses(QWidget *dialog, const QString &topic)
    {
        EXPECT_TRUE(showActive(dialog));
        helps.clear();
        return pressOnEveryControl(dialog, Qt::Key_F1, [&] {
            const bool one = helps == QStringList{"MonitorOvimetra#" + topic};
            helps.clear();
            return one;
        });
    }
};

} // namespace

TEST_F(MonitorDialogs, F1FromEveryControlOpensTheDialogsSection)
{
    start();
    {
        TFormEditCounter &d = *form->FormEditCounter;
        EXPECT_EQ(f1Misses(&d, "IncDec").join(", ").toStdString(), "");
        EXPECT_GE(focusChain(&d).size(), 4) << "amount, signs and buttons";
        d.hide();
    }
    TFormOption d(form.get(), form.get());
    EXPECT_EQ(f1Misses(&d, "Tuning").join(", ").toStdString(), "");
    EXPECT_GE(focusChain(&d).size(), 9);
}


TEST_F(MonitorDialogs, ThePortIsGroupedWhileNotEditedAndSavedAsDigits)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=5000\r\n");
    start();
    TFormOption d(form.get(), form.get());
    ASSERT_TRUE(showActive(&d));
    const QString group = d.RzEdit2->locale().groupSeparator();
    ASSERT_FALSE(group.isEmpty());
    d.RzEdit1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == d.RzEdit1; }, 2000));
    EXPECT_EQ(d.RzEdit2->text(), "5" + group + "000");

    // Tab into the box: plain digits to edit; typed over and left with Tab: grouped again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), d.RzEdit2);
    EXPECT_EQ(d.RzEdit2->text(), "5000");
    QTest::keyClicks(QApplication::focusWidget(), "12345");
    EXPECT_EQ(d.RzEdit2->text(), "12345");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), d.RzEdit2);
    EXPECT_EQ(d.RzEdit2->text(), "12" + group + "345");
    EXPECT_EQ(d.RzEdit2->value(), 12345);

    // Saved with Enter: plain digits in the file.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(readAll(path("config_mnt.ini")).contains("PORT=12345\r\n"));
    EXPECT_EQ(form->PORT, 12345);
}
