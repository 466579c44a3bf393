#pragma once
// The monitor's main window in a temporary program directory with the shipped language files,
// its dialogs answered by the test, and a helper that pumps the interface thread's events.

#include "common/functions.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/modal.h"
#include "monitor/formmonitor.h"
#include "monitor/mainform.h"
#include "platform/help/help.h"
#include "platform/text/cp1251.h"
#include "support/caption.h"
#include "support/pump.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

class MonitorFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        for (const char *name : {"Rus_mnt.ini", "Eng_mnt.ini"})
            writeAll(dir.filePath(QString("Languages/") + name), readAll(QString(OVI_MONITOR_LANGUAGES "/") + name));
        common::setModalHandler([this](QDialog &d) {
            dialogs.append(d.metaObject()->className());
            if (auto *box = qobject_cast<QMessageBox *>(&d))
                boxTexts.append(box->text());
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d)) {
                boxTexts.append(confirm->Label1->text());
                boxTitles.append(confirm->windowTitle());
            }
            return answer ? answer(d) : 0;
        });
        help::setRecorder([this](const QString &program, const QString &topic) { helps.append(program + "#" + topic); });
    }
    void TearDown() override
    {
        form.reset();
        common::setModalHandler({});
        help::setRecorder({});
        common::setDialogTexts({});
        common::setMainWindow(nullptr);
    }

    QString path(const QString &name) const { return QDir(programDir()).filePath(name); }
    QString programDir() const { return otherProgramDir.isEmpty() ? dir.path() : otherProgramDir; }
    void config(const QString &body) { writeAll(path("config_mnt.ini"), text::toCp1251(body)); }
    QString configText() const { return text::fromCp1251(readAll(path("config_mnt.ini"))); }

    monitor::MonitorEnvironment env()
    {
        monitor::MonitorEnvironment e;
        e.programDir = programDir();
        e.workArea = [] { return QRect(0, 0, 1024, 768); };
        e.trayAvailable = [] { return false; };
        e.clientOptions.cycleMs = 20;
        e.clientOptions.watchdogMs = testsupport::eventLimitMs;   // the servers answer: only a failure waits it out
        e.taskIntervalMs = 20;
        e.startNetwork = network;
        return e;
    }
    void start() { form = std::make_unique<monitor::TMainForm>(env()); }

    // Runs the interface thread's events until cond holds; false after the timeout.
    template <class F>
    bool pumpUntil(F &&cond, int timeoutMs = testsupport::eventLimitMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void pump(int ms)
    {
        pumpUntil([] { return false; }, ms);
    }

    // The network thread's side: events fired from a thread of their own.
    void fromNetwork(const std::function<void(monitor::TMainForm &)> &fire)
    {
        std::thread t([&] { fire(*form); });
        t.join();
    }
    void addHall(const QString &id, const QString &name)
    {
        fromNetwork([&](monitor::TMainForm &f) { f.OnMonitorChange(id, name, 0, 0, 1); });
    }

    // Starts the main window, lists the hall 05 "Five" and opens its window; nullptr when the
    // window did not open.
    monitor::TFormMonitor *startWithHallWindow()
    {
        start();
        addHall("05", "Five");
        if (!pumpUntil([&] { return !form->popMonitor->isEmpty(); }))
            return nullptr;
        form->ViewMonitor(menuItem(2));
        return window("05");
    }

    QStringList menu() const
    {
        QStringList out;
        for (QAction *a : form->popMonitor->actions())
            out.append(a->isSeparator() ? QString("-") : withoutMark(a->text()));
        return out;
    }
    QAction *menuItem(int index) const { return form->popMonitor->actions().at(index); }
    monitor::TFormMonitor *window(const QString &id) const
    {
        for (monitor::TFormMonitor *w : form->MonitorForms)
            if (w->HallId == id)
                return w;
        return nullptr;
    }

    QTemporaryDir dir, runtime;
    QString otherProgramDir; // the program's folder elsewhere than dir (its language files copied there)
    bool network = false;
    std::unique_ptr<monitor::TMainForm> form;
    QStringList dialogs, boxTexts, boxTitles, helps;
    std::function<int(QDialog &)> answer;
};

} // namespace testsupport
