// The controller choice dialog, the parameter dialog and the archive's date dialog under
// offscreen Qt: what the operator sees in each command's setup, the door list, the keys, the two
// parameter layouts, and texts shown whole.

#include "common/widgets/modal.h"
#include "platform/help/help.h"
#include "server/base/texts.h"
#include "server/forms/archdate.h"
#include "server/forms/choicecount.h"
#include "server/forms/counterparameters.h"
#include "server/loop/parameters.h"
#include "support/focuswalk.h"
#include "support/textsfit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using server::ChoiceRequest;
using server::TFormChoiceCount;
using server::TFormCounterParameters;

namespace {

// Fixture that records every help topic F1 asks for and clears the help recorder and the modal
// handler again after each test.
class Dialogs : public ::testing::Test {
protected:
    const common::InterfaceTexts texts{server::serverLanguageKeys()};
    QStringList topics;

    void SetUp() override
    {
        // The first argument is ignored; only the topic names are kept, in the order they were
        // asked for.
        help::setRecorder([this](const QString &, const QString &topic) { topics << topic; });
    }
    void TearDown() override
    {
        help::setRecorder({});
        common::setModalHandler({});
    }
    // Runs the choice dialog; answer sees the dialog and returns the modal result.
    std::optional<server::Choice> choose(const ChoiceRequest &r, std::function<int(TFormChoiceCount &)> answer)
    {
        // The handler captures answer by reference, which holds only while RunChoiceDialog runs
        // inside this call; the cast expects the shown dialog to be the choice dialog.
        common::setModalHandler([&](QDialog &d) { return answer(dynamic_cast<TFormChoiceCount &>(d)); });
        // An accepted dialog gives a Choice; a rejected one gives no value, as the Esc case below
        // checks.
        return server::RunChoiceDialog(nullptr, r, texts);
    }
};

// Every request lists the same two controllers, so index 1 always means "07-West"; all sets
// whether the all-controllers box is offered.
ChoiceRequest request(int mode, bool all = false)
{
    ChoiceRequest r;
    r.Mode = mode;
    r.AllBox = all;
    r.Controllers = {"05-East", "07-West"};
    return r;
}

} // namespace

// Mode 3 is the clock-setting command: no all-box and no door list, so the buttons move up to y 40
// and F1 asks for the SetTime topic.
TEST_F(Dialogs, ChoiceForAClockOrParameterCommand)
{
    const auto choice = choose(request(3), [&](TFormChoiceCount &f) {
        EXPECT_EQ(f.windowTitle(), "Выбор контроллера");
        EXPECT_EQ(f.RzLabel1->text(), "Контроллер:");
        EXPECT_TRUE(f.chkAll->isHidden());
        EXPECT_TRUE(f.DoorsList->isHidden());
        EXPECT_TRUE(f.CountList->isEnabled());
        EXPECT_EQ(f.btnOk->y(), 40);
        EXPECT_EQ(f.btnOk->text(), "Ок");
        EXPECT_EQ(f.btnCancel->text(), "Отменить");
        EXPECT_EQ(f.CountList->currentIndex(), 0);
        QTest::keyRelease(&f, Qt::Key_F1);
        // The answer changes the selection before accepting, so the result must come from the
        // list's current line and not from its first entry.
        f.CountList->setCurrentIndex(1);
        return int(QDialog::Accepted);
    });
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->ControllerLine, "07-West");
    EXPECT_FALSE(choice->All);
    EXPECT_EQ(topics, QStringList({"SetTime"}));
}

// With the all-box offered (mode 1) it starts checked, the controller list stays disabled, and the
// buttons keep their designed place at y 64.
TEST_F(Dialogs, ChoiceForTheDownloadWithTheAllBox)
{
    auto choice = choose(request(1, true), [&](TFormChoiceCount &f) {
        EXPECT_FALSE(f.chkAll->isHidden());
        EXPECT_TRUE(f.chkAll->isChecked());
        EXPECT_FALSE(f.CountList->isEnabled());
        EXPECT_EQ(f.btnOk->y(), 64) << "the designed layout";
        return int(QDialog::Accepted);
    });
    ASSERT_TRUE(choice);
    EXPECT_TRUE(choice->All);

    // Clicking the box clears it and enables the list, so the choice then names a single
    // controller with All false.
    choice = choose(request(1, true), [&](TFormChoiceCount &f) {
        f.chkAll->click();
        EXPECT_TRUE(f.CountList->isEnabled());
        f.CountList->setCurrentIndex(1);
        return int(QDialog::Accepted);
    });
    ASSERT_TRUE(choice);
    EXPECT_FALSE(choice->All);
    EXPECT_EQ(choice->ControllerLine, "07-West");
}

