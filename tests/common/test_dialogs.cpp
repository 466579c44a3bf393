/*
 * Tests of the confirmation box and the about box, driven by real key clicks, mouse clicks and
 * close requests on shown windows. They check which answer each gives, how a kind sets the title,
 * picture and buttons, which dialog texts a box takes, and how a box grows and wraps long texts
 * within a given work area. resultAfter opens a box without a blocking loop and reads its result
 * once an action has closed it; wholeText measures whether a label's rectangle holds its text.
 * Tests that change the modal handler or the dialog texts set them back so later tests start from
 * the defaults.
 */
#include "common/widgets/application.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/dialogtexts.h"
#include "common/widgets/formabout.h"
#include "common/widgets/modal.h"
#include "support/focuswalk.h"

#include <QApplication>

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Shows the dialog without a blocking loop, acts on it, and returns its result.
int resultAfter(TConfirmForm &form, const std::function<void(TConfirmForm &)> &act)
{
    // open() rather than exec(), so control returns here at once and the action runs on a shown
    // window; the action itself must close the box, which the visibility check after it requires.
    form.open();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form, testsupport::eventLimitMs));
    act(form);
    EXPECT_FALSE(form.isVisible());
    return form.result();
}

} // namespace

// The keys as the desktop sends them, each to the control that has the focus then.
TEST(ConfirmForm, KeysAnswerWhatTheFocusedButtonShows)
{
    // One row per key sequence: the box's kind, the keys in order, and the answer expected once
    // they have closed it.
    struct Case {
        quint8 kind;
        QList<QPair<Qt::Key, Qt::KeyboardModifiers>> keys;
        int expected;
    };
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { return qMakePair(k, m); };
    const quint8 question = TConfirmForm::KindQuestion, error = TConfirmForm::KindError;
    const std::vector<std::pair<const char *, Case>> cases = {
        {"Enter as it opens", {question, {key(Qt::Key_Return)}, TConfirmForm::Yes}},
        {"keypad Enter as it opens", {question, {key(Qt::Key_Enter, Qt::KeypadModifier)}, TConfirmForm::Yes}},
        {"Space as it opens", {question, {key(Qt::Key_Space)}, TConfirmForm::Yes}},
        {"Esc as it opens", {question, {key(Qt::Key_Escape)}, TConfirmForm::No}},
        {"Tab, Enter", {question, {key(Qt::Key_Tab), key(Qt::Key_Return)}, TConfirmForm::No}},
        {"Tab, keypad Enter", {question, {key(Qt::Key_Tab), key(Qt::Key_Enter, Qt::KeypadModifier)},
                               TConfirmForm::No}},
        {"Tab, Space", {question, {key(Qt::Key_Tab), key(Qt::Key_Space)}, TConfirmForm::No}},
        {"Tab, Esc", {question, {key(Qt::Key_Tab), key(Qt::Key_Escape)}, TConfirmForm::No}},
        {"Shift+Tab, Enter", {question, {key(Qt::Key_Backtab, Qt::ShiftModifier), key(Qt::Key_Return)},
                              TConfirmForm::No}},
        {"Tab, Tab, Enter: back on Yes", {question, {key(Qt::Key_Tab), key(Qt::Key_Tab), key(Qt::Key_Return)},
                                          TConfirmForm::Yes}},
        {"Tab, Shift+Tab, Space: back on Yes",
         {question, {key(Qt::Key_Tab), key(Qt::Key_Backtab, Qt::ShiftModifier), key(Qt::Key_Space)},
          TConfirmForm::Yes}},
        {"an error, Enter", {error, {key(Qt::Key_Return)}, TConfirmForm::Yes}},
        {"an error, Tab, Enter: its one button", {error, {key(Qt::Key_Tab), key(Qt::Key_Return)}, TConfirmForm::Yes}},
        {"an error, Space", {error, {key(Qt::Key_Space)}, TConfirmForm::Yes}},
        {"an error, Esc", {error, {key(Qt::Key_Escape)}, TConfirmForm::No}},
    };
    for (const auto &[name, c] : cases) {
        SCOPED_TRACE(name);
        TConfirmForm form;
        form.SetKind(c.kind);
        form.SetText("?");
        // Starts from -1 so that the check sees the result the keys set and not one the form held
        // before.
        form.setResult(-1);
        ASSERT_TRUE(testsupport::showActive(&form));
        EXPECT_EQ(QApplication::focusWidget(), form.OkBtn) << "the box opens on Yes";
        // Each key goes to whichever widget holds the focus at that moment, as the desktop sends
        // it; the focus must stay inside the form, or the key would reach another window.
        for (const auto &[k, mods] : c.keys) {
            QWidget *focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            ASSERT_EQ(focused->window(), &form);
            QTest::keyClick(focused, k, mods);
        }
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.result(), c.expected);
    }
}

