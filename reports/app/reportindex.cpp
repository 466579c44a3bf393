#include "reports/app/reportindex.h"

#include "platform/text/cp1251.h"
#include "reports/app/xmlscanner.h"
#include "reports/engine/texts.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QXmlStreamReader>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace reports {

namespace {

const QString kRoot = QStringLiteral("reports");
const QString kReport = QStringLiteral("report");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

std::optional<int> decimal(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

std::atomic<quint64> nextVersion{1};

// What the program knows of each file it read, by path.
struct IndexCache {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<const ReportIndex>> byPath;
};
IndexCache &indexCache()
{
    static IndexCache c;
    return c;
}

// Everything a token says, in order.
class Digest {
public:
    enum What { Start = 1, Attribute, End, Text, Comment, Instruction, Doctype, Entity };
    void add(What what, QStringView s) { hash_ = qHashMulti(hash_, int(what), s); }
    void add(What what, size_t v) { hash_ = qHashMulti(hash_, int(what), v); }
    size_t value() const { return hash_; }

private:
    size_t hash_ = 0;
};

// Text that reaches the reader in pieces, hashed as one: the same text gives the same hash
// however it was split (by CDATA sections, references, or the pieces the file is read in).
class TextRun {
public:
    void add(QStringView s)
    {
        for (const QChar c : s)
            hash_ = (hash_ ^ c.unicode()) * 1099511628211ULL;
        any_ = true;
    }
    // Into the digest, if there was any text; the run starts anew.
    void flush(Digest &d)
    {
        if (any_)
            d.add(Digest::Text, size_t(hash_));
        hash_ = 14695981039346656037ULL;
        any_ = false;
    }

private:
    quint64 hash_ = 14695981039346656037ULL;
    bool any_ = false;
};

std::function<void(const QString &)> &openedHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

size_t hashOfFile(QFile &f)
{
    BlockHash h;
    for (;;) {
        const QByteArray block = f.read(kBlock);
        if (block.isEmpty())
            return h.value();
        h.add(block);
    }
}

} // namespace

// One reading of the file's text, fed in pieces: the stream reader's tokens, each element
// placed where the raw scanner finds it written, and the digests that tell whether a save left
// every definition as it was. The same reading checks the bytes a save is about to write.
class IndexReading::Impl {
public:
    Impl(QString path, bool checking)
        : path_(std::move(path)), checking_(checking),
          index_(std::make_shared<ReportIndex>())
    {
        xml_.setNamespaceProcessing(false);
    }

    void addBytes(QByteArrayView bytes)
    {
        if (!started_) {
            started_ = true;
            const QByteArrayView head = bytes.first(std::min<qsizetype>(bytes.size(), 1024));
            if (wide(head))
                fail(messageTexts()(QStringLiteral("er71")).arg(path_, QStringLiteral("UTF-16")), {});
            index_->bom = head.startsWith("\xEF\xBB\xBF");
            index_->utf8 = index_->bom;
            if (const QByteArray name = declaredEncoding(head); !index_->bom && !name.isEmpty())
                takeEncoding(name);
            if (index_->decoded())
                makeDecoder(decoder_, *index_);
        }
        if (done_)
            return;
        if (index_->decoded()) {
            const QString text = (*decoder_)(bytes);
            badEncoding_ = badEncoding_ || decoder_->hasError();
            // What stands for the bytes in error would be taken for markup: said before the reader sees it.
            if (badEncoding_ && !index_->utf8)
                failEncoding();
            addText(text);
        }
        else
            addText(text::fromCp1251(bytes));
    }
    void addText(const QString &text)
    {
        started_ = true;
        if (done_)
            return;
        xml_.addData(text);
        raw_.add(text);
        drain(false);
    }
    bool done() const { return done_; }

    std::shared_ptr<ReportIndex> finish()
    {
        raw_.finish();
        if (!done_)
            drain(true);
        if (badEncoding_)
            failEncoding();
        if (!rootSeen_)
            fail(messageTexts()(QStringLiteral("er52")).arg(path_), {});
        restText_.flush(rest_);
        index_->rest = rest_.value();
        // A tag the reader never reached, or text the scanner could not follow: its places
        // are not to be trusted.
        const bool unmatched = pending_ || raw_.next();
        if (unmatched || raw_.broken())
            index_->placed = false;
        return index_;
    }

private:
    struct Open {
        bool literal = false;
        RawScanner::Tag tag;
    };

