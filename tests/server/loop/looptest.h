#pragma once
// The main loop of the loop tests: the fixture's log, texts, stop flag and settings file.

#include "loopfixture.h"
#include "server/loop/mainloop.h"

#include <QStringList>
#include <QTimer>

#include <memory>

namespace testsupport {

class LoopTest : public LinkTest {
protected:
    // A loop polling the listed halls of the database, with short pauses between passes.
    std::unique_ptr<server::ServerLoop> makeLoop(QStringList *areas, QTimer *countersTimer, QTimer *transTimer,
                                                 const TestDatabase &base)
    {
        server::LoopContext c;
        c.log = &log;
        c.texts = &texts;
        c.stopped = &stopped;
        c.areaList = areas;
        c.configPath = config;
        auto loop = std::make_unique<server::ServerLoop>(c, countersTimer, transTimer);
        loop->DatabaseDir = base.path();
        loop->WorkerPauseMs = 50;
        return loop;
    }
};

} // namespace testsupport