// The box opens with Yes framed as the button Enter presses, as Tab frames No.
TEST(ConfirmForm, OpensWithTheFocusShownOnYes)
{
    TConfirmForm form;
    form.SetKind(TConfirmForm::KindQuestion);
    form.SetText("?");
    ASSERT_TRUE(testsupport::showActive(&form));
    ASSERT_EQ(QApplication::focusWidget(), form.OkBtn);
    // Yes is grabbed while it holds the focus and again after Tab has moved it to No; the two
    // images must differ, so the focus frame is drawn on Yes from the moment the box opens.
    const QImage focused = form.OkBtn->grab().toImage();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.CancelBtn);
    EXPECT_NE(form.OkBtn->grab().toImage(), focused) << "Yes looks the same with the focus as without it";
    form.hide();
}

TEST(ConfirmForm, TheCloseBoxAndTheMouseAnswer)
{
    struct Case {
        const char *name;
        quint8 kind;
        std::function<void(TConfirmForm &)> act;
        int expected;
    };
    // The close box gives No, the same answer as Esc, and a mouse click gives what the clicked
    // button shows.
    const Case cases[] = {
        {"close box", TConfirmForm::KindQuestion, [](TConfirmForm &f) { f.close(); }, TConfirmForm::No},
        {"No button", TConfirmForm::KindQuestion, [](TConfirmForm &f) { QTest::mouseClick(f.CancelBtn, Qt::LeftButton); },
         TConfirmForm::No},
        {"Yes button", TConfirmForm::KindQuestion, [](TConfirmForm &f) { QTest::mouseClick(f.OkBtn, Qt::LeftButton); },
         TConfirmForm::Yes},
        {"Ok on an error", TConfirmForm::KindError, [](TConfirmForm &f) { QTest::mouseClick(f.OkBtn, Qt::LeftButton); },
         TConfirmForm::Yes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TConfirmForm form;
        form.SetKind(c.kind);
        form.SetText("?");
        EXPECT_EQ(resultAfter(form, c.act), c.expected);
    }
}

TEST(ConfirmForm, KindsSetCaptionPictureAndButtons)
{
    TConfirmForm f;
    f.SetKind(TConfirmForm::KindQuestion);
    EXPECT_EQ(f.windowTitle(), "Вопрос");
    EXPECT_FALSE(f.ConfirmImage->isHidden());
    // In a question Yes stands at the designed x of 28; in an error the single Ok is centred below
    // instead.
    EXPECT_EQ(f.OkBtn->x(), 28);
    EXPECT_EQ(f.OkBtn->text(), "Да");
    EXPECT_EQ(f.CancelBtn->text(), "Нет");

    f.SetKind(TConfirmForm::KindError);
    EXPECT_EQ(f.windowTitle(), "Ошибка");
    EXPECT_TRUE(f.ConfirmImage->isHidden());
    EXPECT_FALSE(f.ErrorImage->isHidden());
    EXPECT_TRUE(f.CancelBtn->isHidden());
    // Centred on the frame: with a frame 234 wide and a button 75 wide that is (234 - 75) / 2 =
    // 79.
    EXPECT_EQ(f.OkBtn->x(), (f.frameGeometry().width() - f.OkBtn->width()) / 2);
    EXPECT_EQ(f.OkBtn->text(), "Ок");

    f.SetKind(TConfirmForm::KindMessage);
    EXPECT_EQ(f.windowTitle(), "Сообщение");
    EXPECT_FALSE(f.MessageImage->isHidden());
    EXPECT_TRUE(f.ErrorImage->isHidden());

    f.SetKind(TConfirmForm::KindWarning);   // a message with the warning sign
    EXPECT_EQ(f.windowTitle(), "Сообщение");
    EXPECT_FALSE(f.WarningImage->isHidden());
    EXPECT_TRUE(f.MessageImage->isHidden());
    EXPECT_TRUE(f.CancelBtn->isHidden());
    EXPECT_EQ(f.OkBtn->text(), "Ок");
    EXPECT_NE(f.WarningImage->pixmap().toImage(), f.MessageImage->pixmap().toImage());

    // 7 is a kind none of the other calls use: every picture is hidden while the title stays the
    // one the previous kind set.
    f.SetKind(7);   // unknown kind: no picture, the rest unchanged
    EXPECT_TRUE(f.MessageImage->isHidden());
    EXPECT_TRUE(f.WarningImage->isHidden());
    EXPECT_EQ(f.windowTitle(), "Сообщение");
}

TEST(ConfirmForm, TakesTheTextsCurrentWhenCreated)
{
    const common::DialogTexts saved = common::dialogTexts();
    common::DialogTexts english;
    english.yes = "Yes";
    english.question = "Question";
    common::setDialogTexts(english);
    TConfirmForm f;
    f.SetKind(TConfirmForm::KindQuestion);
    // Restored before the checks, so a title and button that still read in English show the form
    // kept the texts current when it was set up; later tests get the saved texts back.
    common::setDialogTexts(saved);
    EXPECT_EQ(f.windowTitle(), "Question");
    EXPECT_EQ(f.OkBtn->text(), "Yes");
}

TEST(FormAbout, LayoutAndClose)
{
    TFormAbout about(nullptr, "Сервер Ovimetra");
    // The designed size while the memo is still empty.
    EXPECT_EQ(about.size(), QSize(345, 159));
    EXPECT_EQ(about.RzLabel1->text(), "Сервер Ovimetra");
    EXPECT_TRUE(about.Memo1->isReadOnly());
    about.open();
    QTest::mouseClick(about.RzButton1, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(FormAbout, OpensAtItsFirstLineWithEveryLineWhole)
{
    TFormAbout about(nullptr, "Сервер Ovimetra");
    // Filled as the programs fill it: more lines than the designed memo shows.
    for (const char *line : {"Программа связи с контроллерами подсчета посетителей Ovimetra.", "",
                             "Программа распространяется по лицензии владельца. Копирование без разрешения запрещено.", ""})
        about.Memo1->appendPlainText(line);
    // Once shown and laid out, the window must have grown so the memo needs no scroll bar, open at
    // its first line with the cursor at the start, with the version label below the memo and
    // inside the window.
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about, testsupport::eventLimitMs));
    QCoreApplication::processEvents();
    EXPECT_GT(about.height(), 159) << "grown for the lines";
    EXPECT_EQ(about.Memo1->verticalScrollBar()->maximum(), 0) << "no line below the memo's edge";
    EXPECT_EQ(about.Memo1->verticalScrollBar()->value(), 0);
    EXPECT_EQ(about.Memo1->textCursor().position(), 0);
    EXPECT_LE(about.lblVersion->geometry().top(), about.height() - about.lblVersion->height());
    EXPECT_GE(about.lblVersion->geometry().top(), about.Memo1->geometry().bottom());
}

namespace {

// The label shows its whole text: what the text needs, wrapped as the label wraps, fits.
bool wholeText(const QLabel *label)
{
    const QRect room = label->contentsRect();
    // The word-wrap flag is added when the label wraps, so the text is measured as the label draws
    // it; without it a wrapped text would be measured as one long line and never fit.
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect need = label->fontMetrics().boundingRect(room, flags, label->text());
    return need.width() <= room.width() && need.height() <= room.height();
}

} // namespace

TEST(ConfirmForm, GrowsWithItsTextUpToTheWorkArea)
{
    const QString damaged = QString::fromUtf8(
        "Файл отчетов '/home/operator/Отчеты/report.xml' поврежден (строка 12, позиция 7: unexpected end of "
        "file). Файл оставлен без изменений.");
    const QString question =
        QString::fromUtf8("Вы уверены, что хотите удалить отчет 'Посещение залов за последний квартал 2024' ?");
    const QString path = "/srv/ovimetra/reports/" + QString(60, u'x') + "/report.xml";
    QString many;
    for (int i = 0; i < 200; ++i)
        many += QString::fromUtf8("Очень длинное сообщение. ");
    // A fixed work area given through setWorkArea, so the sizes checked do not depend on the
    // screen the test runs on.
    const QRect area(0, 0, 1024, 768);
    const struct {
        const char *name;
        quint8 kind;
        QString text;
        bool designed;   // the designed 234 x 112 box
    } cases[] = {
        {"short", TConfirmForm::KindQuestion, "?", true},
        {"damaged file", TConfirmForm::KindError, damaged, false},
        {"a 39-character name", TConfirmForm::KindQuestion, question, false},
        {"a long path", TConfirmForm::KindMessage, path, false},
        {"more than the work area holds", TConfirmForm::KindError, many, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TConfirmForm f;
        f.setWorkArea(area);
        f.SetKind(c.kind);
        f.SetText(c.text);
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, testsupport::eventLimitMs));
        if (c.designed) {
            EXPECT_EQ(f.size(), QSize(234, 112));
            EXPECT_EQ(f.Label1->geometry(), QRect(64, 8, 161, 65));
        }
        // That case holds 200 × 25 = 5000 characters, more than 1024 × 768 can show, so only its
        // bounds are checked, not that its text is whole.
        if (c.name != std::string("more than the work area holds")) {
            EXPECT_TRUE(wholeText(f.Label1)) << f.Label1->size().width() << "x" << f.Label1->size().height();
        }
        EXPECT_LE(f.width(), area.width());
        EXPECT_LE(f.height(), area.height());
        const QRect inside = f.rect();
        EXPECT_TRUE(inside.contains(f.Label1->geometry()));
        EXPECT_TRUE(inside.contains(f.OkBtn->geometry()));
        EXPECT_GE(f.OkBtn->y(), f.Label1->geometry().bottom()) << "the buttons under the text";
        if (c.kind == TConfirmForm::KindQuestion) {
            EXPECT_TRUE(inside.contains(f.CancelBtn->geometry()));
            // However far the box grew, No stays 131 - 28 = 103 px right of Yes, the designed
            // spacing.
            EXPECT_EQ(f.CancelBtn->x() - f.OkBtn->x(), 131 - 28);
        } else {
            // Allowed 3 px, since centring on an odd difference of widths rounds.
            EXPECT_NEAR(f.OkBtn->geometry().center().x(), f.rect().center().x(), 3) << "Ok centred";
        }
    }
}

