// The real ServerOvimetra binary, copied into a temporary program directory (the program
// directory is the directory of the executable), run under the offscreen platform.

#include "common/tables.h"
#include "platform/text/cp1251.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "platform/net/socket.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "platform/text/cp1251.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

using testsupport::Child;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

class ProgramTest : public testsupport::ServerProgramFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installServer());
        freshSettings();
    }

    // A first start, except that the monitor service is left not listening: a port outside
    // 0..65535 is refused without a message, so parallel runs never meet on port 1024.
    void freshSettings()
    {
        QFile::remove(dir.filePath("config_srv.ini"));
        ini::IniFile(dir.filePath("config_srv.ini")).writeString("MAIN", "PORT", "70000");
    }

    void launch(Child &p, const QStringList &extra = {})
    {
        ProgramFixture::launch(p, QStringList{"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini")} << extra);
    }

    // Start-up is complete once the last key of the first start is in the settings file.
    bool waitUntilStarted(const QByteArray &lastKey = "DEBUG_COUNTERS") { return waitForText("config_srv.ini", lastKey); }

    QString placement() const { return placementIn("config_srv.ini"); }

    // The sample database under the alias "Demo", and the server running from its start on the
    // simulated line as COM3.
    void runOnSample(const sim::ControllerSim &line)
    {
        sample::createSampleDatabase(dir.filePath("sample"));
        ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Demo", dir.filePath("sample"));
        ini::IniFile config(dir.filePath("config_srv.ini"));
        config.writeString("DATABASE", "ALIAS", "Demo");
        config.writeString("MAIN", "RUNNING", "YES");
        config.writeString("SERIAL", "COM3", line.devicePath());
    }
};

} // namespace

TEST_F(ProgramTest, EndsInOrderOnTerminationSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        freshSettings();
        Child p;
        launch(p);
        ASSERT_EQ(startState(p), "up\n");
        p.signal(sig);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(placement(), "290;92;398;739") << "the orderly shut-down wrote the placement";
    }
}

// Started under the usual soft limit of 1024 open files, the server runs with its hard limit:
// the web side's connections never take the descriptors of the link, the log and the tables.
TEST_F(ProgramTest, RaisesItsOpenFilesLimitToTheHardOne)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit is " << before.rlim_max << ": nothing to raise";
    rlimit low = before;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Child p;
    launch(p);
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_EQ(startState(p), "up\n");
    const QString limits = QString::fromLatin1(readAll(QStringLiteral("/proc/%1/limits").arg(p.pid())));
    const QRegularExpression files(QStringLiteral("Max open files\\s+(\\d+)\\s+(\\d+)"));
    const QRegularExpressionMatch m = files.match(limits);
    ASSERT_TRUE(m.hasMatch()) << limits.toStdString();
    EXPECT_EQ(m.captured(1), m.captured(2));
    EXPECT_EQ(m.captured(2).toULongLong(), quint64(before.rlim_max));
    p.signal(SIGTERM);
    EXPECT_TRUE(p.waitForExit(testsupport::eventLimitMs));
}

TEST_F(ProgramTest, SecondCopyEndsAtOnce)
{
    checkSecondCopyEndsAtOnce([this](Child &p) { launch(p); }, [this] { return waitUntilStarted(); });
}

TEST_F(ProgramTest, WithoutLanguageFilesTheBoxWaitsAndASignalEndsIt)
{
    checkMissingLanguageBoxWaits([this](Child &p) { launch(p); }, [this] { return waitUntilStarted("RUNNING"); },
                                 "config_srv.ini");
}

