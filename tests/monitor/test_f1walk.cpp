// F1 from every kind of control of the monitor's windows opens the window's help topic: the
// main window the contents, the settings dialog as the operator opens it, the correction dialog.

#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"
#include "monitorform_fixture.h"
#include "support/f1walk.h"

using testsupport::MonitorFormTest;

TEST_F(MonitorFormTest, F1AnswersFromEveryControlOfEveryWindow)
{
    start();
    form->show();
    testsupport::HelpTopicRecorder recorder;
    QStringList faults;
    auto walk = [&](QWidget &window, const QString &topic) {
        const std::string fault = testsupport::pressF1FromEveryKindOfControl(window, topic, recorder);
        if (!fault.empty())
            faults << QString::fromLatin1(window.metaObject()->className()) + QStringLiteral(": ")
                          + QString::fromStdString(fault);
    };
    walk(*form, QString());
    bool settings = false;
    answer = [&](QDialog &d) {
        settings = qobject_cast<monitor::TFormOption *>(&d) != nullptr;
        walk(d, settings ? "Tuning" : "<no topic>");
        return int(QDialog::Rejected);
    };
    form->itemSetupClick();
    EXPECT_TRUE(settings) << "the settings dialog did not open";
    monitor::TFormEditCounter correction;
    walk(correction, "IncDec");
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}
