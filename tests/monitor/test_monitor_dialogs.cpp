// The monitor's correction and settings dialogs shown as the operator sees them: keys sent to
// the focused control, and the port box's display.

#include "monitor/formcapacity.h"
#include "monitor/formeditcounter.h"
#include "monitor/formoption.h"

#include "common/widgets/formabout.h"
#include "monitor/formmonitor.h"
#include "monitor/texts.h"

#include "monitorform_fixture.h"
#include "support/focuswalk.h"
#include "support/textsfit.h"
#include "common/widgets/settingbox.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSpinBox>

using namespace monitor;
using namespace testsupport;

namespace {

class MonitorDialogs : public MonitorFormTest {
protected:
    // F1 on every control of the shown dialog; the controls where it did not open topic.
    QStringList f1Misses(QWidget *dialog, const QString &topic)
    {
        // The dialog must be shown and active before key presses reach its controls. EXPECT rather
        // than ASSERT lets the walk still run and report misses.
        EXPECT_TRUE(showActive(dialog));
        // Help requests left over from earlier steps are dropped so they cannot count against the
        // first control.
        helps.clear();
        // The callback runs after each press. The controls where it returns false come back as the
        // list of misses.
        return pressOnEveryControl(dialog, Qt::Key_F1, [&] {
            // A press counts only if exactly one help request was made and it names this topic's
            // anchor; a second request or a different anchor is a miss.
            const bool one = helps == QStringList{"MonitorOvimetra#" + topic};
            // Cleared after every check so each control is judged on its own press.
            helps.clear();
            return one;
        });
    }
};

} // namespace

TEST_F(MonitorDialogs, F1FromEveryControlOpensTheDialogsSection)
{
    start();
    {
        // The correction dialog belongs to the main form and outlives this block, so it is hidden
        // rather than destroyed, leaving the next dialog to become the active one.
        TFormEditCounter &d = *form->FormEditCounter;
        // Joining the misses and comparing to an empty string makes a failure name every control
        // that missed.
        EXPECT_EQ(f1Misses(&d, "IncDec").join(", ").toStdString(), "");
        // A floor on the focus chain keeps the F1 walk from passing over too few controls.
        EXPECT_GE(focusChain(&d).size(), 4) << "amount, signs and buttons";
        d.hide();
    }
    {
        // Built on the stack for hall "05", so it is destroyed at the end of the block.
        TFormCapacity d(form.get(), "05");
        EXPECT_EQ(f1Misses(&d, "Capacity").join(", ").toStdString(), "");
        EXPECT_GE(focusChain(&d).size(), 3) << "number and buttons";
        d.hide();
    }
    TFormOption d(form.get(), form.get());
    EXPECT_EQ(f1Misses(&d, "Tuning").join(", ").toStdString(), "");
    // The settings dialog has the most controls, so its walk must visit at least nine.
    EXPECT_GE(focusChain(&d).size(), 9);
}


// The port is a code: its digits are never grouped, edited or not, in a locale that groups
// thousands with a comma or with a space.
TEST_F(MonitorDialogs, ThePortIsShownInPlainDigitsAndSavedAsDigits)
{
    // The default locale is restored after the loop so later tests do not inherit Russian
    // grouping.
    const QLocale before;
    // United States groups thousands with a comma and Russia with a space, so 50821 would show as
    // "50,821" or "50 821" if grouping leaked in.
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::Russian, QLocale::Russia)}) {
        SCOPED_TRACE(locale.name().toStdString());
        // Set before start() so every widget created afterwards takes this locale.
        QLocale::setDefault(locale);
        config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=50821\r\n");
        start();
        TFormOption d(form.get(), form.get());
        ASSERT_TRUE(showActive(&d));
        // Guards against a vacuous pass: a locale without a group separator could not show
        // grouping at all.
        ASSERT_FALSE(d.RzEdit2->locale().groupSeparator().isEmpty());
        d.RzEdit1->setFocus(Qt::TabFocusReason);
        // Focus changes arrive through the event loop, so the test pumps until RzEdit1 really
        // holds focus before sending Tab.
        ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == d.RzEdit1; }, testsupport::eventLimitMs));
        EXPECT_EQ(d.RzEdit2->text(), "50821");

        // Tab into the box, typed over and left with Tab: plain digits all the way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The tab order must lead from the address straight into the port box.
        ASSERT_EQ(QApplication::focusWidget(), d.RzEdit2);
        EXPECT_EQ(d.RzEdit2->text(), "50821");
        // Ctrl+A selects the whole text so the typed digits replace it instead of being appended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), "12345");
        EXPECT_EQ(d.RzEdit2->text(), "12345");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Leaving the box is when a spin box reformats its text, so the check after Tab is the one
        // that would catch grouping.
        EXPECT_NE(QApplication::focusWidget(), d.RzEdit2);
        EXPECT_EQ(d.RzEdit2->text(), "12345");
        EXPECT_EQ(d.RzEdit2->value(), 12345);

        // Saved with Enter: plain digits in the file.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_TRUE(readAll(path("config_mnt.ini")).contains("PORT=12345\r\n"));
        // The running form takes the new port as well as the file.
        EXPECT_EQ(form->PORT, 12345);
    }
    QLocale::setDefault(before);
}