TEST_F(ProgramTest, AFailedStartShowsItsBoxAndEndsWithAFailure)
{
    net::TcpListener holder;   // another program on the monitor port
    std::string error;
    ASSERT_TRUE(holder.listen("", 0, &error)) << error;
    const struct {
        const char *name;
        QByteArray key, value;
        QString message;   // as the start state gives it, while the box waits
    } cases[] = {
        {"monitor port taken", "PORT", QByteArray::number(holder.port()),
         QString::fromUtf8("Порт %1 для связи с мониторами занят другой программой. Сервер не запущен. Другой порт задает "
                           "ключ PORT раздела [MAIN] в файле '%2'.")
             .arg(holder.port())
             .arg(dir.filePath("config_srv.ini"))},
        // The box waiting here offers the settings.
        {"unknown alias", "ALIAS", "Nowhere",
         QString::fromUtf8("Неизвестное имя базы данных 'Nowhere' задано ключом ALIAS раздела [DATABASE] в файле '%1'. "
                           "Имена баз данных ищутся в файле '%2'.")
             .arg(dir.filePath("config_srv.ini"), dir.filePath("aliases.ini"))},
        {"alias whose folder is gone", "ALIAS", "moved",
         QString::fromUtf8("Имя базы данных 'moved' обозначает в файле '%1' папку '%2', но такой папки нет. Подключите "
                           "диск с этой папкой или исправьте строку имени в этом файле.")
             .arg(dir.filePath("aliases.ini"), dir.filePath("moved"))},
        // Last: the log checked below is its start's.
        {"alias of 5 MB", "ALIAS", QByteArray(5 * 1024 * 1024, 'A'),
         QString::fromUtf8("Неизвестное имя базы данных '%1' задано ключом ALIAS раздела [DATABASE] в файле '%2'.")
             .arg(QString(40, u'A') + QChar(0x2026), dir.filePath("config_srv.ini"))},
    };
    ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Moved", dir.filePath("moved"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshSettings();
        QFile::remove(dir.filePath("connect.log"));
        ini::IniFile(dir.filePath("config_srv.ini"))
            .writeString(c.key == "PORT" ? "MAIN" : "DATABASE", QString::fromLatin1(c.key), QString::fromLatin1(c.value));
        Child p;
        p.setErrorFile(dir.filePath("errors"));
        launch(p);
        // Reported before the box, so a script need not wait for the user to close it.
        EXPECT_EQ(startState(p), "failed\n" + c.message + "\n");
        // A server started at login has shown its box to no one: the log says it in the same words,
        // and the terminal in the interface language alone.
        EXPECT_TRUE(text::fromCp1251(readAll(dir.filePath("connect.log"))).contains("!!! " + c.message))
            << text::fromCp1251(readAll(dir.filePath("connect.log"))).toStdString();
        const QStringList said = QString::fromUtf8(readAll(dir.filePath("errors"))).split(u'\n').filter(QRegularExpression("^ServerOvimetra: "));
        EXPECT_EQ(said, QStringList{"ServerOvimetra: " + c.message});
        EXPECT_TRUE(readAll(dir.filePath("config_srv.ini")).contains("DEBUG_COUNTERS")) << "the settings were completed";
        EXPECT_TRUE(p.running()) << "the box waits for the user";
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        EXPECT_TRUE(p.normalExit());
        EXPECT_EQ(p.exitCode(), 1) << "a failed start is no success";
        EXPECT_TRUE(placement().isEmpty()) << "no window was shown";
    }
    EXPECT_TRUE(text::fromCp1251(readAll(dir.filePath("connect.log")))
                    .contains(QString::fromUtf8("Значение ALIAS в файле настроек не может быть именем базы данных")));
}

// An alias file as nano or gedit saves it, UTF-8 without the mark, naming a folder as a Russian
// desktop names its own ("~/Документы"): the server opens that database.
TEST_F(ProgramTest, AnAliasFileInUtf8NamesACyrillicFolder)
{
    const QString db = dir.filePath("Документы/Ovimetra");
    QDir().mkpath(db);
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
        tables::createTable(db, *l);
    testsupport::writeAll(dir.filePath("aliases.ini"), ("[ALIASES]\nOvimetra=" + db + "\n").toUtf8());
    Child p;
    launch(p);
    ASSERT_EQ(startState(p), "up\n");
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(readAll(dir.filePath("aliases.ini")), ("[ALIASES]\nOvimetra=" + db + "\n").toUtf8()) << "left as it was";
}

