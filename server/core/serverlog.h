#pragma once
// The server's log without its window: builds the lines, appends them to connect.log, moves a
// full file aside, and hands the memo's lines to the interface thread in the order written.
//
// write() may be called from any thread. One mutex covers building, the memo's bookkeeping
// and the file; the memo itself is only touched by whoever drains takeMemoOps(), so a worker
// never waits for the interface thread while it holds the log.

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace server {

class ServerLog {
public:
    // Texts put into the lines; the main window refreshes them whenever its language changes.
    struct Labels {
        QString port = QStringLiteral("Порт");
        QString controller = QStringLiteral("Ovimetra");
        QString error = QStringLiteral("Ошибка");
    };

    struct MemoOp {
        enum Kind { Clear, Add } kind;
        QString line;
    };

    static constexpr qint64 kMaxFileSize = 524288;
    static constexpr int kMemoLimit = 499;   // more lines than this: the memo is emptied
    static constexpr int kMaxSuffix = 99;

    // directory: where connect.log and the moved-aside logs lie.
    explicit ServerLog(QString directory);

    QString directory() const { return dir_; }
    QString filePath() const;

    // LOG of the settings: 0 memo only, otherwise memo and file, 2 also the debug lines.
    void setMode(int log) { mode_->store(log); }
    int mode() const { return mode_->load(); }
    // Reads the mode from the owner's setting from now on.
    void bindMode(std::atomic<int> &setting) { mode_ = &setting; }

    void setLabels(const Labels &labels);

    // Called, inside the log's lock, when memo lines become pending; it must only post a
    // wake-up (never wait for another thread).
    void setMemoNotifier(std::function<void()> notifier);

    void write(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
               const QString &controllerText, int level);

    // The memo operations written since the last call, oldest first.
    std::vector<MemoOp> takeMemoOps();

    // The memo line: "hh:mm:ss>" [port] [controller] [error piece] text; empty for an empty text.
    static QString buildLine(const QDateTime &now, const Labels &labels, bool isError, const QString &text,
                             const QString &portText, const QString &controllerText);
    // The free name a full log is moved to: "yymmddhhnn.log", else "yymmddhhnn_N.log" for N up to 99;
    // empty when all are taken.
    static QString movedAsideName(const QString &directory, const QDateTime &now);

private:
    void appendToFile(const QDateTime &now, const QString &line, bool blankLineBefore);

    const QString dir_;
    std::atomic<int> ownMode_{1};
    std::atomic<int> *mode_ = &ownMode_;
    std::mutex mutex_;
    Labels labels_;
    int memoLines_ = 0;
    std::vector<MemoOp> pending_;
    std::function<void()> notifier_;
};

} // namespace server