TEST_F(MonitorDialogs, NumbersOutOfRangeAreRefusedOnSaveNotCut)
{
    struct Case {
        const char *typed;
        bool port;   // else the transparency
        const char *message;
    };
    // Cases cover a value far above the port range, the first value above it, values above and
    // below the transparency range, and an empty field.
    const Case cases[] = {
        {"70000", true, "Поле 'Порт обмена' принимает целые числа от 0 до 65535. Настройки не сохранены."},
        {"65536", true, "Поле 'Порт обмена' принимает целые числа от 0 до 65535. Настройки не сохранены."},
        {"300", false, "Поле 'Прозрачность' принимает целые числа от 25 до 255. Настройки не сохранены."},
        {"24", false, "Поле 'Прозрачность' принимает целые числа от 25 до 255. Настройки не сохранены."},
        {"", false, "Поле 'Прозрачность' принимает целые числа от 25 до 255. Настройки не сохранены."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case begins from the same file and a freshly started form, so one case's save
        // cannot leak into the next.
        config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=5000\r\nALPHABLEND=100\r\n");
        start();
        // Snapshot taken to prove later that a refused save leaves the file byte for byte
        // unchanged.
        const QByteArray before = readAll(path("config_mnt.ini"));
        {
            // Cleared so that only the message from this save is compared.
            boxTexts.clear();
            TFormOption d(form.get(), form.get());
            ASSERT_TRUE(showActive(&d));
            QSpinBox *box = c.port ? d.RzEdit2 : d.RzSpinEdit1;
            box->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == box; }, testsupport::eventLimitMs));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
            // Delete after Ctrl+A empties the box, so the empty case really leaves nothing in it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
            QTest::keyClicks(QApplication::focusWidget(), c.typed);
            // The box must not clamp while typing: 70000 stays 70000 rather than becoming 65535.
            EXPECT_EQ(box->text(), c.typed) << "shown whole as typed";
            // Saved with Enter: refused, nothing written, the dialog open with the focus back in
            // the field and the number as typed.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            EXPECT_EQ(boxTexts, QStringList{c.message});
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(readAll(path("config_mnt.ini")), before);
            EXPECT_EQ(form->PORT, 5000);
            EXPECT_EQ(form->ALPHABLEND, 100);
            // Focus returns to the offending field so the operator can correct it at once.
            EXPECT_EQ(QApplication::focusWidget(), box);
            EXPECT_EQ(box->text(), c.typed);
            // Mended in place, it saves.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
            // The range limits themselves, 65535 and 255, must be accepted.
            QTest::keyClicks(QApplication::focusWidget(), c.port ? "65535" : "255");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_TRUE(configText().contains(c.port ? "PORT=65535\r\n" : "ALPHABLEND=255\r\n"));
        }
        // The dialog's block has closed, so it is gone before the form is destroyed and the next
        // case starts another.
        form.reset();
    }
}

// A language switch reaches the open hall windows and the hall menu at once.
TEST_F(MonitorDialogs, HallWindowsAndTheHallMenuFollowALanguageSwitch)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\n");
    TFormMonitor *hall = startWithHallWindow();
    ASSERT_NE(hall, nullptr);
    // English, then Russian, then English again, so the switch is checked in both directions.
    const std::pair<const char *, const char *> languages[] = {
        {"Eng_mnt.ini", "Hall"}, {"Rus_mnt.ini", "Зал"}, {"Eng_mnt.ini", "Hall"}};
    for (const auto &[language, word] : languages) {
        SCOPED_TRACE(language);
        form->LoadLanguage(QString::fromLatin1(language));
        form->ApplyLanguage();
        // Only the word changes with the language; " №05" is the hall's number suffix.
        EXPECT_EQ(hall->windowTitle(), QString::fromUtf8(word) + QString::fromUtf8(" №05"));
        ASSERT_FALSE(menu().isEmpty());
        EXPECT_EQ(menu().first(), form->InterfaceTexts[tx::cm91]);
    }
    // After the last English load the text is checked as a literal, proving cm91 really came from
    // the English file.
    EXPECT_EQ(menu().first(), "All monitors");
}

