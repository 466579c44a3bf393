#pragma once
// The controller choice dialog of the operator's controller commands, with its door list for
// the counter reset.

#include "common/language.h"
#include "server/loop/controllercommands.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace server {

class TFormChoiceCount : public QDialog {
    Q_OBJECT
public:
    // withDoors binds the controller list's changes to CountListChange.
    TFormChoiceCount(QWidget *owner, bool withDoors);

    QPushButton *btnOk, *btnCancel;
    QComboBox *CountList;
    QCheckBox *chkAll;
    QLabel *RzLabel1;
    QComboBox *DoorsList;
    QLabel *RzLabel2;
    qint32 Mode = 0;
    // The door lines of a controller line; failed when the door directory cannot be read.
    std::function<QStringList(const QString &controllerLine, bool &failed)> Doors;

    // The help topic of Mode.
    QString HelpTopic() const;
    // Places the controls for the captions, lines and layout of the command.
    void Arrange();

public slots:
    void chkAllClick();
    void CountListChange();
    // Fills the door list for the chosen controller; Ok only with a door to choose.
    void FillDoorList();

protected:
    void keyReleaseEvent(QKeyEvent *event) override;
};

// Shows the dialog as the command of request.Mode sets it up; empty on Cancel.
std::optional<Choice> RunChoiceDialog(QWidget *owner, const ChoiceRequest &request, const common::InterfaceTexts &texts);

} // namespace server
