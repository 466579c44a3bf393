#pragma once

#include <QMainWindow>

namespace monitor {

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
};

} // namespace monitor