    [[noreturn]] void fail(const QString &reading, const QString &reason)
    {
        if (checking_)
            throw ReportFileError(messageTexts()(QStringLiteral("er62"))
                                      .arg(path_, reason.isEmpty() ? messageTexts()(QStringLiteral("er63")) : reason));
        throw ReportFileError(reading);
    }

    // The encoding a declaration names: UTF-8 and 1251 by any of their names, or another one Qt
    // knows that writes markup as ASCII does (so the declaration itself reads the same in it).
    void takeEncoding(const QByteArray &name)
    {
        // The usual names first, known without the system's converters.
        const QByteArray lower = name.toLower();
        if (lower == "utf-8" || lower == "utf8") {
            index_->utf8 = true;
            return;
        }
        if (lower == "windows-1251" || lower == "cp1251")
            return;
        const QStringDecoder probe(name.constData());
        const QByteArray canonical = probe.isValid() ? QByteArray(probe.name()) : QByteArray();
        if (canonical == "UTF-8")
            index_->utf8 = true;
        else if (canonical == "windows-1251")
            return;
        else if (canonical.isEmpty() || !writesMarkupAsAscii(name))
            fail(messageTexts()(QStringLiteral("er71")).arg(path_, QString::fromLatin1(name)), {});
        else
            index_->codec = name;
    }

    // UTF-16, by its byte-order mark or, without one, by the zero byte beside each of the first
    // two characters: markup that no declaration can tell (it would itself be in UTF-16).
    static bool wide(QByteArrayView head)
    {
        if (head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF"))
            return true;
        if (head.size() < 4)
            return false;
        const auto zero = [&](int i) { return head[i] == '\0'; };
        return (!zero(0) && zero(1) && !zero(2) && zero(3)) || (zero(0) && !zero(1) && zero(2) && !zero(3));
    }

    static bool writesMarkupAsAscii(const QByteArray &name)
    {
        const QByteArray markup = "<?xml version=\"1.0\" encoding='x'?><reports></reports>\r\n";
        QStringEncoder encoder(name.constData());
        return encoder(QString::fromLatin1(markup)) == markup && !encoder.hasError();
    }

    [[noreturn]] void failEncoding()
    {
        fail(index_->utf8 ? messageTexts()(QStringLiteral("er58")).arg(path_)
                          : messageTexts()(QStringLiteral("er72")).arg(path_, QString::fromLatin1(index_->codec)),
             {});
    }

    void drain(bool atEnd)
    {
        for (;;) {
            const QXmlStreamReader::TokenType t = xml_.readNext();
            if (t == QXmlStreamReader::Invalid) {
                if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError && !atEnd)
                    return;
                fail(damaged(path_, xml_).message(), xml_.errorString());
            }
            if (t == QXmlStreamReader::EndDocument) {
                done_ = true;
                return;
            }
            token(t);
        }
    }

    // The next tag as written, not yet matched to an element of the reader.
    const std::optional<RawScanner::Tag> &rawTag()
    {
        if (!pending_)
            pending_ = raw_.next();
        return pending_;
    }

    Digest &digest()
    {
        if (current_ >= 0) {
            itemText_.flush(itemDigest_);
            return itemDigest_;
        }
        restText_.flush(rest_);
        return rest_;
    }

