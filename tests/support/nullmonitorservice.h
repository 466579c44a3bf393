#pragma once
// A monitor service for tests of the main window and its dialogs: keeps the allowed list and
// records what it was asked, never listens.

#include "server/app/environment.h"

#include <QList>
#include <QStringList>

namespace testsupport {

class NullMonitorService : public server::MonitorService {
public:
    void AddAllowedIP(const QString &ip) override
    {
        if (!allowed_.contains(ip))
            allowed_.append(ip);
    }
    QStringList GetAllowedIPs() const override { return allowed_; }
    void RemoveAllowedIP(const QString &ip) override { allowed_.removeAll(ip); }
    void RestartServer(int port) override { restartedPorts.append(port); }
    int StartServer(int port) override
    {
        startedPort = port;
        return 0;
    }
    void StopServer() override { stopped = true; }
    void AddOrUpdateMonitor(const QString &id, const QString &, qint32, qint32) override
    {
        if (!halls.contains(id))
            halls.append(id);
    }
    void DeleteMonitor(const QString &id) override { halls.removeAll(id); }
    void RenameMonitor(const QString &, const QString &) override {}
    void SetNearFull(int percent) override { nearFull = percent; }

    int startedPort = -1;
    QList<int> restartedPorts;
    bool stopped = false;
    QStringList halls;
    int nearFull = -1;   // the last near line given

private:
    QStringList allowed_;
};

} // namespace testsupport
