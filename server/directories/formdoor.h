#pragma once

#include "server/directories/directoryform.h"

namespace server {

// The door directory (Sp_door.dbf in NUM_COUNT+NUM_DOOR order) with the names of controllers
// and halls looked up; a controller or hall is chosen in the other two directories. A new row
// takes SENSCLOSEDEF, SENSOPENDEF and TIME_NULL "00:00".
class TFormDoor : public TDirectoryForm {
    Q_OBJECT
public:
    // Opens the hall, controller and door tables; throws FormError naming the first that fails.
    TFormDoor(QWidget *owner, const DirectoryContext &ctx);

    void TranslateForm();
    // F4, the choose button or a cell's ellipsis: the controller or hall directory.
    void ChooseClick() override;

    // The door number of the record when its edit began.
    QString OldNumDoor;
    // A hall directory opened from here wrote or deleted a hall.
    bool AreasChanged = false;

    // Called by ChooseClick with the directory it made, instead of showing it (tests); empty:
    // shown modally.
    std::function<void(TDirectoryForm &)> showChoice;

protected:
    QString keyField() const override { return QStringLiteral("NUM_DOOR"); }
    QStringList columnHints() const override;
    bool toggleColumn(int column, bool space) override;
    void stateChanged() override;

private:
    void setLookups(const QHash<QString, QString> &halls, const QHash<QString, QString> &controllers);
    void numberField(const char *field, int descriptionKey, int low, int high);
    void TableDoorBeforePost();
    void RzDBGrid2ColEnter(int column);
};

} // namespace server
