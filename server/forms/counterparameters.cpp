/*
 * Builds the dialog that shows a counter's parameters in read-only boxes, with one group for each
 * of the two doors. The constructor creates every control and sets the view or set button mode,
 * then calls `TranslateForm`. `TranslateForm` sets the texts and the visibility of the version and
 * count row, then calls `Arrange`. `Fill` writes a `CParameters` block into the boxes, widens the
 * fixed-width boxes to fit their text, and arranges again. `Arrange` starts from fixed design
 * positions and pushes controls right or enlarges them where texts need more room.
 */
#include "server/forms/counterparameters.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"
#include "server/base/texts.h"
#include "server/loop/parameters.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace server {

namespace {

// Every control gets an object name, which the later lookups by name and the help setup can rely
// on.
template <class W>
W *make(QWidget *parent, const QString &name)
{
    W *w = new W(parent);
    w->setObjectName(name);
    return w;
}

template <class W>
W *make(QWidget *parent, const QString &name, int left, int top, int width, int height)
{
    W *w = make<W>(parent, name);
    w->setGeometry(left, top, width, height);
    return w;
}

// A read-only box for one value, at least width wide.
QLineEdit *edit(QWidget *parent, const QString &name, int width = 60)
{
    QLineEdit *e = make<QLineEdit>(parent, name);
    e->setReadOnly(true);
    // Minimum and maximum are equal, so the box has a fixed width. `Fill` relies on this to tell
    // value boxes from stretching ones.
    e->setMinimumWidth(width);
    e->setMaximumWidth(width);
    e->setFixedHeight(21);
    return e;
}

QCheckBox *check(QWidget *parent, const QString &name)
{
    QCheckBox *c = make<QCheckBox>(parent, name);
    // Shows a value; the operator cannot change it.
    c->setAttribute(Qt::WA_TransparentForMouseEvents);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

// Rows of a caption and its value box, the boxes in a column at the right.
QGridLayout *rows(QGroupBox *group)
{
    auto *grid = new QGridLayout(group);
    grid->setContentsMargins(8, 0, 8, 3);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(1);
    // The caption column takes the spare width, which pushes every value box to the right edge.
    grid->setColumnStretch(0, 1);
    return grid;
}

void row(QGridLayout *grid, QLabel *label, QWidget *value)
{
    const int r = grid->rowCount();
    grid->addWidget(label, r, 0);
    grid->addWidget(value, r, 1);
}

void line(QGridLayout *grid, QWidget *w)
{
    // Spans both columns, for check boxes and nested groups.
    grid->addWidget(w, grid->rowCount(), 0, 1, 2);
}

// A box wide enough for its text.
void fitValue(QLineEdit *e, int least)
{
    // The 14 pixels leave room for the frame. For example, text 70 wide gives 84, which beats the
    // least width of 60.
    const int need = e->fontMetrics().horizontalAdvance(e->text()) + 14;
    const int width = std::max(least, need);
    e->setMinimumWidth(width);
    e->setMaximumWidth(width);
}

} // namespace

TFormCounterParameters::DoorControls TFormCounterParameters::buildDoor(int door)
{
    const QString n = QString::number(door);
    DoorControls c {};
    // The group's object name depends on the door: door 1 gets "RzGroupBox3" and door 2 gets
    // "RzGroupBox1". Child names embed the door number.
    c.group = make<QGroupBox>(this, door == 1 ? "RzGroupBox3" : "RzGroupBox1");
    QGroupBox *g = c.group;
    QGridLayout *main = rows(g);
    c.lp = make<QLabel>(g, "lbl" + n + "0");
    c.p = edit(g, "p" + n);
    row(main, c.lp, c.p);
    c.lsc = make<QLabel>(g, "lbl" + n + "11");
    c.lsc->setWordWrap(true);
    c.sc = edit(g, "sc" + n);
    row(main, c.lsc, c.sc);
    c.lso = make<QLabel>(g, "lbl" + n + "12");
    c.lso->setWordWrap(true);
    c.so = edit(g, "so" + n);
    row(main, c.lso, c.so);

    c.display = make<QGroupBox>(g, "gbDisplay" + n);
    QGridLayout *display = rows(c.display);
    c.lt = make<QLabel>(c.display, "lbl" + n + "1");
    c.t = edit(c.display, "t" + n);
    row(display, c.lt, c.t);
    c.lv1 = make<QLabel>(c.display, "lbl" + n + "2");
    c.v1 = edit(c.display, "v" + n + "1");
    row(display, c.lv1, c.v1);
    c.lv2 = make<QLabel>(c.display, "lbl" + n + "3");
    c.v2 = edit(c.display, "v" + n + "2");
    row(display, c.lv2, c.v2);
    c.need = check(c.display, "chk" + n + "4");
    line(display, c.need);
    line(main, c.display);

    c.rows = make<QGroupBox>(g, "gbRows" + n);
    QGridLayout *shown = rows(c.rows);
    // The stretch is reversed here, so the indicator boxes `m1` and `m2` widen instead of the
    // captions.
    shown->setColumnStretch(0, 0);
    shown->setColumnStretch(1, 1);
    c.lm1 = make<QLabel>(c.rows, "lbl" + n + "5");
    // These boxes are not made by `edit`, so they have no fixed width and `Fill` does not resize
    // them.
    c.m1 = make<QLineEdit>(c.rows, "m" + n + "1");
    c.m1->setReadOnly(true);
    c.m1->setFixedHeight(21);
    row(shown, c.lm1, c.m1);
    c.lm2 = make<QLabel>(c.rows, "lbl" + n + "6");
    c.m2 = make<QLineEdit>(c.rows, "m" + n + "2");
    c.m2->setReadOnly(true);
    c.m2->setFixedHeight(21);
    row(shown, c.lm2, c.m2);
    line(main, c.rows);

    c.halls = make<QGroupBox>(g, "gbHalls" + n);
    auto *halls = new QVBoxLayout(c.halls);
    halls->setContentsMargins(8, 0, 8, 3);
    halls->setSpacing(1);
    c.side1 = make<QGroupBox>(c.halls, "gbSide1" + n);
    QGridLayout *side1 = rows(c.side1);
    c.ltA1 = make<QLabel>(c.side1, "lbl" + n + "7");
    c.tA1 = edit(c.side1, "t" + n + "1");
    row(side1, c.ltA1, c.tA1);
    c.needA1 = check(c.side1, "chk" + n + "8");
    line(side1, c.needA1);
    halls->addWidget(c.side1);
    c.side2 = make<QGroupBox>(c.halls, "gbSide2" + n);
    QGridLayout *side2 = rows(c.side2);
    c.ltA2 = make<QLabel>(c.side2, "lbl" + n + "9");
    c.tA2 = edit(c.side2, "t" + n + "2");
    row(side2, c.ltA2, c.tA2);
    c.needA2 = check(c.side2, "chk" + n + "10");
    line(side2, c.needA2);
    halls->addWidget(c.side2);
    line(main, c.halls);

    c.alarm = make<QGroupBox>(g, "gbAlarm" + n);
    QGridLayout *alarm = rows(c.alarm);
    c.lblock = make<QLabel>(c.alarm, door == 1 ? "lbl30" : "lbl31");
    c.blockTime = edit(c.alarm, door == 1 ? "t13" : "t14");
    row(alarm, c.lblock, c.blockTime);
    c.beep = check(c.alarm, door == 1 ? "chk120" : "chk121");
    line(alarm, c.beep);
    line(main, c.alarm);
    // An empty stretching row at the end keeps the sections packed at the top of a taller group.
    main->setRowStretch(main->rowCount(), 1);
    return c;
}

TFormCounterParameters::TFormCounterParameters(QWidget *owner, bool view, const common::InterfaceTexts &texts,
                                               QStringList indicatorNames)
    : QDialog(owner), texts_(texts), names_(std::move(indicatorNames)), view_(view)
{
    setObjectName(QStringLiteral("FormCounterParameters"));
    common::centreOnScreen(this);
    lbl1 = make<QLabel>(this, "lbl1");
    txtNN = edit(this, "txtNN", 40);
    lbl2 = make<QLabel>(this, "lbl2");
    txtVer = edit(this, "txtVer");
    lbl3 = make<QLabel>(this, "lbl3");
    txtCount = edit(this, "txtCount");
    lbl4 = make<QLabel>(this, "lbl4");
    txtFree = edit(this, "txtFree");
    // Both doors are built before the buttons. `RzGroupBox3` and `RzGroupBox1` are aliases of the
    // door groups used by `Arrange`.
    doors_[0] = buildDoor(1);
    doors_[1] = buildDoor(2);
    RzGroupBox3 = doors_[0].group;
    RzGroupBox1 = doors_[1].group;
    btnOk = make<QPushButton>(this, "btnOk");
    btnSet = make<QPushButton>(this, "btnSet");
    btnCancel = make<QPushButton>(this, "btnCancel");
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    // Both Set and Ok accept the dialog. Which one shows depends on `view`.
    connect(btnSet, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    btnOk->setVisible(view);
    btnOk->setEnabled(view);
    btnSet->setVisible(!view);
    btnSet->setEnabled(!view);
    btnCancel->setVisible(!view);
    btnCancel->setEnabled(!view);
    (view ? btnOk : btnSet)->setDefault(true);
    // Runs after button visibility is set, because it reads `btnOk`'s visibility to decide whether
    // the header row is shown.
    TranslateForm();
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [this] {
        // The topic is chosen each time F1 is pressed: GetParam in view mode and SetParam
        // otherwise.
        return btnOk->isVisibleTo(this) ? QStringLiteral("GetParam") : QStringLiteral("SetParam");
    });
}

void TFormCounterParameters::Arrange()
{
    // The designed places and sizes, grown where a text needs more room.
    const auto width = [](QWidget *w) { return w->sizeHint().width(); };
    const auto place = [](QWidget *w, int left, int top, int width, int height) {
        w->setGeometry(left, top, width, height);
    };
    const int rowHeight = std::max(16, lbl1->sizeHint().height());
    int x = 10;
    place(lbl1, x, 12, width(lbl1), rowHeight);
    // Each control starts at its design position, or further right when the control before it is
    // wider. For example, if `lbl1` ends at 120, `txtNN` moves to 124 instead of 112.
    x = std::max(112, lbl1->geometry().right() + 4);
    place(txtNN, x, 10, txtNN->minimumWidth(), 21);
    x = std::max(170, txtNN->geometry().right() + 18);
    place(lbl2, x, 12, width(lbl2), rowHeight);
    place(txtVer, std::max(322, lbl2->geometry().right() + 4), 10, txtVer->minimumWidth(), 21);
    place(lbl3, 10, 38, width(lbl3), rowHeight);
    x = std::max(162, lbl3->geometry().right() + 4);
    place(txtCount, x, 36, txtCount->minimumWidth(), 21);
    x = std::max(240, txtCount->geometry().right() + 18);
    place(lbl4, x, 38, width(lbl4), rowHeight);
    place(txtFree, std::max(312, lbl4->geometry().right() + 4), 36, txtFree->minimumWidth(), 21);

    // Both doors share one size: the design size of 338 by 537, grown to the largest size hint of
    // either group.
    QSize door(338, 537);
    for (const DoorControls &c : doors_)
        door = door.expandedTo(c.group->sizeHint());
    // In view mode, the groups start below the second header row; in set mode only the number row
    // is shown.
    const int top = view_ ? 64 : 34;
    place(RzGroupBox3, 10, top, door.width(), door.height());
    place(RzGroupBox1, 10 + door.width() + 7, top, door.width(), door.height());
    // For example, a door width of 360 gives 22, which moves Ok to 318 and Set to 215.
    const int grown = door.width() - 338;   // both doors together grow twice that

    const int buttonTop = top + door.height() + 7;
    for (QPushButton *b : {btnOk, btnSet, btnCancel}) {
        const int need = b->fontMetrics().horizontalAdvance(b->text()) + 24;
        b->resize(std::max(110, need), 25);
    }
    place(btnOk, 296 + grown, buttonTop, btnOk->width(), 25);
    place(btnSet, 193 + grown, buttonTop, btnSet->width(), 25);
    // Cancel stays at least 7 pixels right of Set and sits 2 pixels higher.
    place(btnCancel, std::max(399 + grown, btnSet->geometry().right() + 7), buttonTop - 2, btnCancel->width(), 25);

    int right = RzGroupBox1->geometry().right();
    // Hidden controls are skipped, so the set mode width does not count `txtVer` or `txtFree`.
    for (QWidget *w : std::initializer_list<QWidget *>{txtVer, txtFree, btnCancel})
        if (w->isVisibleTo(this))
            right = std::max(right, w->geometry().right());
    // The dialog is at least 699 wide, with an 11 pixel margin past the rightmost control. Its
    // height ends 10 pixels below the buttons.
    setFixedSize(std::max(699, right + 11), buttonTop + 25 + 10);
}

void TFormCounterParameters::TranslateForm()
{
    const common::InterfaceTexts &t = texts_;
    setWindowTitle(t[tx::cp0]);
    lbl1->setText(t[tx::cp1]);
    lbl2->setText(t[tx::cp2]);
    lbl3->setText(t[tx::cp3]);
    lbl4->setText(t[tx::cp16]);
    btnOk->setText(t[tx::sd2]);
    btnSet->setText(t[tx::cp15]);
    btnCancel->setText(t[tx::sd3]);
    const bool shown = btnOk->isVisibleTo(this);
    // The version and count fields appear only in view mode. The number field always shows.
    for (QWidget *w : std::initializer_list<QWidget *>{lbl2, lbl3, lbl4, txtVer, txtCount, txtFree})
        w->setVisible(shown);
    for (int i = 0; i < 2; ++i) {
        const DoorControls &c = doors_[i];
        // Both door groups share one caption and are told apart by the appended number.
        c.group->setTitle(t[tx::cp4] + (i == 0 ? " №1" : " №2"));
        c.display->setTitle(t[tx::cp6]);
        c.rows->setTitle(t[tx::cp11]);
        c.halls->setTitle(t[tx::cp13]);
        c.side1->setTitle(t[tx::cp14] + " 1");
        c.side2->setTitle(t[tx::cp14] + " 2");
        c.alarm->setTitle(t[tx::cp19]);
        c.lp->setText(t[tx::cp5]);
        c.lsc->setText(t[tx::cp17]);
        c.lso->setText(t[tx::cp18]);
        for (QLabel *l : {c.lt, c.ltA1, c.ltA2})
            l->setText(t[tx::cp7]);
        c.lv1->setText(t[tx::cp8]);
        c.lv2->setText(t[tx::cp9]);
        for (QCheckBox *b : {c.need, c.needA1, c.needA2})
            b->setText(t[tx::cp10]);
        c.lm1->setText("1 " + t[tx::cp12]);
        c.lm2->setText("2 " + t[tx::cp12]);
        c.lblock->setText(t[tx::cp20]);
        c.beep->setText(t[tx::cp21]);
    }    Arrange();
}

void TFormCounterParameters::fillDoor(const DoorControls &c, const DoorParameters &d)
{
    c.p->setText(QString::number(d.Period));
    c.sc->setText(QString::number(d.SensClose));
    c.so->setText(QString::number(d.SensOpen));
    c.t->setText(d.TimeNull);
    c.v1->setText(QString::number(d.BeginIn));
    c.v2->setText(QString::number(d.BeginOut));
    c.need->setChecked(d.NeedNull);
    c.m1->setText(GetIndicatorName(names_, d.Indicator1));
    c.m2->setText(GetIndicatorName(names_, d.Indicator2));
    c.tA1->setText(d.Area1TimeNull);
    c.needA1->setChecked(d.Area1NeedNull);
    c.tA2->setText(d.Area2TimeNull);
    c.needA2->setChecked(d.Area2NeedNull);
    c.blockTime->setText(QString::number(d.BlockTime));
    c.beep->setChecked(d.BlockBeep);
}

void TFormCounterParameters::Fill(const CParameters &block)
{
    txtNN->setText(block.Number);
    if (view_) {
        txtVer->setText(block.Version);
        txtCount->setText(QString::number(block.TransCount));
        txtFree->setText(QString::number(block.FreeCount));
    }
    fillDoor(doors_[0], block.Door1);
    fillDoor(doors_[1], block.Door2);
    // Only fixed-width value boxes are fitted. The indicator boxes keep their stretching width.
    for (QLineEdit *e : findChildren<QLineEdit *>())
        if (e->maximumWidth() < QWIDGETSIZE_MAX)   // the value boxes of fixed width
            fitValue(e, e == txtNN ? 40 : 60);
    // Run again because the fitted boxes can make groups and the dialog wider.
    Arrange();
}

} // namespace server