// A start writes the keys its settings file lacks in one replacement of the file (each one
// rewrites and syncs the whole file), in the order and places that one write per key gives, and
// leaves a file that lacks nothing as it is.
TEST_F(ProgramTest, AStartCompletesItsSettingsFileInOneWrite)
{
    const QByteArray complete = "[MAIN]\r\nPORT=70000\r\nTOTRAY=NO\r\nGETCOUNTS=NO\r\nLOG=1\r\nRUNNING=NO\r\n"
                                "[DATABASE]\r\nALIAS=Ovimetra\r\nPACK=YES\r\n"
                                "[TIMEOPT]\r\nTIMETOGETTRANS=10\r\nTIMETOGETCOUNTERS=5\r\nTIMESYNCHRONIZE=YES\r\n"
                                "[SENSOPT]\r\nSENSCLOSEDEF=128\r\nSENSOPENDEF=128\r\n"
                                "[LANGUAGE]\r\nLANG=Ukr_srv.ini\r\n";
    const QByteArray debug = "[DEBUG]\r\nDEBUG_COUNTERS=0\r\n";
    const QByteArray withoutLog = QByteArray(complete).replace("LOG=1\r\n", "");
    const struct {
        const char *name;
        QByteArray settings;
        bool languages;
        int replacements;
        QByteArray after;
    } cases[] = {
        {"a first start", "[MAIN]\r\nPORT=70000\r\n", true, 1, complete + debug},
        {"nothing missing", complete + debug, true, 0, complete + debug},
        {"a key missing, a sensitivity out of range", QByteArray(withoutLog).replace("SENSOPENDEF=128", "SENSOPENDEF=4") + debug,
         true, 1, QByteArray(withoutLog).replace("RUNNING=NO\r\n", "RUNNING=NO\r\nLOG=1\r\n") + debug},
        // The box of the missing language files ends the start: nothing after it is written.
        {"no language files", "[MAIN]\r\nPORT=70000\r\n", false, 1, complete},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(dir.filePath("config_srv.ini"), c.settings);
        if (!c.languages)
            QDir(dir.filePath("Languages")).removeRecursively();
        testsupport::Replacements replaced(dir.path(), "config_srv.ini");
        Child p;
        launch(p);
        EXPECT_TRUE(startState(p).startsWith(c.languages ? "up\n" : "failed\n"));
        EXPECT_EQ(replaced.count(), c.replacements);
        EXPECT_EQ(readAll(dir.filePath("config_srv.ini")), c.after);
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    }
}

TEST_F(ProgramTest, PollsSimulatedControllersOnTheSampleDatabase)
{
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    runOnSample(line);
    ini::IniFile config(dir.filePath("config_srv.ini"));
    config.writeString("MAIN", "GETCOUNTS", "YES");
    config.writeString("TIMEOPT", "TIMETOGETCOUNTERS", "1");

    Child p;
    launch(p);
    ASSERT_EQ(startState(p), "up\n");
    QElapsedTimer t;
    t.start();
    QString log;
    while (t.elapsed() < testsupport::eventLimitMs && !log.contains("Ovimetra[02]>Счетчики получены.")) {
        QThread::msleep(50);
        log = text::fromCp1251(readAll(dir.filePath("connect.log")));
    }
    EXPECT_TRUE(log.contains("СЕРВЕР ЗАПУЩЕН."));
    EXPECT_TRUE(log.contains("Задание на установку даты/времени."));
    EXPECT_TRUE(log.contains("Ovimetra[01]>Счетчики получены."));
    EXPECT_TRUE(log.contains("Ovimetra[02]>Счетчики получены."));
    EXPECT_GE(line.selectCount("01", 0x20), 1) << "clocks set at Start";

    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(text::fromCp1251(readAll(dir.filePath("connect.log"))).contains("СЕРВЕР ОСТАНОВЛЕН."))
        << "a signal stops the server before the program ends";
}

