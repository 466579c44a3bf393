#pragma once
// Report master №2: door passages (kind 3) or hall visits (kind 4) over the last months, days or
// hours counted back from the moment of the run, with the filter lists; one of the seven
// "Разделять результаты" boxes may split the results.

#include "reports/masters/masterform.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QRadioButton;

namespace reports {

class TMasterReport2 : public MasterForm {
    Q_OBJECT
public:
    // saved: a definition of kind 3 or 4 and its name; nothing for a new report of the kind.
    // NoDirectoryData when the directory gives no door or hall.
    TMasterReport2(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name, int kind,
                   QWidget *owner = nullptr);

    QGroupBox *RzGroupBox5, *RzGroupBox6, *RzGroupBox7;   // last months, days, hours
    QRadioButton *btnLMonth, *btnLDay, *btnLTime;
    QComboBox *edtLMonth, *edtLDay, *edtLTime;            // "1".."48"
    QCheckBox *chkRazdLMonth, *chkRazdLDay, *chkRazdLTime;
    QCheckBox *chkNowPeriod;

    void TranslateForm();
    // Viewing: a door or hall must be listed. A save checks nothing.
    bool ValidateInput(bool viewing) override;
    // Shows one period group as the chosen one: its radio button checked, its count and split
    // box enabled, the others' disabled (their split boxes keep their check).
    void SelectLastPeriodKind(bool months, bool days, bool hours);

public slots:
    void btnLMonthClick();
    void btnLDayClick();
    void btnLTimeClick();

protected:
    void takeControls(Report &r) const override;

private:
    void restore();

    QButtonGroup *periodKind_;
};

} // namespace reports
