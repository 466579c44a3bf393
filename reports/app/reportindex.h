#pragma once
// What one reading of report.xml finds: each definition's name, kind and place in the file, and
// digests that tell whether a save left everything else as it was. A reading is kept for the
// process by the file's identity (device, inode, size, change and modification times), so an
// unchanged file is not read again.
//
//     std::shared_ptr<const ReportIndex> idx = currentIndex(path);   // read only when changed
//     IndexReading check(path, true);  check.addBytes(bytes);  check.finish();

#include "platform/files/files.h"
#include "reports/app/reportmarkup.h"

#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QStringDecoder>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace reports {

// Offsets count characters of the decoded text: bytes in a 1251 file.
struct ReportIndex {
    struct Item {
        QString name;
        int kind = 1;
        qint64 start = 0;    // '<' of its start tag
        qint64 tagEnd = 0;   // after the '>' of its start tag
        qint64 end = 0;      // after its end tag
        bool literal = true; // written out in the file, not brought in by an entity
        size_t digest = 0;   // of everything it holds but its name
    };
    files::Identity key;
    bool utf8 = false;
    bool bom = false;   // a UTF-8 file that starts with its byte-order mark
    QByteArray codec;   // another encoding the file declares, as named there; empty for 1251 and UTF-8
    // The text is held decoded (UTF-8 or codec): offsets count its characters, not bytes.
    bool decoded() const { return utf8 || !codec.isEmpty(); }
    quint64 version = 0;
    // Written here moments ago: a change made within the same clock tick would leave the key as
    // it was, so until the file has been left alone a while its bytes are checked against these.
    bool settled = true;
    size_t written = 0;   // hash of the bytes written
    std::vector<Item> items;
    qint64 rootTagEnd = 0;     // after the '>' of "<reports>" (or "<reports/>")
    qint64 rootEndStart = 0;   // '<' of "</reports>"; rootTagEnd for "<reports/>"
    bool rootEmptyTag = false; // "<reports/>"
    size_t rest = 0;           // digest of everything outside the definitions
    bool placed = true;        // every element found where the markup as written has it
};

// One reading of the file's text, fed in pieces: the stream reader's tokens, each element placed
// where the raw scanner finds it written, and the digests that tell whether a save left every
// definition as it was. The same reading checks the bytes a save is about to write.
class IndexReading {
public:
    // checking: the bytes are a save's, not yet written; a failure says the save was refused.
    IndexReading(QString path, bool checking);
    ~IndexReading();
    IndexReading(const IndexReading &) = delete;
    IndexReading &operator=(const IndexReading &) = delete;

    // The file's bytes in order; the first piece holds its first 1024 bytes, or all of it.
    void addBytes(QByteArrayView bytes);
    void addText(const QString &text);
    // The reader has seen the end of the root: nothing further is read.
    bool done() const;
    // The end of the file: the index of what it holds. Throws ReportFileError.
    std::shared_ptr<ReportIndex> finish();

private:
    class Impl;
    std::unique_ptr<Impl> d_;
};

// Reads the whole file as a stream into an index of its definitions; kept when the file had been
// left alone a while before.
std::shared_ptr<ReportIndex> readIndex(const QString &path);
// Called by readIndex right after it opened the file, with its path (tests only).
void setOpenedHook(std::function<void(const QString &path)> hook);
// The index of the file as it is now: the one kept, or a new reading.
std::shared_ptr<const ReportIndex> currentIndex(const QString &path);
void forgetIndex(const QString &path);
// Keeps index (of bytes just written by this process) as the reading of path.
void keepIndex(const QString &path, std::shared_ptr<const ReportIndex> index);
// A new value for ReportIndex::version.
quint64 newIndexVersion();

// The digest of one definition's markup as the file would hold it.
size_t definitionDigest(const QString &path, const QString &element);
// The bytes written hold every definition the changes leave, in their order, each as it was but
// for its change, and everything outside the definitions as it was.
bool sameDefinitions(const ReportIndex &expected, const ReportIndex &written);
// The decoded text of a UTF-8 file (or one in another declared encoding) as the index read it,
// and its bytes when asked; false when the file has changed.
bool decodedFile(const QString &path, const ReportIndex &index, QString &out, QByteArray *bytes = nullptr);
// A decoder of text in the encoding the index found (not 1251, which text::fromCp1251 reads),
// made in place: a decoder of the system's converters moved elsewhere no longer tells its errors.
void makeDecoder(std::optional<QStringDecoder> &out, const ReportIndex &index,
                 QStringDecoder::Flags flags = QStringDecoder::Flag::Default);

} // namespace reports
