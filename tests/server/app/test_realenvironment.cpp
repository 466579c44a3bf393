// The server on its real layers, in process: the database by its alias, the door-table upgrade,
// packing at start, the lists, the monitor service listening on PORT, and a run against
// simulated controllers that polls them, computes hall totals and fills today's day table; and
// F1 from every control of every window the operator opens.

#include "../service/linkclient.h"
#include "../../platform/db/readers.h"
#include "common/functions.h"
#include "common/tables.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "server/app/mainform.h"
#include "server/forms/archdate.h"
#include "server/forms/choicecount.h"
#include "server/forms/counterparameters.h"
#include "server/forms/formarch.h"
#include "server/forms/formoption.h"
#include "server/forms/ipform.h"
#include "server/forms/pack.h"
#include "server/forms/searchform.h"
#include "common/widgets/confirmform.h"
#include "support/f1walk.h"
#include "server/loop/mainloop.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/webthread.h"
#include "support/asuser.h"
#include "support/freeport.h"
#include "support/fulldisk.h"
#include "support/localservice.h"
#include "support/pump.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"

#include <QAbstractItemView>
#include <QPlainTextEdit>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace server;
using testsupport::pumpUntil;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

class RealEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qputenv("OVIMETRA_ALIASES", program.filePath("aliases.ini").toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(program.filePath(QString("Languages/") + name), readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        db::AliasRegistry().setDirectory("Ovimetra", base.path());
        common::setModalHandler([this](QDialog &d) {
            if (auto *pack = qobject_cast<TPack *>(&d)) {
                packed = true;
                return pack->exec();
            }
            dialogs << d.metaObject()->className();
            return 0;
        });
        setting("MAIN", "PORT", "70000");
        setting("DATABASE", "PACK", "NO");
    }
    void TearDown() override
    {
        common::setModalHandler({});
        qunsetenv("OVIMETRA_ALIASES");
    }
    void setting(const QString &section, const QString &key, const QString &value)
    {
        ini::IniFile(program.filePath("config_srv.ini")).writeString(section, key, value);
    }
    std::unique_ptr<TMainForm> start(const ServiceOptions &service = {})
    {
        ServerEnvironment env = makeServerEnvironment(service);
        env.programDir = program.path();
        env.workArea = [] { return QRect(0, 0, 1024, 738); };
        env.trayAvailable = [] { return false; };
        return std::make_unique<TMainForm>(env);
    }
    // With the key and file where another port is given.
    QString portTaken(quint16 port) const
    {
        return QString::fromUtf8("Порт %1 для связи с мониторами занят другой программой. Сервер не запущен. Другой порт "
                                 "задает ключ PORT раздела [MAIN] в файле '%2'.")
            .arg(port)
            .arg(program.filePath("config_srv.ini"));
    }
    // Started with the monitor service listening on a port of 127.0.0.1 that the system picks (set
    // in port); PORT is not used.
    std::unique_ptr<TMainForm> startOnAnyPort(quint16 &port)
    {
        setting("MAIN", "PORT", "1024");   // a port, so that the service listens
        auto form = start(testsupport::anyLocalPort());
        port = testsupport::monitorPort(*form);
        if (port == 0)
            form.reset();   // not listening: the caller's check fails
        return form;
    }
    // Started with the monitor service listening on the port PORT names, one of 127.0.0.1 free a
    // moment ago (set in port); found taken meanwhile (the refusal in Russian), another is tried.
    std::unique_ptr<TMainForm> startOnFreePort(quint16 &port)
    {
        std::unique_ptr<TMainForm> form;
        port = testsupport::listenOnFreeLocalPort([&](quint16 p) {
            setting("MAIN", "PORT", QString::number(p));
            try {
                form = start();
            } catch (const std::runtime_error &e) {
                if (QString::fromUtf8(e.what()) != portTaken(p))
                    throw;
            }
            return form != nullptr;
        });
        return form;
    }

    // The site's way: the database folder the group's (setgid, the group's files 0664) with the
    // folder's own mode given, the program's folders the server's user's.
    void shareAsSite(mode_t folderMode)
    {
        const auto own = [](const QString &path, uid_t uid, gid_t gid, mode_t mode) {
            const QByteArray p = QFile::encodeName(path);
            return ::chown(p.constData(), uid, gid) == 0 && ::chmod(p.constData(), mode) == 0;
        };
        ASSERT_TRUE(own(base.path(), 0, kGroup, folderMode));
        for (const QString &name : QDir(base.path()).entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(own(base.filePath(name), 0, kGroup, 0664));
        for (const QTemporaryDir *d : {&program, &runtime}) {
            ASSERT_TRUE(own(d->path(), kServer.uid, kServer.gid, 0700));
            for (const QString &name : QDir(d->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                ASSERT_TRUE(own(d->filePath(name), kServer.uid, kServer.gid, QFileInfo(d->filePath(name)).isDir() ? 0700 : 0600));
        }
        for (const QString &name : QDir(program.filePath("Languages")).entryList(QDir::Files))
            ASSERT_TRUE(own(program.filePath("Languages/" + name), kServer.uid, kServer.gid, 0600));
    }
    QString log() const { return text::fromCp1251(readAll(program.filePath("connect.log"))); }
    // The message a start ends with; "started" for one that goes on.
    QString startRefusal()
    {
        try {
            start();
        } catch (const std::runtime_error &e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("started");
    }

    // The sample's hall table as an older installation has it: without CAPACITY.
    static void makeOldHallTable(const QString &dir)
    {
        std::vector<std::vector<db::Value>> rows;
        {
            const db::Table t = db::Table::open(dir, "Sp_area.dbf");
            for (quint32 r = 0; r < t.recordCount(); ++r) {
                std::vector<db::Value> v = t.values(r);
                v.resize(5);
                rows.push_back(v);
            }
        }
        ASSERT_TRUE(QFile::remove(QDir(dir).filePath("Sp_area.dbf")));
        ASSERT_TRUE(QFile::remove(QDir(dir).filePath("Sp_area.cdx")));
        tables::Layout old = tables::spArea();
        old.fields.pop_back();
        tables::createTable(dir, old);
        db::Table t = tables::openDirectoryTable(dir, old);
        for (const auto &row : rows)
            t.appendRow(row);
    }
    // The halls' capacities as a monitor asks for them.
    static QStringList capacitiesAnswered(quint16 port)
    {
        testsupport::LinkClient monitor;
        if (!monitor.connectAnonymous(port))
            return {"no connection"};
        QStringList out;
        for (const auto &r : monitor.request(ovlink::CapacitiesRequest()).records) {
            const auto c = ovlink::DecodeCapacityRecord(r.payload);
            out << (r.status == ovlink::StDone && c ? QStringLiteral("%1 %2 %3").arg(c->Id).arg(c->Capacity).arg(c->NearFull)
                                                    : QStringLiteral("status %1").arg(r.status));
        }
        return out;
    }

    static constexpr gid_t kGroup = 61000;
    inline static const testsupport::SiteUser kServer{61002, 61002, {kGroup}, 002};

    QTemporaryDir program, runtime, base;
    QStringList dialogs;
    bool packed = false;
};

} // namespace

TEST_F(RealEnvironment, UnknownAliasEndsStartUpWithItsName)
{
    setting("DATABASE", "ALIAS", "Elsewhere");
    // The offer of the settings declined: the start ends.
    EXPECT_THROW(start(), ProgramEnd);
    EXPECT_EQ(dialogs, QStringList{"TConfirmForm"});
    EXPECT_TRUE(text::fromCp1251(readAll(program.filePath("connect.log")))
                    .contains(QString::fromUtf8("Неизвестное имя базы данных 'Elsewhere' задано ключом ALIAS раздела "
                                                "[DATABASE] в файле '%1'. Имена баз данных ищутся в файле '%2'.")
                                  .arg(program.filePath("config_srv.ini"), program.filePath("aliases.ini"))));
}

TEST_F(RealEnvironment, OldDoorTableIsUpgradedTablesPackedAndListsLoaded)
{
    sample::createSampleDatabase(base.path());
    // An old door table: the two alarm fields missing.
    QFile::remove(base.filePath("Sp_door.dbf"));
    QFile::remove(base.filePath("Sp_door.cdx"));
    std::vector<db::FieldDef> old = tables::spDoor().fields;
    old.resize(old.size() - 2);
    db::Table::create(base.path(), "Sp_door.dbf", old);
    {
        db::Table t = db::Table::open(base.path(), "Sp_door.dbf");
        t.appendRow({db::Value("01"), db::Value("1"), db::Value("door"), db::Value("01"), db::Value("02")});
    }
    setting("DATABASE", "PACK", "YES");

    auto form = start();
    EXPECT_TRUE(packed);
    const db::Table doors = db::Table::open(base.path(), "Sp_door.dbf");
    ASSERT_GE(doors.fieldIndex("BLOCK_TIME"), 0);
    EXPECT_EQ(doors.value(0, doors.fieldIndex("BLOCK_TIME")), db::Value(qint64(0)));
    EXPECT_EQ(doors.value(0, doors.fieldIndex("BLOCK_BEEP")), db::Value(qint64(0)));

    EXPECT_EQ(form->DatabaseDir, base.path() + "/");
    EXPECT_EQ(form->AreaList, QStringList({"01", "02", "03"}));
    ASSERT_TRUE(form->Loop->PortList);
    EXPECT_EQ(form->Loop->PortList->Count, 1);
    EXPECT_EQ(form->Loop->PortList->GetPort(0)->Name, "3");
    EXPECT_EQ(form->Loop->ControllerCounterList.Count(), 2);
    QStringList ids;
    ASSERT_TRUE(form->TCPServer->Service());
    form->TCPServer->Service()->Halls().GetMonitorIds(ids);
    EXPECT_EQ(ids, QStringList({"01", "02", "03"}));
    // No total yet: a monitor must not show a believable 0.
    for (const QString &id : ids) {
        QString name;
        qint32 count = -1, state = -1;
        form->TCPServer->Service()->Halls().GetMonitorEntry(id, name, count, state);
        EXPECT_EQ(state, ovlink::code::NoData) << id.toStdString();
        EXPECT_EQ(count, 0) << id.toStdString();
    }
    EXPECT_TRUE(form->TCPServer->GetAllowedIPs().contains("127.0.0.1"));
    EXPECT_TRUE(form->Stopped.load());
    int code = -1;
    // An operator's command clears Stopped while it runs; the server is not started for that.
    form->Stopped = false;
    form->TCPServer->Service()->OnEditCheck(0x33, QString(), code);
    EXPECT_EQ(code, 500);
    form->Stopped = true;
    form->Loop->Started = true; // as if running: without GETCOUNTS no corrections
    form->TCPServer->Service()->OnEditCheck(0x33, QString(), code);
    EXPECT_EQ(code, 501);
    form->Loop->Started = false;
}

// A hall table of an older installation gets CAPACITY at start, blank; a capacity typed in the
// hall directory and NEARFULL reach a monitor that asks with 0x34, whether the server polls or
// not, and come back with the next start.
TEST_F(RealEnvironment, AnOldHallTableGetsCapacitiesThatTheMonitorsTake)
{
    sample::createSampleDatabase(base.path());
    makeOldHallTable(base.path());
    const QStringList rowsBefore = dbtest::dbfreadRows(base.filePath("Sp_area.dbf"));
    setting("MAIN", "NEARFULL", "80");
    quint16 port = 0;
    {
        auto form = startOnAnyPort(port);
        ASSERT_TRUE(form);
        const db::Table halls = db::Table::open(base.path(), "Sp_area.dbf");
        EXPECT_EQ(halls.fields(), tables::spArea().fields);
        QStringList rows = dbtest::dbfreadRows(base.filePath("Sp_area.dbf"));
        for (QString &row : rows)
            row.chop(QString("|NULL").size());
        EXPECT_EQ(rows, rowsBefore);
        EXPECT_EQ(tables::IndexDamage(base.path(), tables::packTables()[1]), "");
        EXPECT_EQ(form->NEARFULL, 80);
        EXPECT_EQ(capacitiesAnswered(port), QStringList({"01 0 80", "02 0 80", "03 0 80", "status 20"}));

        {
            TFormArea area(form.get(), form->directoryContext());
            area.Table.locate(0, "02");
            area.PutInEdit();
            area.Model->setData(area.Model->index(area.Table.row(), area.Model->columnOf("CAPACITY")), "26", Qt::EditRole);
            ASSERT_TRUE(area.SaveClick());
        }
        const QStringList expected = {"01 0 80", "02 26 80", "03 0 80", "status 20"};
        EXPECT_EQ(capacitiesAnswered(port), expected) << "stopped";
        form->Stopped = false;
        form->Loop->Started = true;   // as if running
        EXPECT_EQ(capacitiesAnswered(port), expected) << "running";
        form->Loop->Started = false;
        form->Stopped = true;
    }
    auto again = startOnAnyPort(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(capacitiesAnswered(port), QStringList({"01 0 80", "02 26 80", "03 0 80", "status 20"}));
    EXPECT_FALSE(log().contains("CAPACITY")) << log().toStdString();
}

// The upgrade refused by a folder the group may only read, and by a full disk: the start goes on
// without capacities, the log names the table, the reason with the place and what to do, and
// the table and its index are as they were.
TEST_F(RealEnvironment, AHallTableUpgradeThatTheFolderOrAFullDiskRefusesLosesNothing)
{
    const auto check = [this](const QString &dir, const QString &line) {
        const QByteArray dbf = readAll(QDir(dir).filePath("Sp_area.dbf"));
        const QByteArray cdx = readAll(QDir(dir).filePath("Sp_area.cdx"));
        QFile::remove(program.filePath("connect.log"));
        quint16 port = 0;
        auto form = startOnAnyPort(port);
        ASSERT_TRUE(form);
        EXPECT_TRUE(log().contains(line)) << log().toStdString();
        EXPECT_TRUE(readAll(QDir(dir).filePath("Sp_area.dbf")) == dbf);
        EXPECT_TRUE(readAll(QDir(dir).filePath("Sp_area.cdx")) == cdx);
        EXPECT_EQ(QDir(dir).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
        EXPECT_EQ(form->AreaList, QStringList({"01", "02", "03"})) << "the halls are served";
        EXPECT_EQ(capacitiesAnswered(port), QStringList({"01 0 90", "02 0 90", "03 0 90", "status 20"}));
        TFormArea area(form.get(), form->directoryContext());
        EXPECT_TRUE(area.Grid->isColumnHidden(area.Model->columnOf("CAPACITY")));
    };
    if (const QString why = testsupport::rootOnly(); why.isEmpty()) {
        SCOPED_TRACE("a folder the group may only read");
        sample::createSampleDatabase(base.path());
        makeOldHallTable(base.path());
        writeAll(base.filePath("ServerOvimetra.lock"), QByteArray());
        shareAsSite(02755);
        testsupport::AsUser server(kServer);
        ASSERT_TRUE(server.ok());
        check(base.path(), QString::fromUtf8("В таблицу 'Справочник залов' не добавлено поле вместимости залов CAPACITY: "
                                             "доступ запрещен (папка '%1'). Группе папки базы данных нужны права на "
                                             "чтение и запись папки и ее файлов.")
                               .arg(base.path()));
    }
    {
        SCOPED_TRACE("a full disk");
        testsupport::FullDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.skipReason().toStdString();
        db::AliasRegistry().setDirectory("Ovimetra", disk.path());
        QTemporaryDir sample;
        sample::createSampleDatabase(sample.path(), 3, 1);
        makeOldHallTable(sample.path());
        for (const QString &name : QDir(sample.path()).entryList({"Sp_*"}, QDir::Files))
            writeAll(disk.filePath(name), readAll(sample.filePath(name)));
        ASSERT_TRUE(disk.fill());
        setting("LANGUAGE", "LANG", "Eng_srv.ini");
        check(disk.path(), "The hall capacity field CAPACITY was not added to the table 'Hall directory': ");
        EXPECT_TRUE(log().contains("Free space on the database's disk and try again.")) << log().toStdString();
    }
}

// Indexes that do not match their tables are written anew at start, whether packing follows or
// not: one a row behind its table (a writer killed before the rename, its finished index left in a
// temporary file nobody holds), one of garbage, one cut short. The lines name the files as they
// are on disk.
TEST_F(RealEnvironment, IndexesThatDoNotMatchTheirTablesAreRebuiltAtStart)
{
    for (const char *pack : {"NO", "YES"}) {
        SCOPED_TRACE(std::string("PACK=") + pack);
        QDir(base.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(base.path()));
        sample::createSampleDatabase(base.path());
        const QByteArray behind = readAll(base.filePath("Sp_area.cdx"));
        {
            db::Table halls = tables::openDirectoryTable(base.path(), tables::spArea());
            halls.append({{0, db::Value("09")}, {1, db::Value("new hall")}});
        }
        const QString left = base.filePath(".Sp_area.cdx.999999.0.tmp");
        writeAll(left, readAll(base.filePath("Sp_area.cdx")));
        writeAll(base.filePath("Sp_area.cdx"), behind);
        // The copy of the index a pack killed half-way left.
        writeAll(base.filePath("Sp_area.cdx_"), behind);
        const QByteArray sound = readAll(base.filePath("Sp_door.cdx"));
        writeAll(base.filePath("Sp_door.cdx"), QByteArray(sound.size(), '\x5a'));
        writeAll(base.filePath("Sp_count.cdx"), sound.left(600));
        ASSERT_NE(tables::IndexDamage(base.path(), tables::packTables()[1]), "");
        setting("DATABASE", "PACK", pack);
        QFile::remove(program.filePath("connect.log"));
        packed = false;

        auto form = start();
        EXPECT_EQ(packed, QByteArray(pack) == "YES");
        const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
        EXPECT_FALSE(log.contains(QString::fromUtf8("Индекс таблицы поврежден"))) << log.toStdString();
        for (const char *table : {"Sp_door", "Sp_count", "Sp_area"}) {
            SCOPED_TRACE(table);
            EXPECT_TRUE(log.contains(QString::fromUtf8("Индекс таблицы не совпадал с ее строками и построен заново: '")
                                     + table + ".cdx'"))
                << log.toStdString();
        }
        for (const tables::PackEntry &table : tables::packTables())
            EXPECT_EQ(tables::IndexDamage(base.path(), table), "") << table.fileName.toStdString();
        EXPECT_FALSE(QFile::exists(left));
        // Nor any copy of an index that a pack keeps while it works.
        EXPECT_EQ(QDir(base.path()).entryList({"*.cdx_"}, QDir::Files | QDir::Hidden).join(' ').toStdString(), "");
        const db::Table halls = db::Table::open(base.path(), "Sp_area.dbf");
        QStringList keys;
        for (const quint32 rec : halls.indexOrder())
            keys << halls.value(rec, 0).text();
        EXPECT_TRUE(keys.contains("09")) << "the row the index lagged behind: " << keys.join(' ').toStdString();
    }

    // Sound indexes give no line.
    QFile::remove(program.filePath("connect.log"));
    start();
    EXPECT_FALSE(text::fromCp1251(readAll(program.filePath("connect.log"))).contains(QString::fromUtf8("Индекс")));
}

// An index that cannot be written anew at start is left to the packing, and said so.
TEST_F(RealEnvironment, AnIndexThatCannotBeRebuiltAtStartIsLoggedAsDamaged)
{
    sample::createSampleDatabase(base.path());
    writeAll(base.filePath("Sp_area.cdx"), QByteArray());
    struct HookReset {
        ~HookReset() { db::Table::setWriteHook({}); }
    } reset;
    db::Table::setWriteHook([](qint64) -> qint64 { throw db::DbError("Sp_area.cdx", "no room"); });
    auto form = start();
    db::Table::setWriteHook({});
    const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Индекс таблицы поврежден, его перестроит упаковка таблиц: 'Sp_area.cdx' (")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromUtf8("построен заново"))) << log.toStdString();
    EXPECT_NE(tables::IndexDamage(base.path(), tables::packTables()[1]), "");
}

// A member of the folder's group starts the server; the door table is root's, 0644: the start
// ends naming the file, the reason in the interface language and what the folder needs.
TEST_F(RealEnvironment, ADoorTableTheGroupMayNotWriteEndsTheStartWithTheFileTheReasonAndTheAdvice)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    sample::createSampleDatabase(base.path());
    const struct {
        const char *language;
        const char *message;
    } cases[] = {
        {"Rus_srv.ini", "Невозможно открыть таблицу 'Справочник дверей': доступ запрещен (файл '%1'). Группе папки базы "
                        "данных нужны права на чтение и запись папки и ее файлов."},
        {"Eng_srv.ini", "Cannot open the table 'Door directory': access denied (file '%1'). The database folder's group "
                        "needs read and write rights to the folder and its files."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        setting("LANGUAGE", "LANG", c.language);
        shareAsSite(02775);
        ASSERT_EQ(::chmod(QFile::encodeName(base.filePath("Sp_door.dbf")).constData(), 0644), 0);
        testsupport::AsUser server(kServer);
        ASSERT_TRUE(server.ok());
        try {
            start();
            ADD_FAILURE() << "start-up went on";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()).toStdString(),
                      QString::fromUtf8(c.message).arg(base.filePath("Sp_door.dbf")).toStdString());
        }
    }
}

// A damaged index at start in a folder the group may only read, and on a full disk: the damage in
// the interface language, the reason with the folder or file refused, and what to do instead of
// packing, which fails for the same reason (and says so with the folder and the advice).
TEST_F(RealEnvironment, AnIndexThatTheFolderOrAFullDiskRefusesToRebuildSaysWhyAndWhatToDo)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // The directory tables of a sample database, the hall index a row behind its table.
    const auto damage = [](const QString &dir) {
        QTemporaryDir sample;
        sample::createSampleDatabase(sample.path());
        const QByteArray behind = readAll(sample.filePath("Sp_area.cdx"));
        quint32 records = 0;
        {
            db::Table halls = tables::openDirectoryTable(sample.path(), tables::spArea());
            records = halls.recordCount();
            halls.append({{0, db::Value("09")}, {1, db::Value("new hall")}});
        }
        writeAll(sample.filePath("Sp_area.cdx"), behind);
        for (const QString &name : QDir(sample.path()).entryList({"Sp_*"}, QDir::Files))
            writeAll(QDir(dir).filePath(name), readAll(sample.filePath(name)));
        return records;
    };
    const QString advice = QString::fromUtf8("Группе папки базы данных нужны права на чтение и запись папки и ее файлов.");
    {
        SCOPED_TRACE("a folder the group may only read");
        const quint32 keys = damage(base.path());
        setting("DATABASE", "PACK", "YES");
        // The folder's lock, as a server made it before the folder was narrowed: without it the
        // start is refused at the lock, before any index.
        writeAll(base.filePath("ServerOvimetra.lock"), QByteArray());
        shareAsSite(02755);
        testsupport::AsUser server(kServer);
        ASSERT_TRUE(server.ok());
        auto form = start();
        const QString text = log();
        EXPECT_TRUE(text.contains(QString::fromUtf8("Индекс таблицы 'Sp_area.cdx' поврежден (ключей в индексе: %1, записей в "
                                                    "таблице: %2) и не перестроен: доступ запрещен (папка '%3'). ")
                                      .arg(keys)
                                      .arg(keys + 1)
                                      .arg(base.path())
                                  + advice))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8("Невозможно сжать таблицу 'Справочник дверей': доступ запрещен (папка "
                                                    "'%1'). ")
                                      .arg(base.path())
                                  + advice))
            << text.toStdString();
        EXPECT_FALSE(text.contains(QString::fromUtf8("его перестроит упаковка"))) << text.toStdString();
        EXPECT_FALSE(text.contains("keys for")) << "the damage in the interface language";
    }
    {
        SCOPED_TRACE("a full disk");
        testsupport::FullDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.skipReason().toStdString();
        db::AliasRegistry().setDirectory("Ovimetra", disk.path());
        const quint32 keys = damage(disk.path());
        ASSERT_TRUE(disk.fill());
        setting("DATABASE", "PACK", "NO");
        QFile::remove(program.filePath("connect.log"));
        auto form = start();
        const QString text = log();
        EXPECT_TRUE(text.contains(QString::fromUtf8("Индекс таблицы 'Sp_area.cdx' поврежден (ключей в индексе: %1, записей в "
                                                    "таблице: %2) и не перестроен: на диске нет места (файл '%3'). "
                                                    "Освободите место на диске базы данных и повторите.")
                                      .arg(keys)
                                      .arg(keys + 1)
                                      .arg(disk.filePath("Sp_area.cdx"))))
            << text.toStdString();
    }
}

// The server's user outside the group of the database folder, which has the rights: the start
// ends at the folder's lock, naming the user and the group and what an administrator does.
TEST_F(RealEnvironment, AUserOutsideTheFoldersGroupIsToldToJoinIt)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    sample::createSampleDatabase(base.path());
    const testsupport::SiteUser outsider{kServer.uid, kServer.gid, {}, 002};
    const struct {
        const char *language;
        const char *message;
    } cases[] = {
        {"Rus_srv.ini", "Невозможно открыть файл блокировки папки базы данных '%1': доступ запрещен. Сервер не запущен. "
                        "Пользователь 61002 не входит в группу 61000, которой принадлежит папка базы данных. Администратор "
                        "добавляет его в эту группу командой sudo usermod -aG 61000 61002, после чего пользователь входит в "
                        "систему заново."},
        {"Eng_srv.ini", "Cannot open the lock file of the database folder '%1': access denied. The server has not started. "
                        "User 61002 is not a member of group 61000, which the database folder belongs to. An administrator "
                        "adds the user to that group with the command sudo usermod -aG 61000 61002, and the user then logs "
                        "in again."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        setting("LANGUAGE", "LANG", c.language);
        shareAsSite(02775);
        const QString refusal = [&] {
            testsupport::AsUser server(outsider);
            return !server.ok() ? QString("not the outsider") : startRefusal();
        }();
        EXPECT_EQ(refusal.toStdString(), QString::fromUtf8(c.message).arg(base.filePath("ServerOvimetra.lock")).toStdString());
    }
}

// A database folder its server may not write (kept from the group, or read-only for a while) with
// the lock a server made before: the start says so once, in the log and in the window, with the
// folder, the reason, what fails meanwhile and what the folder needs, and the server runs on. A
// folder it may write gets no such line.
TEST_F(RealEnvironment, AFolderTheServerMayNotWriteIsToldOnceAtStartAndTheServerRunsOn)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    sample::createSampleDatabase(base.path());
    writeAll(base.filePath("ServerOvimetra.lock"), QByteArray());
    const struct {
        const char *language;
        mode_t folder;
        const char *line;   // nullptr: none
    } cases[] = {
        {"Rus_srv.ini", 02755,
         "В папку базы данных '%1' нельзя записывать: доступ запрещен. Пока это так, не выполняются получение транзакций "
         "из контроллеров, изменение справочников и сжатие таблиц; транзакции остаются в контроллерах. Сервер продолжает "
         "работу. Группе папки базы данных нужны права на чтение и запись папки и ее файлов."},
        {"Eng_srv.ini", 02555,
         "The database folder '%1' cannot be written: access denied. Until it can be, downloads of transactions from the "
         "controllers, edits of the directories and packing of the tables fail; the transactions stay in the controllers "
         "meanwhile. The server runs on. The database folder's group needs read and write rights to the folder and its "
         "files."},
        {"Rus_srv.ini", 02775, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::number(c.folder, 8).toStdString() + " " + c.language);
        setting("LANGUAGE", "LANG", c.language);
        QFile::remove(program.filePath("connect.log"));
        shareAsSite(c.folder);
        testsupport::AsUser server(kServer);
        ASSERT_TRUE(server.ok());
        std::unique_ptr<TMainForm> form;
        ASSERT_NO_THROW(form = start());
        if (!c.line) {
            EXPECT_FALSE(log().contains(QString::fromUtf8("нельзя записывать"))) << log().toStdString();
            form.reset();
            continue;
        }
        const QString line = QString::fromUtf8(c.line).arg(base.path());
        EXPECT_EQ(log().count(line), 1) << log().toStdString();
        EXPECT_TRUE(log().contains("!!! " + line)) << "an error line";
        EXPECT_TRUE(pumpUntil([&] { return form->RichView1->toPlainText().contains(line); }, testsupport::eventLimitMs))
            << form->RichView1->toPlainText().toStdString();
        EXPECT_EQ(form->RichView1->toPlainText().count(line), 1);
        EXPECT_TRUE(form->Stopped) << "started, waiting for its Start";
        form.reset();
    }
}

