// The keys every window of the three programs shares, on real widgets under a window manager:
// Enter and Esc in a dialog, Alt letters, a refusal's box and focus, and a row of toolbar menus
// worked as a menu bar. Keys go through the X server to the window that has the keyboard.
// Skipped without an X server and window manager.

#include "common/widgets/confirmform.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/letters.h"
#include "common/widgets/modal.h"
#include "support/caption.h"
#include "support/x11.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using testsupport::letterOf;

struct Captions {
    const char *language;
    QString save, cancel, other, box;
};
const Captions kLanguages[] = {
    {"Russian", QStringLiteral("Сохранить"), QStringLiteral("Отмена"), QStringLiteral("Обновить"),
     QStringLiteral("Сворачивать в трей")},
    {"English", QStringLiteral("Save"), QStringLiteral("Cancel"), QStringLiteral("Refresh"),
     QStringLiteral("Save to tray")},
};

// A settings dialog as the programs have them: Save checks the field ("bad" is refused).
struct Dialog : QDialog {
    explicit Dialog(const Captions &c)
    {
        setObjectName("dialog");
        field = named(new QLineEdit(QStringLiteral("good"), this), "field");
        number = named(new QSpinBox(this), "number");
        box = named(new QCheckBox(c.box, this), "box");
        list = named(new QListWidget(this), "list");
        list->addItems({"10.0.0.1", "10.0.0.2"});
        list->setCurrentRow(0);
        combo = named(new QComboBox(this), "combo");
        combo->addItems({"one", "two"});
        other = named(new QPushButton(c.other, this), "other");
        save = named(new QPushButton(c.save, this), "save");
        cancel = named(new QPushButton(c.cancel, this), "cancel");
        auto *layout = new QVBoxLayout(this);
        for (QWidget *w : std::initializer_list<QWidget *>{field, number, box, list, combo, other, save, cancel})
            layout->addWidget(w);
        connect(other, &QPushButton::clicked, this, [this] { ++others; });
        connect(save, &QPushButton::clicked, this, [this] {
            if (field->text() == "bad")
                common::RefuseField(field, QStringLiteral("refused"));
            else
                accept();
        });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        common::dialogKeys(this, save, cancel);
    }
    template <class W>
    static W *named(W *w, const char *name)
    {
        w->setObjectName(name);
        return w;
    }
    QLineEdit *field;
    QSpinBox *number;
    QCheckBox *box;
    QListWidget *list;
    QComboBox *combo;
    QPushButton *other, *save, *cancel;
    int others = 0;
};

class X11Keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        OVI_NEED_X11();
        common::setModalHandler({});
    }
};

} // namespace

TEST(Letters, ChosenAgainAfterASecondCallAndALanguageSwitch)
{
    QPushButton a(QStringLiteral("Save")), b(QStringLiteral("Settings")), c(QStringLiteral("R&D"));
    common::giveLetters({&a, &b, &c});
    const QStringList first = {a.text(), b.text(), c.text()};
    EXPECT_EQ(first, QStringList({"&Save", "S&ettings", "&R&&D"}));
    common::giveLetters({&a, &b, &c});
    EXPECT_EQ(QStringList({a.text(), b.text(), c.text()}), first) << "not marked twice";
    a.setText(QStringLiteral("Сохранить"));   // set again by a language switch
    common::giveLetters({&a, &b, &c});
    EXPECT_EQ(a.text(), QStringLiteral("&Сохранить"));
    EXPECT_EQ(b.text(), QStringLiteral("&Settings"));

    QTabWidget tabs;
    tabs.addTab(new QWidget, QStringLiteral("Server"));
    tabs.addTab(new QWidget, QStringLiteral("Site"));
    QPushButton save(QStringLiteral("Save"));
    common::giveLetters({&save}, {&tabs});
    EXPECT_EQ(QStringList({save.text(), tabs.tabText(0), tabs.tabText(1)}),
              QStringList({"&Save", "S&erver", "S&ite"}));
}

