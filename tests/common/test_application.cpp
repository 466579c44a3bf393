// common::Application replaces the plain QApplication of the other tests, so this program has
// its own main().

#include "common/widgets/application.h"
#include "common/widgets/modal.h"
#include "common/language.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

namespace {

// Throws from inside event delivery on QEvent::User and hands every other event to QObject's own
// handling, so the exception leaves a handler while the application is processing events.
class Throwing : public QObject {
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("Невозможно открыть таблицу");
        return QObject::event(e);
    }
};

} // namespace

TEST(Application, ExceptionFromAHandlerIsShownAndTheProgramGoesOn)
{
    QStringList shown, titles;
    // The handler stands in for running each box: it records the text and title and returns 0 at
    // once, so nothing waits for a user.
    common::setModalHandler([&](QDialog &d) {
        if (auto *box = qobject_cast<QMessageBox *>(&d)) {
            shown.append(box->text());
            titles.append(box->windowTitle());
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
        }
        return 0;
    });
    QApplication::setApplicationName("ServerOvimetra");
    Throwing target;
    // Two events, each throwing: both boxes must appear, so the application goes on delivering
    // events after the first exception.
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, QStringList({"Невозможно открыть таблицу", "Невозможно открыть таблицу"}));
    EXPECT_EQ(titles.first(), QString::fromUtf8("Ошибка")) << "titled as every other error box";
    common::setModalHandler({});
}

// A raised signal reaches the handler only through the event loop, so events are processed for up
// to 50 turns of 20 ms until it has run; at least one call is expected for the two signals.
TEST(Application, TerminationSignalsReachTheInterfaceThread)
{
    auto *app = static_cast<common::Application *>(QCoreApplication::instance());
    int calls = 0;
    app->setTerminationHandler([&calls] { ++calls; });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    for (int i = 0; i < 50 && calls == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_GE(calls, 1);
    app->setTerminationHandler({});

    // Without a handler the application quits its loop.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // If the loop has not quit within 5 s, the guard makes exec return 1 and marks the time out,
    // so a hang fails the test instead of blocking it.
    QTimer guard;
    guard.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&guard, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
}

// Two language files with one key each; loading one must switch the locale and Qt's own
// translation of a dialog text, and loading a missing file must leave both as they were.
TEST(Application, TheToolkitsOwnTextsFollowTheInterfaceLanguage)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Languages"));
    for (const char *name : {"Rus_x.ini", "Eng_x.ini"}) {
        QFile f(dir.filePath(QString("Languages/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[LANGUAGE]\r\nLANG=x\r\nk=v\r\n");
    }
    common::InterfaceTexts texts(std::vector<common::LanguageKey>{{"k", "v"}});
    common::followInterfaceLanguage();
    const auto preview = [] { return QCoreApplication::translate("QPrintPreviewDialog", "Print Preview"); };
    common::loadLanguageFile(texts, dir.path(), "Rus_x.ini");
    EXPECT_EQ(common::interfaceLocale().language(), QLocale::Russian);
    EXPECT_EQ(preview().toStdString(), "Просмотр печати");
    common::loadLanguageFile(texts, dir.path(), "Eng_x.ini");
    EXPECT_EQ(preview().toStdString(), "Print Preview");
    common::loadLanguageFile(texts, dir.path(), "Missing_x.ini");
    EXPECT_EQ(preview().toStdString(), "Print Preview") << "the texts in use stay, and their language";
    common::loadLanguageFile(texts, dir.path(), "Rus_x.ini");
    EXPECT_EQ(preview().toStdString(), "Просмотр печати");
    common::setInterfaceLocaleListener({});
}

int main(int argc, char **argv)
{
    // Set before the application exists, so the widgets need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    common::Application app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