TEST_F(RealEnvironment, ATableThatCannotBeReadIsNotLoggedAsADamagedIndex)
{
    // A garbage controller table: the line names the table, not its index (packing cannot help).
    sample::createSampleDatabase(base.path());
    const QByteArray sound = readAll(base.filePath("Sp_count.dbf"));
    writeAll(base.filePath("Sp_count.dbf"), QByteArray(sound.size(), '\x5a'));
    struct Case {
        const char *language;
        const char *line;
    } cases[] = {
        {"Rus_srv.ini", "Таблица повреждена, ее не удается прочитать: 'Sp_count.dbf'"},
        {"Eng_srv.ini", "The table is damaged and cannot be read: 'Sp_count.dbf'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        setting("LANGUAGE", "LANG", c.language);
        QFile::remove(program.filePath("connect.log"));
        auto form = start();
        const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.line) + "\r\n") || log.contains(QString::fromUtf8(c.line) + "\n"))
            << log.toStdString();
        EXPECT_FALSE(log.contains("count.cdx", Qt::CaseInsensitive)) << log.toStdString();
        EXPECT_FALSE(log.contains("'sp_door", Qt::CaseInsensitive) || log.contains("'sp_area", Qt::CaseInsensitive))
            << "the other tables are sound";
    }
}

