#pragma once
// The real reports program in a folder of its own (its English language, its settings naming
// conninfo, report.xml with the definitions given), run with --run without a display from that
// folder. The test program defines OVI_REPORT_BINARY and OVI_REPORT_LANGUAGES.

#include "platform/ini/inifile.h"
#include "reports/app/reportfile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <vector>

namespace reporttest {

struct InstalledProgram {
    QTemporaryDir dir;
    QString binary;

    InstalledProgram(const QString &conninfo, const std::vector<reports::Report> &definitions)
    {
        binary = dir.filePath(QStringLiteral("ReportOvimetra"));
        QFile::copy(QStringLiteral(OVI_REPORT_BINARY), binary);
        QFile::setPermissions(binary, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir(dir.path()).mkpath(QStringLiteral("Languages"));
        QFile::copy(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"), dir.filePath(QStringLiteral("Languages/Eng_rpt.ini")));
        ini::IniFile config(dir.filePath(QStringLiteral("config_rpt.ini")));
        config.writeString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"), QStringLiteral("Eng_rpt.ini"));
        config.writeString(QStringLiteral("CHAIN"), QStringLiteral("CONNECTION"), conninfo);
        reports::ReportFile file(dir.filePath(QStringLiteral("report.xml")));
        file.open();
        for (const reports::Report &r : definitions)
            file.append(r);
        file.save();
    }
    // zone: the program's TZ; empty, the test's own.
    void start(QProcess &p, const QString &definition, const QString &output, const QByteArray &zone = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!zone.isEmpty())
            env.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
        // a temporary folder of its own, whose leftovers the test sees
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
        env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(binary, {QStringLiteral("--run"), definition, QStringLiteral("--output"), output});
    }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The hidden temporary files beside the outputs.
    QStringList temporaries() const { return QDir(dir.path()).entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden); }
    // The private folders left in its temporary folder.
    QStringList workFolders() const
    {
        return QDir(dir.filePath(QStringLiteral("tmp"))).entryList({QStringLiteral("ovimetra-export-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

} // namespace reporttest