TEST_F(ProgramTest, KillDuringDownloadsStoresEveryRecordOnce)
{
    // kill -9 of the program during downloads, half of the kills at a confirmation (before the
    // controller takes it, or right after), the others at random moments; while the program is
    // down the controllers store new records. Then a run to the end: every record is in the day
    // table once. Each run waits for the first tick of the transactions timer (a minute), so
    // this runs only from tools/kill-download, which gives the number of kills; the test suite
    // kills a download process of its own instead (test_download).
    const int kills = qEnvironmentVariableIntValue("OVI_KILLS");
    if (kills <= 0)
        GTEST_SKIP() << "run by tools/kill-download";
    const int records = qEnvironmentVariableIntValue("OVI_KILL_RECORDS") > 0
        ? qEnvironmentVariableIntValue("OVI_KILL_RECORDS") : 150;
    sim::ControllerSim line;
    const QStringList controllers{"01", "02"};
    const QDateTime day(QDate(1999, 2, 3), QTime(0, 0));
    std::map<QString, int> added;
    auto grow = [&](const QString &nn, int n) {
        for (int i = 0; i < n; ++i, ++added[nn])
            line.addTransaction(nn, sim::transactionRecord(0x00, std::uint16_t(added[nn]), std::uint16_t(nn.toInt()),
                                                           day.addSecs(added[nn] % 86400)));
    };
    for (const QString &nn : controllers) {
        line.addController(nn, "0000" + nn);
        grow(nn, records);
    }
    runOnSample(line);
    ini::IniFile config(dir.filePath("config_srv.ini"));
    config.writeString("MAIN", "GETCOUNTS", "NO");
    config.writeString("TIMEOPT", "TIMETOGETTRANS", "1");
    auto left = [&] {
        size_t n = 0;
        for (const QString &nn : controllers)
            n += line.state(nn).transactions.size();
        return n;
    };
    auto asked = [&] { return line.selectCount("01", 0x27) + line.selectCount("02", 0x27); };

    // The kill at a confirmation: at the select frame of the chosen one (the controller never
    // gets it) or once the controller has applied its data frame (the program never hears so).
    std::atomic<pid_t> victim{0};
    std::atomic<bool> onData{false};
    std::atomic<int> countdown{0};
    line.setFrameHook([&](const sim::Controller &, int command, bool dataFrame) {
        if (command != 0x24 || dataFrame != onData.load() || victim.load() <= 0 || --countdown > 0)
            return;
        if (const pid_t pid = victim.exchange(0); pid > 0)
            ::kill(pid, SIGKILL);
    });
    struct HookOff { // before the values the hook reads go
        sim::ControllerLine &line;
        ~HookOff() { line.setFrameHook({}); }
    } hookOff{line};

    std::mt19937 random(std::random_device{}());
    int killed = 0, atConfirmation = 0;
    for (int k = 0; k < kills; ++k) {
        const bool confirmationKill = k % 2 == 0;
        onData = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        countdown = std::uniform_int_distribution<int>(1, 2)(random);
        Child p;
        launch(p);
        if (confirmationKill)
            victim = p.pid();
        // Once this run asks for transactions, a random moment of its downloads, or the hook's.
        const int before = asked();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 90000 && asked() == before)
            QThread::msleep(2);
        if (confirmationKill && p.waitForExit(5000) && victim.load() == 0) {
            ++atConfirmation;
        } else {
            victim = 0;
            QThread::msleep(std::uniform_int_distribution<int>(0, 600)(random));
            p.signal(SIGKILL);
        }
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
        victim = 0;
        ++killed;
        for (const QString &nn : controllers)
            grow(nn, std::uniform_int_distribution<int>(5, 60)(random));
    }
    line.setFrameHook({});
    {
        Child p;
        launch(p);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 600000 && left() > 0)
            QThread::msleep(50);
        QThread::msleep(300); // the last confirmation's note goes
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForExit(testsupport::eventLimitMs));
    }
    EXPECT_EQ(left(), 0u);

    std::map<std::pair<int, int>, int> seen;
    const db::Table t = db::Table::open(dir.filePath("sample"), tables::dayTableName(day.date()));
    const int c1 = t.fieldIndex("COUNT_1"), c2 = t.fieldIndex("COUNT_2");
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            ++seen[{int(c.value(c2).toInteger()), int(c.value(c1).toInteger())}];
    int lost = 0, twice = 0, total = 0;
    for (const QString &nn : controllers)
        for (int i = 0; i < added[nn]; ++i, ++total) {
            const int n = seen.count({nn.toInt(), i}) ? seen[{nn.toInt(), i}] : 0;
            lost += n == 0;
            twice += std::max(0, n - 1);
        }
    std::printf("kills %d (%d at a confirmation), records %d, lost %d, stored twice %d\n", killed, atConfirmation,
                total, lost, twice);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
}

namespace {

// Every file of a folder with its size, change time and bytes.
std::map<QString, std::pair<QString, QByteArray>> folderState(const QString &folder)
{
    std::map<QString, std::pair<QString, QByteArray>> state;
    for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        struct stat st {};
        ::stat(QFile::encodeName(f.filePath()).constData(), &st);
        state[f.fileName()] = {QStringLiteral("%1 %2.%3").arg(st.st_size).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec),
                               readAll(f.filePath())};
    }
    return state;
}