TEST_F(RealEnvironment, ServiceListensOnPortAndAPortInUseEndsStartUp)
{
    sample::createSampleDatabase(base.path());
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    setting("MAIN", "PORT", QString::number(holder.serverPort()));
    try {
        start();
        ADD_FAILURE() << "start-up went on";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), portTaken(holder.serverPort()));
    }

    holder.close();
    quint16 port = 0;
    auto form = startOnFreePort(port);
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->TCPServer->Service());
    EXPECT_TRUE(form->TCPServer->Service()->Active());
    EXPECT_EQ(form->TCPServer->Service()->ListeningPort(), port);
}

TEST_F(RealEnvironment, RunsAgainstSimulatedControllers)
{
    sample::createSampleDatabase(base.path());
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    // Hall 02 is side 2 of both doors of controller 01: (c3 - c4) + (c7 - c8).
    line.setCounters("01", {0, 0, 10, 2, 0, 0, 4, 1});
    const QDateTime now = QDateTime::currentDateTime();
    line.addTransaction("02", sim::transactionRecord(0x01, 3, 1, now));
    setting("SERIAL", "COM3", line.devicePath());
    setting("MAIN", "RUNNING", "YES");
    setting("MAIN", "GETCOUNTS", "YES");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");

    auto form = start();
    ASSERT_FALSE(form->Stopped.load()) << "started as the settings ask";
    auto mayEdit = [&form] {
        int code = -1;
        form->TCPServer->Service()->OnEditCheck(0x33, QString(), code);
        return code;
    };
    EXPECT_EQ(mayEdit(), 0) << "running and polling counters";
    form->TransTimer->setInterval(200);
    form->TransTimer->start();

    ASSERT_TRUE(pumpUntil([&] { return line.state("02").transactions.empty(); }, testsupport::eventLimitMs));
    form->TransTimer->stop();
    QString name;
    qint32 count = 0, state = -1;
    ASSERT_TRUE(pumpUntil([&] {
        form->TCPServer->Service()->Halls().GetMonitorEntry("02", name, count, state);
        return count == 11;
    }, testsupport::eventLimitMs)) << count << " state " << state << " passes " << form->Loop->CountersPassCount();
    EXPECT_EQ(state, 0);
    // The totals follow each polling round: let the download see the empty store before Stop.
    EXPECT_TRUE(pumpUntil([&] { return text::fromCp1251(readAll(program.filePath("connect.log"))).contains("Получено 1 транзакций."); },
                          testsupport::eventLimitMs));
    form->itemStopClick();
    EXPECT_TRUE(form->Stopped.load());
    EXPECT_EQ(mayEdit(), 500) << "stopped";
    // Not polled, not valid: every hall at once, its last count kept.
    form->TCPServer->Service()->Halls().GetMonitorEntry("02", name, count, state);
    EXPECT_EQ(state, 2512);
    EXPECT_EQ(count, 11);

    const db::Table day = db::Table::open(base.path(), tables::dayTableName(now.date()));
    ASSERT_EQ(day.recordCount(), 1u);
    EXPECT_EQ(day.value(0, day.fieldIndex("NUM_COUNT")).text(), "02");
    EXPECT_EQ(day.value(0, day.fieldIndex("NUM_DOOR")).text(), "2");
    EXPECT_EQ(day.value(0, day.fieldIndex("NUM_AREA_1")).text(), "02");
    EXPECT_EQ(day.value(0, day.fieldIndex("NUM_AREA_2")).text(), "03");
    const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
    EXPECT_TRUE(log.contains("СЕРВЕР ЗАПУЩЕН."));
    EXPECT_TRUE(log.contains("Задание на получение счетчиков."));
    EXPECT_TRUE(log.contains("Получено 1 транзакций."));
    EXPECT_TRUE(log.contains("СЕРВЕР ОСТАНОВЛЕН."));
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(", ").toStdString();
}