    void token(QXmlStreamReader::TokenType t)
    {
        const qint64 at = xml_.characterOffset();
        ReportIndex &index = *index_;
        switch (t) {
        case QXmlStreamReader::StartElement: {
            ++depth_;
            Open open;
            const std::optional<RawScanner::Tag> &raw = rawTag();
            if (raw && raw->kind != RawScanner::Tag::End && raw->to == at && raw_.named(*raw, xml_.qualifiedName())) {
                open = {true, *raw};
                pending_.reset();
            }
            open_.push_back(open);
            const bool item = depth_ == 2 && xml_.name() == kReport;
            const QXmlStreamAttributes attributes = xml_.attributes();
            if (depth_ == 1) {
                if (xml_.name() != kRoot)
                    fail(messageTexts()(QStringLiteral("er52")).arg(path_), {});
                rootSeen_ = true;
                index.placed = index.placed && open.literal;
                index.rootTagEnd = open.tag.to;
                index.rootEmptyTag = open.tag.kind == RawScanner::Tag::Empty;
                if (index.rootEmptyTag)
                    index.rootEndStart = open.tag.to;
            }
            else if (item) {
                index.items.push_back({attributes.value(kName).toString(), 1, open.tag.from, open.tag.to,
                                       open.tag.to, open.literal, 0});
                current_ = qsizetype(index.items.size()) - 1;
                itemDigest_ = Digest();
                itemText_ = TextRun();
                kindRead_ = false;
            }
            else if (depth_ == 3 && current_ >= 0 && !kindRead_ && xml_.name() == kType) {
                // The first "type" child gives the kind: its text, that of its children too.
                inType_ = true;
                typeText_.clear();
            }
            Digest &d = digest();
            d.add(Digest::Start, xml_.qualifiedName());
            for (const QXmlStreamAttribute &a : attributes) {
                if (item && a.qualifiedName() == kName)
                    continue;
                d.add(Digest::Attribute, a.qualifiedName());
                d.add(Digest::Attribute, a.value());
            }
            break;
        }
        case QXmlStreamReader::EndElement: {
            const Open open = open_.empty() ? Open() : open_.back();
            if (!open_.empty())
                open_.pop_back();
            qint64 from = open.tag.to;
            if (open.literal && open.tag.kind == RawScanner::Tag::Start) {
                const std::optional<RawScanner::Tag> &raw = rawTag();
                if (raw && raw->kind == RawScanner::Tag::End && raw->to == at && raw_.named(*raw, xml_.qualifiedName())) {
                    from = raw->from;
                    pending_.reset();
                }
                else
                    index.placed = false;
            }
            const qint64 to = open.literal && open.tag.kind == RawScanner::Tag::Start ? at : open.tag.to;
            digest().add(Digest::End, xml_.qualifiedName());
            if (depth_ == 3 && inType_) {
                index.items[size_t(current_)].kind = decimal(typeText_).value_or(1);
                inType_ = false;
                kindRead_ = true;
            }
            if (depth_ == 2 && current_ >= 0) {
                ReportIndex::Item &item = index.items[size_t(current_)];
                item.end = to;
                item.digest = itemDigest_.value();
                current_ = -1;
            }
            else if (depth_ == 1 && !index.rootEmptyTag)
                index.rootEndStart = from;
            --depth_;
            break;
        }
        case QXmlStreamReader::Characters:
            if (inType_)
                typeText_ += xml_.text();
            (current_ >= 0 ? itemText_ : restText_).add(xml_.text());
            break;
        case QXmlStreamReader::Comment:
            digest().add(Digest::Comment, xml_.text());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            digest().add(Digest::Instruction, xml_.processingInstructionTarget());
            digest().add(Digest::Instruction, xml_.processingInstructionData());
            break;
        case QXmlStreamReader::DTD:
            digest().add(Digest::Doctype, xml_.text());
            break;
        case QXmlStreamReader::EntityReference:
            digest().add(Digest::Entity, xml_.name());
            break;
        default:
            break;
        }
    }

