#pragma once

#include "server/forms/directoryform.h"

namespace server {

// The hall directory (Sp_area.dbf in NUM_AREA order). Keeps the monitor service's hall registry
// in step once a hall is written or deleted; hall "99" is reserved: not deleted, not typed into.
class TFormArea : public TDirectoryForm {
    Q_OBJECT
public:
    // Opens the table; throws FormError when it cannot.
    TFormArea(QWidget *owner, const DirectoryContext &ctx);

    void TranslateForm();

    // Selection mode: the door field that receives the chosen hall.
    QString SelectField;
    // A hall was written or deleted: the opener reloads its hall list.
    bool Changed = false;

    // Values remembered for the registry while a record is edited.
    bool Inserting = false;
    QString OldNumber, OldName;
    bool OldLock = false;

protected:
    QString keyField() const override { return QStringLiteral("NUM_AREA"); }
    QStringList columnHints() const override;
    bool mayDelete() override;
    void deleted(const QString &number) override;
    bool toggleColumn(int column, bool space) override;
    QString selectField() const override { return SelectField; }

private:
    void TableAreaBeforeInsert();
    void TableAreaBeforeEdit();
    void TableAreaBeforePost();
    void TableAreaAfterPost();
    void TableAreaAfterScroll();
    bool isReserved() const;
    // The refusal of a capacity out of range, naming the range.
    QString capacityRefused() const;

    // The registry work decided at posting, done once the record is written.
    struct RegistryWork {
        bool removeOld = false, removeCurrent = false, add = false, rename = false;
        QString oldNumber, number, name;
        qint32 capacity = 0;
        bool renumbered = false;
    };
    RegistryWork pending_;
};

} // namespace server