QString userName(uid_t uid)
{
    const struct passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

} // namespace

// A second server on the database folder of a running one, started by the same user from another
// runtime folder or by other real users of the folder's 2775 group, is refused before it touches
// any file of the folder, and says who holds it; a user outside the group cannot open the lock
// file and is told to join the group. The first one works on.
TEST_F(ProgramTest, ASecondServerOnTheDatabaseFolderIsRefusedAndTouchesNothing)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString db = dir.filePath("db");
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(db).constData(), 0, 61000), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(db).constData(), 02775), 0);
    Child first;
    launch(first);
    ASSERT_EQ(startState(first), "up\n");
    const QString lockFile = db + "/ServerOvimetra.lock";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(lockFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "the folder's group may take it, nobody else may open it";
    EXPECT_EQ(st.st_gid, 61000u);

    const QString held = QString::fromUtf8("Папку базы данных '%1' уже обслуживает другой сервер. Сервер не запущен. Тот сервер "
                                           "запущен пользователем %2 на компьютере %3 (процесс %4) ")
                             .arg(db, userName(::geteuid()), QSysInfo::machineHostName())
                             .arg(first.pid());
    const QRegularExpression since(QString::fromUtf8(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\. Работайте с тем сервером или )"
                                                     R"(завершите его на компьютере %1 и запустите этот сервер снова\.$)")
                                       .arg(QRegularExpression::escape(QSysInfo::machineHostName())));
    const testsupport::SiteUser member{61001, 61000, {61000}, 022}, outsider{61002, 61002, {61002}, 022};
    // The group has the rights: the outsider is told to join it.
    const QString noRights = QString::fromUtf8("Невозможно открыть файл блокировки папки базы данных '%1': доступ запрещен. "
                                               "Сервер не запущен. Пользователь %2 не входит в группу 61000, которой "
                                               "принадлежит папка базы данных. Администратор добавляет его в эту группу "
                                               "командой sudo usermod -aG 61000 %2, после чего пользователь входит в "
                                               "систему заново.")
                                 .arg(lockFile, userName(outsider.uid));
    const struct {
        const char *name;
        const testsupport::SiteUser *as;
        bool holderNamed;
    } cases[] = {
        {"the same user from another runtime folder", nullptr, true},
        {"a user of the folder's group", &member, true},
        {"a user outside the folder's group", &outsider, false},
    };
    const auto before = folderState(db);
    ASSERT_TRUE(before.count("ServerOvimetra.lock"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Its own program and runtime folders, as another user's copy has.
        QTemporaryDir program, runtime;
        for (const QString &name : {programName, QString("config_srv.ini"), QString("Languages/Rus_srv.ini")}) {
            QDir().mkpath(QFileInfo(program.filePath(name)).path());
            ASSERT_TRUE(QFile::copy(dir.filePath(name), program.filePath(name)));
        }
        if (c.as) {
            for (const QString &path : {program.path(), program.filePath(programName), program.filePath("config_srv.ini"),
                                        program.filePath("Languages"), program.filePath("Languages/Rus_srv.ini"),
                                        runtime.path()})
                ASSERT_EQ(::chown(QFile::encodeName(path).constData(), c.as->uid, c.as->gid), 0);
        }
        Child second;
        ProgramFixture::launchFrom(second, program.path(),
                                   {"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini"), "XDG_RUNTIME_DIR=" + runtime.path(),
                                    "HOME=" + program.path(), "OVIMETRA_START_STATE=" + runtime.filePath("state")},
                                   c.as);
        const QString state = startState(second);
        if (c.holderNamed) {
            ASSERT_TRUE(state.startsWith("failed\n" + held)) << state.toStdString();
            EXPECT_TRUE(since.match(state.mid(QString("failed\n" + held).size()).trimmed()).hasMatch()) << state.toStdString();
        } else {
            EXPECT_EQ(state, "failed\n" + noRights + "\n");
        }
        // In its log too, in the box's words.
        const QString said = state.mid(QString("failed\n").size()).trimmed();
        EXPECT_TRUE(text::fromCp1251(readAll(program.filePath("connect.log"))).contains("!!! " + said))
            << text::fromCp1251(readAll(program.filePath("connect.log"))).toStdString();
        second.signal(SIGTERM);
        ASSERT_TRUE(second.waitForExit(testsupport::eventLimitMs));
        EXPECT_EQ(second.exitCode(), 1) << "a refused start is no success";
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(folderState(db) == before) << "no file of the folder touched";
    }
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(testsupport::eventLimitMs));
    EXPECT_EQ(first.exitCode(), 0);
}