// Mode 6 asks the Doors callback for the doors of the current controller; here only the "05"
// controller has doors.
TEST_F(Dialogs, ChoiceForTheResetFillsTheDoorsOfTheChosenController)
{
    ChoiceRequest r = request(6);
    // failed is set to false on every call, so an empty list means a controller without doors and
    // not a failed lookup.
    r.Doors = [](const QString &line, bool &failed) {
        failed = false;
        return line.startsWith("05") ? QStringList{"1-Main", "2-Back"} : QStringList{};
    };
    auto choice = choose(r, [&](TFormChoiceCount &f) {
        EXPECT_EQ(f.windowTitle(), "Выбор дверей");
        EXPECT_FALSE(f.DoorsList->isHidden());
        EXPECT_EQ(f.RzLabel2->text(), "Двери:");
        EXPECT_EQ(f.DoorsList->count(), 2);
        EXPECT_TRUE(f.btnOk->isEnabled());
        f.DoorsList->setCurrentIndex(1);
        return int(QDialog::Accepted);
    });
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->DoorLine, "2-Back");

    choice = choose(r, [&](TFormChoiceCount &f) {
        // Choosing "07-West" refills the door list with nothing, so Ok and the door list are
        // disabled while Cancel stays usable.
        f.CountList->setCurrentIndex(1);   // a controller without unblocked doors
        EXPECT_EQ(f.DoorsList->count(), 0);
        EXPECT_FALSE(f.btnOk->isEnabled());
        EXPECT_FALSE(f.DoorsList->isEnabled());
        EXPECT_TRUE(f.btnCancel->isEnabled());
        QTest::keyRelease(&f, Qt::Key_F1);
        int result = -1;
        // Esc closes the dialog by itself; the finished signal captures its result, which is then
        // handed back as the modal result.
        QObject::connect(&f, &QDialog::finished, [&](int r) { result = r; });
        QTest::keyRelease(&f, Qt::Key_Escape);
        EXPECT_EQ(result, int(QDialog::Rejected));
        return result;
    });
    EXPECT_FALSE(choice) << "Esc cancels";
    // F1 was pressed only in the second run, so exactly one ResetCount topic is recorded.
    EXPECT_EQ(topics, QStringList({"ResetCount"}));
}

// Arrows in the shown dialog: each controller chosen with Down or Up refills the door list and
// the focus stays in the controller list, so the next arrow moves on; in the door list the
// arrows choose the door. A controller without doors keeps the focus in the list too.
TEST_F(Dialogs, ResetChoiceKeepsTheFocusInTheListTheUserIsIn)
{
    // "03-Empty" has no doors; each other controller gets two doors named from its text after the
    // first three characters, so "02-West" lists "1-West" and "2-West".
    ChoiceRequest r = request(6);
    r.Controllers = {"01-East", "02-West", "03-Empty", "04-North"};
    r.Doors = [](const QString &line, bool &failed) {
        failed = false;
        if (line.startsWith("03"))
            return QStringList{};
        return QStringList{"1-" + line.mid(3), "2-" + line.mid(3)};
    };
    auto choice = choose(r, [&](TFormChoiceCount &f) {
        // showActive is needed because the steps below send keys to the widget that really holds
        // the focus.
        EXPECT_TRUE(testsupport::showActive(&f));
        f.CountList->setFocus(Qt::TabFocusReason);
        // Keys go to whatever widget has the focus at that moment, so a wrong focus change shows
        // up as a failure in the steps that follow.
        const auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };
        const struct {
            Qt::Key key;
            const char *controller;
            const char *door;   // the first door listed; none for a controller without doors
        } steps[] = {{Qt::Key_Down, "02-West", "1-West"}, {Qt::Key_Down, "03-Empty", nullptr},
                     {Qt::Key_Down, "04-North", "1-North"}, {Qt::Key_Up, "03-Empty", nullptr},
                     {Qt::Key_Up, "02-West", "1-West"}};
        for (const auto &s : steps) {
            SCOPED_TRACE(s.controller);
            key(s.key);
            EXPECT_EQ(f.CountList->currentText(), s.controller);
            EXPECT_EQ(QApplication::focusWidget(), f.CountList);
            // With no doors the door list shows an empty current text, and Ok must be disabled
            // just then.
            EXPECT_EQ(f.DoorsList->currentText(), s.door ? s.door : "");
            EXPECT_EQ(f.btnOk->isEnabled(), s.door != nullptr);
        }
        // Tab moves the focus to the door list, where Down picks the second door and leaves the
        // controller as it was.
        key(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), f.DoorsList);
        key(Qt::Key_Down);
        EXPECT_EQ(QApplication::focusWidget(), f.DoorsList);
        EXPECT_EQ(f.DoorsList->currentText(), "2-West");
        EXPECT_EQ(f.CountList->currentText(), "02-West");
        // Return accepts from the door list, and the dialog's own result becomes the modal result.
        key(Qt::Key_Return);
        return f.result();
    });
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->ControllerLine, "02-West");
    EXPECT_EQ(choice->DoorLine, "2-West");
}

