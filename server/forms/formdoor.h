#pragma once

#include <QDialog>

namespace server {

// The door directory; a new row takes SENSCLOSEDEF, SENSOPENDEF and TIME_NULL "00:00".
class TFormDoor : public QDialog {
    Q_OBJECT
public:
    explicit TFormDoor(QWidget *owner);
};

} // namespace server