// A new installation: the operator enters the halls, a controller and its door in the three
// directories of an empty database, presses Start, and the new hall's count reaches the
// monitors' registry from the simulated controller.
TEST_F(RealEnvironment, ANewInstallationEnteredInTheDirectoriesIsPolled)
{
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        tables::createTable(base.path(), *l);
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.setCounters("01", {0, 0, 10, 2, 0, 0, 0, 0});
    setting("SERIAL", "COM3", line.devicePath());
    setting("MAIN", "GETCOUNTS", "YES");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    auto form = start();
    ASSERT_TRUE(form->Stopped.load());

    // Each directory is filled as an operator would: add, type the cells, save.
    using Entry = std::vector<std::pair<const char *, const char *>>;
    auto enter = [](TDirectoryForm &f, const std::vector<Entry> &records) {
        for (const Entry &r : records) {
            f.AddClick();
            for (const auto &[field, text] : r)
                f.Table.setText(f.Table.fieldIndex(field), text);
            EXPECT_TRUE(f.SaveClick());
        }
    };
    common::setModalHandler([&](QDialog &d) {
        if (auto *area = qobject_cast<TFormArea *>(&d))
            enter(*area, {{{"NUM_AREA", "1"}, {"NAME_AREA", "Entrance"}}, {{"NUM_AREA", "2"}, {"NAME_AREA", "Hall"}}});
        else if (auto *counter = qobject_cast<TFormCounter *>(&d)) {
            counter->FormActivate();
            enter(*counter, {{{"NUM_COUNT", "1"}, {"NAME_COUNT", "East"}, {"SNUM_COUNT", "1"}, {"NUM_PORT", "3"}}});
        } else if (auto *door = qobject_cast<TFormDoor *>(&d))
            enter(*door, {{{"NUM_COUNT", "1"}, {"NUM_DOOR", "1"}, {"NAME_DOOR", "Main"}, {"NUM_AREA_1", "1"}, {"NUM_AREA_2", "2"}}});
        else
            dialogs << d.metaObject()->className();
        return 0;
    });
    form->itemTAreaClick();
    QString name;
    qint32 count = -1, state = -1;
    ASSERT_EQ(form->TCPServer->Service()->Halls().GetMonitorEntry("02", name, count, state), 0);
    EXPECT_EQ(state, 2512) << "no count yet";
    form->itemTCountClick();
    form->itemTDoorsClick();
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(", ").toStdString();

    server::HallRegistry &halls = form->TCPServer->Service()->Halls();
    const quint64 run = halls.Run();
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load()) << "the controller entered is on a port";
    // A new run: no count of an earlier one is shown as its own.
    EXPECT_EQ(halls.Run(), run + 1);
    ASSERT_TRUE(pumpUntil([&] {
        halls.GetMonitorEntry("02", name, count, state);
        return state == 0;
    }, testsupport::eventLimitMs)) << count << " state " << state;
    EXPECT_EQ(name, "Hall");
    EXPECT_EQ(count, 8);
    form->itemStopClick();
    halls.GetMonitorEntry("02", name, count, state);
    EXPECT_EQ(state, 2512) << "not valid once stopped";
    EXPECT_EQ(halls.Run(), run + 1);
}

