// The changes of a report file spliced into the file's bytes, and read back as a fresh reading
// would read them.
#include "reports/app/reportfileparts.h"

#include "platform/text/cp1251.h"
#include "reports/app/definitionmarkup.h"
#include "reports/app/xmlscanner.h"
#include "reports/engine/texts.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>

namespace reports {

using namespace reportfile;

namespace {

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
            const QString element = definitionMarkup(c.report);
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

} // namespace reports
