#pragma once

#include <QDialog>

namespace server {

// The controller directory. Modified: a record was posted or deleted (the caller then rebuilds
// the port list).
class TFormCounter : public QDialog {
    Q_OBJECT
public:
    explicit TFormCounter(QWidget *owner);

    bool Modified = false;
};

} // namespace server
