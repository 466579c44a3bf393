#include "reports/app/reportfile.h"

#include "platform/files/files.h"
#include "platform/files/wholefile.h"
#include "platform/text/cp1251.h"
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QXmlStreamReader>


#include <algorithm>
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
const QString kRazd = QStringLiteral("razd");
const QString kValue = QStringLiteral("value");
const QString kEmpty = QStringLiteral("empty");
const QByteArray kNewline = "\r\n";
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>";
constexpr qint64 kChunk = 1 << 20;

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

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

// The file declares UTF-8 (or starts with its byte-order mark).
bool declaresUtf8(QByteArrayView head)
{
    if (head.startsWith("\xEF\xBB\xBF"))
        return true;
    if (!head.startsWith("<?xml"))
        return false;
    const qsizetype end = head.indexOf("?>");
    const QByteArray decl = head.first(end < 0 ? head.size() : end).toByteArray().toLower();
    const qsizetype at = decl.indexOf("encoding");
    if (at < 0)
        return false;
    qsizetype i = at + 8;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n' || decl[i] == '='))
        ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
        return false;
    const qsizetype close = decl.indexOf(decl[i], i + 1);
    const QByteArray name = decl.mid(i + 1, close < 0 ? -1 : close - i - 1).trimmed();
    return name == "utf-8" || name == "utf8";
}

} // namespace

// Offsets count characters of the decoded text: bytes in a 1251 file.
struct ReportFile::Index {
    struct Item {
        QString name;
        int kind = 1;
        qint64 start = 0;    // '<' of its start tag
        qint64 tagEnd = 0;   // after the '>' of its start tag
        qint64 end = 0;      // after its end tag
        bool literal = true; // written out in the file, not brought in by an entity
        size_t digest = 0;   // of everything it holds but its name
    };
    FileKey key;
    bool utf8 = false;
    bool bom = false;   // a UTF-8 file that starts with its byte-order mark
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

namespace {

std::atomic<quint64> nextVersion{1};

// What the program knows of each file it read, by path.
struct IndexCache {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<const ReportFile::Index>> byPath;
};
IndexCache &indexCache()
{
    static IndexCache c;
    return c;
}

ReportFileError damaged(const QString &path, const QXmlStreamReader &xml)
{
    return ReportFileError(
        messageTexts()(QStringLiteral("er51"))
            .arg(path)
            .arg(xml.lineNumber())
            .arg(xml.columnNumber())
            .arg(xml.errorString()));
}

ReportFileError unreadable(const QString &path, const QString &why)
{
    return ReportFileError(messageTexts()(QStringLiteral("er50")).arg(path, why));
}

// Feeds a stream reader from a file in chunks, decoded by the file's own code page.
class Feeder {
public:
    Feeder(QFile &file, bool utf8) : file_(file), utf8_(utf8), decoder_(QStringDecoder::Utf8) {}
    // False at the end of the file.
    bool feed(QXmlStreamReader &xml)
    {
        const QByteArray chunk = file_.read(kChunk);
        if (chunk.isEmpty())
            return false;
        if (utf8_) {
            xml.addData(QString(decoder_(chunk)));
            bad_ = bad_ || decoder_.hasError();
        }
        else
            xml.addData(text::fromCp1251(chunk));
        return true;
    }
    bool badEncoding() const { return bad_; }

private:
    QFile &file_;
    bool utf8_;
    QStringDecoder decoder_;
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

// Where the tags stand in the file's text as written, past comments, CDATA sections, processing
// instructions and the document type with its internal subset. The stream reader tells what the
// document means; this tells where each of its elements is written (an element an entity brings
// in is written nowhere). Fed the same text as the reader, in pieces.
class RawScanner {
public:
    struct Tag {
        enum Kind { Start, End, Empty } kind = Start;
        qint64 from = 0, to = 0;   // its '<' and after its '>'
        qint64 nameAt = 0;         // where its name stands, and how long it is
        qsizetype nameSize = 0;
    };
    // Whether the tag next() gave last has that name.
    bool named(const Tag &t, QStringView name) const
    {
        return QStringView(buf_).sliced(t.nameAt - base_, t.nameSize) == name;
    }

