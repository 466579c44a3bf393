// The help window over a small document: opening at a section, the contents list, back and
// forward, the document of the interface language, and the message for a missing document.

#include "common/language.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/windowplace.h"
#include "support/focuswalk.h"
#include "support/helpfixture.h"
#include "support/tempdir.h"

#include <QDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWindow>

// gtest uses this overload to print QString values in failed expectations as quoted text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Three h2 sections, each heading wrapping an anchor whose name is the section id. The <b> inside
// the second heading means its contents entry must read as plain "Door directory". The word
// "Settings" is later swapped out to tell the English copy apart.
const char *kDocument = R"(<html><head><title>Test help</title></head><body>
<h2><a name="Contents">About</a></h2><p>Start.</p>
<h2><a name="SpDoor">Door <b>directory</b></a></h2><p>Doors.</p>
<h2><a name="Tuning">Settings</a></h2><p>Settings.</p>
</body></html>)";

void write(const QString &path, const QByteArray &text)
{
    testsupport::writeAll(path, text);
}

// Each test gets a fresh temporary folder holding Prog.html, and help is pointed at that folder
// before the test body runs.
class HelpWindowTest : public HelpFixture {
protected:
    QTemporaryDir dir;
    void SetUp() override
    {
        write(dir.filePath("Prog.html"), kDocument);
        useDocuments(dir.path());
    }
};

} // namespace

// The title comes from <title>, there is one contents entry per h2, and back is disabled because
// the history holds only the first section.
TEST_F(HelpWindowTest, OpensAtTheSectionWithContentsBackAndForward)
{
    help::showTopic("Prog", "SpDoor");
    ASSERT_EQ(shownSection(), "SpDoor");
    common::HelpWindow *w = common::helpWindow();
    EXPECT_EQ(w->windowTitle(), "Test help");
    ASSERT_EQ(w->contents()->count(), 3);
    EXPECT_EQ(w->contents()->item(1)->text(), "Door directory");
    EXPECT_FALSE(w->backButton()->isEnabled());

    // Activating the third entry shows Tuning and adds it to the history. Back then returns to
    // SpDoor, and forward returns to Tuning.
    emit w->contents()->itemActivated(w->contents()->item(2));
    EXPECT_EQ(shownSection(), "Tuning");
    ASSERT_TRUE(w->backButton()->isEnabled());
    w->backButton()->click();
    EXPECT_EQ(shownSection(), "SpDoor");
    ASSERT_TRUE(w->forwardButton()->isEnabled());
    w->forwardButton()->click();
    EXPECT_EQ(shownSection(), "Tuning");

    // Asking again for a topic reuses the same window instead of opening another.
    help::showTopic("Prog", "Contents");
    EXPECT_EQ(shownSection(), "Contents");
    EXPECT_EQ(common::helpWindow(), w) << "one help window, reused";
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(HelpWindowTest, TheContentsHighlightWhatIsShownAndEscCloses)
{
    help::showTopic("Prog", "Tuning");
    ASSERT_EQ(shownSection(), "Tuning") << "the last section too opens with its heading at the top";
    common::HelpWindow *w = common::helpWindow();
    // The window must be active before any key is sent to it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, testsupport::eventLimitMs));

    // The contents, as the main windows' F1 opens them: the top of the document.
    help::showTopic("Prog");
    // Without a section, the window opens at the top: the first heading "About" is at the top and
    // row 0 is highlighted.
    EXPECT_EQ(textAtTheTop(), "About");
    EXPECT_EQ(w->contents()->currentRow(), 0);
    // Scrolled by keys, the highlight follows the text.
    w->browser()->setFocus();
    // End in the browser scrolls to the bottom, and the highlight moves to the last row, 2.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    EXPECT_EQ(w->contents()->currentRow(), 2);

    // Esc from either control closes the window; F1 brings it back.
    for (QWidget *control : std::initializer_list<QWidget *>{w->browser(), w->contents()}) {
        help::showTopic("Prog", "SpDoor");
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, testsupport::eventLimitMs));
        control->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), control);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(w->isVisible()) << control->objectName().toStdString();
    }
    help::showTopic("Prog", "Contents");
    EXPECT_EQ(shownSection(), "Contents");
}

TEST_F(HelpWindowTest, KeysInTheContentsShowTheHighlightedSection)
{
    help::showTopic("Prog");
    common::HelpWindow *w = common::helpWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, testsupport::eventLimitMs));
    w->contents()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), w->contents());
    const struct {
        Qt::Key key;
        const char *shown;
    } steps[] = {
        {Qt::Key_Down, "SpDoor"}, {Qt::Key_Down, "Tuning"}, {Qt::Key_Down, "Tuning"}, {Qt::Key_Up, "SpDoor"},
        {Qt::Key_Home, "Contents"}, {Qt::Key_End, "Tuning"}, {Qt::Key_Return, "Tuning"},
    };
    QStringList walk, expected;
    // Down on the last entry stays on Tuning, and Return on the highlighted entry changes nothing.
    for (const auto &s : steps) {
        QTest::keyClick(QApplication::focusWidget(), s.key);
        // shownSection() holds the highlight, the page's section and the heading at the top equal.
        walk << shownSection();
        expected << s.shown;
    }
    EXPECT_EQ(walk, expected);
    EXPECT_EQ(QApplication::focusWidget(), w->contents()) << "the keys stay in the contents";
    // Each section shown once in the history: back goes to the one before.
    w->backButton()->click();
    EXPECT_EQ(shownSection(), "Contents");
    w->backButton()->click();
    EXPECT_EQ(shownSection(), "SpDoor");
}