// The third argument picks the layout: false gives the confirmation layout with Set and Cancel,
// true the view layout with Ok and the version, counts and free-space fields.
TEST_F(Dialogs, ParameterDialogInItsTwoLayouts)
{
    // The indicator names come from the same texts the dialog shows, so the indicator boxes read
    // values from this list.
    const QStringList names = server::MakeIndicatorNames(texts);
    server::CParameters block("09");
    block.Version = "V2.10";
    block.TransCount = 120;
    block.FreeCount = 7880;
    block.Door1.Period = 15;
    block.Door1.Indicator1 = 7;
    block.Door2.BlockBeep = true;
    block.Door2.Area2TimeNull = "23:45";

    TFormCounterParameters confirm(nullptr, false, texts, names);
    confirm.Fill(block);
    EXPECT_EQ(confirm.windowTitle(), "Параметры контроллера");
    EXPECT_TRUE(confirm.btnOk->isHidden());
    EXPECT_FALSE(confirm.btnSet->isHidden());
    EXPECT_EQ(confirm.btnSet->text(), "Установить");
    EXPECT_FALSE(confirm.btnCancel->isHidden());
    EXPECT_TRUE(confirm.txtVer->isHidden());
    EXPECT_TRUE(confirm.lbl3->isHidden());
    // Without the version rows the first door group starts at y 34; the view layout places it at
    // 64.
    EXPECT_EQ(confirm.RzGroupBox3->y(), 34);
    EXPECT_EQ(confirm.RzGroupBox3->title(), "Дверь №1");
    EXPECT_EQ(confirm.RzGroupBox1->title(), "Дверь №2");
    EXPECT_EQ(confirm.btnSet->y(), 578);
    // Fill received a version, yet the confirmation layout leaves the version field empty.
    EXPECT_TRUE(confirm.txtVer->text().isEmpty()) << "the version only in the view layout";
    EXPECT_EQ(confirm.findChild<QLineEdit *>("p1")->text(), "15");
    EXPECT_EQ(confirm.findChild<QLineEdit *>("m11")->text(), "error value");
    EXPECT_EQ(confirm.findChild<QLineEdit *>("m12")->text(), "Количество 2->1");
    EXPECT_EQ(confirm.findChild<QLineEdit *>("t22")->text(), "23:45");
    EXPECT_TRUE(confirm.findChild<QCheckBox *>("chk121")->isChecked());
    EXPECT_FALSE(confirm.findChild<QCheckBox *>("chk120")->isChecked());
    // Every line edit in the confirmation layout is read-only, so this dialog only shows the block
    // about to be set.
    for (QLineEdit *e : confirm.findChildren<QLineEdit *>())
        EXPECT_TRUE(e->isReadOnly()) << e->objectName().toStdString();
    QTest::keyRelease(&confirm, Qt::Key_F1);

    TFormCounterParameters view(nullptr, true, texts, names);
    view.Fill(block);
    EXPECT_FALSE(view.btnOk->isHidden());
    EXPECT_TRUE(view.btnSet->isHidden());
    EXPECT_TRUE(view.btnCancel->isHidden());
    EXPECT_FALSE(view.txtVer->isHidden());
    EXPECT_EQ(view.RzGroupBox3->y(), 64);
    EXPECT_EQ(view.txtNN->text(), "09");
    EXPECT_EQ(view.txtVer->text(), "V2.10");
    EXPECT_EQ(view.txtCount->text(), "120");
    EXPECT_EQ(view.txtFree->text(), "7880");
    EXPECT_EQ(view.lbl4->text(), "Свободно");
    QTest::keyRelease(&view, Qt::Key_F1);
    // F1 in the confirmation dialog asks for SetParam and in the view dialog for GetParam, in that
    // order.
    EXPECT_EQ(topics, QStringList({"SetParam", "GetParam"}));
}