// A new site from the tool's empty database: the server starts on it without an error line, the
// operator enters a hall, a controller and its door through the directory windows, and after
// Start a monitor's hall list over the link holds the new hall by its name.
TEST_F(RealEnvironment, ASiteFromAnEmptyDatabaseReachesTheMonitors)
{
    sample::createEmptyDatabase(base.path());
    sim::ControllerSim line;
    line.addController("07", "000123");
    line.setCounters("07", {0, 5, 0, 0, 0, 0, 0, 0});
    setting("DATABASE", "PACK", "YES");
    setting("SERIAL", "COM2", line.devicePath());
    setting("MAIN", "GETCOUNTS", "YES");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    quint16 port = 0;
    auto form = startOnAnyPort(port);
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->Stopped.load());
    EXPECT_FALSE(text::fromCp1251(readAll(program.filePath("connect.log"))).contains(QString::fromUtf8("ОШИБКА")))
        << text::fromCp1251(readAll(program.filePath("connect.log"))).toStdString();
    EXPECT_TRUE(form->AreaList.isEmpty()) << "hall 99 is no hall of the list";

    using Entry = std::vector<std::pair<const char *, const char *>>;
    auto enter = [](TDirectoryForm &f, const Entry &r) {
        f.AddClick();
        for (const auto &[field, text] : r)
            f.Table.setText(f.Table.fieldIndex(field), text);
        EXPECT_TRUE(f.SaveClick());
    };
    common::setModalHandler([&](QDialog &d) {
        if (auto *area = qobject_cast<TFormArea *>(&d)) {
            enter(*area, {{"NUM_AREA", "5"}, {"NAME_AREA", "Foyer"}});
            enter(*area, {{"NUM_AREA", "6"}, {"NAME_AREA", "Street"}});
        }
        else if (auto *counter = qobject_cast<TFormCounter *>(&d)) {
            counter->FormActivate();
            enter(*counter, {{"NUM_COUNT", "7"}, {"NAME_COUNT", "Gate"}, {"SNUM_COUNT", "123"}, {"NUM_PORT", "2"}});
        } else if (auto *door = qobject_cast<TFormDoor *>(&d))
            enter(*door, {{"NUM_COUNT", "7"}, {"NUM_DOOR", "1"}, {"NAME_DOOR", "Main"}, {"NUM_AREA_1", "6"},
                          {"NUM_AREA_2", "5"}});
        else
            dialogs << d.metaObject()->className();
        return 0;
    });
    form->itemTAreaClick();
    form->itemTCountClick();
    form->itemTDoorsClick();
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(", ").toStdString();

    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    std::map<QString, std::pair<QString, qint32>> halls;
    ASSERT_TRUE(pumpUntil([&] {
        halls.clear();
        testsupport::LinkClient monitor;
        if (!monitor.connectAnonymous(port))
            return false;
        for (const auto &r : monitor.request(ovlink::HallListRequest()).records)
            if (const auto m = ovlink::DecodeMonitorRecord(r.payload))
                halls[m->Id] = {m->Name, m->State};
        return halls.count("05") && halls["05"].second == 0;
    }, testsupport::eventLimitMs));
    EXPECT_EQ(halls.size(), 2u) << "hall 99 is offered to no monitor";
    EXPECT_EQ(halls["05"].first, "Foyer");
    EXPECT_EQ(halls["06"].first, "Street");
    form->itemStopClick();
}

