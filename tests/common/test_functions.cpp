/*
 * Checks the shared helper functions with table-driven cases: zero padding, hex parsing, IPv4
 * checks, shortening with an ellipsis, label escaping, rounding, version text, the event-handling
 * Delay, the message boxes and the choice of data and settings folders. Message boxes never wait
 * for a person: answer() installs a modal handler that records what the TConfirmForm shows,
 * returns a chosen result, and then removes the handler. Each test that replaces global state (the
 * clock, the main window, the modal handler, XDG_CONFIG_HOME) puts it back before it ends, so
 * later tests start from the defaults.
 */
#include "common/widgets/confirmform.h"
#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "platform/clock/clock.h"
#include "support/asuser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

using namespace common;

// Padding is expected only up to the given length, with the fill character on the left. A text
// already that long or longer, or a length of 0, comes back unchanged, and an empty text becomes
// all fill, so "" with 6 gives six zeros.
TEST(Functions, PadLeft)
{
    struct Case { const char *text; int length; const char *expected; };
    const Case cases[] = {{"7", 2, "07"}, {"123", 2, "123"}, {"", 6, "000000"}, {"12", 2, "12"}, {"5", 0, "5"}};
    for (const Case &c : cases)
        EXPECT_EQ(PadLeft(c.text, c.length, u'0'), c.expected) << c.text;
}

// Any character that is not a hex digit (G, a space, a sign) makes the whole text read as 0, not
// as a partial value. Letter case does not matter. The value is 64-bit two's complement, so
// sixteen F digits read as -1 and 8 followed by fifteen zeros reads as the minimum.
TEST(Functions, HexConversions)
{
    struct Case { const char *text; qint64 value; const char *decimal; };
    const Case cases[] = {
        {"", 0, "0"}, {"1G", 0, "0"}, {"ff", 255, "255"}, {"FF", 255, "255"}, {"12", 0x12, "18"},
        {"1A", 26, "26"}, {"00FF", 255, "255"}, {" 1", 0, "0"}, {"-1", 0, "0"},
        {"FFFFFFFFFFFFFFFF", -1, "-1"}, {"8000000000000000", std::numeric_limits<qint64>::min(), "-9223372036854775808"},
        {"1FFFFFFFFFFFFFFFF", -1, "-1"},   // only the last 16 digits count
        {"10000000000000012", 0x12, "18"},
    };
    // Every row checks both functions, so the decimal text is held to the same value as the
    // integer; "10000000000000012" keeps its last 16 digits, 0x12, which gives 18.
    for (const Case &c : cases) {
        EXPECT_EQ(HexToInt64(c.text), c.value) << c.text;
        EXPECT_EQ(HexToDecText(c.text), c.decimal) << c.text;
    }
}

