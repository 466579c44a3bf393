#pragma once
// Below the table layer, for the benchmarks: the plain read of files that is their floor, and a
// table the layer made filled with its rows' bytes at once (a fixture far quicker than appends).

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace benchraw {

// Every byte of the files, in reads of block bytes; returns how many. A file that cannot be
// opened adds none.
inline qint64 readFiles(const QStringList &paths, size_t block = size_t(1) << 20)
{
    std::vector<char> buf(block);
    qint64 bytes = 0;
    for (const QString &p : paths) {
        const int fd = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            bytes += n;
        ::close(fd);
    }
    return bytes;
}

// records: count whole records in the table's layout; written after its header of headerLength
// bytes with the end marker, and the header's record count set to count.
inline void fillTable(const QString &path, qint64 headerLength, const QByteArray &records, quint32 count)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        qFatal("cannot write %s", qPrintable(path));
    const char countBytes[4] = {char(count & 0xFF), char((count >> 8) & 0xFF), char((count >> 16) & 0xFF), char(count >> 24)};
    if (!f.seek(headerLength) || f.write(records + '\x1A') != records.size() + 1 || !f.seek(4) || f.write(countBytes, 4) != 4)
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace benchraw
