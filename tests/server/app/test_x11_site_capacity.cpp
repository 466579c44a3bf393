// A site under a real X server: the server on its real layers in process with a simulated
// controller, and two real monitor programs run by two other users. A capacity typed in the hall
// directory shows on both monitors' windows alike, read from the screen; a bad one is refused
// and nothing is written.

#include "support/x11.h"

#include "common/tables.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "../../platform/db/readers.h"
#include "platform/ini/inifile.h"
#include "server/app/mainform.h"
#include "server/forms/formarea.h"
#include "server/forms/formcounter.h"
#include "server/forms/formdoor.h"
#include "server/service/ovmettcpserver.h"
#include "support/asuser.h"
#include "support/localservice.h"
#include "support/programfixture.h"
#include "support/pump.h"
#include "support/tempdir.h"
#include "tools/controller-sim/controllersim.h"

#include <QDir>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace server;
using testsupport::pumpUntil;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// A monitor's user: the program folder, runtime folder and X key are that user's own.
struct Operator {
    testsupport::SiteUser user;
    const char *language;
    QPoint hallWindow;
    QTemporaryDir dir, runtime;
    testsupport::Child process;
};

class SiteCapacity : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString why = testsupport::rootOnly(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(program.isValid() && runtime.isValid() && base.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qputenv("OVIMETRA_ALIASES", program.filePath("aliases.ini").toLocal8Bit());
        for (const char *name : {"Rus_srv.ini", "Eng_srv.ini"})
            writeAll(program.filePath(QString("Languages/") + name), readAll(QString(OVI_SERVER_LANGUAGES "/") + name));
        db::AliasRegistry().setDirectory("Ovimetra", base.path());
        common::setModalHandler([this](QDialog &d) { return answer(d); });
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
    // The directory windows and boxes the server opens, answered as the operator would.
    int answer(QDialog &d)
    {
        if (auto *box = qobject_cast<QMessageBox *>(&d)) {
            boxes << box->text();
            return int(QMessageBox::Ok);
        }
        if (auto *f = qobject_cast<TDirectoryForm *>(&d)) {
            if (inDirectory)
                inDirectory(*f);
            return 0;
        }
        boxes << d.metaObject()->className();
        return 0;
    }
    // The monitor service on a port of 127.0.0.1 that the system picks (set in port).
    std::unique_ptr<TMainForm> startOnAnyPort(quint16 &port)
    {
        setting("MAIN", "PORT", "1024");   // a port, so that the service listens
        ServerEnvironment env = makeServerEnvironment(testsupport::anyLocalPort());
        env.programDir = program.path();
        env.workArea = [] { return QRect(0, 0, 1024, 738); };
        env.trayAvailable = [] { return false; };
        auto form = std::make_unique<TMainForm>(env);
        port = testsupport::monitorPort(*form);
        return port ? std::move(form) : nullptr;
    }
    // Types into the current row's cell of field as the grid's editor hands it over.
    static void type(TDirectoryForm &f, const char *field, const QString &text)
    {
        const int column = f.Model->columnOf(QString::fromLatin1(field));
        ASSERT_GE(column, 0) << field;
        f.Model->setData(f.Model->index(f.Table.row(), column), text, Qt::EditRole);
    }

    // The monitor program in the user's own folder, shown on this X server, with its hall 02's
    // window at the given place.
    void startMonitor(Operator &o, quint16 port)
    {
        ASSERT_TRUE(o.dir.isValid() && o.runtime.isValid());
        const QString binary = o.dir.filePath("MonitorOvimetra");
        ASSERT_TRUE(QFile::copy(OVI_MONITOR_BINARY, binary));
        QDir().mkpath(o.dir.filePath("Languages"));
        for (const char *file : {"Rus_mnt.ini", "Eng_mnt.ini"})
            ASSERT_TRUE(QFile::copy(QString(OVI_MONITOR_LANGUAGES "/") + file, o.dir.filePath(QString("Languages/") + file)));
        writeAll(o.dir.filePath("config_mnt.ini"),
                 QStringLiteral("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=%1\r\nBIGMONITOR=NO\r\nTOPMONITOR=YES\r\n"
                                "[LANGUAGE]\r\nLANG=%2\r\n[RUNS]\r\n02=1\r\n[FORMS]\r\nMAIN=600;600\r\n02=%3;%4\r\n")
                     .arg(port)
                     .arg(o.language)
                     .arg(o.hallWindow.y())
                     .arg(o.hallWindow.x())
                     .toUtf8());
        // The X server lets in whoever holds its key: a copy the user may read.
        QStringList env;
        const QString key = qEnvironmentVariable("XAUTHORITY");
        if (!key.isEmpty()) {
            ASSERT_TRUE(QFile::copy(key, o.dir.filePath("Xauthority")));
            env << "XAUTHORITY=" + o.dir.filePath("Xauthority");
        }
        for (const QString &path : QDir(o.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            ASSERT_EQ(::chown(QFile::encodeName(o.dir.filePath(path)).constData(), o.user.uid, o.user.gid), 0);
        for (const QString &path : {o.dir.path(), o.runtime.path(), o.dir.filePath("Languages")}) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), o.user.uid, o.user.gid), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0700), 0);
        }
        for (const char *file : {"Rus_mnt.ini", "Eng_mnt.ini"})
            ASSERT_EQ(::chown(QFile::encodeName(o.dir.filePath(QString("Languages/") + file)).constData(), o.user.uid,
                              o.user.gid), 0);
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            static const QStringList own{"QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=", "HOME=", "XAUTHORITY=",
                                         "OVIMETRA_START_STATE=", "XDG_CONFIG_HOME="};
            if (std::none_of(own.begin(), own.end(), [&e](const QString &o) { return e.startsWith(o); }))
                env << e;
        }
        env << "QT_QPA_PLATFORM=xcb" << "XDG_RUNTIME_DIR=" + o.runtime.path() << "HOME=" + o.dir.path()
            << "OVIMETRA_START_STATE=" + o.runtime.filePath("start-state");
        o.process.setErrorFile(o.runtime.filePath("errors"));
        ASSERT_TRUE(o.process.start(binary, env, {}, &o.user));
    }

    // The pixel at a point of a window as "rrggbb".
    static QString pixel(const xcb_get_image_reply_t *image, int width, int height, int x, int y)
    {
        const int stride = xcb_get_image_data_length(image) / height;
        const uint8_t *p = xcb_get_image_data(image) + y * stride + x * 4;
        Q_UNUSED(width);
        return QStringLiteral("%1%2%3").arg(p[2], 2, 16, QChar('0')).arg(p[1], 2, 16, QChar('0')).arg(p[0], 2, 16, QChar('0'));
    }
    // What the shown window of hall 02 of the process holds at its top left corner (the field)
    // and at its bottom left corner (the bar), "field/bar"; empty while there is no such window.
    static QString look(pid_t pid)
    {
        xcb_connection_t *x = x11::connection();
        const xcb_window_t w = hallWindow(pid, x11::root());
        if (w == XCB_WINDOW_NONE)
            return {};
        const x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x, xcb_get_geometry(x, w), nullptr), &std::free);
        if (!g || g->width < 2 || g->height < 2)
            return {};
        const x11::Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g->width, g->height, ~0u), nullptr),
            &std::free);
        if (!image || image->depth != 24)
            return {};
        return pixel(image.get(), g->width, g->height, 0, 0) + u'/' + pixel(image.get(), g->width, g->height, 0, g->height - 1);
    }
    // The viewable window of the process whose title ends in "№02", under w.
    static xcb_window_t hallWindow(pid_t pid, xcb_window_t w)
    {
        xcb_connection_t *x = x11::connection();
        const std::vector<uint32_t> owner = x11::cardinals(w, "_NET_WM_PID");
        if (!owner.empty() && pid_t(owner[0]) == pid && title(w).endsWith(QStringLiteral("№02"))) {
            const x11::Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, w), nullptr), &std::free);
            return a && a->map_state == XCB_MAP_STATE_VIEWABLE ? w : xcb_window_t(XCB_WINDOW_NONE);
        }
        const x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, w), nullptr), &std::free);
        if (!tree)
            return XCB_WINDOW_NONE;
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            if (const xcb_window_t found = hallWindow(pid, children[i]); found != XCB_WINDOW_NONE)
                return found;
        }
        return XCB_WINDOW_NONE;
    }
    static QString title(xcb_window_t w)
    {
        xcb_connection_t *x = x11::connection();
        const x11::Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(x, xcb_get_property(x, 0, w, x11::atom("_NET_WM_NAME"), x11::atom("UTF8_STRING"), 0, 1024),
                                   nullptr),
            &std::free);
        if (!r)
            return {};
        return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r.get())),
                                 xcb_get_property_value_length(r.get()));
    }

    QTemporaryDir program, runtime, base;
    QStringList boxes;
    std::function<void(TDirectoryForm &)> inDirectory;
};