// The lock of a killed server is let go by the system: the next start takes the folder and writes
// itself in as its holder.
TEST_F(ProgramTest, AKilledServerDoesNotHoldTheFolder)
{
    const QString lockFile = dir.filePath("db/ServerOvimetra.lock");
    Child killed;
    launch(killed);
    ASSERT_EQ(startState(killed), "up\n");
    EXPECT_TRUE(readAll(lockFile).contains("\npid=" + QByteArray::number(killed.pid()) + "\n"));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.waitForExit(testsupport::eventLimitMs));

    Child next;
    launch(next);
    ASSERT_EQ(startState(next), "up\n");
    EXPECT_TRUE(readAll(lockFile).contains("\npid=" + QByteArray::number(next.pid()) + "\n"));
    next.signal(SIGTERM);
    ASSERT_TRUE(next.waitForExit(testsupport::eventLimitMs));
    EXPECT_EQ(next.exitCode(), 0);
}

// The lock keeps out servers only: while a server holds a folder that has no tables yet, the
// sample tool makes its database there and a report run writes Report.dbf into it.
TEST_F(ProgramTest, TheSampleToolAndTheReportsWorkInAFolderAServerHolds)
{
    const QString fresh = dir.filePath("fresh");
    QDir().mkpath(fresh);
    ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Fresh", fresh);
    ini::IniFile(dir.filePath("config_srv.ini")).writeString("DATABASE", "ALIAS", "Fresh");
    Child server;
    launch(server);
    ASSERT_EQ(startState(server), "up\n");
    const QByteArray note = readAll(fresh + "/ServerOvimetra.lock");
    ASSERT_TRUE(note.contains("\npid=" + QByteArray::number(server.pid()) + "\n")) << note.toStdString();

    ASSERT_NO_THROW(sample::createSampleDatabase(fresh, 3, 3));
    reports::RunDescription d;
    d.type = 3;
    d.period = reports::Period::LastDays;
    d.count = 3;
    d.current = false;
    d.doorArea = QStringList{QStringLiteral("01:1: Главный вход >")};
    reports::ReportEngine engine(fresh, std::make_unique<reports::FolderSource>(fresh));
    const reports::RunResult r = engine.run(d);
    EXPECT_EQ(r.end, reports::RunResult::End::Completed) << r.message.toStdString();
    EXPECT_GT(r.written, 0);
    engine.releaseResultTable();
    EXPECT_TRUE(QFile::exists(fresh + "/Report.dbf"));

    EXPECT_TRUE(server.running());
    EXPECT_EQ(readAll(fresh + "/ServerOvimetra.lock"), note) << "still the server's";
    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForExit(testsupport::eventLimitMs));
    EXPECT_EQ(server.exitCode(), 0);
}