    QString path_;
    bool checking_;
    std::optional<QStringDecoder> decoder_;   // for a decoded file
    QXmlStreamReader xml_;
    RawScanner raw_;
    std::optional<RawScanner::Tag> pending_;
    std::vector<Open> open_;
    std::shared_ptr<ReportIndex> index_;
    bool started_ = false, done_ = false, badEncoding_ = false, rootSeen_ = false;
    int depth_ = 0;
    qsizetype current_ = -1;   // the definition being read
    bool kindRead_ = false, inType_ = false;
    QString typeText_;
    Digest itemDigest_, rest_;
    TextRun itemText_, restText_;   // text not yet in the digest
};

IndexReading::IndexReading(QString path, bool checking) : d_(std::make_unique<Impl>(std::move(path), checking)) {}
IndexReading::~IndexReading() = default;
void IndexReading::addBytes(QByteArrayView bytes)
{
    d_->addBytes(bytes);
}
void IndexReading::addText(const QString &text)
{
    d_->addText(text);
}
bool IndexReading::done() const
{
    return d_->done();
}
std::shared_ptr<ReportIndex> IndexReading::finish()
{
    return d_->finish();
}

quint64 newIndexVersion()
{
    return nextVersion++;
}

void setOpenedHook(std::function<void(const QString &path)> hook)
{
    openedHook() = std::move(hook);
}

// Reads the whole file as a stream into an index of its definitions.
std::shared_ptr<ReportIndex> readIndex(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw unreadable(path, f.errorString());
    if (const auto &hook = openedHook())
        hook(path);
    // Of the file read: another copy may have put a new one under the name since it was opened.
    files::Identity before;
    if (!files::identity(f.handle(), before))
        throw unreadable(path, messageTexts()(QStringLiteral("er59")));
    const qint64 readAt = nowNs();
    IndexReading reading(path, false);
    while (!reading.done()) {
        const QByteArray chunk = f.read(kBlock);
        if (chunk.isEmpty())
            break;
        reading.addBytes(chunk);
    }
    const std::shared_ptr<ReportIndex> index = reading.finish();
    index->key = before;
    index->version = newIndexVersion();

    // Kept only when the file had been left alone a while before and stayed as it was.
    files::Identity after;
    if (files::identity(path, after) && after == before && before.settledAt(readAt)) {
        IndexCache &c = indexCache();
        std::lock_guard lock(c.mutex);
        c.byPath[path] = index;
    }
    return index;
}

// The digest of one definition's markup as the file would hold it.
size_t definitionDigest(const QString &path, const QString &element)
{
    IndexReading reading(path, true);
    reading.addText(QStringLiteral("<reports>") + element + QStringLiteral("</reports>"));
    const std::shared_ptr<ReportIndex> index = reading.finish();
    return index->items.empty() ? 0 : index->items.front().digest;
}

// The bytes written hold every definition the changes leave, in their order, each as it was but
// for its change, and everything outside the definitions as it was.
bool sameDefinitions(const ReportIndex &expected, const ReportIndex &written)
{
    if (written.rest != expected.rest || written.items.size() != expected.items.size())
        return false;
    for (size_t i = 0; i < expected.items.size(); ++i) {
        const ReportIndex::Item &a = expected.items[i], &b = written.items[i];
        if (a.name != b.name || a.digest != b.digest)
            return false;
    }
    return true;
}

std::shared_ptr<const ReportIndex> currentIndex(const QString &path)
{
    files::Identity now;
    if (!files::identity(path, now)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw unreadable(path, f.errorString());
        throw unreadable(path, messageTexts()(QStringLiteral("er59")));
    }
    std::shared_ptr<const ReportIndex> known;
    {
        IndexCache &c = indexCache();
        std::lock_guard lock(c.mutex);
        if (const auto found = c.byPath.find(path); found != c.byPath.end()) {
            if (found->second->key == now)
                known = found->second;
            else
                c.byPath.erase(found);
        }
    }
    if (known && known->settled)
        return known;
    if (known) {
        const qint64 checkedAt = nowNs();
        QFile f(path);
        files::Identity after;
        files::Identity opened;
        if (f.open(QIODevice::ReadOnly) && files::identity(f.handle(), opened) && opened == now
            && hashOfFile(f) == known->written && files::identity(path, after) && after == now) {
            if (now.settledAt(checkedAt)) {
                auto settled = std::make_shared<ReportIndex>(*known);
                settled->settled = true;
                IndexCache &c = indexCache();
                std::lock_guard lock(c.mutex);
                c.byPath[path] = settled;
            }
            return known;
        }
    }
    return readIndex(path);
}

void forgetIndex(const QString &path)
{
    IndexCache &c = indexCache();
    std::lock_guard lock(c.mutex);
    c.byPath.erase(path);
}

void keepIndex(const QString &path, std::shared_ptr<const ReportIndex> index)
{
    IndexCache &c = indexCache();
    std::lock_guard lock(c.mutex);
    c.byPath[path] = std::move(index);
}

void makeDecoder(std::optional<QStringDecoder> &out, const ReportIndex &index, QStringDecoder::Flags flags)
{
    if (index.utf8)
        out.emplace(QStringDecoder::Utf8, flags);
    else
        out.emplace(index.codec.constData(), flags);
}

bool decodedFile(const QString &path, const ReportIndex &index, QString &out, QByteArray *bytesOut)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw unreadable(path, f.errorString());
    files::Identity before, after;
    if (!files::identity(f.handle(), before) || !(before == index.key))
        return false;
    const QByteArray bytes = f.readAll();
    if (!files::identity(f.handle(), after) || !(after == before))
        return false;
    std::optional<QStringDecoder> decoder;
    makeDecoder(decoder, index, QStringDecoder::Flag::Stateless);
    out = (*decoder)(bytes);
    if (bytesOut)
        *bytesOut = bytes;
    return true;
}

} // namespace reports
