/*
 * Formats server log lines and sends each to two places: a queue of memo operations for the
 * window, and connect.log in the given directory. write builds the line under the mutex, queues
 * Add and Clear operations, and calls the memo notifier only when the queue goes from empty to
 * non-empty, so the reader drains the whole batch with takeMemoOps after one notice. The file is
 * appended in cp1251 and moved aside to a minute-stamped name once it reaches kMaxFileSize. Labels
 * and notifier are set under the same mutex that write holds.
 */
#include "server/app/serverlog.h"

#include "platform/clock/clock.h"
#include "platform/text/cp1251.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace server {
namespace {

// A port or controller text of "" or "0" means none, so buildLine leaves out its bracketed part.
bool absent(const QString &s)
{
    return s.isEmpty() || s == QStringLiteral("0");
}

} // namespace

ServerLog::ServerLog(QString directory) : dir_(std::move(directory)) {}

QString ServerLog::filePath() const
{
    return QDir(dir_).filePath(QStringLiteral("connect.log"));
}

void ServerLog::setLabels(const Labels &labels)
{
    std::lock_guard lock(mutex_);
    labels_ = labels;
}

void ServerLog::setMemoNotifier(std::function<void()> notifier)
{
    std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
}

QString ServerLog::buildLine(const QDateTime &now, const Labels &labels, bool isError, const QString &text,
                             const QString &portText, const QString &controllerText)
{
    // Example: at 12:03:05 with port "3", controller "0", no error and text "Open", the line is
    // "12:03:05>" + labels.port + "[3]>Open".
    if (text.isEmpty())
        return QString();
    // Fixed formats: the log reads the same whatever the machine's locale.
    QString line = now.toString(QStringLiteral("hh:mm:ss")) + u'>';
    if (!absent(portText))
        line += labels.port + u'[' + portText + QStringLiteral("]>");
    if (!absent(controllerText))
        line += labels.controller + u'[' + controllerText + QStringLiteral("]>");
    if (isError)
        line += QStringLiteral("----") + labels.error.toUpper() + QStringLiteral("!!! ");
    return line + text;
}

QString ServerLog::movedAsideName(const QString &directory, const QDateTime &now)
{
    const QDir dir(directory);
    // A second move within the same minute gets _1, _2 and so on up to kMaxSuffix; an empty result
    // means every name was taken.
    const QString base = now.toString(QStringLiteral("yyMMddHHmm"));
    QString name = base + QStringLiteral(".log");
    if (!QFileInfo::exists(dir.filePath(name)))
        return dir.filePath(name);
    for (int n = 1; n <= kMaxSuffix; ++n) {
        name = base + u'_' + QString::number(n) + QStringLiteral(".log");
        if (!QFileInfo::exists(dir.filePath(name)))
            return dir.filePath(name);
    }
    return QString();
}

void ServerLog::write(bool isError, const QString &text, bool blankLineBefore, const QString &portText,
                      const QString &controllerText, int level)
{
    // Debug lines (level 2) are dropped unless the mode is 2 and never reach the memo; mode 0
    // keeps every line out of connect.log but not out of the memo.
    const int log = mode_->load();
    if (level == 2 && log != 2)
        return;

    std::lock_guard lock(mutex_);
    const QDateTime now = clock_seam::now();
    const QString line = buildLine(now, labels_, isError, text, portText, controllerText);

    if (level != 2) {
        const bool wasIdle = pending_.empty();
        // Once more than kMemoLimit lines have been queued since the last clear, a Clear goes
        // ahead of the new line so the memo starts over.
        if (memoLines_ > kMemoLimit) {
            pending_.push_back({MemoOp::Clear, QString()});
            memoLines_ = 0;
        }
        // A blank separator is only queued when the memo already has lines, so a cleared memo
        // never begins with a blank.
        if (blankLineBefore && memoLines_ > 0) {
            pending_.push_back({MemoOp::Add, QString()});
            ++memoLines_;
        }
        if (!(line.isEmpty() && memoLines_ == 0)) {
            pending_.push_back({MemoOp::Add, line});
            ++memoLines_;
        }
        // The notifier runs while the mutex is held, so it must not call takeMemoOps or another
        // locked method of this log directly; later lines join the same batch.
        if (wasIdle && !pending_.empty() && notifier_)
            notifier_();
    }

    // The file append also runs under the mutex, so lines from several threads reach the file in
    // the order they reach the memo.
    if (log != 0)
        appendToFile(now, line, blankLineBefore);
}

namespace {
// The log is 1251 text: a character it lacks (a name in a UTF-8 settings or alias file) is
// written as its code, "<U+00DF>", never as a '?' that loses it.
QByteArray logText(const QString &line)
{
    QByteArray out;
    out.reserve(line.size());
    const QList<uint> codes = line.toUcs4();
    for (const uint c : codes) {
        // A code above 0xFFFF also takes the code form, and a literal '?' stays one byte; the hex
        // is padded to at least four digits, so U+1F600 gives "<U+1F600>".
        const char b = c <= 0xFFFF ? text::toCp1251Char(QChar(char16_t(c))) : '?';
        if (b == '?' && c != U'?')
            out += "<U+" + QByteArray::number(c, 16).toUpper().rightJustified(4, '0') + '>';
        else
            out += b;
    }
    return out;
}
} // namespace

void ServerLog::appendToFile(const QDateTime &now, const QString &line, bool blankLineBefore)
{
    const QString path = filePath();
    const QFileInfo info(path);
    // The size is checked before appending, so the line that crosses the limit still goes into the
    // old file and the next write moves it.
    if (info.exists() && info.size() >= kMaxFileSize) {
        // When no name is free or the rename fails, the full file is kept and appended to;
        // the move is tried again with the next line.
        const QString aside = movedAsideName(dir_, now);
        if (!aside.isEmpty())
            QFile::rename(path, aside);
    }

    QByteArray bytes;
    if (blankLineBefore)
        bytes += "\r\n";
    if (!line.isEmpty())
        bytes += logText(now.toString(QStringLiteral("dd.MM.yy")) + u'>' + line);
    bytes += "\r\n";

    QFile file(path);
    // When the file cannot be opened the line is lost for the file only; the memo has already
    // queued it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(bytes);
    file.close();
}

std::vector<ServerLog::MemoOp> ServerLog::takeMemoOps()
{
    std::lock_guard lock(mutex_);
    std::vector<MemoOp> ops;
    // Swapping hands over the batch and leaves pending_ empty, so the next write calls the
    // notifier again.
    ops.swap(pending_);
    return ops;
}

} // namespace server
