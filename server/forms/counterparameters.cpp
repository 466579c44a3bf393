#include "server/forms/counterparameters.h"

#include "common/widgets/windowplace.h"
#include "common/widgets/keypreview.h"
#include "server/base/texts.h"
#include "server/loop/parameters.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace server {

namespace {

template <class W>
W *make(QWidget *parent, const QString &name, int left, int top, int width, int height)
{
    W *w = new W(parent);
    w->setObjectName(name);
    w->setGeometry(left, top, width, height);
    return w;
}

QLineEdit *edit(QWidget *parent, const QString &name, int left, int top, int width = 60)
{
    QLineEdit *e = make<QLineEdit>(parent, name, left, top, width, 21);
    e->setReadOnly(true);
    return e;
}

QCheckBox *check(QWidget *parent, const QString &name, int left, int top, int width = 300)
{
    QCheckBox *c = make<QCheckBox>(parent, name, left, top, width, 17);
    // Shows a value; the operator cannot change it.
    c->setAttribute(Qt::WA_TransparentForMouseEvents);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

} // namespace

TFormCounterParameters::DoorControls TFormCounterParameters::buildDoor(int door, int left)
{
    const QString n = QString::number(door);
    DoorControls c {};
    c.group = make<QGroupBox>(this, door == 1 ? "RzGroupBox3" : "RzGroupBox1", left, 64, 338, 537);
    QWidget *g = c.group;
    c.lp = make<QLabel>(g, "lbl" + n + "0", 8, 22, 250, 16);
    c.p = edit(g, "p" + n, 268, 20);
    c.lsc = make<QLabel>(g, "lbl" + n + "11", 8, 46, 250, 30);
    c.lsc->setWordWrap(true);
    c.sc = edit(g, "sc" + n, 268, 48);
    c.lso = make<QLabel>(g, "lbl" + n + "12", 8, 80, 250, 30);
    c.lso->setWordWrap(true);
    c.so = edit(g, "so" + n, 268, 82);

    c.display = make<QGroupBox>(g, "gbDisplay" + n, 8, 116, 322, 112);
    c.lt = make<QLabel>(c.display, "lbl" + n + "1", 8, 22, 200, 16);
    c.t = edit(c.display, "t" + n, 252, 20);
    c.lv1 = make<QLabel>(c.display, "lbl" + n + "2", 8, 46, 200, 16);
    c.v1 = edit(c.display, "v" + n + "1", 252, 44);
    c.lv2 = make<QLabel>(c.display, "lbl" + n + "3", 8, 70, 200, 16);
    c.v2 = edit(c.display, "v" + n + "2", 252, 68);
    c.need = check(c.display, "chk" + n + "4", 8, 92);

    c.rows = make<QGroupBox>(g, "gbRows" + n, 8, 232, 322, 74);
    c.lm1 = make<QLabel>(c.rows, "lbl" + n + "5", 8, 22, 60, 16);
    c.m1 = edit(c.rows, "m" + n + "1", 80, 20, 232);
    c.lm2 = make<QLabel>(c.rows, "lbl" + n + "6", 8, 46, 60, 16);
    c.m2 = edit(c.rows, "m" + n + "2", 80, 44, 232);

    c.halls = make<QGroupBox>(g, "gbHalls" + n, 8, 310, 322, 142);
    c.side1 = make<QGroupBox>(c.halls, "gbSide1" + n, 8, 18, 306, 58);
    c.ltA1 = make<QLabel>(c.side1, "lbl" + n + "7", 8, 18, 200, 16);
    c.tA1 = edit(c.side1, "t" + n + "1", 236, 16);
    c.needA1 = check(c.side1, "chk" + n + "8", 8, 38);
    c.side2 = make<QGroupBox>(c.halls, "gbSide2" + n, 8, 78, 306, 58);
    c.ltA2 = make<QLabel>(c.side2, "lbl" + n + "9", 8, 18, 200, 16);
    c.tA2 = edit(c.side2, "t" + n + "2", 236, 16);
    c.needA2 = check(c.side2, "chk" + n + "10", 8, 38);

    c.alarm = make<QGroupBox>(g, "gbAlarm" + n, 8, 456, 322, 72);
    c.lblock = make<QLabel>(c.alarm, door == 1 ? "lbl30" : "lbl31", 8, 22, 200, 16);
    c.blockTime = edit(c.alarm, door == 1 ? "t13" : "t14", 252, 20);
    c.beep = check(c.alarm, door == 1 ? "chk120" : "chk121", 8, 46);
    return c;
}

TFormCounterParameters::TFormCounterParameters(QWidget *owner, bool view, const common::InterfaceTexts &texts,
                                               QStringList indicatorNames)
    : QDialog(owner), texts_(texts), names_(std::move(indicatorNames)), view_(view)
{
    setObjectName(QStringLiteral("FormCounterParameters"));
    common::centreOnScreen(this);
    lbl1 = make<QLabel>(this, "lbl1", 10, 12, 100, 16);
    txtNN = edit(this, "txtNN", 112, 10, 40);
    lbl2 = make<QLabel>(this, "lbl2", 170, 12, 150, 16);
    txtVer = edit(this, "txtVer", 322, 10, 60);
    lbl3 = make<QLabel>(this, "lbl3", 10, 38, 150, 16);
    txtCount = edit(this, "txtCount", 162, 36, 60);
    lbl4 = make<QLabel>(this, "lbl4", 240, 38, 70, 16);
    txtFree = edit(this, "txtFree", 312, 36, 60);
    doors_[0] = buildDoor(1, 10);
    doors_[1] = buildDoor(2, 355);
    RzGroupBox3 = doors_[0].group;
    RzGroupBox1 = doors_[1].group;
    btnOk = make<QPushButton>(this, "btnOk", 296, 608, 110, 25);
    btnSet = make<QPushButton>(this, "btnSet", 193, 608, 110, 25);
    btnCancel = make<QPushButton>(this, "btnCancel", 399, 608, 110, 25);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnSet, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    btnOk->setVisible(view);
    btnOk->setEnabled(view);
    btnSet->setVisible(!view);
    btnSet->setEnabled(!view);
    btnCancel->setVisible(!view);
    btnCancel->setEnabled(!view);
    if (view) {
        setFixedSize(699, 677 - 34);
    } else {
        setFixedSize(699, 647 - 34);
        for (QGroupBox *g : {RzGroupBox3, RzGroupBox1})
            g->move(g->x(), 34);
        btnSet->move(btnSet->x(), 578);
        btnCancel->move(btnCancel->x(), 576);
    }
    (view ? btnOk : btnSet)->setDefault(true);
    TranslateForm();
    common::helpOnF1(this, QStringLiteral("ServerOvimetra"), [this] {
        return btnOk->isVisibleTo(this) ? QStringLiteral("GetParam") : QStringLiteral("SetParam");
    });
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
    for (QWidget *w : std::initializer_list<QWidget *>{lbl2, lbl3, lbl4, txtVer, txtCount, txtFree})
        w->setVisible(shown);
    for (int i = 0; i < 2; ++i) {
        const DoorControls &c = doors_[i];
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
    }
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
}

} // namespace server
