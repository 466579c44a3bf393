// The monitor's correction and settings dialogs shown as the operator sees them: keys sent to
// the focused control, and the port box's display.

#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"

#include "monitorform_fixture.h"
#include "support/focuswalk.h"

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

