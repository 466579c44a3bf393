// The layers ServerOvimetra runs with: the database through its alias, the door-table upgrade,
// the lists and the main loop, and the monitor service.

#include "common/tables.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "server/app/environment.h"
#include "server/app/mainform.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/ovmettcpserver.h"

namespace server {
namespace {

// TOvmetTCPServer behind the main window's interface.
class MonitorServiceAdapter : public MonitorService {
public:
    MonitorServiceAdapter(TMainForm &form, const ServiceOptions &options) : service_(1024, true, options)
    {
        // Asked on connection threads; the window's handlers read only thread-safe state.
        service_.OnEditCheck = [&form](int command, const QString &text, int &code) {
            form.OnCanEdit(command, text, code);
        };
        service_.OnCorrection = [&form](const QString &hall, qint32 amount) { form.OnCorrectionRequest(hall, amount); };
    }
    void AddAllowedIP(const QString &ip) override { service_.AddAllowedIP(ip); }
    QStringList GetAllowedIPs() const override
    {
        QStringList ips;
        const_cast<TOvmetTCPServer &>(service_).GetAllowedIPs(ips);
        return ips;
    }
    void RemoveAllowedIP(const QString &ip) override { service_.RemoveAllowedIP(ip); }
    void RestartServer(int port) override { service_.RestartServer(port); }
    int StartServer(int port) override { return service_.StartServer(port); }
    void StopServer() override { service_.StopServer(); }
    void AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state) override
    {
        service_.Halls().AddOrUpdateMonitor(id, name, count, state);
    }
    void DeleteMonitor(const QString &id) override { service_.Halls().DeleteMonitor(id); }
    void RenameMonitor(const QString &id, const QString &name) override { service_.Halls().RenameMonitor(id, name); }
    void SetMonitorCapacity(const QString &id, qint32 capacity) override
    {
        service_.Halls().SetMonitorCapacity(id, capacity);
    }
    void SetNearFull(int percent) override { service_.Halls().SetNearFull(percent); }
    TOvmetTCPServer *Service() override { return &service_; }

private:
    TOvmetTCPServer service_;
};

} // namespace

ServerEnvironment makeServerEnvironment()
{
    return makeServerEnvironment(ServiceOptions());
}

ServerEnvironment makeServerEnvironment(const ServiceOptions &monitorService)
{
    ServerEnvironment env;
    env.openDatabase = [](const QString &alias) -> std::optional<QString> {
        tables::registerIndexTags();
        try {
            return db::AliasRegistry().directory(alias);
        } catch (const db::AliasFolderMissing &) {
            throw;   // told apart from an unknown name
        } catch (const db::DbError &) {
            return std::nullopt;
        }
    };
    // A door table that cannot be opened exclusively ends the program (the error leaves the
    // constructor); a failing step after that is passed over.
    env.upgradeDoorTable = [](TMainForm &form) { directory::UpgradeDoorTable(form.Loop->Database()); };
    env.upgradeAreaTable = [](TMainForm &form) { tables::upgradeAreaTable(form.DatabaseDir); };
    env.buildPortList = [](TMainForm &form) { form.Loop->BuildPortList(); };
    env.loadCounterCache = [](TMainForm &form) { form.Loop->LoadCounterCache(); };
    env.loadAreas = [](TMainForm &form) {
        form.TCPServer->SetNearFull(form.NEARFULL);
        form.Loop->LoadAreas(
            [&form](const QString &id, const QString &name) {
                // No data until the hall's first total: a monitor shows no believable 0 after a start.
                form.TCPServer->AddOrUpdateMonitor(id, name, 0, ovlink::code::NoData);
            },
            [&form](const QString &id, qint32 capacity) { form.TCPServer->SetMonitorCapacity(id, capacity); });
    };
    env.reloadAreaList = [](TMainForm &form) { form.Loop->LoadAreas({}); };
    env.createMonitorService = [monitorService](TMainForm &form) -> std::unique_ptr<MonitorService> {
        return std::make_unique<MonitorServiceAdapter>(form, monitorService);
    };
    env.startServer = [](TMainForm &form) { return form.Loop->Start(); };
    env.stopServer = [](TMainForm &form) { form.Loop->Stop(); };
    return env;
}

} // namespace server
