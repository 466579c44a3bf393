#pragma once
// Steps of a test run from the event loop while the code under test waits in a window of its
// own (a preview, a print dialog): each step runs once its condition holds and the step before
// it has started, from a call of its own, so that it may open a dialog that waits in turn.
//
//     testsupport::Steps steps({{"preview shown", [] { return shown(); }, [] { press(Qt::Key_Tab); }},
//                               {"closed", ...}},
//                              [] { TReportView::ClosePreview(); });
//     view.Preview();                       // returns once a step closes the preview
//     EXPECT_EQ(steps.waitingFor(), "");    // every step ran

#include "support/pump.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <vector>

namespace testsupport {

class Steps : public QObject {
public:
    struct Step {
        QString name;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    // giveUp ends the wait of the code under test when a step's condition does not come within
    // timeoutMs: the modal dialogs open are cancelled first.
    Steps(std::vector<Step> steps, std::function<void()> giveUp, int timeoutMs = eventLimitMs)
        : steps_(std::move(steps)), giveUp_(std::move(giveUp)), timeoutMs_(timeoutMs)
    {
        connect(&poll_, &QTimer::timeout, this, &Steps::check);
        poll_.start(20);
        since_.start();
    }

    // The name of the step whose condition did not come; empty once every step has run.
    QString waitingFor() const { return next_ < steps_.size() ? steps_[next_].name : QString(); }

private:
    void check()
    {
        if (next_ >= steps_.size()) {
            poll_.stop();
            return;
        }
        if (since_.elapsed() > timeoutMs_) {
            poll_.stop();
            for (int i = 0; i < 10 && QApplication::activeModalWidget(); ++i) {
                if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                    d->reject();
                else
                    break;
            }
            if (giveUp_)
                QTimer::singleShot(0, this, giveUp_);
            return;
        }
        if (!steps_[next_].ready())
            return;
        const std::function<void()> act = steps_[next_].act;
        ++next_;
        since_.restart();
        if (act)
            QTimer::singleShot(0, this, act);
    }

    std::vector<Step> steps_;
    std::function<void()> giveUp_;
    int timeoutMs_;
    size_t next_ = 0;
    QTimer poll_;
    QElapsedTimer since_;
};

} // namespace testsupport
