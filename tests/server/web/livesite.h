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
#include "tools/controller-sim/controllersim.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace testsupport {

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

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
    static QString number(int i) { return QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')); }

    // halls halls of one controller each (door 1 from outside into the hall); counters every
    // intervalMs.
    LiveSite(int hallCount, int intervalMs, server::HallRegistry &registry) : halls_(registry)
    {
        db_ = dir_.filePath(QStringLiteral("db"));
        QDir().mkpath(db_);
        for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
            tables::createTable(db_, *l);
        {
            db::Table counts = db::Table::open(db_, "Sp_count");
            db::Table doors = db::Table::open(db_, "Sp_door");
            db::Table areas = db::Table::open(db_, "Sp_area");
            for (int i = 1; i <= hallCount; ++i) {
                const QString nn = number(i), serial = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
                line.addController(nn, serial);
                counts.appendRow({db::Value(nn), db::Value("c" + nn), db::Value(serial), db::Value(3), db::Value(false)});
                doors.append({{doors.fieldIndex("NUM_COUNT"), db::Value(nn)},
                              {doors.fieldIndex("NUM_DOOR"), db::Value("1")},
                              {doors.fieldIndex("NUM_AREA_1"), db::Value("00")},
                              {doors.fieldIndex("NUM_AREA_2"), db::Value(nn)},
                              {doors.fieldIndex("DIRECTION"), db::Value(0)},
                              {doors.fieldIndex("LOCK"), db::Value(false)}});
                areas.append({{areas.fieldIndex("NUM_AREA"), db::Value(nn)},
                              {areas.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Зал ") + nn)},
                              {areas.fieldIndex("LOCK"), db::Value(false)}});
            }
        }
        const QString config = dir_.filePath(QStringLiteral("config_srv.ini"));
        ini::IniFile(config).writeString(QStringLiteral("SERIAL"), QStringLiteral("COM3"), line.devicePath());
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

    bool Start()
    {
        stopped_ = false;
        return loop->Start();
    }
    void Stop()
    {
        loop->Stop();
        stopped_ = true;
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
