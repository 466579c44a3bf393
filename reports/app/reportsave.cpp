// A report file made and saved: under the lock that keeps two copies' saves apart, through the
// project's whole-file writer.
#include "reports/app/reportfileparts.h"

#include "platform/files/filelock.h"
#include "platform/files/wholefile.h"
#include "reports/engine/texts.h"

#include <QDir>

#include <atomic>

namespace reports {

using namespace reportfile;

namespace {

std::atomic<int> lockWaitMs{5000};

// A write of the definition file refused: the reason in the program's words, the folder where it
// is what refused, and what to do. err is the system's error number, 0 where the writer's own
// words are all there is.
ReportFileError writeRefused(const QString &path, const QString &why, int err, const QString &refused)
{
    const EngineTexts texts = messageTexts();
    if (err == 0)
        return ReportFileError(texts(QStringLiteral("er55")).arg(path, why));
    // report.xml lies in the program's working folder: the advice names that folder.
    const common::RefusalTexts words = texts.workingFolderRefusalTexts();
    QString message = texts(QStringLiteral("er55")).arg(path, common::RefusalReason(words, err, why));
    if (QFileInfo(refused) != QFileInfo(path))
        message += QStringLiteral(" (") + common::RefusedPlace(words, refused) + u')';
    message += u'.';
    if (const QString advice = common::RefusalAdvice(words, err, refused); !advice.isEmpty())
        message += u' ' + advice;
    return ReportFileError(message);
}

// Held by a save from its reading of the file through the rename, so that another copy of the
// program (on this machine, or on another over a shared folder) cannot replace the file in
// between and lose what this one adds. The lock is a byte-range lock, which network file systems
// pass on to the server, on a file of its own beside report.xml: report.xml is replaced by every
// save, so a lock on it would be left on the old file.
class SaveLock {
public:
    // Throws ReportFileError when the lock cannot be had within the wait.
    explicit SaveLock(const QString &path)
    {
        const QString lockPath = ReportFile::lockPath(path);
        // Read and write for those who may write the folder alone: a user who may only read
        // could otherwise hold it and stop the group's saves.
        switch (lock_.acquire(lockPath, files::lockFileMode(QFileInfo(lockPath).absolutePath()), lockWaitMs.load())) {
        case files::FileLock::Result::Held:
            return;
        case files::FileLock::Result::Busy:
            throw ReportFileError(messageTexts()(QStringLiteral("er70")).arg(path));
        case files::FileLock::Result::Failed:
            throw lockRefused(path, lockPath, lock_.error());
        }
    }

private:
    static ReportFileError lockRefused(const QString &path, const QString &lockPath, int err)
    {
        const EngineTexts texts = messageTexts();
        const common::RefusalTexts words = texts.workingFolderRefusalTexts();
        QString message = texts(QStringLiteral("er73"))
                              .arg(path, lockPath, common::RefusalReason(words, err, qt_error_string(err)));
        if (const QString advice = common::LockRefusalAdvice(words, lockPath, err); !advice.isEmpty())
            message += u' ' + advice;
        return ReportFileError(message);
    }

    files::FileLock lock_;   // closing it lets the lock go
};

} // namespace

void ReportFile::open()
{
    if (!QFileInfo::exists(path_)) {
        // Another copy may make it (and save into it) meanwhile: made only where still missing.
        SaveLock lock(path_);
        if (!QFileInfo::exists(path_))
            write(emptyFile());
    }
    load();
}

QString ReportFile::lockPath(const QString &path)
{
    // Beside the file a link points to, as the writer replaces that file.
    QFileInfo info(path);
    if (info.isSymLink()) {
        const QString canonical = info.canonicalFilePath();
        info.setFile(canonical.isEmpty() ? info.symLinkTarget() : canonical);
    }
    return info.dir().filePath(QStringLiteral(".%1.lock").arg(info.fileName()));
}

void ReportFile::setLockWait(int milliseconds)
{
    lockWaitMs = milliseconds;
}

void ReportFile::save() const
{
    const SaveLock lock(path_);
    Index after;
    size_t hash = 0;
    qint64 written = 0;
    for (int attempt = 0;; ++attempt) {
        files::WholeFileWriter f(path_);
        if (!f.open())
            throw writeRefused(path_, f.errorString(), f.systemError(), f.refused().isEmpty() ? path_ : f.refused());
        bool failed = false;
        written = 0;
        Output out{[&](QByteArrayView b) {
                       failed = failed || !f.write(b);
                       written += b.size();
                   },
                   {}, {}, {}};
        try {
            splice(out, &after);
        } catch (const ChangedMeanwhile &) {
            f.cancel();
            if (attempt > 2)
                throw unreadable(path_, messageTexts()(QStringLiteral("er60")));
            forgetIndex(path_);
            index_ = readIndex(path_);
            continue;
        }
        if (failed || !f.commit())
            throw writeRefused(path_, f.errorString(), f.systemError(), f.refused().isEmpty() ? path_ : f.refused());
        hash = out.hash.value();
        break;
    }
    changes_.clear();
    defs_.reset();
    forgetIndex(path_);
    FileKey key;
    if (files::identity(path_, key) && key.size == written) {
        // What was written was read as it went: its index is kept without reading it again.
        auto index = std::make_shared<Index>(std::move(after));
        index->key = key;
        index->version = newIndexVersion();
        index->settled = false;
        index->written = hash;
        keepIndex(path_, index);
        index_ = index;
        return;
    }
    index_ = currentIndex(path_);
}

void ReportFile::write(const QByteArray &bytes) const
{
    QString why;
    if (int err = 0; !files::writeWholeFile(path_, bytes, &why, &err))
        throw writeRefused(path_, why, err, path_);
}

} // namespace reports