TEST_F(SiteCapacity, ACapacityTypedInTheHallDirectoryShowsAlikeOnTwoUsersMonitors)
{
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        tables::createTable(base.path(), *l);
    // Eight in hall 02: ten in through the door, two out.
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.setCounters("01", {0, 0, 10, 2, 0, 0, 0, 0});
    setting("SERIAL", "COM3", line.devicePath());
    setting("MAIN", "GETCOUNTS", "YES");
    setting("MAIN", "NEARFULL", "80");
    setting("TIMEOPT", "TIMETOGETCOUNTERS", "1");
    setting("TIMEOPT", "TIMESYNCHRONIZE", "NO");
    quint16 port = 0;
    auto form = startOnAnyPort(port);
    ASSERT_TRUE(form);

    using Entry = std::vector<std::pair<const char *, const char *>>;
    const auto enter = [](TDirectoryForm &f, const std::vector<Entry> &records) {
        for (const Entry &r : records) {
            f.AddClick();
            for (const auto &[field, text] : r)
                type(f, field, text);
            EXPECT_TRUE(f.SaveClick());
        }
    };
    inDirectory = [&](TDirectoryForm &d) {
        if (auto *area = qobject_cast<TFormArea *>(&d))
            enter(*area, {{{"NUM_AREA", "1"}, {"NAME_AREA", "Entrance"}}, {{"NUM_AREA", "2"}, {"NAME_AREA", "Hall"}}});
        else if (auto *counter = qobject_cast<TFormCounter *>(&d)) {
            counter->FormActivate();
            enter(*counter, {{{"NUM_COUNT", "1"}, {"NAME_COUNT", "East"}, {"SNUM_COUNT", "1"}, {"NUM_PORT", "3"}}});
        } else if (auto *door = qobject_cast<TFormDoor *>(&d))
            enter(*door, {{{"NUM_COUNT", "1"}, {"NUM_DOOR", "1"}, {"NAME_DOOR", "Main"}, {"NUM_AREA_1", "1"}, {"NUM_AREA_2", "2"}}});
    };
    form->itemTArea->trigger();
    form->itemTCount->trigger();
    form->itemTDoors->trigger();
    form->itemStart->trigger();
    ASSERT_FALSE(form->Stopped.load());
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(", ").toStdString();

    Operator operators[] = {{{61003, 61003, {}, 022}, "Rus_mnt.ini", {20, 20}, {}, {}, {}},
                            {{61004, 61004, {}, 022}, "Eng_mnt.ini", {20, 80}, {}, {}, {}}};
    for (Operator &o : operators)
        startMonitor(o, port);
    const auto looks = [&] {
        QStringList l;
        for (Operator &o : operators)
            l << look(o.process.pid());
        return l;
    };
    const auto bothShow = [&](const QString &expected) {
        return pumpUntil([&] { return looks() == QStringList{expected, expected}; }, testsupport::eventLimitMs);
    };
    // Green digits on black, no bar: no capacity yet.
    ASSERT_TRUE(bothShow("000000/000000")) << looks().join(" | ").toStdString() << "\n"
                                           << readAll(operators[0].runtime.filePath("errors")).toStdString();

    const QString dbf = db::Table::find(base.path(), tables::spArea().fileName);
    // Typed into hall 02's row and saved; a refused value is left with Cancel.
    const auto setCapacity = [&](const QString &typed, bool save = true) {
        inDirectory = [&](TDirectoryForm &d) {
            auto &area = dynamic_cast<TFormArea &>(d);
            ASSERT_TRUE(area.Table.locate(0, "02"));
            area.PutInEdit();
            type(area, "CAPACITY", typed);
            if (save)
                EXPECT_TRUE(area.SaveClick());
            else
                area.Table.cancel();
        };
        // As the operator: the directory opens only while the server is stopped.
        ASSERT_TRUE(pumpUntil([&] { return form->itemStop->isEnabled(); }, testsupport::eventLimitMs));
        form->itemStop->trigger();
        ASSERT_TRUE(form->itemTArea->isEnabled());
        form->itemTArea->trigger();
        form->itemStart->trigger();
        ASSERT_FALSE(form->Stopped.load());
    };
    const struct {
        const char *typed;
        const char *look;   // field/bar at the window's left edge
    } steps[] = {
        {"9", "000000/ffb000"},   // 8 of 9 from 80 %: amber bar
        {"8", "ff1818/ff1818"},   // full: the whole window red
        {"", "000000/000000"},    // none again
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.typed);
        boxes.clear();
        setCapacity(s.typed);
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join(", ").toStdString();
        EXPECT_TRUE(bothShow(s.look)) << looks().join(" | ").toStdString();
    }

    // Out of range: refused with the range named, the table untouched, the monitors as they were.
    setCapacity("8");
    ASSERT_TRUE(bothShow("ff1818/ff1818")) << looks().join(" | ").toStdString();
    const QByteArray before = readAll(dbf);
    boxes.clear();
    setCapacity("10000000", false);
    ASSERT_EQ(boxes.size(), 1) << boxes.join(", ").toStdString();
    EXPECT_TRUE(boxes[0].contains("9999999")) << boxes[0].toStdString();
    EXPECT_EQ(readAll(dbf), before) << "nothing written";
    const db::Table t = db::Table::open(base.path(), tables::spArea().fileName);
    EXPECT_EQ(t.value(1, t.fieldIndex("CAPACITY")).text(), "8");
    QString name;
    qint32 count = -1, state = -1;
    ASSERT_EQ(form->TCPServer->Service()->Halls().GetMonitorEntry("02", name, count, state), 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(looks(), (QStringList{"ff1818/ff1818", "ff1818/ff1818"}));

    for (Operator &o : operators) {
        o.process.signal(SIGTERM);
        EXPECT_TRUE(o.process.waitForExit(testsupport::eventLimitMs));
    }
    form->itemStop->trigger();
}

} // namespace
