#include "reports/app/reportfile.h"

#include "platform/files/filelock.h"
#include "platform/files/files.h"
#include "platform/files/wholefile.h"
#include "platform/text/cp1251.h"
#include "reports/app/reportindex.h"
#include "reports/app/xmlscanner.h"
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace reports {

namespace {

const QString kReport = QStringLiteral("report");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kRazd = QStringLiteral("razd");
const QString kValue = QStringLiteral("value");
const QString kEmpty = QStringLiteral("empty");
const QByteArray kNewline = "\r\n";
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>";

QString fileName(const QString &path)
{
    return QFileInfo(path).fileName();
}

std::optional<int> decimal(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// Markup escaped for element text or an attribute value in double quotes.
QString xmlEscaped(const QString &s, bool attribute)
{
    QString out;
    out.reserve(s.size());
    for (const QChar c : s) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"':
            if (attribute)
                out += QLatin1String("&quot;");
            else
                out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

// Code page 1251; a character it lacks (or a control character) becomes a character reference,
// so nothing of a name is lost on the way to disk.
QByteArray encode1251(const QString &s, bool controlsAsReferences)
{
    QByteArray out;
    out.reserve(s.size());
    const QList<uint> ucs = s.toUcs4();
    for (const uint c : ucs) {
        const char b = c <= 0xFFFF ? text::toCp1251Char(QChar(char16_t(c))) : '?';
        const bool lacking = c > 0xFFFF || (b == '?' && c != U'?');
        const bool control = controlsAsReferences && c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r';
        if (lacking || control)
            out += "&#" + QByteArray::number(quint32(c)) + ';';
        else
            out += b;
    }
    return out;
}

using FileKey = files::Identity;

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

// Feeds a stream reader from a file in chunks, decoded by the file's own code page.
class Feeder {
public:
    Feeder(QFile &file, const ReportIndex &index)
        : file_(file), decoded_(index.decoded())
    {
        if (decoded_)
            makeDecoder(decoder_, index);
    }
    // False at the end of the file.
    bool feed(QXmlStreamReader &xml)
    {
        const QByteArray chunk = file_.read(kBlock);
        if (chunk.isEmpty())
            return false;
        if (decoded_) {
            xml.addData(QString((*decoder_)(chunk)));
            bad_ = bad_ || decoder_->hasError();
        }
        else
            xml.addData(text::fromCp1251(chunk));
        return true;
    }
    bool badEncoding() const { return bad_; }

private:
    QFile &file_;
    bool decoded_;
    std::optional<QStringDecoder> decoder_;
    bool bad_ = false;
};

// The next token, fed as needed; Invalid with the reader's error at a real error.
QXmlStreamReader::TokenType next(QXmlStreamReader &xml, Feeder *feeder)
{
    for (;;) {
        const QXmlStreamReader::TokenType t = xml.readNext();
        if (t != QXmlStreamReader::Invalid || xml.error() != QXmlStreamReader::PrematureEndOfDocumentError || !feeder
            || !feeder->feed(xml))
            return t;
    }
}

// Thrown when the file changed while its pieces were copied: the save starts over.
struct ChangedMeanwhile {};

// The text in the encoding codec, where every character it lacks (and every control character)
// stands as a character reference.
QString withReferences(const QString &s, const QByteArray &codec)
{
    const auto fits = [&](QStringView text) {
        QStringEncoder encoder(codec.constData(), QStringEncoder::Flag::Stateless);
        const QByteArray bytes = encoder(text);
        return !encoder.hasError();
    };
    const auto control = [](char32_t c) { return c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r'; };
    const QList<uint> ucs = s.toUcs4();
    if (fits(s) && std::none_of(ucs.begin(), ucs.end(), control))
        return s;
    QString out;
    for (const uint c : ucs) {
        const char32_t one[] = {char32_t(c)};
        const QString character = QString::fromUcs4(one, 1);
        if (control(c) || !fits(character))
            out += QStringLiteral("&#%1;").arg(c);
        else
            out += character;
    }
    return out;
}

// The file's text with the changes made so far. A 1251 file stays on disk: the text is a list
// of pieces, ranges of the file as read and bytes written anew, so a change to a large file
// holds no copy of it. A UTF-8 file, or one in another declared encoding, is held decoded.
// Offsets count characters: bytes in 1251.
class Content {
public:
    Content(const QString &path, const ReportFile::Index &index)
        : path_(path), key_(index.key), utf8_(index.utf8), codec_(index.codec)
    {
        if (index.decoded()) {
            QByteArray bytes;
            if (!decodedFile(path, index, text_, &bytes))
                throw ChangedMeanwhile{};
            // Written back whole: only a file that its encoding gives back byte for byte.
            if (!codec_.isEmpty() && QStringEncoder(codec_.constData())(text_) != bytes)
                throw ReportFileError(messageTexts()(QStringLiteral("er62")).arg(path, messageTexts()(QStringLiteral("er63"))));
            return;
        }
        file_.setFileName(path);
        if (!file_.open(QIODevice::ReadOnly))
            throw unreadable(path, file_.errorString());
        FileKey now;
        if (!files::identity(file_.handle(), now) || !(now == key_))
            throw ChangedMeanwhile{};
        pieces_.push_back({0, key_.size, {}});
    }

    bool utf8() const { return utf8_; }
    // Held decoded: UTF-8, or the encoding codec() names.
    bool decoded() const { return utf8_ || !codec_.isEmpty(); }
    const QByteArray &codec() const { return codec_; }
    const QString &text() const { return text_; }

    // How many characters markup takes in the text once put in.
    qint64 units(const QString &markup) const
    {
        if (utf8_)
            return markup.size();
        if (!codec_.isEmpty())
            return withReferences(markup, codec_).size();
        return encode1251(markup, true).size();
    }

    qint64 size() const
    {
        if (decoded())
            return text_.size();
        qint64 n = 0;
        for (const Piece &p : pieces_)
            n += p.size();
        return n;
    }

    QString mid(qint64 at, qint64 n) const
    {
        if (decoded())
            return text_.mid(at, n);
        QByteArray bytes;
        for (const Piece &p : slice(at, at + n)) {
            if (p.from < 0)
                bytes += p.bytes;
            else {
                file_.seek(p.from);
                bytes += file_.read(p.to - p.from);
            }
        }
        return text::fromCp1251(bytes);
    }

    // The characters [at, at + length) become with; gives how many it holds in the text.
    qint64 replace(qint64 at, qint64 length, const QString &with)
    {
        if (decoded()) {
            const QString put = utf8_ ? with : withReferences(with, codec_);
            text_.replace(at, length, put);
            return put.size();
        }
        const QByteArray bytes = encode1251(with, true);
        std::vector<Piece> next = slice(0, at);
        if (!bytes.isEmpty())
            next.push_back({-1, -1, bytes});
        const std::vector<Piece> rest = slice(at + length, size());
        next.insert(next.end(), rest.begin(), rest.end());
        pieces_ = std::move(next);
        return bytes.size();
    }

    // The 1251 text, piece by piece.
    template <typename Sink>
    void copyTo(Sink &&sink) const
    {
        for (const Piece &p : pieces_) {
            if (p.from < 0) {
                sink(p.bytes);
                continue;
            }
            file_.seek(p.from);
            for (qint64 at = p.from; at < p.to;) {
                const QByteArray chunk = file_.read(std::min(kBlock, p.to - at));
                if (chunk.isEmpty())
                    throw ChangedMeanwhile{};
                sink(chunk);
                at += chunk.size();
            }
        }
        FileKey now;
        if (!files::identity(path_, now) || !(now == key_))
            throw ChangedMeanwhile{};
    }

private:
    struct Piece {
        qint64 from = 0, to = 0;   // a range of the file; from < 0: bytes
        QByteArray bytes;
        qint64 size() const { return from < 0 ? bytes.size() : to - from; }
    };
    // The pieces that cover [from, to) of the text.
    std::vector<Piece> slice(qint64 from, qint64 to) const
    {
        std::vector<Piece> out;
        qint64 pos = 0;
        for (const Piece &p : pieces_) {
            const qint64 start = pos, end = pos + p.size();
            pos = end;
            const qint64 a = std::max(start, from), b = std::min(end, to);
            if (a >= b)
                continue;
            if (p.from < 0)
                out.push_back({-1, -1, p.bytes.mid(a - start, b - a)});
            else
                out.push_back({p.from + (a - start), p.from + (b - start), {}});
        }
        return out;
    }

    QString path_;
    FileKey key_;
    bool utf8_;
    QByteArray codec_;
    QString text_;
    mutable QFile file_;
    std::vector<Piece> pieces_;
};

// The markup of one definition, the children of its kind in the file's order, with no white
// space between its elements.
QString markup(const Report &r)
{
    QString out;
    const auto child = [&](const QString &tag, const QString &value) {
        out += u'<' + tag + u'>' + xmlEscaped(value, false) + QStringLiteral("</") + tag + u'>';
    };
    const auto list = [&](const char *tag, bool razd, const QStringList &entries) {
        const QString t = QString::fromLatin1(tag);
        out += u'<' + t + u'>';
        child(kRazd, BoolToText(razd));
        for (const QString &v : entries)
            child(kValue, v);
        out += QStringLiteral("</") + t + u'>';
    };
    const auto last = [&](const char *tag, bool razd, qint32 value, bool empty) {
        const QString t = QString::fromLatin1(tag);
        out += u'<' + t + u'>';
        child(kRazd, BoolToText(razd));
        child(kValue, QString::number(value));
        child(kEmpty, BoolToText(empty));
        out += QStringLiteral("</") + t + u'>';
    };
    out += QStringLiteral("<report name=\"") + xmlEscaped(r.name, true) + QStringLiteral("\">");
    child(kType, QString::number(r.type));
    child(QStringLiteral("nullValue"), BoolToText(r.nullValue));
    if (r.type == 1 || r.type == 2 || (r.type == kOccupancyKind && !r.periods.isEmpty())) {
        list("periods", r.razdPeriods, r.periods);
    }
    else {
        child(QStringLiteral("nowPeriod"), BoolToText(r.nowPeriod));
        last("lastM", r.lastMRazd, r.lastMValue, r.lastMEmpty);
        last("lastD", r.lastDRazd, r.lastDValue, r.lastDEmpty);
        last("lastT", r.lastTRazd, r.lastTValue, r.lastTEmpty);
    }
    if (r.type == kOccupancyKind) {
        // Its own kind of children: the slot and the halls.
        child(QStringLiteral("slot"), r.slotDay ? QStringLiteral("day") : QStringLiteral("hour"));
        list("door_area", false, r.doorArea);
        out += QStringLiteral("</report>");
        return out;
    }
    list("door_area", r.razdDoorArea, r.doorArea);
    list("weekdays", r.razdWeekdays, r.weekdays);
    list("days", r.razdDays, r.days);
    list("times", r.razdTimes, r.times);
    out += QStringLiteral("</report>");
    return out;
}

// One definition from a reader standing on its start tag, up to its end tag. The first element
// of each name counts; elements it does not know are passed over.
void readDefinition(QXmlStreamReader &xml, Report &r, std::optional<QString> &typeText,
                    std::vector<std::pair<QString, QString>> &counts)
{
    const auto text = [&] { return xml.readElementText(QXmlStreamReader::IncludeChildElements); };
    struct Group {
        const char *element;
        QStringList *list;
        bool *razd;
        bool seen = false;
    } groups[] = {{"periods", &r.periods, &r.razdPeriods},
                  {"door_area", &r.doorArea, &r.razdDoorArea},
                  {"weekdays", &r.weekdays, &r.razdWeekdays},
                  {"days", &r.days, &r.razdDays},
                  {"times", &r.times, &r.razdTimes}};
    struct Last {
        const char *element;
        qint32 *value;
        bool *empty, *razd;
        bool seen = false;
    } lasts[] = {{"lastM", &r.lastMValue, &r.lastMEmpty, &r.lastMRazd},
                 {"lastD", &r.lastDValue, &r.lastDEmpty, &r.lastDRazd},
                 {"lastT", &r.lastTValue, &r.lastTEmpty, &r.lastTRazd}};
    bool nullSeen = false, nowSeen = false, slotSeen = false;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        if (name == QLatin1String("slot") && !slotSeen) {
            slotSeen = true;
            r.slotDay = text().trimmed().compare(QLatin1String("day"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (name == kType && !typeText) {
            typeText = text();
            continue;
        }
        if (name == QLatin1String("nullValue") && !nullSeen) {
            nullSeen = true;
            r.nullValue = TextToBool(text());
            continue;
        }
        if (name == QLatin1String("nowPeriod") && !nowSeen) {
            nowSeen = true;
            r.nowPeriod = TextToBool(text());
            continue;
        }
        bool done = false;
        for (Group &g : groups) {
            if (done || g.seen || name != QLatin1String(g.element))
                continue;
            g.seen = done = true;
            bool razdSeen = false;
            while (xml.readNextStartElement()) {
                if (xml.name() == kValue)
                    *g.list << text();
                else if (xml.name() == kRazd && !razdSeen) {
                    razdSeen = true;
                    *g.razd = TextToBool(text());
                }
                else
                    xml.skipCurrentElement();
            }
        }
        for (Last &l : lasts) {
            if (done || l.seen || name != QLatin1String(l.element))
                continue;
            l.seen = done = true;
            bool valueSeen = false, razdSeen = false, emptySeen = false;
            while (xml.readNextStartElement()) {
                if (xml.name() == kValue && !valueSeen) {
                    valueSeen = true;
                    counts.emplace_back(QString::fromLatin1(l.element), text());
                    if (const std::optional<int> v = decimal(counts.back().second))
                        *l.value = *v;
                }
                else if (xml.name() == kRazd && !razdSeen) {
                    razdSeen = true;
                    *l.razd = TextToBool(text());
                }
                else if (xml.name() == kEmpty && !emptySeen) {
                    emptySeen = true;
                    *l.empty = TextToBool(text());
                }
                else
                    xml.skipCurrentElement();
            }
        }
        if (!done)
            xml.skipCurrentElement();
    }
}

} // namespace

bool TextToBool(const QString &text)
{
    const QString lower = text.toLower();
    return !(lower == QStringLiteral("нет") || lower == QStringLiteral("false") || lower == QStringLiteral("0"));
}

QString BoolToText(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

ReportFile::ReportFile(QString path) : path_(std::move(path)) {}

QByteArray ReportFile::emptyFile()
{
    return kDeclaration + kNewline + "<reports>" + kNewline + "</reports>" + kNewline;
}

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

void ReportFile::load()
{
    changes_.clear();
    defs_.reset();
    index_ = currentIndex(path_);
}

const ReportFile::Index &ReportFile::index() const
{
    if (!index_)
        throw unreadable(path_, messageTexts()(QStringLiteral("er59")));
    return *index_;
}

quint64 ReportFile::version() const
{
    return index_ ? index_->version : 0;
}

std::vector<ReportFile::Slot> &ReportFile::definitions()
{
    if (!defs_) {
        std::vector<Slot> list;
        const Index &idx = index();
        list.reserve(idx.items.size());
        for (size_t i = 0; i < idx.items.size(); ++i)
            list.push_back({{idx.items[i].name, idx.items[i].kind}, qsizetype(i), nullptr});
        defs_ = std::move(list);
    }
    return *defs_;
}

std::vector<ReportFile::Entry> ReportFile::entries() const
{
    std::vector<Entry> list;
    if (defs_) {
        list.reserve(defs_->size());
        for (const Slot &s : *defs_)
            list.push_back(s.entry);
        return list;
    }
    const Index &idx = index();
    list.reserve(idx.items.size());
    for (const Index::Item &item : idx.items)
        list.push_back({item.name, item.kind});
    return list;
}

QStringList ReportFile::names(int kind) const
{
    QStringList list;
    if (defs_) {
        for (const Slot &s : *defs_) {
            if (s.entry.kind == kind)
                list << s.entry.name;
        }
        return list;
    }
    for (const Index::Item &item : index().items) {
        if (item.kind == kind)
            list << item.name;
    }
    return list;
}

bool ReportFile::hasKind(int kind) const
{
    if (defs_)
        return std::any_of(defs_->begin(), defs_->end(), [kind](const Slot &s) { return s.entry.kind == kind; });
    const std::vector<Index::Item> &items = index().items;
    return std::any_of(items.begin(), items.end(), [kind](const Index::Item &i) { return i.kind == kind; });
}

qsizetype ReportFile::findSlot(const QString &name) const
{
    if (defs_) {
        for (size_t i = 0; i < defs_->size(); ++i) {
            if ((*defs_)[i].entry.name == name)
                return qsizetype(i);
        }
        return -1;
    }
    const std::vector<Index::Item> &items = index().items;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name)
            return qsizetype(i);
    }
    return -1;
}

bool ReportFile::nameInUse(const QString &name) const
{
    return findSlot(name) >= 0;
}

NameCheck ReportFile::checkNewName(const QString &name) const
{
    if (name.isEmpty() || name == QStringLiteral("0"))
        return NameCheck::Ignored;
    if (name.contains(u'&'))
        return NameCheck::Ampersand;
    if (nameInUse(name))
        return NameCheck::InUse;
    return NameCheck::Ok;
}

std::optional<Report> ReportFile::read(const QString &name) const
{
    const qsizetype at = findSlot(name);
    if (at < 0)
        return std::nullopt;
    const auto refuse = [&](const QString &why) {
        return ReportFileError(messageTexts()(QStringLiteral("er53")).arg(name, fileName(path_), why));
    };

    Report r;
    std::optional<QString> typeText;
    std::vector<std::pair<QString, QString>> counts;
    qsizetype item = at;
    if (defs_) {
        const Slot &s = (*defs_)[size_t(at)];
        if (s.appended) {
            r = *s.appended;
            r.name = name;
            typeText = QString::number(r.type);
        }
        item = s.read;
    }
    if (!typeText) {
        // The definition's own bytes, parsed apart from the rest of the file.
        const auto fromSlice = [&](const Index &idx, qsizetype i) {
            const Index::Item &it = idx.items[size_t(i)];
            if (!it.literal || !idx.placed)
                return false;
            QString slice;
            if (idx.decoded()) {
                QString whole;
                if (!decodedFile(path_, idx, whole))
                    return false;
                slice = whole.mid(it.start, it.end - it.start);
            }
            else {
                QFile f(path_);
                FileKey before, after;
                if (!f.open(QIODevice::ReadOnly) || !files::identity(f.handle(), before) || !(before == idx.key) || !f.seek(it.start))
                    return false;
                slice = text::fromCp1251(f.read(it.end - it.start));
                if (!files::identity(f.handle(), after) || !(after == before))
                    return false;
            }
            QXmlStreamReader xml(slice);
            if (!xml.readNextStartElement() || xml.name() != kReport)
                return false;
            readDefinition(xml, r, typeText, counts);
            return !xml.hasError();
        };
        if (!fromSlice(index(), item)) {
            // The file changed since it was read (or the slice leans on the rest of the
            // document): read it anew and take the definition of that name from there.
            r = Report();
            typeText.reset();
            counts.clear();
            forgetIndex(path_);
            const std::shared_ptr<const Index> fresh = readIndex(path_);
            const QString inFile = index().items[size_t(item)].name;
            const auto found = std::find_if(fresh->items.begin(), fresh->items.end(),
                                            [&](const Index::Item &i) { return i.name == inFile; });
            if (found == fresh->items.end())
                return std::nullopt;
            QFile f(path_);
            if (!f.open(QIODevice::ReadOnly))
                throw unreadable(path_, f.errorString());
            QXmlStreamReader xml;
            Feeder feeder(f, *fresh);
            const qsizetype wanted = found - fresh->items.begin();
            qsizetype seen = -1;
            int depth = 0;
            for (;;) {
                const QXmlStreamReader::TokenType t = next(xml, &feeder);
                if (t == QXmlStreamReader::Invalid)
                    throw damaged(path_, xml);
                if (t == QXmlStreamReader::EndDocument)
                    return std::nullopt;
                if (t == QXmlStreamReader::EndElement)
                    --depth;
                if (t != QXmlStreamReader::StartElement)
                    continue;
                if (++depth == 2 && xml.name() == kReport && ++seen == wanted) {
                    // Fed whole: the definition's end lies within the file.
                    while (feeder.feed(xml)) {
                    }
                    readDefinition(xml, r, typeText, counts);
                    if (xml.hasError())
                        throw damaged(path_, xml);
                    break;
                }
            }
        }
    }
    r.name = name;
    if (!typeText)
        throw refuse(messageTexts()(QStringLiteral("er54")).arg(kType, QString()));
    if (const std::optional<int> type = decimal(*typeText))
        r.type = qint16(*type);
    else
        throw refuse(messageTexts()(QStringLiteral("er54")).arg(kType, *typeText));
    for (const auto &[what, value] : counts) {
        if (!decimal(value))
            throw refuse(messageTexts()(QStringLiteral("er54")).arg(what, value));
    }

    // Every value later becomes part of a statement: nothing out of its form gets that far.
    if (const QString problem = checkDefinition(r, true); !problem.isEmpty())
        throw refuse(problem);
    return r;
}

bool ReportFile::rename(const QString &oldName, const QString &newName)
{
    const qsizetype at = findSlot(oldName);
    if (at < 0)
        return false;
    Slot &s = definitions()[size_t(at)];
    s.entry.name = newName;
    if (s.appended) {
        auto copy = std::make_shared<Report>(*s.appended);
        copy->name = newName;
        s.appended = copy;
        for (Change &c : changes_) {
            if (c.kind == Change::Kind::Append && c.report.name == oldName) {
                c.report.name = newName;
                break;
            }
        }
        return true;
    }
    changes_.push_back({Change::Kind::Rename, oldName, newName, {}});
    return true;
}

bool ReportFile::remove(const QString &name)
{
    const qsizetype at = findSlot(name);
    if (at < 0)
        return false;
    std::vector<Slot> &list = definitions();
    if (list[size_t(at)].appended) {
        for (auto c = changes_.begin(); c != changes_.end(); ++c) {
            if (c->kind == Change::Kind::Append && c->report.name == name) {
                changes_.erase(c);
                break;
            }
        }
    }
    else
        changes_.push_back({Change::Kind::Remove, name, {}, {}});
    list.erase(list.begin() + at);
    return true;
}

void ReportFile::append(const Report &r)
{
    definitions().push_back({{r.name, r.type}, -1, std::make_shared<Report>(r)});
    changes_.push_back({Change::Kind::Append, r.name, {}, r});
}

namespace {

// The changes spliced into the content; the index's places follow them (they stay places in
// the bytes written for a 1251 file).
struct Splicer {
    Content &content;
    ReportFile::Index &idx;

    void replace(qint64 at, qint64 length, const QString &with)
    {
        const qint64 delta = content.replace(at, length, with) - length;
        // An insertion leaves what ends right at its place where it is.
        const auto move = [&](qint64 &p) {
            if (length == 0 ? p > at : p >= at + length)
                p += delta;
        };
        for (auto &item : idx.items) {
            move(item.start);
            move(item.tagEnd);
            move(item.end);
        }
        move(idx.rootTagEnd);
        move(idx.rootEndStart);
    }
    // The start tag of item i as text.
    QString tag(size_t i) const { return content.mid(idx.items[i].start, idx.items[i].tagEnd - idx.items[i].start); }
};

} // namespace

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

QByteArray ReportFile::toBytes() const
{
    for (int attempt = 0;; ++attempt) {
        QByteArray bytes;
        Output out{[&](QByteArrayView b) { bytes += b; }, {}, {}, {}};
        try {
            splice(out, nullptr);
            return bytes;
        } catch (const ChangedMeanwhile &) {
            if (attempt > 2)
                throw unreadable(path_, messageTexts()(QStringLiteral("er60")));
            forgetIndex(path_);
            index_ = readIndex(path_);
        }
    }
}

// The changes are made on the file as it is now, each only when what it needs still holds
// there; the bytes are read back as a fresh reading would read them before anything is written,
// and must hold every definition as intended.
void ReportFile::splice(Output &out, Index *after) const
{
    index();
    std::optional<Content> loaded;
    Index working;
    for (int attempt = 0;; ++attempt) {
        const std::shared_ptr<const Index> use = attempt == 0 ? index_ : readIndex(path_);
        try {
            loaded.emplace(path_, *use);
            working = *use;
            break;
        } catch (const ChangedMeanwhile &) {
            // Changed since it was read: the changes go into the file as it is now.
            if (attempt > 2)
                throw unreadable(path_, messageTexts()(QStringLiteral("er60")));
            forgetIndex(path_);
        }
    }
    const auto refused = [&](const QString &reasonKey) {
        return ReportFileError(messageTexts()(QStringLiteral("er62")).arg(path_, messageTexts()(reasonKey)));
    };
    if (!working.placed && !changes_.empty())
        throw refused(QStringLiteral("er64"));
    Content &content = *loaded;
    const auto units = [&](const QString &markup) {
        return content.units(markup);
    };
    Splicer splicer{content, working};
    const auto itemOf = [&](const QString &name) -> qsizetype {
        for (size_t i = 0; i < working.items.size(); ++i) {
            if (working.items[i].name == name)
                return qsizetype(i);
        }
        return -1;
    };
    // The definition a change is made to is still there, and written in the file itself.
    const auto existing = [&](const QString &name) {
        const qsizetype i = itemOf(name);
        if (i < 0)
            throw ReportFileError(messageTexts()(QStringLiteral("er57")).arg(name, path_));
        if (!working.items[size_t(i)].literal)
            throw ReportFileError(messageTexts()(QStringLiteral("er61")).arg(name, path_));
        return i;
    };
    // No definition has taken the name meanwhile.
    const auto unused = [&](const QString &name) {
        if (itemOf(name) >= 0)
            throw ReportFileError(messageTexts()(QStringLiteral("er13")));
    };
    for (const Change &c : changes_) {
        switch (c.kind) {
        case Change::Kind::Append: {
            unused(c.report.name);
            const QString element = markup(c.report);
            Index::Item item{c.report.name, c.report.type, 0, 0, 0, true, definitionDigest(path_, element)};
            if (working.rootEmptyTag) {
                // "<reports/>" opens up around the new element.
                const qint64 slash = working.rootTagEnd - 2;
                splicer.replace(slash, 2, QStringLiteral(">") + element + QStringLiteral("</reports>"));
                working.rootEmptyTag = false;
                working.rootTagEnd = slash + 1;
                item.start = working.rootTagEnd;
            }
            else {
                item.start = working.rootEndStart;
                splicer.replace(item.start, 0, element);
            }
            item.end = item.start + units(element);
            item.tagEnd = item.start + units(element.left(element.indexOf(u'>') + 1));
            working.rootEndStart = item.end;
            working.items.push_back(item);
            break;
        }
        case Change::Kind::Rename: {
            const qsizetype i = existing(c.name);
            unused(c.newName);
            const Index::Item &item = working.items[size_t(i)];
            const QString tag = splicer.tag(size_t(i));
            const auto [from, to] = attributeValue(tag, kName);
            if (from < 0) {
                // No name attribute: one goes in after the element's name.
                splicer.replace(item.start + 1 + kReport.size(), 0,
                                QStringLiteral(" name=\"") + xmlEscaped(c.newName, true) + u'"');
            }
            else {
                QString value = xmlEscaped(c.newName, true);
                if (tag.at(from - 1) == u'\'')
                    value.replace(u'\'', QStringLiteral("&apos;"));
                splicer.replace(item.start + from, to - from, value);
            }
            working.items[size_t(i)].name = c.newName;
            break;
        }
        case Change::Kind::Remove: {
            const qsizetype i = existing(c.name);
            const Index::Item item = working.items[size_t(i)];
            working.items.erase(working.items.begin() + i);
            splicer.replace(item.start, item.end - item.start, QString());
            break;
        }
        }
    }

    // What a fresh reading of the bytes finds.
    const auto reading = [&](QByteArrayView bytes) {
        IndexReading check(path_, true);
        for (qsizetype at = 0; at < bytes.size() && !check.done(); at += kBlock)
            check.addBytes(bytes.sliced(at, std::min<qsizetype>(kBlock, bytes.size() - at)));
        return check.finish();
    };
    IndexReading check(path_, true);
    out.check = [&](QByteArrayView block) { check.addBytes(block); };
    if (!content.decoded())
        content.copyTo(out);
    else if (!content.utf8()) {
        // Another declared encoding is kept: the changes put in only what it can hold.
        QStringEncoder encoder(content.codec().constData());
        const QByteArray bytes = encoder(content.text());
        if (encoder.hasError())
            throw refused(QStringLiteral("er63"));
        out(bytes);
    }
    else {
        // A UTF-8 file is written in 1251 as a whole, its declaration saying so, where every
        // character outside the code page can stand as a reference (in text and attribute
        // values); otherwise it stays in UTF-8 as it was.
        QString text = content.text();
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        QString converted = text;
        if (converted.startsWith(QLatin1String("<?xml"))) {
            const qsizetype end = converted.indexOf(QLatin1String("?>"));
            const auto [from, to] = attributeValue(converted.left(end), QStringLiteral("encoding"));
            if (from >= 0)
                converted.replace(from, to - from, QStringLiteral("windows-1251"));
        }
        else
            converted.prepend(QString::fromLatin1(kDeclaration + kNewline));
        QByteArray bytes = encode1251(converted, false);
        bool fits = false;
        try {
            fits = sameDefinitions(working, *reading(bytes));
        } catch (const ReportFileError &) {
        }
        if (!fits)
            bytes = (working.bom ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + text.toUtf8();
        out(bytes);
    }
    out.flush();
    const std::shared_ptr<Index> written = check.finish();
    if (!sameDefinitions(working, *written))
        throw refused(QStringLiteral("er63"));
    if (after)
        *after = std::move(*written);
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