// The archive date dialog receives its texts after it is built, so it has to fit them once they
// are set, in both the Russian and the English texts.
TEST_F(Dialogs, TheArchiveDateShowsItsTextsWholeInBothLanguages)
{
    common::InterfaceTexts english{server::serverLanguageKeys()};
    // The English file is loaded from the path given by OVI_SERVER_LANGUAGES at build time.
    english.load(QStringLiteral(OVI_SERVER_LANGUAGES "/Eng_srv.ini"));
    const std::initializer_list<const common::InterfaceTexts *> languages = {&texts, &english};
    for (const common::InterfaceTexts *t : languages) {
        // As the archive command fills it: texts after the dialog was made.
        server::TArchDate date(nullptr);
        date.setWindowTitle((*t)[server::tx::ca6]);
        date.txtDate->setText((*t)[server::tx::sd1]);
        date.btnOk->setText((*t)[server::tx::sd2]);
        date.btnCancel->setText((*t)[server::tx::sd3]);
        date.show();
        // Each control must be at least as wide as its size hint, so no text set after
        // construction is cut off.
        for (QWidget *w : std::initializer_list<QWidget *>{date.txtDate, date.btnOk, date.btnCancel, date.theDate})
            EXPECT_GE(w->width(), w->sizeHint().width()) << w->metaObject()->className() << " in " << (*t)[server::tx::sd3].toStdString();
        EXPECT_GT(date.width(), date.fontMetrics().horizontalAdvance(date.windowTitle()));
        // Equal minimum and maximum sizes mean the dialog cannot be resized to make room for a
        // longer text.
        EXPECT_EQ(date.minimumSize(), date.maximumSize()) << "a fixed size";
    }
    // Proves the English file really loaded; otherwise the loop above would have checked the
    // Russian texts twice.
    EXPECT_EQ(english[server::tx::sd3], "Cancel");
}

// Every focusable control of every dialog must answer F1 with the topic of its command, exactly
// once.
TEST_F(Dialogs, F1FromEveryControlOfTheShownDialogs)
{
    // The topic for each choice mode from 1 to 6, in mode order.
    const char *names[] = {"GetTrans", "GetTime", "SetTime", "GetParam", "SetParam", "ResetCount"};
    for (int mode = 1; mode <= 6; ++mode) {
        SCOPED_TRACE(names[mode - 1]);
        // Only mode 1 is offered the all-box, and every mode gets two doors, so the mode 6 door
        // list can take the focus.
        ChoiceRequest r = request(mode, mode == 1);
        r.Doors = [](const QString &, bool &failed) {
            failed = false;
            return QStringList{"1-Main", "2-Back"};
        };
        choose(r, [&](TFormChoiceCount &f) {
            EXPECT_TRUE(testsupport::showActive(&f));
            if (mode == 1)
                f.chkAll->click();   // the list takes the focus only while the box is clear
            topics.clear();
            // pressOnEveryControl presses F1 on each control and lists those where the check
            // fails; the check clears the topics so each control starts afresh.
            const QStringList missed = testsupport::pressOnEveryControl(&f, Qt::Key_F1, [&] {
                const bool one = topics == QStringList{names[mode - 1]};
                topics.clear();
                return one;
            });
            EXPECT_TRUE(missed.isEmpty()) << missed.join(", ").toStdString();
            // Mode 6 also has the door list in its focus chain, so it needs at least four stops
            // against three for the other modes.
            EXPECT_GE(testsupport::focusChain(&f).size(), mode == 6 ? 4 : 3);
            return int(QDialog::Rejected);
        });
    }

    const QStringList indicators = server::MakeIndicatorNames(texts);
    // Both layouts of the parameter dialog, filled with a block that carries only a controller
    // number.
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "view" : "confirmation");
        TFormCounterParameters f(nullptr, view, texts, indicators);
        f.Fill(server::CParameters("09"));
        ASSERT_TRUE(testsupport::showActive(&f));
        const QString topic = view ? "GetParam" : "SetParam";
        topics.clear();
        const QStringList missed = testsupport::pressOnEveryControl(&f, Qt::Key_F1, [&] {
            const bool one = topics == QStringList{topic};
            topics.clear();
            return one;
        });
        EXPECT_TRUE(missed.isEmpty()) << missed.join(", ").toStdString();
        EXPECT_GT(testsupport::focusChain(&f).size(), 20) << "the text boxes take the focus";
    }

    // The archive date dialog answers F1 with the Trans topic from each of its controls.
    server::TArchDate date(nullptr);
    ASSERT_TRUE(testsupport::showActive(&date));
    topics.clear();
    const QStringList missed = testsupport::pressOnEveryControl(&date, Qt::Key_F1, [&] {
        const bool one = topics == QStringList{"Trans"};
        topics.clear();
        return one;
    });
    EXPECT_TRUE(missed.isEmpty()) << missed.join(", ").toStdString();
}