// Enter and Esc on each control of a dialog, and Alt letters, in both languages.
TEST_F(X11Keys, EnterAndEscInADialog)
{
    enum Outcome { Accepted, Rejected, Other, Toggled, Refused };
    const struct Case {
        const char *focus;
        Qt::Key key;
        uint16_t state;
        Outcome outcome;
        const char *typed = nullptr;   // into the field first
    } cases[] = {
        {"field", Qt::Key_Return, 0, Accepted},
        {"field", Qt::Key_Enter, 0, Accepted},
        {"number", Qt::Key_Return, 0, Accepted},
        {"box", Qt::Key_Return, 0, Accepted},
        {"list", Qt::Key_Return, 0, Accepted},
        {"combo", Qt::Key_Return, 0, Accepted},
        {"other", Qt::Key_Return, 0, Other},
        {"cancel", Qt::Key_Return, 0, Rejected},
        {"save", Qt::Key_Space, 0, Accepted},
        {"field", Qt::Key_Escape, 0, Rejected},
        {"list", Qt::Key_Escape, 0, Rejected},
        {"other", Qt::Key_Escape, 0, Rejected},
        {"field", Qt::Key_Return, 0, Refused, "bad"},
        {"list", Qt::Key_Return, 0, Refused, "bad"},
        {"field", Qt::Key(0), XCB_MOD_MASK_1, Accepted},   // Alt with Save's letter
        {"field", Qt::Key(1), XCB_MOD_MASK_1, Rejected},   // Alt with Cancel's letter
        {"field", Qt::Key(2), XCB_MOD_MASK_1, Other},      // Alt with the other button's letter
        {"field", Qt::Key(3), XCB_MOD_MASK_1, Toggled},    // Alt with the check box's letter
    };
    for (const Captions &language : kLanguages) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(language.language) + ", " + c.focus + ", key " + std::to_string(int(c.key))
                         + (c.typed ? ", typed bad" : ""));
            Dialog d(language);
            ASSERT_TRUE(x11::showFramed(&d));
            ASSERT_TRUE(testsupport::showActive(&d));
            if (c.typed)
                d.field->setText(QString::fromLatin1(c.typed));
            QList<QAbstractButton *> letters = {d.save, d.cancel, d.other, d.box};
            QList<Qt::Key> seen;
            for (QAbstractButton *b : letters) {
                const Qt::Key l = letterOf(b->text());
                EXPECT_NE(l, Qt::Key(0)) << b->text().toStdString();
                EXPECT_FALSE(seen.contains(l)) << b->text().toStdString();
                seen << l;
            }
            const Qt::Key key = int(c.key) < 4 ? seen[int(c.key)] : c.key;
            auto *focus = d.findChild<QWidget *>(c.focus);
            focus->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(testsupport::pumpUntil([&] { return QApplication::focusWidget() == focus; },
                                               testsupport::eventLimitMs));
            const bool checked = d.box->isChecked();
            // The refusal's box (gone once answered): over which window and where it stood, and
            // answered with Enter.
            bool box = false;
            const QWidget *boxOwner = nullptr;
            QPoint boxCentre;
            QTimer watch;
            watch.setInterval(10);
            QObject::connect(&watch, &QTimer::timeout, [&] {
                QWidget *modal = QApplication::activeModalWidget();
                if (!box && modal && modal != &d && x11::activeOnScreen(modal)) {
                    box = true;
                    boxOwner = modal->parentWidget();
                    boxCentre = x11::frameOnScreen(modal).center();
                    x11::key(Qt::Key_Return, true);
                    x11::key(Qt::Key_Return, false);
                }
            });
            watch.start();
            // The release may come while the refusal's box holds the dialog, which then never
            // sees it: the outcome is waited for instead.
            ASSERT_TRUE(x11::key(key, true, c.state) && x11::key(key, false, c.state));
            switch (c.outcome) {
            case Accepted:
            case Rejected:
                EXPECT_TRUE(testsupport::pumpUntil([&] { return !d.isVisible(); }, testsupport::eventLimitMs));
                EXPECT_EQ(d.result(), c.outcome == Accepted ? QDialog::Accepted : QDialog::Rejected);
                EXPECT_EQ(d.box->isChecked(), checked);
                break;
            case Other:
            case Toggled:
                EXPECT_TRUE(testsupport::pumpUntil([&] { return d.others == 1 || d.box->isChecked() != checked; },
                                                   testsupport::eventLimitMs));
                EXPECT_EQ(d.others, c.outcome == Other ? 1 : 0);
                EXPECT_EQ(d.box->isChecked() != checked, c.outcome == Toggled);
                EXPECT_TRUE(d.isVisible());
                break;
            case Refused:
                ASSERT_TRUE(testsupport::pumpUntil([&] {
                    return box && !QApplication::activeModalWidget() && QApplication::focusWidget() == d.field;
                }, testsupport::eventLimitMs));
                EXPECT_TRUE(d.isVisible());
                EXPECT_EQ(d.field->selectedText(), "bad");
                EXPECT_EQ(boxOwner, &d) << "the box over its own dialog";
                EXPECT_LE((boxCentre - x11::frameOnScreen(&d).center()).manhattanLength(), 40);
                break;
            }
            if (c.outcome != Refused) {
                EXPECT_FALSE(box) << "no refusal";
            }
        }
    }
}

