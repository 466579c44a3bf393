#pragma once
// What the main window needs from outside the server core, behind seams.
//
// Every hook below has a do-nothing default, so tests drive start-up and shut-down without a
// database or a listening socket; makeServerEnvironment() gives the real ones.

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace server {

class TMainForm;
class TOvmetTCPServer;
struct ServiceOptions;

// The monitor service as the main window uses it (TOvmetTCPServer).
class MonitorService {
public:
    virtual ~MonitorService() = default;
    // Adds an address to the list of addresses allowed to correct; an address already listed
    // is ignored.
    virtual void AddAllowedIP(const QString &ip) = 0;
    virtual QStringList GetAllowedIPs() const = 0;
    virtual void RemoveAllowedIP(const QString &ip) = 0;
    // The port of the next start; a listening service keeps its socket.
    virtual void RestartServer(int port) = 0;
    // Starts listening; a port outside 0..65535 leaves the service not listening (result not 0,
    // no exception); a socket that cannot be opened throws std::runtime_error with its message.
    virtual int StartServer(int port) = 0;
    virtual void StopServer() = 0;
    // Registers or updates a hall of the registry offered to monitors.
    virtual void AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state) = 0;
    // Removes a hall from the registry; nothing when it is not there.
    virtual void DeleteMonitor(const QString &id) = 0;
    // Gives a registered hall a new name, its count and state kept.
    virtual void RenameMonitor(const QString &id, const QString &name) = 0;
    // A hall's capacity from the hall directory (0: none), and the near line of every hall;
    // monitors take both with their next hall list.
    virtual void SetMonitorCapacity(const QString &id, qint32 capacity) { Q_UNUSED(id) Q_UNUSED(capacity) }
    virtual void SetNearFull(int percent) { Q_UNUSED(percent) }
    // The real service behind the interface, whose hall registry the hall totals keep
    // current; none for a stand-in.
    virtual TOvmetTCPServer *Service() { return nullptr; }
};

struct ServerEnvironment {
    // --- Machine ---------------------------------------------------------------------------
    // Directory of the program's settings, Languages, connect.log and help. Empty: the places
    // common::ProgramPlacesOf finds for the executable (an installed one writes under ~/.config).
    QString programDir;
    // Work area of the primary screen (desktop without panels). Empty: QScreen::availableGeometry.
    std::function<QRect()> workArea;
    // Whether the desktop has a notification area. Empty: QSystemTrayIcon::isSystemTrayAvailable.
    std::function<bool()> trayAvailable;

    // --- Database (platform/db) --------------------------------------------------------------
    // Opens the database by its alias and returns its directory; std::nullopt when the alias is
    // unknown or the database cannot be opened; throws db::AliasFolderMissing when the alias is
    // registered only with folders that do not exist. Default: opened, no directory.
    std::function<std::optional<QString>(const QString &alias)> openDatabase;
    // Adds BLOCK_TIME numeric(3) and BLOCK_BEEP numeric(1), both 0 in every row, to a door table
    // without BLOCK_TIME; a failing statement is passed over; throws when the table exists but
    // cannot be opened exclusively. Default: nothing.
    std::function<void(TMainForm &form)> upgradeDoorTable;
    // Adds CAPACITY numeric(7) to a hall table without it (tables::upgradeAreaTable): throws
    // tables::UpgradeRefused when the rewrite is refused, db::DbError when the table cannot be
    // opened exclusively. Default: nothing.
    std::function<void(TMainForm &form)> upgradeAreaTable;
    // Names the serial ports of the unblocked controllers (creates PortList the first time,
    // reloads it afterwards) without opening them. Default: nothing.
    std::function<void(TMainForm &form)> buildPortList;
    // Loads ControllerCounterList. Default: nothing.
    std::function<void(TMainForm &form)> loadCounterCache;
    // Loads AreaList and registers its halls, their capacities and NEARFULL with the monitor
    // service. Default: nothing.
    std::function<void(TMainForm &form)> loadAreas;
    // Loads AreaList again after the halls were edited, leaving the registry alone. Default:
    // nothing.
    std::function<void(TMainForm &form)> reloadAreaList;

    // --- Monitor service (platform/net) -----------------------------------------------------
    // Creates the service, not listening, with its events bound to the form's handlers.
    // Default: no monitor service.
    std::function<std::unique_ptr<MonitorService>(TMainForm &form)> createMonitorService;

    // --- Web side ----------------------------------------------------------------------------
    // Tests: the web side binds a port the system picks, whatever [WEB] PORT says (read back
    // from Web->Port()).
    bool webAnyFreePort = false;

    // --- Polling (Start and Stop of the main loop) -------------------------------------------
    // Start as the menu item does; returns whether the server now runs. Default: stays stopped.
    std::function<bool(TMainForm &form)> startServer;
    // Stop as the menu item does, waiting for the worker with the interface kept alive.
    // Default: nothing.
    std::function<void(TMainForm &form)> stopServer;
};

// The real layers: the alias registry and table files, the door-table upgrade, the port, counter
// and hall lists, the monitor service and the main loop. What ServerOvimetra runs with.
ServerEnvironment makeServerEnvironment();
// The same with the monitor service meeting the network as options say (tests: 127.0.0.1 and a
// port the system picks, read back from TOvmetTCPServer::ListeningPort).
ServerEnvironment makeServerEnvironment(const ServiceOptions &monitorService);

} // namespace server