// Every dialog is filled with long texts in both language files, and cutTexts reports any text the
// dialog shows only in part.
TEST_F(Dialogs, EveryTextWholeInBothLanguages)
{
    for (const char *language : {"Rus_srv.ini", "Eng_srv.ini"}) {
        SCOPED_TRACE(language);
        common::InterfaceTexts t{server::serverLanguageKeys()};
        common::loadLanguageFile(t, QStringLiteral(OVI_SERVER_DIR), QString::fromLatin1(language));
        // The tag is the first three letters of the file name ("Rus" or "Eng") and becomes part of
        // the name each cutTexts call is given.
        const QString tag = QString::fromLatin1(language).left(3);
        // Mode 1 has the all-box, mode 4 the plain layout and mode 6 the door list, so these three
        // cover each layout of the choice dialog.
        for (int mode : {1, 4, 6}) {
            ChoiceRequest r = request(mode, mode == 1);
            // A long controller name and a long door name, so the lists have to be wide enough to
            // show them whole.
            r.Controllers = {"05-Контроллер главного входа № 30", "07-West"};
            r.Doors = [](const QString &, bool &failed) {
                failed = false;
                return QStringList{"1-Дверь из кассового зала на улицу", "2-Back"};
            };
            common::setModalHandler([&](QDialog &d) {
                EXPECT_TRUE(testsupport::showActive(&d));
                // The name combines mode and language, for example "choice6-Eng".
                const QStringList cut = testsupport::cutTexts(&d, QStringLiteral("choice%1-%2").arg(mode).arg(tag));
                EXPECT_TRUE(cut.isEmpty()) << "mode " << mode << ": " << cut.join("\n").toStdString();
                return int(QDialog::Rejected);
            });
            server::RunChoiceDialog(nullptr, r, t);
        }
        // Large values, the longest version and the widest numbers test whether the parameter
        // fields show their contents whole.
        server::CParameters block("09");
        block.Version = "V12.34.56";
        block.TransCount = 1048575;
        block.FreeCount = 1048575;
        block.Door1.Indicator1 = 6;
        block.Door2.Indicator2 = 5;
        block.Door1.Period = 65535;
        block.Door1.BeginIn = 2147483647;
        for (bool view : {false, true}) {
            TFormCounterParameters f(nullptr, view, t, server::MakeIndicatorNames(t));
            f.Fill(block);
            ASSERT_TRUE(testsupport::showActive(&f));
            const QStringList cut = testsupport::cutTexts(&f, QStringLiteral("parameters%1-%2").arg(view).arg(tag));
            EXPECT_TRUE(cut.isEmpty()) << (view ? "view: " : "confirmation: ") << cut.join("\n").toStdString();
        }
        // Filled the same way as in the archive command: the texts are set after the dialog is
        // built.
        server::TArchDate date(nullptr);
        date.setWindowTitle(t[server::tx::ca6]);
        date.txtDate->setText(t[server::tx::sd1]);
        date.btnOk->setText(t[server::tx::sd2]);
        date.btnCancel->setText(t[server::tx::sd3]);
        ASSERT_TRUE(testsupport::showActive(&date));
        const QStringList cut = testsupport::cutTexts(&date, "archdate-" + tag);
        EXPECT_TRUE(cut.isEmpty()) << "archive date: " << cut.join("\n").toStdString();
    }
}
