#pragma once
// What the reading of report.xml (reportindex.h) and its writing (reportfile.h) both use: the
// error either raises, naming the file, and the blocks the file is read, written and checked in.

#include <QByteArrayView>
#include <QHashFunctions>
#include <QString>

#include <stdexcept>

class QXmlStreamReader;

namespace reports {

class ReportFileError : public std::runtime_error {
public:
    explicit ReportFileError(const QString &message);
    QString message() const { return message_; }

private:
    QString message_;
};

// The file cannot be read (why), or is not well-formed where the reader stands.
ReportFileError unreadable(const QString &path, const QString &why);
ReportFileError damaged(const QString &path, const QXmlStreamReader &xml);

// Files are read, written and checked in blocks of this size.
inline constexpr qint64 kBlock = 1 << 20;

// Collects what is written in blocks of kBlock bytes, hashing each: the same blocks read back
// from the file give the same hash.
class BlockHash {
public:
    void add(QByteArrayView block) { hash_ = hash_ * 1000003 ^ qHash(block); }
    size_t value() const { return hash_; }

private:
    size_t hash_ = 1;
};

} // namespace reports
