#pragma once

#include <QDialog>

namespace server {

// The hall directory; keeps the monitor service's hall registry in step with its edits.
class TFormArea : public QDialog {
    Q_OBJECT
public:
    explicit TFormArea(QWidget *owner);
};

} // namespace server
