// Every way of the loop to a directory table the server's user may not read (a member of the
// folder's group, the table root's alone): the line names the table, the file, the reason in the
// program's language and what the folder's group needs.

#include "looptest.h"
#include "server/base/texts.h"
#include "server/loop/corrections.h"
#include "server/loop/daytables.h"
#include "server/loop/directorydata.h"
#include "server/loop/parameters.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "platform/db/sql.h"
#include "support/asuser.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

using namespace testsupport;

namespace {

class TableRefusals : public LoopTest {
protected:
    void SetUp() override
    {
        base.addController("05", "000005", 3);
        base.addDoor("05", "1", "01", "02");
        base.addArea("01", "Hall one");
        base.addArea("02", "Hall two");
        // The site's way: folder and tables the group's, but the one refused in each case.
        EXPECT_TRUE(share(base.path(), 02775));
        for (const QString &name : QDir(base.path()).entryList(QDir::Files))
            EXPECT_TRUE(share(base.file(name), 0664));
    }
    static bool share(const QString &path, mode_t mode)
    {
        const QByteArray p = QFile::encodeName(path);
        return ::chown(p.constData(), 0, 61000) == 0 && ::chmod(p.constData(), mode) == 0;
    }
    // The line the way gives with the table's file root's alone, run as a member of the group.
    QString refusedAs(const char *file, const std::function<QString()> &way)
    {
        const QString path = QDir(base.path()).filePath(QString::fromLatin1(file));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
        QString line;
        {
            AsUser member({61002, 61002, {61000}, 002});
            EXPECT_TRUE(member.ok());
            line = way();
        }
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0664), 0);
        return line;
    }
    QString lastLine() const
    {
        const QStringList lines = log.ordinary();
        return lines.isEmpty() ? QString() : lines.last();
    }

    TestDatabase base;
};

TEST_F(TableRefusals, EveryWayNamesTheFileTheReasonAndWhatTheGroupNeeds)
{
    if (const QString why = rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const auto parameters = [this] {
        server::CParameters p = server::DefaultParameters("05", 128, 128);
        return server::BuildParameters(base.path(), p, texts).message;
    };
    const auto corrections = [this] {
        db::Database d(base.path());
        server::BuildCorrectionTasks({{"01", 5}}, server::CorrectionSources::FromDatabase(d), log, texts);
        return lastLine();
    };
    const auto hallTotals = [this] {
        db::Database d(base.path());
        // As the main window asks: the layer's failure with the full path of what was refused.
        const server::HallDoorQuery query = [&](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
            try {
                return server::directory::HallDoors(d, hall);
            } catch (const db::DbError &e) {
                throw common::WithFullPath(e, base.path());
            }
        };
        server::HallRegistry registry;
        server::UpdateAreaCounts({"01"}, {server::CValue("05")}, query, registry, log, texts);
        return lastLine();
    };
    const auto download = [this] {
        // The download's doors of a controller: the line as the port logs it.
        server::DayTableStore store(base.path());
        try {
            store.Doors("05");
        } catch (const db::DbError &e) {
            return server::tableRefusal(texts, server::tx::nt3, e, QString());
        }
        return QStringLiteral("read");
    };
    QStringList areas{"01", "02"};
    QTimer countersTimer, transTimer;
    const auto halls = [&] {
        auto loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->LoadAreas({});
        return lastLine();
    };
    const auto counters = [&] {
        auto loop = makeLoop(&areas, &countersTimer, &transTimer, base);
        loop->LoadCounterCache();
        return lastLine();
    };
    const struct {
        const char *way;
        const char *file;
        const char *caption;
        std::function<QString()> run;
        const char *before;   // what the log line starts with
    } cases[] = {
        {"parameters, doors", "Sp_door.dbf", "Справочник дверей", parameters, ""},
        {"parameters, halls", "Sp_area.dbf", "Справочник залов", parameters, ""},
        {"corrections, doors", "Sp_door.dbf", "Справочник дверей", corrections, "! "},
        {"corrections, controllers", "Sp_count.dbf", "Справочник контроллеров", corrections, "! "},
        {"hall totals", "Sp_door.dbf", "Справочник дверей", hallTotals, "|! "},
        {"download", "Sp_door.dbf", "Справочник дверей", download, ""},
        {"hall list", "Sp_area.dbf", "Справочник залов", halls, "|! "},
        {"controller list", "Sp_count.dbf", "Справочник контроллеров", counters, "|! "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.way);
        log.clear();
        const QString expected =
            QString::fromUtf8("%1Невозможно открыть таблицу '%2': доступ запрещен (файл '%3'). Группе папки базы данных "
                              "нужны права на чтение и запись папки и ее файлов.")
                .arg(QString::fromUtf8(c.before), QString::fromUtf8(c.caption),
                     QDir(base.path()).filePath(QString::fromLatin1(c.file)));
        EXPECT_EQ(refusedAs(c.file, c.run).toStdString(), expected.toStdString());
    }
}

} // namespace
