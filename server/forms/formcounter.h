#pragma once

#include "server/forms/directoryform.h"

namespace server {

// The controller directory (Sp_count.dbf in NUM_COUNT order); its table opens at the first
// activation. Changed: a record was written or deleted (the opener then rebuilds its port list).
class TFormCounter : public TDirectoryForm {
    Q_OBJECT
public:
    TFormCounter(QWidget *owner, const DirectoryContext &ctx);

    void TranslateForm();

    bool Changed = false;
    // The serial number of the record being edited as it was when the edit began.
    QString OldSerial;

protected:
    QString keyField() const override { return QStringLiteral("NUM_COUNT"); }
    QStringList columnHints() const override;
    bool mayDelete() override;
    void deleted(const QString &) override { Changed = true; }
    bool toggleColumn(int column, bool space) override;
    bool activating() override;

private:
    void TableCounterBeforePost();
    QString portError() const;

    bool openFailed_ = false;
};

} // namespace server