TEST_F(MonitorDialogs, EveryTextWholeInBothLanguages)
{
    config("[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=1024\r\n");
    TFormMonitor *hall = startWithHallWindow();
    ASSERT_NE(hall, nullptr);
    for (const char *language : {"Rus_mnt.ini", "Eng_mnt.ini"}) {
        SCOPED_TRACE(language);
        // The first three letters of the file name, "Rus" or "Eng", tag each cutTexts report.
        const QString tag = QString::fromLatin1(language).left(3);
        form->LoadLanguage(QString::fromLatin1(language));
        form->ApplyLanguage();
        ASSERT_TRUE(showActive(form.get()));
        QStringList cut = cutTexts(form.get(), "main-" + tag);
        EXPECT_TRUE(cut.isEmpty()) << "main window: " << cut.join("\n").toStdString();
        form->hide();

        // The correction dialog as a hall window's menu opens it.
        answer = [&](QDialog &d) {
            // The callback stands in for each modal dialog. It returns Rejected so nothing is
            // saved.
            if (auto *dialog = qobject_cast<TFormEditCounter *>(&d)) {
                // The largest amount gives the widest figure the correction dialog has to fit.
                dialog->CValue->setValue(TFormEditCounter::kMaxAmount);
                EXPECT_TRUE(showActive(dialog));
                cut = cutTexts(dialog, "correction-" + tag);
                EXPECT_TRUE(cut.isEmpty()) << "correction: " << cut.join("\n").toStdString();
                dialog->hide();
            } else if (auto *about = qobject_cast<TFormAbout *>(&d)) {
                EXPECT_TRUE(showActive(about));
                cut = cutTexts(about, "about-" + tag);
                // The memo's lines are whole: no line runs past its right edge or its bottom.
                const QPlainTextEdit *memo = about->Memo1;
                // A scroll bar maximum of zero means the text needs no scrolling.
                EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0);
                EXPECT_EQ(memo->verticalScrollBar()->maximum(), 0) << memo->toPlainText().toStdString();
                EXPECT_TRUE(cut.isEmpty()) << "about: " << cut.join("\n").toStdString();
                about->hide();
            }
            return int(QDialog::Rejected);
        };
        // Opens the correction dialog through the menu handler, which lands in the callback above.
        hall->itemEditClick();
        form->BtnHelpClick();
        {
            TFormCapacity capacity(form.get(), "05");
            // A seven-digit capacity gives the widest number the field may have to show.
            capacity.Capacity->setValue(9999999);
            ASSERT_TRUE(showActive(&capacity));
            cut = cutTexts(&capacity, "capacity-" + tag);
            EXPECT_TRUE(cut.isEmpty()) << "capacity: " << cut.join("\n").toStdString();
        }

        TFormOption settings(form.get(), form.get());
        settings.RzEdit1->setText("127.0.0.1");
        ASSERT_TRUE(showActive(&settings));
        cut = cutTexts(&settings, "settings-" + tag);
        EXPECT_TRUE(cut.isEmpty()) << "settings: " << cut.join("\n").toStdString();
    }
}

// A language file whose name the settings file cannot hold (it keeps 1251 text): the choice is
// refused naming the character and the file; nothing is written, the language stays.
TEST_F(MonitorDialogs, ALanguageFileNameTheSettingsFileCannotHoldIsRefusedAndNamed)
{
    // ß has no place in the 1251 code page the settings file is kept in.
    const QString name = QString::fromUtf8("Straße_mnt.ini");
    // The English language file is copied under the new name so it appears in the language list.
    writeAll(path("Languages/" + name), readAll(path("Languages/Eng_mnt.ini")));
    config("; Настройки монитора\r\n[MAIN]\r\nIPSERVER=127.0.0.1\r\nPORT=5000\r\n[LANGUAGE]\r\nLANG=Rus_mnt.ini\r\n");
    start();
    const QByteArray before = readAll(path("config_mnt.ini"));
    boxTexts.clear();
    TFormOption d(form.get(), form.get());
    ASSERT_TRUE(showActive(&d));
    // Entries show the file name in parentheses, so the name is found by containment.
    const int entry = d.ListLang->findText("(" + name + ")", Qt::MatchContains);
    ASSERT_GE(entry, 0);
    d.ListLang->setCurrentIndex(entry);
    // The port is changed as well, so a save that went through would visibly alter the file.
    d.RzEdit2->setValue(6000);
    d.btnSave->click();
    // The message cs1 is filled with the settings file path and the character with its code point.
    EXPECT_EQ(boxTexts, QStringList{QString(form->InterfaceTexts[tx::cs1]).arg(path("config_mnt.ini"), QString::fromUtf8("ß (U+00DF)"))});
    EXPECT_TRUE(boxTexts.value(0).contains(QString::fromUtf8("нет символа ß (U+00DF)"))) << boxTexts.value(0).toStdString();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(readAll(path("config_mnt.ini")), before);
    // The refused save leaves the running form's port unchanged.
    EXPECT_EQ(form->PORT, 5000);
}