    void add(QStringView text) { buf_ += text; }
    void finish() { finished_ = true; }
    // The next tag; nothing while the text so far holds no further whole tag.
    std::optional<Tag> next()
    {
        for (;;) {
            if (pos_ > kChunk && pos_ > buf_.size() / 2) {
                buf_.remove(0, pos_);
                base_ += pos_;
                resume_ = resume_ < 0 ? -1 : resume_ - pos_;
                pos_ = 0;
            }
            const qsizetype n = buf_.size();
            if (pos_ >= n)
                return std::nullopt;
            if (buf_[pos_] != u'<') {
                const qsizetype lt = buf_.indexOf(u'<', pos_);
                pos_ = lt < 0 ? n : lt;
                continue;
            }
            const QStringView at = QStringView(buf_).sliced(pos_);
            // "<!--", "<![CDATA[" and "<!DOCTYPE" tell apart only once enough is there.
            const auto partial = [&](QStringView opener) { return at.size() < opener.size() && opener.startsWith(at); };
            if (!finished_ && (at.size() < 2 || partial(u"<!--") || partial(u"<![CDATA[") || partial(u"<!DOCTYPE")))
                return std::nullopt;
            qsizetype end = -1;
            if (at.startsWith(u"<!--"))
                end = skipTo(pos_ + 4, u"-->");
            else if (at.startsWith(u"<![CDATA["))
                end = skipTo(pos_ + 9, u"]]>");
            else if (at.startsWith(u"<?"))
                end = skipTo(pos_ + 2, u"?>");
            else if (at.startsWith(u"<!"))
                end = doctypeEnd(pos_);
            else
                return tag();
            if (end < 0) {
                if (!finished_)
                    return std::nullopt;
                broken_ = true;
                pos_ = n;
                return std::nullopt;
            }
            pos_ = end;
            resume_ = -1;
        }
    }
    bool broken() const { return broken_; }

private:
    static bool space(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

    // A start, end or empty-element tag at pos_: its name, and its '>' outside quoted values.
    std::optional<Tag> tag()
    {
        const qsizetype n = buf_.size();
        const bool closing = buf_.size() > pos_ + 1 && buf_[pos_ + 1] == u'/';
        qsizetype i = pos_ + (closing ? 2 : 1);
        const qsizetype nameFrom = i;
        while (i < n && !space(buf_[i]) && buf_[i] != u'>' && buf_[i] != u'/')
            ++i;
        const qsizetype nameTo = i;
        qsizetype gt = -1;
        while (i < n && gt < 0) {
            const QChar c = buf_[i];
            if (c == u'"' || c == u'\'') {
                const qsizetype close = buf_.indexOf(c, i + 1);
                i = close < 0 ? n : close + 1;
            }
            else if (c == u'>')
                gt = i;
            else
                ++i;
        }
        if (gt < 0) {
            if (finished_) {
                broken_ = true;
                pos_ = n;
            }
            return std::nullopt;
        }
        Tag t;
        t.kind = closing ? Tag::End : buf_[gt - 1] == u'/' ? Tag::Empty : Tag::Start;
        t.nameAt = base_ + nameFrom;
        t.nameSize = nameTo - nameFrom;
        t.from = base_ + pos_;
        t.to = base_ + gt + 1;
        pos_ = gt + 1;
        return t;
    }

    // After the first close from `from` on; -1 while the text so far does not hold it. A long
    // comment fed in many pieces is searched once, not from its start again at every piece.
    qsizetype skipTo(qsizetype from, QStringView close)
    {
        const qsizetype at = buf_.indexOf(close, std::max(from, resume_));
        if (at < 0) {
            resume_ = std::max(from, buf_.size() - close.size() + 1);
            return -1;
        }
        return at + close.size();
    }

    // After the '>' that ends the declaration at i ("<!DOCTYPE ... [ subset ]>"); -1 while the
    // text so far does not hold it. Quoted literals, comments and processing instructions in the
    // subset may hold "]" and ">".
    qsizetype doctypeEnd(qsizetype i) const
    {
        const qsizetype n = buf_.size();
        bool subset = false;
        for (qsizetype j = i + 2; j < n;) {
            const QChar c = buf_[j];
            if (subset && c == u'<') {
                if (n - j < 4 && !finished_)
                    return -1;
                const QStringView at = QStringView(buf_).sliced(j);
                const bool comment = at.startsWith(u"<!--");
                if (comment || at.startsWith(u"<?")) {
                    const qsizetype e = buf_.indexOf(comment ? u"-->" : u"?>", j + (comment ? 4 : 2));
                    if (e < 0)
                        return -1;
                    j = e + (comment ? 3 : 2);
                    continue;
                }
            }
            else if (c == u'"' || c == u'\'') {
                const qsizetype close = buf_.indexOf(c, j + 1);
                if (close < 0)
                    return -1;
                j = close + 1;
                continue;
            }
            else if (subset && c == u']')
                subset = false;
            else if (!subset && c == u'[')
                subset = true;
            else if (!subset && c == u'>')
                return j + 1;
            ++j;
        }
        return -1;
    }

    QString buf_;
    qsizetype pos_ = 0;
    qint64 base_ = 0;        // the offset of buf_[0] in the text
    qsizetype resume_ = -1;  // where the search for the end of the construct at pos_ goes on
    bool finished_ = false;
    bool broken_ = false;
};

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

// One reading of the file's text, fed in pieces: the stream reader's tokens, each element
// placed where the raw scanner finds it written, and the digests that tell whether a save left
// every definition as it was. The same reading checks the bytes a save is about to write.
class Reading {
public:
    // checking: the bytes are a save's, not yet written; a failure says the save was refused.
    Reading(QString path, bool checking)
        : path_(std::move(path)), checking_(checking), decoder_(QStringDecoder::Utf8),
          index_(std::make_shared<ReportFile::Index>())
    {
        xml_.setNamespaceProcessing(false);
    }