// A database folder without the directory tables: the log names the folder and says how to make
// a database there; one that lost some of them names those.
TEST_F(RealEnvironment, MissingDirectoryTablesAreNamedWithTheirFolder)
{
    const QString folder = QDir::cleanPath(base.path());
    const struct {
        const char *name;
        QStringList remove;
        const char *language;
        QString line;
    } cases[] = {
        {"empty folder", {"Sp_area", "Sp_count", "Sp_door"}, "Rus_srv.ini",
         QString::fromUtf8("----ОШИБКА!!! В папке базы данных '%1' нет справочных таблиц. Пустую базу данных в ней "
                           "создает команда: ovimetra-sampledb %1 --empty --alias Ovimetra")
             .arg(folder)},
        {"empty folder, English", {"Sp_area", "Sp_count", "Sp_door"}, "Eng_srv.ini",
         QString("----ERROR!!! The database folder '%1' holds no directory tables. To make an empty database there, "
                 "run: ovimetra-sampledb %1 --empty --alias Ovimetra")
             .arg(folder)},
        {"door table lost", {"Sp_door"}, "Rus_srv.ini",
         QString::fromUtf8("----ОШИБКА!!! В папке базы данных '%1' нет таблиц Sp_door.dbf. Восстановите их из резервной "
                           "копии.")
             .arg(folder)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(base.path()).removeRecursively();
        QDir().mkpath(base.path());
        sample::createEmptyDatabase(base.path());
        for (const QString &table : c.remove) {
            QFile::remove(base.filePath(table + ".dbf"));
            QFile::remove(base.filePath(table + ".cdx"));
        }
        QFile::remove(program.filePath("connect.log"));
        setting("LANGUAGE", "LANG", c.language);
        auto form = start();
        const QString log = text::fromCp1251(readAll(program.filePath("connect.log")));
        EXPECT_TRUE(log.contains(c.line)) << log.toStdString();
    }
    // A complete database gives no such line.
    QDir(base.path()).removeRecursively();
    QDir().mkpath(base.path());
    sample::createEmptyDatabase(base.path());
    QFile::remove(program.filePath("connect.log"));
    auto form = start();
    EXPECT_FALSE(text::fromCp1251(readAll(program.filePath("connect.log"))).contains("ovimetra-sampledb"));
}

// The log's command for a new database runs as written: the tool by its full path, beside the
// server or where the build puts it, and a folder with a space and a quote in its name.
TEST_F(RealEnvironment, TheNewDatabaseCommandRunsAsWritten)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer cannot follow the start of another program";
    const QString folder = base.filePath("site's db");
    const struct {
        const char *name;
        const char *tool;   // where the tool lies, from the layout's root
    } cases[] = {
        {"where the build puts it", "build/tools/sample-db/ovimetra-sampledb"},
        {"beside the server", "build/server/ovimetra-sampledb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir layout;
        const QString serverDir = layout.filePath("build/server");
        const QString tool = layout.filePath(c.tool);
        QDir().mkpath(QFileInfo(tool).absolutePath());
        ASSERT_TRUE(QFile::copy(OVI_SAMPLEDB_BINARY, tool));
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(serverDir + "/Languages/" + name, readAll(program.filePath(QString("Languages/") + name)));
        writeAll(serverDir + "/config_srv.ini", readAll(program.filePath("config_srv.ini")));
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        db::AliasRegistry().setDirectory("Ovimetra", folder);

        ServerEnvironment env = makeServerEnvironment();
        env.programDir = serverDir;
        env.workArea = [] { return QRect(0, 0, 1024, 738); };
        env.trayAvailable = [] { return false; };
        auto form = std::make_unique<TMainForm>(env);
        const QString log = text::fromCp1251(readAll(serverDir + "/connect.log"));
        const QString said = QString::fromUtf8("Пустую базу данных в ней создает команда: ");
        const qsizetype at = log.indexOf(said);
        ASSERT_GE(at, 0) << log.toStdString();
        const QString command = log.mid(at + said.size()).section(QRegularExpression("[\r\n]"), 0, 0);
        EXPECT_EQ(command, tool + " '" + QString(folder).replace("'", "'\\''") + "' --empty --alias Ovimetra");

        QProcess shell;
        shell.start("/bin/sh", {"-c", command});
        ASSERT_TRUE(shell.waitForFinished(testsupport::eventLimitMs));
        EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
        EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath("Sp_count.dbf")));
    }
}

