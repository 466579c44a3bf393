#pragma once
// Report master №1: door passages (kind 1) or hall visits (kind 2) over whole calendar months,
// from a first to a last month, with the filter lists; one of the five lists (the months of the
// period among them) may split the results.

#include "reports/masters/masterform.h"

class QComboBox;
class QLabel;
class QSpinBox;

namespace reports {

class TMasterReport : public MasterForm {
    Q_OBJECT
public:
    // saved: a definition of kind 1 or 2 and its name; nothing for a new report of the kind.
    // NoDirectoryData when the directory gives no door or hall.
    TMasterReport(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name, int kind,
                  QWidget *owner = nullptr);

    QLabel *lbl2, *RzLabel10;
    QComboBox *edtPeriodMMFrom, *edtPeriodMMTo;   // "01".."12"
    QSpinBox *edtPeriodYYFrom, *edtPeriodYYTo;     // four digits typed; 2000..3000 pass the check
    QCheckBox *chkRazdPeriod;

    void TranslateForm();
    // Viewing: a door or hall must be listed. Both: the period's end not before its start.
    bool ValidateInput(bool viewing) override;

protected:
    void takeControls(Report &r) const override;

private:
    void restorePeriod(const QString &period);
};

} // namespace reports
