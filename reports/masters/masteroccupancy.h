#pragma once
// The hall occupancy master (kind 5): the halls to show, the period as the other masters choose
// it (whole months from a first to a last one, or the last N months, days or hours with or
// without the current one) and the slot, an hour or a day. Its run reads the server's minute
// record and shows the peaks per slot against the capacity.

#include "reports/masters/masterform.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QRadioButton;
class QSpinBox;

namespace reports {

class TMasterOccupancy : public MasterForm {
    Q_OBJECT
public:
    // saved: a definition of kind 5 and its name; nothing for a new report. NoDirectoryData when
    // the directory gives no hall.
    TMasterOccupancy(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name,
                     QWidget *owner = nullptr);

    QGroupBox *grpPeriod, *grpSlot;
    QRadioButton *btnMonths, *btnLMonth, *btnLDay, *btnLTime;
    QComboBox *edtPeriodMMFrom, *edtPeriodMMTo;   // "01".."12"
    QSpinBox *edtPeriodYYFrom, *edtPeriodYYTo;
    QLabel *lblTo;
    QComboBox *edtLMonth, *edtLDay, *edtLTime;    // "1".."48"
    QCheckBox *chkNowPeriod;
    QRadioButton *btnHour, *btnDay;

    void TranslateForm();
    // Viewing: a hall must be listed. Both: a period of months must end not before it starts.
    bool ValidateInput(bool viewing) override;

protected:
    void takeControls(Report &r) const override;
    void compute(WaitWindow &wait, const std::function<bool()> &poll, const std::function<void()> &computed) override;
    QString helpTopic() const override;

private:
    // Enables the controls of the chosen period and no other's.
    void choosePeriod();
    void restore();

    QButtonGroup *periodKind_;
};

} // namespace reports
