#pragma once
// The parameter dialog: shows a controller's parameter block, read-only, either after a read
// (view layout: version, transactions and free shown, one Ok button) or before a write
// (confirmation layout: Set and Cancel).

#include "common/language.h"
#include "server/link/records.h"

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace server {

class TFormCounterParameters : public QDialog {
    Q_OBJECT
public:
    TFormCounterParameters(QWidget *owner, bool view, const common::InterfaceTexts &texts,
                           QStringList indicatorNames);

    // Puts the block on the dialog; version, transactions and free only in the view layout.
    void Fill(const CParameters &block);
    void TranslateForm();
    bool IsView() const { return view_; }

    QLineEdit *txtNN, *txtVer, *txtCount, *txtFree;
    QLabel *lbl1, *lbl2, *lbl3, *lbl4;
    QGroupBox *RzGroupBox3, *RzGroupBox1;
    QPushButton *btnOk, *btnSet, *btnCancel;

private:
    struct DoorControls {
        QGroupBox *group, *display, *rows, *halls, *side1, *side2, *alarm;
        QLineEdit *p, *sc, *so, *t, *v1, *v2, *m1, *m2, *tA1, *tA2, *blockTime;
        QCheckBox *need, *needA1, *needA2, *beep;
        QLabel *lp, *lsc, *lso, *lt, *lv1, *lv2, *lm1, *lm2, *ltA1, *ltA2, *lblock;
    };
    DoorControls buildDoor(int door);
    // Places the controls as designed, growing what a text needs.
    void Arrange();
    void fillDoor(const DoorControls &c, const DoorParameters &d);

    const common::InterfaceTexts &texts_;
    QStringList names_;
    bool view_;
    DoorControls doors_[2];
};

} // namespace server
