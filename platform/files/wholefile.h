#pragma once
// A file written anew as a whole: the bytes go to a temporary file beside it, every write is
// checked, the temporary file is flushed and synced, and only then does it take the file's place
// (and the directory is synced). On any failure the temporary file is removed and the file keeps
// every byte it had. The temporary file is held as tempfiles.h describes, so that a writer killed
// half-way leaves one that the programs remove at their next start. QSaveFile is not used: it can
// lose a failing flush and still replace the file with an empty one when the disk is full.
//
//     files::WholeFileWriter w(path);
//     if (!w.open() || !w.write(head) || !w.write(body) || !w.commit())
//         report(w.errorString());          // path is as it was
//
//     if (files::WriteFailure why; !files::writeWholeFile(path, bytes, &why)) ...   // why.reason, .path

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace files {

class WholeFileWriter {
public:
    explicit WholeFileWriter(QString path);
    ~WholeFileWriter(); // cancels a write that was not committed
    WholeFileWriter(const WholeFileWriter &) = delete;
    WholeFileWriter &operator=(const WholeFileWriter &) = delete;

    // Creates the temporary file in the file's directory (a link's target's directory for a link).
    bool open();
    // False from the first failure on; the bytes are buffered and written in large pieces.
    bool write(QByteArrayView bytes);
    // Writes what is buffered, syncs, and puts the temporary file in the file's place.
    // False when anything failed since open: the file is then unchanged.
    bool commit();
    // Drops the temporary file; the file stays as it was.
    void cancel();

    // What failed, with the system's reason ("No space left on device").
    QString errorString() const { return error_; }
    // Its error number (EACCES for a file this user may not write), 0 without a failure.
    int systemError() const { return systemError_; }
    // The path the system refused: the file, or its folder when no new file could be made there.
    QString refused() const { return refused_; }

private:
    bool fail(int err, const QString &refused = QString());
    bool flushBuffer();

    QString path_;   // the file to replace (a link's target)
    QString temp_;   // the temporary file while one is open
    int fd_ = -1;
    int hold_ = -1;  // keeps the temporary file's lock (tempfiles.h) until it is renamed or removed
    bool failed_ = false;
    QByteArray buffer_;
    QString error_;
    int systemError_ = 0;
    QString refused_;
};

// Why a file was not written, as the writer hands it out to every caller.
struct WriteFailure {
    int systemError = 0;   // the error number (EACCES, ENOSPC), 0 for none
    QString reason;        // the system's reason in words
    QString path;          // the file or folder the system refused (the file when none is named)
};

// The whole of bytes as the file at path, as WholeFileWriter writes it. False on failure, the file
// unchanged and *failure (when given) saying why.
bool writeWholeFile(const QString &path, QByteArrayView bytes, WriteFailure *failure = nullptr);
// The same for a caller that only shows the reason (*error) and, when asked, the error number.
bool writeWholeFile(const QString &path, QByteArrayView bytes, QString *error, int *systemError = nullptr);

} // namespace files