// F10 and the menu key drop the first menu down, Left and Right go along the row (round at its
// ends, past a button whose menu is empty), Esc closes; each menu's items have letters.
TEST_F(X11Keys, AToolbarsMenusWorkAsAMenuBar)
{
    QWidget window;
    window.setObjectName("window");
    auto *layout = new QHBoxLayout(&window);
    QList<QToolButton *> buttons;
    QList<QMenu *> menus;
    for (const char *name : {"Server", "Tables", "Empty", "Help"}) {
        auto *b = new QToolButton(&window);
        b->setText(QString::fromLatin1(name));
        auto *m = new QMenu(b);
        if (QString(name) != "Empty") {
            m->addAction(QStringLiteral("Start"));
            m->addAction(QStringLiteral("Stop"));
        }
        b->setMenu(m);
        b->setPopupMode(QToolButton::InstantPopup);
        layout->addWidget(b);
        buttons << b;
        menus << m;
    }
    common::menuKeys(&window, {buttons[0], buttons[1], buttons[2], buttons[3]});
    common::giveLetters({buttons[0], buttons[1], buttons[2], buttons[3]});
    for (QMenu *m : menus)
        common::giveLetters(m);
    EXPECT_EQ(menus[0]->actions()[1]->text(), "S&top");
    ASSERT_TRUE(x11::showFramed(&window));
    ASSERT_TRUE(testsupport::showActive(&window));
    const auto open = [&](int i) {
        return [&, i] {
            for (int j = 0; j < menus.size(); ++j) {
                if (menus[j]->isVisible() != (j == i))
                    return false;
            }
            return true;
        };
    };
    for (const Qt::Key first : {Qt::Key_F10, Qt::Key_Menu}) {
        SCOPED_TRACE(first == Qt::Key_F10 ? "F10" : "menu key");
        x11::KeyScript script({{"first", first, 0, open(0)},
                               {"right", Qt::Key_Right, 0, open(1)},
                               {"right past the empty one", Qt::Key_Right, 0, open(3)},
                               {"right round", Qt::Key_Right, 0, open(0)},
                               {"left round", Qt::Key_Left, 0, open(3)},
                               {"left", Qt::Key_Left, 0, open(1)},
                               {"Esc", Qt::Key_Escape, 0, open(-1)}});
        EXPECT_TRUE(script.run()) << script.stuck().toStdString();
    }
    x11::KeyScript alt({{"Alt letter", letterOf(buttons[3]->text()), XCB_MOD_MASK_1, open(3)},
                        {"left", Qt::Key_Left, 0, open(1)},
                        {"Esc", Qt::Key_Escape, 0, open(-1)}});
    EXPECT_TRUE(alt.run()) << alt.stuck().toStdString();
}

// Every control of a dialog shows that it has the keyboard, however the focus came to it: by a
// key, by a click, or given by the program (as a refusal gives it back to its field).
TEST_F(X11Keys, EveryControlShowsItsFocus)
{
    Dialog d(kLanguages[0]);
    ASSERT_TRUE(x11::showFramed(&d));
    ASSERT_TRUE(testsupport::showActive(&d));
    const QList<QWidget *> controls = {d.field, d.number, d.box, d.list, d.combo, d.other, d.save, d.cancel};
    for (const Qt::FocusReason reason : {Qt::OtherFocusReason, Qt::MouseFocusReason, Qt::TabFocusReason}) {
        QStringList unmarked;
        for (QWidget *w : controls) {
            d.setFocus(Qt::OtherFocusReason);   // the dialog itself: no control has the keyboard
            ASSERT_TRUE(testsupport::pumpUntil([&] { return QApplication::focusWidget() == &d; }, testsupport::eventLimitMs));
            const QImage without = w->grab().toImage();
            w->setFocus(reason);
            ASSERT_TRUE(testsupport::pumpUntil([&] { return w->hasFocus(); }, testsupport::eventLimitMs));
            if (w->grab().toImage() == without)
                unmarked << w->objectName();
        }
        EXPECT_TRUE(unmarked.isEmpty()) << "reason " << int(reason) << ": " << unmarked.join(", ").toStdString();
    }
}