// The database folder made read-only for a while (2555), or kept from its group (2755), while the
// server's user starts the server; then given back: a member of the group is told that the folder
// is served while that server runs, and starts a server once it has ended. A lock narrowed by an
// older copy refuses the member with whose file it is and the command to run, until the server
// user's next start widens it.
TEST_F(ProgramTest, AFolderReadOnlyForAWhileLeavesTheLockToTheGroup)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const testsupport::SiteUser serverUser{61002, 61002, {61000}, 022}, member{61001, 61000, {61000}, 022};
    const QString db = dir.filePath("db");
    const QByteArray folder = QFile::encodeName(db);
    const QString lockFile = db + "/ServerOvimetra.lock";
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(folder.constData(), serverUser.uid, 61000), 0);
    for (const QString &name : QDir(db).entryList(QDir::Files)) {
        ASSERT_EQ(::chown(QFile::encodeName(db + u'/' + name).constData(), serverUser.uid, 61000), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(db + u'/' + name).constData(), 0664), 0);
    }
    // Each user's own copy of the program, as on a site.
    std::vector<std::unique_ptr<QTemporaryDir>> copies;
    const auto copyFor = [&](const testsupport::SiteUser &u) {
        copies.push_back(std::make_unique<QTemporaryDir>());
        const QTemporaryDir &program = *copies.back();
        for (const QString &name : {programName, QString("config_srv.ini"), QString("Languages/Rus_srv.ini")}) {
            QDir().mkpath(QFileInfo(program.filePath(name)).path());
            EXPECT_TRUE(QFile::copy(dir.filePath(name), program.filePath(name)));
        }
        for (const QString &path : {program.path(), program.filePath(programName), program.filePath("config_srv.ini"),
                                    program.filePath("Languages"), program.filePath("Languages/Rus_srv.ini")})
            EXPECT_EQ(::chown(QFile::encodeName(path).constData(), u.uid, u.gid), 0);
        return program.path();
    };
    const QString serverCopy = copyFor(serverUser), memberCopy = copyFor(member);
    const auto start = [&](Child &p, const QString &copy, const testsupport::SiteUser &u) {
        QTemporaryDir *runtime = copies.emplace_back(std::make_unique<QTemporaryDir>()).get();
        EXPECT_EQ(::chown(QFile::encodeName(runtime->path()).constData(), u.uid, u.gid), 0);
        ProgramFixture::launchFrom(p, copy,
                                   {"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini"), "XDG_RUNTIME_DIR=" + runtime->path(),
                                    "HOME=" + copy, "OVIMETRA_START_STATE=" + runtime->filePath("state")},
                                   &u);
        return startState(p);
    };
    const auto end = [](Child &p) {
        p.signal(SIGTERM);
        return p.waitForExit(testsupport::eventLimitMs) ? p.exitCode() : -1;
    };
    const auto modeOf = [&] {
        struct stat st {};
        return ::stat(QFile::encodeName(lockFile).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    ASSERT_EQ(::chmod(folder.constData(), 02775), 0);
    {
        Child first;
        ASSERT_EQ(start(first, serverCopy, serverUser), "up\n");
        EXPECT_EQ(end(first), 0);
    }
    ASSERT_EQ(modeOf(), 0660u);
    const QString served = QString::fromUtf8("failed\nПапку базы данных '%1' уже обслуживает другой сервер.").arg(db);
    for (const mode_t meanwhile : {mode_t(02555), mode_t(02755)}) {
        SCOPED_TRACE(QString::number(meanwhile, 8).toStdString());
        ASSERT_EQ(::chmod(folder.constData(), meanwhile), 0);
        Child server;
        ASSERT_EQ(start(server, serverCopy, serverUser), "up\n");
        ASSERT_EQ(::chmod(folder.constData(), 02775), 0);
        EXPECT_EQ(modeOf(), 0660u);
        {
            Child second;
            EXPECT_TRUE(start(second, memberCopy, member).startsWith(served)) << "while that server runs";
            EXPECT_EQ(end(second), 1);
        }
        EXPECT_EQ(end(server), 0);
        Child next;
        EXPECT_EQ(start(next, memberCopy, member), "up\n") << "once it has ended";
        EXPECT_EQ(end(next), 0);
    }

    // Narrowed by an older copy.
    ASSERT_EQ(::chown(QFile::encodeName(lockFile).constData(), serverUser.uid, 61000), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0600), 0);
    {
        Child refused;
        EXPECT_EQ(start(refused, memberCopy, member),
                  QString::fromUtf8("failed\nНевозможно открыть файл блокировки папки базы данных '%1': доступ запрещен. "
                                    "Сервер не запущен. Файл блокировки принадлежит пользователю %2 и группе %3, его права "
                                    "0600 (rw-------). Владелец файла или администратор открывает его группе папки "
                                    "командой chmod 660 '%1'.\n")
                      .arg(lockFile, userName(serverUser.uid), QString::number(61000)));
        EXPECT_EQ(end(refused), 1);
    }
    {
        Child server;
        ASSERT_EQ(start(server, serverCopy, serverUser), "up\n");
        EXPECT_EQ(end(server), 0);
    }
    EXPECT_EQ(modeOf(), 0660u) << "widened by the server user's start";
    Child next;
    EXPECT_EQ(start(next, memberCopy, member), "up\n");
    EXPECT_EQ(end(next), 0);
}
