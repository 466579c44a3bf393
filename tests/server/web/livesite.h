#pragma once
// A site for the web side's whole-path tests and benchmark: a line of simulated controllers, one
// per hall, polled by the server's real loop; the hall totals into a hall registry after each
// round, as the main window computes them; the web service over that registry on 127.0.0.1.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "server/base/logsink.h"
#include "server/base/texts.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "server/web/webservice.h"
#include "support/onedoorsite.h"
#include "tools/controller-sim/controllersim.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace testsupport {

class LiveSite {
    // Before the loop, which holds their addresses.
    QTemporaryDir dir_;
    QString db_;
    server::HallRegistry &halls_;
    NullLog log_;
    common::InterfaceTexts texts_{server::serverLanguageKeys()};
    std::atomic<bool> stopped_{true};
    QStringList areaList_;
    QTimer countersTimer_, transTimer_;

public:
    static QString number(int i) { return siteNumber(i); }

    // halls halls of one controller each (door 1 from outside into the hall); counters every
    // intervalMs.
    LiveSite(int hallCount, int intervalMs, server::HallRegistry &registry) : halls_(registry)
    {
        OneDoorSite site;
        site.count = hallCount;
        site.hallWord = QStringLiteral("Зал");
        db_ = makeOneDoorSite(dir_.path(), line, site);
        const QString config = dir_.filePath(QStringLiteral("config_srv.ini"));
        server::LoopContext c;
        c.log = &log_;
        c.stopped = &stopped_;
        c.areaList = &areaList_;
        c.configPath = config;
        loop = std::make_unique<server::ServerLoop>(c, &countersTimer_, &transTimer_);
        loop->DatabaseDir = db_;
        loop->GETCOUNTS = true;
        loop->LoadAreas([this](const QString &id, const QString &name) {
            halls_.AddOrUpdateMonitor(id, name, 0, ovlink::code::NoData);
        });
        loop->BuildPortList();
        loop->LoadCounterCache();
        countersTimer_.setInterval(intervalMs);
        transTimer_.setInterval(3600000);
        loop->OnCountersPass = [this] {
            if (!loop->Started)
                return;
            const server::HallDoorQuery query = [this](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                return server::directory::HallDoors(loop->Database(), hall);
            };
            server::UpdateAreaCounts(areaList_, loop->ControllerCounterList.Snapshot(), query, halls_, log_, texts_);
            if (AfterTotals)
                AfterTotals();
        };
    }
    ~LiveSite()
    {
        if (loop->Running())
            loop->Stop();
    }

    // As the main window does: every hall without a count until the first round of the run, and
    // not valid once stopped; the web side is told at once (AfterTotals).
    bool Start()
    {
        halls_.EndCounts(true);
        if (AfterTotals)
            AfterTotals();
        stopped_ = false;
        return loop->Start();
    }
    void Stop()
    {
        loop->Stop();
        stopped_ = true;
        halls_.EndCounts(false);
        if (AfterTotals)
            AfterTotals();
    }
    // The hall's count as its controller's counters give it.
    void SetCount(int hall, int count)
    {
        line.setCounters(number(hall), {0, 0, std::uint32_t(count), 0, 0, 0, 0, 0});
    }

    sim::ControllerSim line;
    std::unique_ptr<server::ServerLoop> loop;
    // After each round's totals (the main window refreshes the web side there).
    std::function<void()> AfterTotals;

};

} // namespace testsupport