TEST_F(HelpWindowTest, MissingDocumentGivesAMessage)
{
    // A missing file gives exactly one error naming Other.html, in Russian by default, and no help
    // window.
    help::showTopic("Other", "SpDoor");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("Other.html")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].startsWith("Файл справки"));
    EXPECT_EQ(shownSection(), "<no help window>");

    // After switching to _Eng, the same failure is reported in English, this time without a
    // section.
    help::setLanguage("_Eng");
    help::showTopic("Other");
    ASSERT_EQ(errors.size(), 2);
    EXPECT_TRUE(errors[1].startsWith("The help file")) << errors[1].toStdString();
}

// With _Eng set but no Prog_Eng.html, the built-in Prog.html is shown.
TEST_F(HelpWindowTest, DocumentOfTheInterfaceLanguageElseTheBuiltInOne)
{
    help::setLanguage("_Eng");
    help::showTopic("Prog", "Tuning");
    EXPECT_EQ(shownFile(), "Prog.html") << "no English document: the built-in one";

    // The English copy replaces "Settings" in both the heading and the paragraph. Its heading then
    // appears as the third contents entry, so the list is rebuilt from the newly chosen file.
    write(dir.filePath("Prog_Eng.html"), QByteArray(kDocument).replace("Settings", "Options"));
    help::showTopic("Prog", "Tuning");
    EXPECT_EQ(shownFile(), "Prog_Eng.html");
    EXPECT_EQ(shownSection(), "Tuning");
    EXPECT_EQ(common::helpWindow()->contents()->item(2)->text(), "Options");
}

// The help language is _Eng only after Eng_srv.ini inside Languages is loaded. A Russian file, or
// a name that climbs out of that folder, gives "", and a missing file leaves the language
// unchanged.
TEST(HelpLanguage, EnglishOnlyWhenTheTextsAreTheEnglishFiles)
{
    QTemporaryDir dir;
    write(dir.filePath("Languages/Eng_srv.ini"), "[LANGUAGE]\nLANG=English\nk1=One\n");
    write(dir.filePath("Languages/Rus_srv.ini"), "[LANGUAGE]\nLANG=Русский\nk1=Один\n");
    const std::vector<common::LanguageKey> keys = {{"k1", "Один"}};
    common::InterfaceTexts texts(keys);

    const struct {
        const char *file;
        const char *language;
    } cases[] = {
        {"Eng_srv.ini", "_Eng"},
        {"Rus_srv.ini", ""},
        {"Ukr_srv.ini", ""},   // missing: the texts stay as they were
        {"../Eng_srv.ini", ""},
    };
    for (const auto &c : cases) {
        // Each case loads into fresh texts, but the help language is global. The missing Ukr case
        // therefore shows the "" left by the Rus case.
        common::InterfaceTexts fresh(keys);
        common::loadLanguageFile(fresh, dir.path(), c.file);
        EXPECT_EQ(help::language(), c.language) << c.file;
    }
    common::loadLanguageFile(texts, dir.path(), "Eng_srv.ini");
    common::loadLanguageFile(texts, dir.path(), "Ukr_srv.ini");
    EXPECT_EQ(help::language(), "_Eng") << "a missing file keeps the English texts in use";
    // Clearing the language lets later tests start from the built-in texts.
    help::setLanguage({});
}

TEST_F(HelpWindowTest, OpensInsideTheWorkArea)
{
    const QRect area = common::screenWorkArea();
    // Asked for first where the document is missing: the window first shown is still placed.
    help::showTopic("Other", "SpDoor");
    ASSERT_EQ(errors.size(), 1);
    help::showTopic("Prog", "SpDoor");
    common::HelpWindow *w = common::helpWindow();
    ASSERT_TRUE(w);
    EXPECT_TRUE(area.contains(w->frameGeometry())) << "the first opening";
    // Centred on the work area to within 2 pixels of Manhattan distance.
    EXPECT_LE((w->frameGeometry().center() - area.center()).manhattanLength(), 2) << "in the middle";

    // Moved partly off the screen and opened again: back inside, as large as it fits.
    w->move(area.right() - 100, area.bottom() - 50);
    help::showTopic("Prog", "Tuning");
    EXPECT_TRUE(area.contains(w->frameGeometry()));
    EXPECT_EQ(shownSection(), "Tuning");
}

TEST_F(HelpWindowTest, HelpFromAModalDialogTakesClicksWhileTheDialogIsOpen)
{
    QDialog dialog;
    auto *edit = new QLineEdit(&dialog);
    (void)edit;
    // F1 in the dialog opens Prog at the section the callback returns.
    common::helpOnF1(&dialog, "Prog", [] { return QStringLiteral("SpDoor"); });
    dialog.setWindowModality(Qt::ApplicationModal);
    ASSERT_TRUE(testsupport::showActive(&dialog));
    ASSERT_EQ(QApplication::focusWidget(), edit);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    ASSERT_EQ(shownSection(), "SpDoor");
    common::HelpWindow *w = common::helpWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, testsupport::eventLimitMs));
    EXPECT_EQ(QApplication::activeModalWidget(), &dialog) << "the dialog is still open";

    // A click on the contents, as the desktop delivers it to the help window.
    QListWidget *contents = w->contents();
    const QRect item = contents->visualItemRect(contents->item(2));
    const QPoint at = contents->viewport()->mapTo(w, item.center());
    // The item's centre is mapped from the viewport to help-window coordinates, and the click is
    // sent through the QWindow, so it goes through application modality the way a real click
    // would.
    QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_EQ(shownSection(), "Tuning") << "the help window is not blocked by the dialog";

    // Opened later from a window that is no dialog: help stands on its own again.
    dialog.hide();
    help::showTopic("Prog", "Contents");
    // Once no modal dialog is open, the help window has no transient parent.
    EXPECT_EQ(w->windowHandle()->transientParent(), nullptr);
}
