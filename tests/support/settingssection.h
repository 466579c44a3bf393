#pragma once
// A settings group of the server's settings dialog under test: the main window made with a monitor
// service that only keeps its halls, the language files beside the program, boxes answered and
// kept, and one section of config_srv.ini read back.

#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/service/ovmettcpserver.h"
#include "support/tempdir.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// The real monitor service, not listening: the page reads its halls.
class HallsOnly : public server::MonitorService {
public:
    HallsOnly() : service_(1024, true) {}
    void AddAllowedIP(const QString &) override {}
    QStringList GetAllowedIPs() const override { return {}; }
    void RemoveAllowedIP(const QString &) override {}
    void RestartServer(int) override {}
    int StartServer(int) override { return 0; }
    void StopServer() override {}
    void AddOrUpdateMonitor(const QString &id, const QString &name, qint32 count, qint32 state) override
    {
        service_.Halls().AddOrUpdateMonitor(id, name, count, state);
    }
    void DeleteMonitor(const QString &) override {}
    void RenameMonitor(const QString &, const QString &) override {}
    server::TOvmetTCPServer *Service() override { return &service_; }

private:
    server::TOvmetTCPServer service_;
};

class SettingsSectionTest : public ::testing::Test {
protected:
    explicit SettingsSectionTest(QString section) : section_(std::move(section)) {}

    void SetUp() override
    {
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(program.filePath(QString("Languages/") + name), readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        common::setModalHandler([this](QDialog &d) {
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                messages << confirm->Label1->text();
            return 0;
        });
    }
    void TearDown() override { common::setModalHandler({}); }

    void config(const QString &body) { writeAll(program.filePath("config_srv.ini"), text::toCp1251(body)); }
    QString setting(const QString &key) const
    {
        return ini::IniFile(program.filePath("config_srv.ini")).readString(section_, key, "<none>");
    }
    std::unique_ptr<server::TMainForm> start()
    {
        server::ServerEnvironment e;
        e.programDir = program.path();
        e.workArea = [] { return QRect(0, 0, 1024, 738); };
        e.trayAvailable = [] { return false; };
        e.createMonitorService = [](server::TMainForm &) -> std::unique_ptr<server::MonitorService> { return std::make_unique<HallsOnly>(); };
        e.openDatabase = [](const QString &) { return std::optional<QString>(QString()); };
        return std::make_unique<server::TMainForm>(e);
    }
    QString log(server::TMainForm &form)
    {
        form.DrainLog();
        return form.RichView1->toPlainText();
    }

    QTemporaryDir program, runtime;
    QStringList messages;

private:
    QString section_;
};

} // namespace testsupport