// Counts read before a Stop are not offered as current after the next Start: from Start until
// the first polling round every hall says it has no data, as after the program's start, and
// that round then brings the counters as the controllers hold them now. Read as a monitor reads
// them, over the monitor link.
TEST_F(RealEnvironment, AfterStartEveryHallHasNoDataUntilItsFirstRound)
{
    sample::createSampleDatabase(base.path());
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    line.setCounters("01", {0, 7, 0, 0, 0, 9, 0, 0});
    line.setCounters("02", {0, 5, 0, 0, 0, 3, 0, 0});
    setting("SERIAL", "COM3", line.devicePath());
    setting("MAIN", "GETCOUNTS", "YES");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    quint16 port = 0;
    auto form = startOnAnyPort(port);
    ASSERT_TRUE(form);

    // Each hall's count and state as the hall list gives them.
    using Halls = std::map<QString, std::pair<qint32, qint32>>;
    const auto halls = [port] {
        Halls out;
        testsupport::LinkClient monitor;
        if (!monitor.connectAnonymous(port))
            return out;
        for (const auto &r : monitor.request(ovlink::HallListRequest()).records)
            if (const auto m = ovlink::DecodeMonitorRecord(r.payload))
                out[m->Id] = {m->Count, m->State};
        return out;
    };
    const auto allCounted = [&](Halls &now) {
        now = halls();
        return !now.empty() && std::all_of(now.begin(), now.end(), [](const auto &h) { return h.second.second == 0; });
    };
    Halls before, after;
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    ASSERT_TRUE(pumpUntil([&] { return allCounted(before); }, testsupport::eventLimitMs));
    form->itemStopClick();

    // While the server is stopped the doors' counters are reset.
    line.setCounters("01", {0, 0, 0, 0, 0, 0, 0, 0});
    line.setCounters("02", {0, 0, 0, 0, 0, 0, 0, 0});
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    const Halls started = halls();
    ASSERT_EQ(started.size(), before.size());
    for (const auto &[id, hall] : started)
        EXPECT_EQ(hall.second, ovlink::code::NoData) << id.toStdString() << ": the count from before Stop, " << hall.first;

    ASSERT_TRUE(pumpUntil([&] { return allCounted(after); }, testsupport::eventLimitMs));
    bool changed = false;
    for (const auto &[id, hall] : after) {
        EXPECT_EQ(hall.first, 0) << id.toStdString();
        changed = changed || before.at(id).first != 0;
    }
    EXPECT_TRUE(changed) << "the counters before Stop counted somewhere";
    form->itemStopClick();
}

namespace {

// A GET's body over a connection of its own, on the calling thread (none of the server's).
QByteArray webGet(quint16 port, const char *path)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!s.waitForConnected(testsupport::eventLimitMs))
        return {};
    s.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(testsupport::eventLimitMs)) {
    }
    const QByteArray all = s.readAll();
    const qsizetype body = all.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : all.mid(body + 4);
}

// A metric's value without labels; -1 when it is not there.
qint64 metric(const QByteArray &text, const QByteArray &name)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    return -1;
}

// Whether /api/halls or /metrics shows a valid hall.
bool anyHallValid(const QByteArray &answer)
{
    if (answer.contains("\"valid\":true"))
        return true;
    for (const QByteArray &line : answer.split('\n'))
        if (line.startsWith("ovimetra_hall_valid{") && line.endsWith(" 1"))
            return true;
    return false;
}

} // namespace

