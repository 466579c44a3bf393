#pragma once
// The table packing window: packs the doors, halls, controllers and Report.dbf one after another
// with their index tags rebuilt, showing the table and the progress, and closes itself when done.
// Silent (at start-up): a table that cannot be packed is skipped and Log is told why. From the
// menu: a box asks Cancel (stop, the rest unpacked), Retry or Skip. F1 opens the help on packing.
//
//     TPack pack(owner, PackMode::Menu, &texts);
//     pack.Directory = databaseDir;
//     pack.Log = [](const QString &line) { ... };
//     common::execModal(pack);

#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;
class QProgressBar;

namespace common {
class InterfaceTexts;
}

namespace server {

// Where a packing was asked for: at start-up a table that cannot be packed is skipped with a log
// line instead of a question.
enum class PackMode : quint8 { Menu = 0, StartUp = 1 };

class TPack : public QDialog {
    Q_OBJECT
public:
    // texts: the captions and messages (built-in ones without).
    TPack(QWidget *owner, PackMode mode, const common::InterfaceTexts *texts = nullptr);

    // Shows the window, packs and closes. Nothing to do without a directory.
    int exec() override;

    const PackMode Mode;
    QString Directory;
    std::function<void(const QString &)> Log;
    QLabel *Label1;
    QProgressBar *Procent;
    // Tables that were not packed, by file name.
    QStringList Skipped;

private:
    QString text(int key) const;
    // "Невозможно сжать таблицу '<caption>'", then the system's reason when there is one, and
    // what the folder needs when the system refused rights.
    QString failure(const QString &caption, const QString &systemReason, int systemError,
                    const QString &refused = QString()) const;
    // The failure box with that message: QMessageBox::Cancel, Retry or Ignore (skip).
    int askFailure(const QString &message);
    const common::InterfaceTexts *texts_;
};

} // namespace server
