/*
 * Helpers the shipper's parts share: file states that show a change, timestamps with their UTC
 * offset, text fields as UTF-8, the counts allowed by notes of answers being stored, day tables by
 * date, and the lease token with its liveness test. Each is a free function that keeps no state
 * between calls. Only storingLimits and tablesOf list the folder.
 */
#include "server/chain/shipperparts.h"

#include "common/storingnote.h"
#include "platform/pg/pg.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace chain {
namespace ship {

QString q(const std::string &s) { return QString::fromStdString(s); }

std::string fileState(const QString &path, ino_t *inode)
{
    struct stat st {};
    // A file that cannot be stat'ed gives an empty state, which differs from the state of any file
    // that exists.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    if (inode)
        *inode = st.st_ino;
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec)
           + ":" + std::to_string(st.st_ino);
}

void appendStamp(std::string &out, const QDate &d, int seconds, std::optional<int> offsetSeconds)
{
    char buf[48];
    // seconds is split into hours, minutes and seconds: 3725 gives "01:02:05".
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), seconds / 3600,
                          seconds / 60 % 60, seconds % 60);
    if (offsetSeconds) {
        // The offset is written in whole minutes with its sign kept apart: -19800 gives 330
        // minutes, "-05:30".
        const int off = std::abs(*offsetSeconds) / 60;
        std::snprintf(buf + n, sizeof buf - size_t(n), "%c%02d:%02d", *offsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
    }
    out += buf;
}

std::string textOf(const rowmodel::Record &r, int field)
{
    const QByteArrayView raw = r.raw(field);
    bool ascii = true;
    for (char ch : raw)
        ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // Only all-ASCII bytes take the fast path of trimmed raw bytes; any byte of 0x80 or more goes
    // through r.text and the table layer's code page.
    if (ascii)
        return QByteArray(raw.data(), raw.size()).trimmed().toStdString();
    return r.text(field).toStdString();
}

std::map<QString, quint32> storingLimits(const QString &folder)
{
    std::map<QString, quint32> limits;
    const QStringList notes = QDir(folder).entryList({common::NoteFilePattern()}, QDir::Files);
    for (const QString &name : notes) {
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const auto &[table, before] : StoringTables(f.readAll())) {
            auto it = limits.find(table);
            // Where several notes name one table, the smallest count before wins, so rows of every
            // answer still being stored are held back.
            if (it == limits.end() || before < it->second)
                limits[table] = before;
        }
    }
    return limits;
}

int monthOf(const QDate &d) { return d.year() * 12 + d.month() - 1; }

std::map<QDate, QString> tablesOf(const QString &folder, std::optional<QDate> (*dayOf)(QStringView))
{
    std::map<QDate, QString> out;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        // Names that dayOf cannot read are skipped; two names of one date keep the later one in
        // listing order.
        if (const std::optional<QDate> d = dayOf(name))
            out[*d] = name;
    }
    return out;
}

std::string hostName()
{
    // One byte is kept back from gethostname, so the zero last byte still ends a name that was
    // cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

bool anyDeleted(const db::Table &t, const std::vector<quint32> &records)
{
    QByteArray buf;
    const qsizetype reclen = t.recordLength();
    for (size_t i = 0; i < records.size();) {
        const quint32 first = records[i];
        // Records are read in blocks of at most 4096, starting at the first unchecked one: records
        // 10, 12 and 5000 read 10..4105, which covers 10 and 12, then a block of one at 5000.
        const quint32 got = t.readRaw(first, std::min<quint32>(records.back() - first + 1, 4096), buf);
        if (got == 0)
            return t.isDeleted(first); // gone: the table layer's own refusal
        for (; i < records.size() && records[i] - first < got; ++i)
            if (buf[qsizetype(records[i] - first) * reclen] == '*')
                return true;
    }
    return false;
}

std::string newToken()
{
    char tail[20];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return hostName() + " " + std::to_string(::getpid()) + " " + tail;
}

bool deadHereAndNow(const std::string &token)
{
    const QList<QByteArray> parts = QByteArray::fromStdString(token).split(' ');
    if (parts.size() != 3 || parts[0].toStdString() != hostName())
        return false;
    bool ok = false;
    const pid_t pid = pid_t(parts[1].toLongLong(&ok));
    // A token of another host, a bad pid or this process is never judged dead; otherwise signal 0
    // probes the pid, and only ESRCH counts as dead, so a permission refusal still counts as
    // alive.
    if (!ok || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

AsideArrays asideArrays(const std::vector<SetAsideRow> &rows)
{
    AsideArrays a;
    for (const SetAsideRow &r : rows) {
        // The three arrays grow in step, so entry i of each describes the same row.
        a.files.add(r.file.toStdString());
        a.records.add(r.record);
        a.reasons.add(r.reason.toStdString());
    }
    return a;
}

} // namespace ship
} // namespace chain