// The web side's figures are true at every instant: right after Start, before any round, no
// controller answers and no hall is valid; while Stop runs, scraped in a loop from another
// thread, no answer shows a valid hall once one has said the server is not running, and none
// counts an answering controller once stopped.
TEST_F(RealEnvironment, TheWebSidesFiguresNeverMixAStoppedServerWithValidHalls)
{
    sample::createSampleDatabase(base.path());
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    setting("SERIAL", "COM3", line.devicePath());
    setting("MAIN", "GETCOUNTS", "YES");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    setting("WEB", "PORT", "1");
    setting("WEB", "ADDRESS", "127.0.0.1");
    ServerEnvironment env = makeServerEnvironment(testsupport::anyLocalPort());
    env.programDir = program.path();
    env.workArea = [] { return QRect(0, 0, 1024, 738); };
    env.trayAvailable = [] { return false; };
    env.webAnyFreePort = true;
    auto form = std::make_unique<TMainForm>(env);
    ASSERT_TRUE(form->Web && form->Web->Active());
    const quint16 port = form->Web->Port();

    // Started, no round handled yet (this thread has not let one in): nothing answered, nothing valid.
    form->itemStartClick();
    ASSERT_FALSE(form->Stopped.load());
    const QByteArray started = webGet(port, "/metrics");
    EXPECT_EQ(metric(started, "ovimetra_server_running"), 1) << started.constData();
    EXPECT_EQ(metric(started, "ovimetra_controllers_answering"), 0) << started.constData();
    EXPECT_FALSE(anyHallValid(started)) << started.constData();
    EXPECT_FALSE(anyHallValid(webGet(port, "/api/halls")));
    ASSERT_TRUE(pumpUntil([&] {
        const QByteArray m = webGet(port, "/metrics");
        return anyHallValid(m) && metric(m, "ovimetra_controllers_answering") == 2;
    }, testsupport::eventLimitMs));

    // Scraped in a loop on a thread of its own while Stop runs on this one.
    struct Answer {
        bool metrics;
        QByteArray body;
    };
    std::vector<Answer> answers;
    std::atomic<bool> stopped{false}, enough{false};
    std::atomic<int> scraped{0}, afterStop{0};
    std::thread scraper([&] {
        while (!enough) {
            for (const char *path : {"/metrics", "/api/halls"})
                answers.push_back({path[1] == 'm', webGet(port, path)});
            ++scraped;
            if (stopped)
                ++afterStop;
        }
    });
    const bool scraping = pumpUntil([&] { return scraped.load() >= 2; }, testsupport::eventLimitMs);
    form->itemStopClick();
    stopped = true;
    const bool more = pumpUntil([&] { return afterStop.load() >= 5; }, testsupport::eventLimitMs);
    enough = true;
    scraper.join();
    ASSERT_TRUE(scraping && more);

    std::size_t firstStopped = answers.size();
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].metrics && metric(answers[i].body, "ovimetra_server_running") == 0) {
            firstStopped = i;
            break;
        }
    ASSERT_LT(firstStopped, answers.size()) << "no scrape saw the server stopped";
    for (std::size_t i = firstStopped; i < answers.size(); ++i) {
        EXPECT_FALSE(anyHallValid(answers[i].body)) << i << " of " << answers.size() << ":\n" << answers[i].body.constData();
        if (answers[i].metrics) {
            EXPECT_EQ(metric(answers[i].body, "ovimetra_server_running"), 0) << i;
            EXPECT_EQ(metric(answers[i].body, "ovimetra_controllers_answering"), 0) << i;
        }
    }
    std::printf("%zu answers, the first stopped one %zu\n", answers.size(), firstStopped);
}

// Every window the operator opens, opened as the operator opens it (the menu, then the
// directories' and the archive's own keys), answers F1 from every control it has with its help
// topic; the main window with the contents. A window the table does not know fails the test.
TEST_F(RealEnvironment, F1AnswersFromEveryControlOfEveryWindow)
{
    sample::createSampleDatabase(base.path());
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    setting("SERIAL", "COM3", line.devicePath());
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    auto form = start();
    ASSERT_TRUE(form->Stopped.load());
    form->show();

    QStringList faults, walked;
    auto walk = [&](QWidget &window, const QString &topic) {
        walked << QString::fromLatin1(window.metaObject()->className()) + u' ' + topic;
        const QStringList missed = testsupport::pressF1OnEveryControl(window, topic);
        if (!missed.isEmpty())
            faults << walked.last() + QStringLiteral(": ") + missed.join(QStringLiteral(", "));
    };
    // The search and the filter, opened by their keys from the grid of a table window.
    auto searchAndFilter = [&](QDialog &window) {
        for (auto key : {Qt::Key_F6, Qt::Key_F}) {
            ASSERT_TRUE(testsupport::showActive(&window));
            window.findChild<QAbstractItemView *>()->setFocus();
            QTest::keyClick(QApplication::focusWidget(), key, Qt::ControlModifier);
        }
    };
    QString commandTopic;
    common::setModalHandler([&](QDialog &d) -> int {
        if (qobject_cast<TConfirmForm *>(&d))
            return TConfirmForm::Yes;
        if (auto *choice = qobject_cast<TFormChoiceCount *>(&d)) {
            walk(d, commandTopic);
            // The parameter commands go on to their dialog; the others stop here.
            const bool go = commandTopic == "GetParam" || commandTopic == "SetParam";
            return go && choice->btnOk->isEnabled() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        }
        if (auto *parameters = qobject_cast<TFormCounterParameters *>(&d)) {
            walk(d, parameters->btnOk->isHidden() ? "SetParam" : "GetParam");
            return QDialog::Rejected;
        }
        if (auto *date = qobject_cast<TArchDate *>(&d)) {
            walk(d, "Trans");
            date->theDate->setDate(QDate::currentDate().addDays(-1));
            return TArchDate::kOk;
        }
        const struct {
            const char *className, *topic;
            bool searches;
        } windows[] = {{"server::TFormArea", "SpArea", true}, {"server::TFormCounter", "SpCount", true},
                       {"server::TFormDoor", "SpDoor", true},  {"server::TFormArch", "Trans", true},
                       {"server::TSearchForm", "Search", false}, {"server::TFilterForm", "Filter", false},
                       {"server::TFormOption", "Tuning", false}, {"server::TPack", "Pack", false}};
        for (const auto &w : windows)
            if (d.metaObject()->className() == QLatin1String(w.className)) {
                walk(d, w.topic);
                if (w.searches)
                    searchAndFilter(d);
                return QDialog::Rejected;
            }
        faults << QStringLiteral("a window not in the table: ") + d.metaObject()->className();
        return QDialog::Rejected;
    });

    walk(*form, QString());
    for (QAction *item : {form->itemTArea, form->itemTCount, form->itemTDoors, form->itemTArhiv, form->itemSetup,
                          form->itemPack})
        item->trigger();
    const std::pair<QAction *, const char *> commands[] = {
        {form->itemGetTrans, "GetTrans"}, {form->itemGetTime, "GetTime"}, {form->itemSetTime, "SetTime"},
        {form->itemGet, "GetParam"},      {form->itemSet, "SetParam"},    {form->itemNullCounters, "ResetCount"}};
    for (const auto &[item, topic] : commands) {
        commandTopic = topic;
        item->trigger();
    }
    {
        TIPForm address;   // from the settings' address lists
        walk(address, "Tuning");
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    for (const char *expected : {"server::TFormArea SpArea", "server::TSearchForm Search", "server::TFilterForm Filter",
                                 "server::TFormArch Trans", "server::TPack Pack", "server::TFormOption Tuning",
                                 "server::TFormCounterParameters GetParam", "server::TFormCounterParameters SetParam",
                                 "server::TFormChoiceCount ResetCount"})
        EXPECT_TRUE(walked.contains(expected)) << expected << " not reached; walked: " << walked.join(", ").toStdString();
}
