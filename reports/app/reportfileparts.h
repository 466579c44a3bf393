#pragma once
// What the report file's own sources share (reportfile.cpp, reportsplice.cpp, reportsave.cpp):
// the file's fixed markup, the splice's output and the signal that the file changed meanwhile.

#include "platform/files/files.h"
#include "reports/app/reportfile.h"
#include "reports/app/reportindex.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <functional>

namespace reports::reportfile {

inline const QString kReport = QStringLiteral("report");
inline const QString kName = QStringLiteral("name");
inline const QString kType = QStringLiteral("type");
inline const QByteArray kNewline = "\r\n";
inline const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>";

inline QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

using FileKey = files::Identity;

// Thrown when the file changed while its pieces were copied: the save starts over.
struct ChangedMeanwhile {};

} // namespace reports::reportfile

namespace reports {

// Where the bytes of a splice go, in blocks of kBlock; check reads each block as it goes.
struct ReportFile::Output {
    std::function<void(QByteArrayView)> write;
    BlockHash hash;
    QByteArray block;
    std::function<void(QByteArrayView)> check;

    void operator()(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const qsizetype n = std::min<qsizetype>(bytes.size(), kBlock - block.size());
            block += bytes.first(n);
            bytes = bytes.sliced(n);
            if (block.size() == kBlock)
                flush();
        }
    }
    void flush()
    {
        if (block.isEmpty())
            return;
        hash.add(block);
        if (check)
            check(block);
        write(block);
        block.clear();
    }
};

} // namespace reports