TEST(Functions, IsValidIP)
{
    struct Case { const char *text; bool valid; };
    const Case cases[] = {
        {"127.0.0.1", true}, {"10.0.255.255", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
        {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false}, {"256.1.1.1", false},
        {"1234.1.1.1", false}, {"192.168.100.1000", false}, {"", false}, {"1.2.3.", false},
        {"+1.2.3.4", false}, {" 1.2.3.4", false}, {"a.b.c.d", false}, {"0x1.2.3.4", false}, {"001.002.003.004", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidIP(c.text), c.valid) << c.text;
}

// Without a limit, 40 characters are kept whole; 41 become the first 40 plus U+2026, the ellipsis.
TEST(Functions, Shortened)
{
    EXPECT_EQ(Shortened("Ovimetra"), "Ovimetra");
    EXPECT_EQ(Shortened(QString(40, u'a')), QString(40, u'a'));
    EXPECT_EQ(Shortened(QString(41, u'a')), QString(40, u'a') + QChar(0x2026));
    // With a limit of 3, a 5 MiB text still gives "aaa" plus the ellipsis. In the next case the
    // limit of 2 would split the two UTF-16 units of the emoji after "a", so only "a" is kept.
    EXPECT_EQ(Shortened(QString(5 * 1024 * 1024, u'a'), 3), QString("aaa") + QChar(0x2026));
    // A character outside the basic plane is kept whole or left out whole.
    EXPECT_EQ(Shortened(QString("a") + QString::fromUcs4(U"\U0001F600") + "bc", 2), QString("a") + QChar(0x2026));
}

// Only backslash, double quote and newline are escaped, as \\, \" and \n, so the three-character
// case becomes six characters. Tab, carriage return and Cyrillic text pass through untouched.
TEST(Functions, PrometheusLabelValue)
{
    struct Case {
        QString value, escaped;
    } cases[] = {
        {"", ""},
        {"Hall 1", "Hall 1"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\tand\rreturn", "tab\tand\rreturn"}, // only the three are escaped
        {QStringLiteral("Зал «один»"), QStringLiteral("Зал «один»")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PrometheusLabelValue(c.value), c.escaped) << c.value.toStdString();
}

// Halves are expected to round away from zero even where the double is stored just under the half.
// 2.675 and 1.005 sit slightly below .675 and .005 in binary, yet must give 2.68 and 1.01, and
// -1.235 must give -1.24. EXPECT_DOUBLE_EQ accepts results within 4 ULPs.
TEST(Functions, RoundToHundredths)
{
    struct Case { double value, expected; };
    const Case cases[] = {{-0.005, -0.01}, {0.004, 0}, {12.3, 12.3}, {3.14159, 3.14}, {2.675, 2.68},
                          {1.005, 1.01}, {-1.235, -1.24}, {7, 7}, {0.1, 0.1}, {0.994, 0.99}, {0.995, 1.0},
                          {-12.344, -12.34}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(RoundToHundredths(c.value), c.expected) << c.value;
}

// The minor number and the build number follow the dot with no separator between them: (1,0,2)
// gives "1.02" and (2,3,12) gives "2.312". Only non-emptiness is checked for the file's own
// version.
TEST(Functions, VersionText)
{
    EXPECT_EQ(FormatVersionText(1, 0, 2), "1.02");
    EXPECT_EQ(FormatVersionText(1, 0, 1), "1.01");
    EXPECT_EQ(FormatVersionText(2, 3, 12), "2.312");
    EXPECT_FALSE(GetFileVersionText().isEmpty());
}

TEST(Functions, DelayKeepsTheInterfaceAliveAndEndsAtMidnight)
{
    // Non-positive waits return at once without handling events.
    bool fired = false;
    // This zero-delay timer is queued before the non-positive Delays. It has still not fired
    // afterwards, which shows those calls return without handling events.
    QTimer::singleShot(0, [&] { fired = true; });
    Delay(0);
    Delay(-5);
    EXPECT_FALSE(fired);

    QElapsedTimer t;
    t.start();
    // Delay(100) has to run the event loop, so the queued timer fires, and it lasts about 100 ms;
    // the bound of 95 leaves room for timer granularity.
    Delay(100);
    EXPECT_TRUE(fired) << "events are handled while waiting";
    EXPECT_GE(t.elapsed(), 95);

    // A wait of 100 ms started at 23:59:59.950 ends as soon as the clock passes midnight.
    int calls = 0;
    // The first clock reading is 50 ms before midnight and every later reading is the next day's
    // first instant. Exactly two readings means Delay read the start time, saw on its next reading
    // that the date had changed, and returned without waiting out the rest of the 100 ms.
    clock_seam::setNow([&] {
        ++calls;
        return calls == 1 ? QDateTime(QDate(2026, 12, 14), QTime(23, 59, 59, 950))
                          : QDateTime(QDate(2026, 12, 15), QTime(0, 0, 0, 0));
    });
    Delay(100);
    // The empty function restores the real clock for later tests.
    clock_seam::setNow({});
    EXPECT_EQ(calls, 2);
}

namespace {
// A snapshot taken inside the modal handler: title, label text, OK caption, whether Cancel and the
// warning image are visible, position, frame size and parent widget.
struct SeenDialog {
    QString title, text, okCaption;
    bool cancelVisible = false;
    bool warningSign = false;
    QPoint pos;
    QSize size;
    const QWidget *parent = nullptr;
};

// Runs call with a handler that captures the TConfirmForm and returns result as the dialog's
// outcome, so no real modal loop runs. The reference dynamic_cast throws std::bad_cast if any
// other dialog reaches the handler.
SeenDialog answer(int result, const std::function<void()> &call)
{
    SeenDialog seen;
    setModalHandler([&](QDialog &d) {
        auto &f = dynamic_cast<TConfirmForm &>(d);
        seen = {f.windowTitle(), f.Label1->text(), f.OkBtn->text(), !f.CancelBtn->isHidden(), !f.WarningImage->isHidden(),
                f.pos(), f.frameGeometry().size(), f.parentWidget()};
        return result;
    });
    call();
    setModalHandler({});
    return seen;
}
} // namespace

// The main window sits in the bottom-right corner of the work area and the error text is long, so
// a box simply centred on that window would overhang. The whole frame rectangle, position plus
// frame size, must stay inside WorkArea.
TEST(Functions, TheBoxStaysWholeOnTheWorkArea)
{
    const QRect area = WorkArea({});
    QWidget main;
    main.setGeometry(area.right() - 150, area.bottom() - 30, 140, 20);   // at the corner
    // The main window is cleared again after the box, because main is destroyed when the test
    // ends.
    setMainWindow(&main);
    const SeenDialog e = answer(TConfirmForm::Yes, [] {
        ShowError(QString::fromUtf8("Файл отчетов '/home/operator/report.xml' поврежден. Файл оставлен без изменений."));
    });
    setMainWindow(nullptr);
    EXPECT_TRUE(area.contains(QRect(e.pos, e.size))) << e.pos.x() << "," << e.pos.y();
}

TEST(Functions, AskConfirmShowErrorAndShowInfoBox)
{
    QWidget main;
    main.setGeometry(100, 200, 600, 400);
    setMainWindow(&main);

    bool yes = false;
    SeenDialog q = answer(TConfirmForm::Yes, [&] { yes = AskConfirm("Выйти?"); });
    EXPECT_TRUE(yes);
    EXPECT_EQ(q.title, "Вопрос");
    EXPECT_EQ(q.text, "Выйти?");
    EXPECT_EQ(q.okCaption, "Да");
    EXPECT_TRUE(q.cancelVisible);
    // Centred on the main window's frame with integer division. For example, a 600-wide frame and
    // a 300-wide box put the box's left edge 150 past the frame's left edge.
    EXPECT_EQ(q.pos, QPoint(main.frameGeometry().left() + (main.frameGeometry().width() - q.size.width()) / 2,
                            main.frameGeometry().top() + (main.frameGeometry().height() - q.size.height()) / 2));

    // No and Rejected (a box closed without an answer) both give false; only Yes gives true.
    answer(TConfirmForm::No, [&] { yes = AskConfirm("?"); });
    EXPECT_FALSE(yes);
    answer(QDialog::Rejected, [&] { yes = AskConfirm("?"); });
    EXPECT_FALSE(yes);

    // The error box has its own title and the caption "Ок", and shows no Cancel button.
    SeenDialog e = answer(TConfirmForm::Yes, [] { ShowError("Сбой"); });
    EXPECT_EQ(e.title, "Ошибка");
    EXPECT_EQ(e.okCaption, "Ок");
    EXPECT_FALSE(e.cancelVisible);

    SeenDialog i = answer(TConfirmForm::Yes, [] { ShowInfoBox("Готово"); });
    EXPECT_EQ(i.title, "Сообщение");
    EXPECT_EQ(i.text, "Готово");
    EXPECT_FALSE(i.warningSign);

    // A warning: a message's box and caption with the warning sign.
    SeenDialog w = answer(TConfirmForm::Yes, [] { ShowWarningBox("Не все учтено"); });
    EXPECT_EQ(w.title, "Сообщение");
    EXPECT_EQ(w.text, "Не все учтено");
    EXPECT_FALSE(w.cancelVisible);
    EXPECT_TRUE(w.warningSign);
    // The error box captured earlier is checked here, against the warning case: it had no warning
    // sign.
    EXPECT_FALSE(e.warningSign);

    // A box asked by another window's command is that window's, centred on it; the main window's
    // otherwise.
    QWidget other;
    other.setGeometry(300, 100, 500, 300);
    // button belongs to other and is deleted with it.
    auto *button = new QWidget(&other);
    const std::vector<std::pair<const char *, std::function<void()>>> boxes{
        {"question", [&] { AskConfirm("?", button); }},
        {"error", [&] { ShowError("Сбой", button); }},
        {"message", [&] { ShowInfoBox("Готово", &other); }},
        {"warning", [&] { ShowWarningBox("Не все учтено", &other); }}};
    // Whether given other itself or a widget inside it, each box is parented to other and centred
    // on other's frame.
    for (const auto &[name, call] : boxes) {
        SCOPED_TRACE(name);
        const SeenDialog b = answer(TConfirmForm::Yes, call);
        EXPECT_EQ(b.parent, &other);
        EXPECT_EQ(b.pos, QPoint(other.frameGeometry().left() + (other.frameGeometry().width() - b.size.width()) / 2,
                                other.frameGeometry().top() + (other.frameGeometry().height() - b.size.height()) / 2));
    }
    // Without a widget, the error box falls back to the main window as its parent.
    EXPECT_EQ(answer(TConfirmForm::Yes, [] { ShowError("Сбой"); }).parent, &main);
    setMainWindow(nullptr);
}

// Where a program keeps what it writes: beside itself when it may, else in the user's own folder;
// its Languages beside itself, or in share/ovimetra/<program> of an installed copy.
class ProgramPlacesTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is pointed into the temporary folder, so settings paths can be compared
    // exactly without touching the real configuration. The previous value is saved first.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path() + u'/';
        oldXdg_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (root_ + QStringLiteral("xdg")).toLocal8Bit());
    }
    void TearDown() override
    {
        // isNull tells an unset variable from one set to empty, so the environment is put back
        // exactly as it was.
        if (oldXdg_.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldXdg_);
    }
    // Creates the folder with any missing parents under root_ and returns its full path. A failure
    // is recorded, but the test goes on.
    QString make(const QString &relative)
    {
        EXPECT_TRUE(QDir().mkpath(root_ + relative));
        return root_ + relative;
    }

    // The temporary folder, with everything made in it, is removed when the fixture is destroyed.
    QTemporaryDir dir_;
    QString root_;
    QByteArray oldXdg_;
};

// A lowercase languages folder still counts. Both data and settings then point beside the program,
// with a trailing slash.
TEST_F(ProgramPlacesTest, ACopyBesideItsLanguagesKeepsEverythingBesideItself)
{
    make(QStringLiteral("copy/languages"));   // the folder's name in any letter case
    const ProgramPlaces places = FindProgramPlaces(root_ + QStringLiteral("copy"), QStringLiteral("monitor"));
    EXPECT_EQ(places.data, root_ + QStringLiteral("copy/"));
    EXPECT_EQ(places.settings, root_ + QStringLiteral("copy/"));
}

// Program in usr/bin with a Languages folder under the share path for this program name: data
// comes from that share folder, settings go under XDG_CONFIG_HOME.
TEST_F(ProgramPlacesTest, AnInstalledCopyReadsItsShareFolderAndWritesIntoTheUsersConfig)
{
    make(QStringLiteral("usr/bin"));
    make(QStringLiteral("usr/share/ovimetra/reports/Languages"));
    const ProgramPlaces places = FindProgramPlaces(root_ + QStringLiteral("usr/bin"), QStringLiteral("reports"));
    EXPECT_EQ(places.data, root_ + QStringLiteral("usr/share/ovimetra/reports/"));
    // Even where its user may write bin (root): nothing of a user's goes there.
    EXPECT_EQ(places.settings, root_ + QStringLiteral("xdg/ovimetra/reports/"));
    // Finding the places only works out the settings path; nothing is created on disk.
    EXPECT_FALSE(QFileInfo::exists(places.settings)) << "made only when the program starts";
}

TEST_F(ProgramPlacesTest, WithoutXdgConfigHomeTheSettingsGoUnderTheHomesConfig)
{
    make(QStringLiteral("usr/bin"));
    make(QStringLiteral("usr/share/ovimetra/server/Languages"));
    // An empty value or a relative path is ignored, and the settings fall back to the home
    // folder's .config. TearDown restores the variable afterwards.
    for (const char *xdg : {"", "relative/config"}) {   // unset, or relative: to be ignored
        qputenv("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(FindProgramPlaces(root_ + QStringLiteral("usr/bin"), QStringLiteral("server")).settings,
                  QDir::homePath() + QStringLiteral("/.config/ovimetra/server/"))
            << xdg;
    }
}

// Runs only as root and is skipped with the given reason otherwise. With mode 0755, user 61001 can
// read opt but cannot write there. Data therefore stays beside the copy, where Languages is, while
// settings move to the user's XDG config.
TEST_F(ProgramPlacesTest, ACopyInAFolderItsUserMayNotWriteKeepsItsSettingsInTheUsersConfig)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    make(QStringLiteral("opt/Languages"));
    ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root_ + QStringLiteral("opt")).constData(), 0755), 0);
    const testsupport::SiteUser user{61001, 61001, {61001}, 022};
    testsupport::AsUser as(user);
    ASSERT_TRUE(as.ok());
    const ProgramPlaces places = FindProgramPlaces(root_ + QStringLiteral("opt"), QStringLiteral("server"));
    EXPECT_EQ(places.data, root_ + QStringLiteral("opt/"));
    EXPECT_EQ(places.settings, root_ + QStringLiteral("xdg/ovimetra/server/"));
}

// A folder given outright is used for both places. It is never created here, so its existence is
// not required.
TEST_F(ProgramPlacesTest, AGivenFolderHoldsBoth)
{
    const ProgramPlaces places = ProgramPlacesOf(root_ + QStringLiteral("given"), QStringLiteral("monitor"));
    EXPECT_EQ(places.data, root_ + QStringLiteral("given/"));
    EXPECT_EQ(places.settings, root_ + QStringLiteral("given/"));
}