// A refusal of a few hundred characters on a wide screen: the box wraps it at a readable width
// (not one line across the screen), shows it whole, and a path longer than that width still
// stands whole on its line. The system's own boxes (the start-up error) wrap theirs too.
TEST(ConfirmForm, ALongMessageWrapsAtAReadableWidth)
{
    const QString refusal = QString::fromUtf8(
        "Невозможно записать файл отчетов '/home/anna/ovimetra/build/reports/report.xml': файл блокировки "
        "'/home/anna/ovimetra/build/reports/.report.xml.lock' недоступен: доступ запрещен. Файл блокировки "
        "принадлежит пользователю opserver и группе ovimetra, его права 0600 (rw-------). Владелец файла или "
        "администратор открывает его группе папки командой chmod 660 '/home/anna/ovimetra/build/reports/.report.xml.lock'.");
    // 120 letters without a space make one word no wrap can break, so the label may be wider than
    // the readable width for this text.
    const QString path = "/srv/ovimetra/" + QString(120, u'x') + "/report.xml";
    const QRect area(0, 0, 1920, 1080);
    for (const QString &text : {refusal, QString::fromUtf8("Не найден файл '") + path + "'."}) {
        SCOPED_TRACE(text.left(20).toStdString());
        TConfirmForm f;
        f.setWorkArea(area);
        f.SetKind(TConfirmForm::KindError);
        f.SetText(text);
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, testsupport::eventLimitMs));
        const QFontMetrics fm = f.Label1->fontMetrics();
        // The readable width in pixels: for example an average character 7 px wide and 80
        // characters would give 560 px.
        const int readable = fm.averageCharWidth() * TConfirmForm::kReadableCharacters;
        // For the refusal this measures an empty string, 0, so the readable width alone bounds the
        // label; for the path it is the quoted path with its closing quote and full stop, which
        // stand on one line.
        const int longestWord = fm.horizontalAdvance(text == refusal ? QString() : "'" + path + "'.");
        EXPECT_LE(f.Label1->width(), std::max(readable, longestWord) + 4);
        // At least three lines tall: the text was wrapped, not laid on one line across the wide
        // area.
        EXPECT_GE(f.Label1->height(), 3 * fm.lineSpacing()) << "wrapped";
        EXPECT_TRUE(wholeText(f.Label1)) << f.Label1->size().width() << "x" << f.Label1->size().height();
    }

    int width = 0;
    // The handler shows the dialog so that it has its real width, then returns 0 in place of
    // waiting for an answer; the start-up error box must be no wider than 700 px.
    common::setModalHandler([&width](QDialog &d) {
        d.show();
        width = d.width();
        return 0;
    });
    common::ShowApplicationError(refusal);
    common::setModalHandler({});
    EXPECT_GT(width, 0);
    EXPECT_LE(width, 700) << "the start-up error box";
}