    // The file's bytes in order; the first piece holds its first 1024 bytes, or all of it.
    void addBytes(QByteArrayView bytes)
    {
        if (!started_) {
            started_ = true;
            index_->utf8 = declaresUtf8(bytes.first(std::min<qsizetype>(bytes.size(), 1024)));
            index_->bom = bytes.startsWith("\xEF\xBB\xBF");
        }
        if (done_)
            return;
        if (index_->utf8) {
            addText(QString(decoder_(bytes)));
            badEncoding_ = badEncoding_ || decoder_.hasError();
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
    // The reader has seen the end of the root: nothing further is read.
    bool done() const { return done_; }

    // The end of the file: the index of what it holds.
    std::shared_ptr<ReportFile::Index> finish()
    {
        raw_.finish();
        if (!done_)
            drain(true);
        if (badEncoding_)
            fail(messageTexts()(QStringLiteral("er58")).arg(path_), {});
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

    void drain(bool atEnd)
    {
        for (;;) {
            const QXmlStreamReader::TokenType t = xml_.readNext();
            if (t == QXmlStreamReader::Invalid) {
                if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError && !atEnd)
                    return;
                fail(messageTexts()(QStringLiteral("er51"))
                         .arg(path_)
                         .arg(xml_.lineNumber())
                         .arg(xml_.columnNumber())
                         .arg(xml_.errorString()),
                     xml_.errorString());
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
        ReportFile::Index &index = *index_;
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
                ReportFile::Index::Item &item = index.items[size_t(current_)];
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
    QStringDecoder decoder_;
    QXmlStreamReader xml_;
    RawScanner raw_;
    std::optional<RawScanner::Tag> pending_;
    std::vector<Open> open_;
    std::shared_ptr<ReportFile::Index> index_;
    bool started_ = false, done_ = false, badEncoding_ = false, rootSeen_ = false;
    int depth_ = 0;
    qsizetype current_ = -1;   // the definition being read
    bool kindRead_ = false, inType_ = false;
    QString typeText_;
    Digest itemDigest_, rest_;
    TextRun itemText_, restText_;   // text not yet in the digest
};

// Reads the whole file as a stream into an index of its definitions.
std::shared_ptr<ReportFile::Index> readIndex(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw unreadable(path, f.errorString());
    FileKey before;
    files::identity(path, before);
    const qint64 readAt = nowNs();
    Reading reading(path, false);
    while (!reading.done()) {
        const QByteArray chunk = f.read(kChunk);
        if (chunk.isEmpty())
            break;
        reading.addBytes(chunk);
    }
    const std::shared_ptr<ReportFile::Index> index = reading.finish();
    index->key = before;
    index->version = nextVersion++;

    // Kept only when the file had been left alone a while before and stayed as it was.
    FileKey after;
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
    Reading reading(path, true);
    reading.addText(QStringLiteral("<reports>") + element + QStringLiteral("</reports>"));
    const std::shared_ptr<ReportFile::Index> index = reading.finish();
    return index->items.empty() ? 0 : index->items.front().digest;
}

// The bytes written hold every definition the changes leave, in their order, each as it was but
// for its change, and everything outside the definitions as it was.
bool sameDefinitions(const ReportFile::Index &expected, const ReportFile::Index &written)
{
    if (written.rest != expected.rest || written.items.size() != expected.items.size())
        return false;
    for (size_t i = 0; i < expected.items.size(); ++i) {
        const ReportFile::Index::Item &a = expected.items[i], &b = written.items[i];
        if (a.name != b.name || a.digest != b.digest)
            return false;
    }
    return true;
}

// Collects what is written in blocks of kChunk bytes, hashing each: the same blocks read back
// from the file give the same hash.
class BlockHash {
public:
    void add(QByteArrayView block) { hash_ = hash_ * 1000003 ^ qHash(block); }
    size_t value() const { return hash_; }

private:
    size_t hash_ = 1;
};

size_t hashOfFile(QFile &f)
{
    BlockHash h;
    for (;;) {
        const QByteArray block = f.read(kChunk);
        if (block.isEmpty())
            return h.value();
        h.add(block);
    }
}

std::shared_ptr<const ReportFile::Index> currentIndex(const QString &path)
{
    FileKey now;
    if (!files::identity(path, now)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw unreadable(path, f.errorString());
        throw unreadable(path, messageTexts()(QStringLiteral("er59")));
    }
    std::shared_ptr<const ReportFile::Index> known;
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
        FileKey after;
        if (f.open(QIODevice::ReadOnly) && hashOfFile(f) == known->written && files::identity(path, after) && after == now) {
            if (now.settledAt(checkedAt)) {
                auto settled = std::make_shared<ReportFile::Index>(*known);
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

// The decoded text of a UTF-8 file as the index read it; false when the file has changed.
bool decodedFile(const QString &path, const ReportFile::Index &index, QString &out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw unreadable(path, f.errorString());
    FileKey before, after;
    if (!files::identity(path, before) || !(before == index.key))
        return false;
    const QByteArray bytes = f.readAll();
    if (!files::identity(path, after) || !(after == before))
        return false;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    out = decoder(bytes);
    return true;
}

// Thrown when the file changed while its pieces were copied: the save starts over.
struct ChangedMeanwhile {};

// The file's text with the changes made so far. A 1251 file stays on disk: the text is a list
// of pieces, ranges of the file as read and bytes written anew, so a change to a large file
// holds no copy of it. A UTF-8 file is held decoded. Offsets count characters: bytes in 1251.
class Content {
public:
    Content(const QString &path, const ReportFile::Index &index) : path_(path), key_(index.key), utf8_(index.utf8)
    {
        if (utf8_) {
            if (!decodedFile(path, index, text_))
                throw ChangedMeanwhile{};
            return;
        }
        FileKey now;
        if (!files::identity(path, now) || !(now == key_))
            throw ChangedMeanwhile{};
        file_.setFileName(path);
        if (!file_.open(QIODevice::ReadOnly))
            throw unreadable(path, file_.errorString());
        pieces_.push_back({0, key_.size, {}});
    }

    bool utf8() const { return utf8_; }
    const QString &text() const { return text_; }

    qint64 size() const
    {
        if (utf8_)
            return text_.size();
        qint64 n = 0;
        for (const Piece &p : pieces_)
            n += p.size();
        return n;
    }

    QString mid(qint64 at, qint64 n) const
    {
        if (utf8_)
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
        if (utf8_) {
            text_.replace(at, length, with);
            return with.size();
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
                const QByteArray chunk = file_.read(std::min(kChunk, p.to - at));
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
    QString text_;
    mutable QFile file_;
    std::vector<Piece> pieces_;
};

// The value of attribute name in a start tag: its offsets inside tag; {-1, -1} when it has none.
std::pair<qsizetype, qsizetype> attributeValue(const QString &tag, const QString &name)
{
    const auto space = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    qsizetype i = 1;
    while (i < tag.size() && !space(tag[i]) && tag[i] != u'>' && tag[i] != u'/')
        ++i;
    for (;;) {
        while (i < tag.size() && space(tag[i]))
            ++i;
        if (i >= tag.size() || tag[i] == u'>' || tag[i] == u'/')
            return {-1, -1};
        const qsizetype nameStart = i;
        while (i < tag.size() && !space(tag[i]) && tag[i] != u'=')
            ++i;
        const QString attr = tag.mid(nameStart, i - nameStart);
        while (i < tag.size() && (space(tag[i]) || tag[i] == u'='))
            ++i;
        if (i >= tag.size())
            return {-1, -1};
        const QChar quote = tag[i];
        const qsizetype close = tag.indexOf(quote, i + 1);
        if (close < 0)
            return {-1, -1};
        if (attr == name)
            return {i + 1, close};
        i = close + 1;
    }
}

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
    if (r.type == 1 || r.type == 2) {
        list("periods", r.razdPeriods, r.periods);
    }
    else {
        child(QStringLiteral("nowPeriod"), BoolToText(r.nowPeriod));
        last("lastM", r.lastMRazd, r.lastMValue, r.lastMEmpty);
        last("lastD", r.lastDRazd, r.lastDValue, r.lastDEmpty);
        last("lastT", r.lastTRazd, r.lastTValue, r.lastTEmpty);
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
    bool nullSeen = false, nowSeen = false;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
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

ReportFileError::ReportFileError(const QString &message)
    : std::runtime_error(message.toStdString()), message_(message)
{
}

ReportFile::ReportFile(QString path) : path_(std::move(path)) {}

QByteArray ReportFile::emptyFile()
{
    return kDeclaration + kNewline + "<reports>" + kNewline + "</reports>" + kNewline;
}

void ReportFile::open()
{
    if (!QFileInfo::exists(path_))
        write(emptyFile());
    load();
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
            if (idx.utf8) {
                QString whole;
                if (!decodedFile(path_, idx, whole))
                    return false;
                slice = whole.mid(it.start, it.end - it.start);
            }
            else {
                QFile f(path_);
                FileKey before, after;
                if (!f.open(QIODevice::ReadOnly) || !files::identity(path_, before) || !(before == idx.key) || !f.seek(it.start))
                    return false;
                slice = text::fromCp1251(f.read(it.end - it.start));
                if (!files::identity(path_, after) || !(after == before))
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
            Feeder feeder(f, fresh->utf8);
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

// Where the bytes of a splice go, in blocks of kChunk; check reads each block as it goes.
struct ReportFile::Output {
    std::function<void(QByteArrayView)> write;
    BlockHash hash;
    QByteArray block;
    std::function<void(QByteArrayView)> check;

    void operator()(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const qsizetype n = std::min<qsizetype>(bytes.size(), kChunk - block.size());
            block += bytes.first(n);
            bytes = bytes.sliced(n);
            if (block.size() == kChunk)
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
        return content.utf8() ? qint64(markup.size()) : qint64(encode1251(markup, true).size());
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
        Reading check(path_, true);
        for (qsizetype at = 0; at < bytes.size() && !check.done(); at += kChunk)
            check.addBytes(bytes.sliced(at, std::min<qsizetype>(kChunk, bytes.size() - at)));
        return check.finish();
    };
    Reading check(path_, true);
    out.check = [&](QByteArrayView block) { check.addBytes(block); };
    if (!content.utf8())
        content.copyTo(out);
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
    Index after;
    size_t hash = 0;
    qint64 written = 0;
    for (int attempt = 0;; ++attempt) {
        files::WholeFileWriter f(path_);
        if (!f.open())
            throw ReportFileError(messageTexts()(QStringLiteral("er55")).arg(path_, f.errorString()));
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
            throw ReportFileError(messageTexts()(QStringLiteral("er55")).arg(path_, f.errorString()));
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
        index->version = nextVersion++;
        index->settled = false;
        index->written = hash;
        IndexCache &c = indexCache();
        std::lock_guard lock(c.mutex);
        c.byPath[path_] = index;
        index_ = index;
        return;
    }
    index_ = currentIndex(path_);
}

void ReportFile::write(const QByteArray &bytes) const
{
    if (QString why; !files::writeWholeFile(path_, bytes, &why))
        throw ReportFileError(messageTexts()(QStringLiteral("er55")).arg(path_, why));
}

} // namespace reports
