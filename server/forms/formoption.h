#pragma once

#include <QDialog>

namespace server {

// The server's settings dialog: reads and writes config_srv.ini, the language and the allowed
// addresses of the monitor service.
class TFormOption : public QDialog {
    Q_OBJECT
public:
    explicit TFormOption(QWidget *owner);

public slots:
    void btnSaveClick();
};

} // namespace server
