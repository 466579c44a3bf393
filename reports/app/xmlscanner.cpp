#include "reports/app/xmlscanner.h"

#include <QByteArray>

#include <algorithm>

namespace reports {

namespace {

// Text already passed over is dropped once there is this much of it.
constexpr qsizetype kKeep = 1 << 20;

bool space(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

} // namespace

std::optional<RawScanner::Tag> RawScanner::next()
{
    for (;;) {
        if (pos_ > kKeep && pos_ > buf_.size() / 2) {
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

// A start, end or empty-element tag at pos_: its name, and its '>' outside quoted values.
std::optional<RawScanner::Tag> RawScanner::tag()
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
qsizetype RawScanner::skipTo(qsizetype from, QStringView close)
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
qsizetype RawScanner::doctypeEnd(qsizetype i) const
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

// The value of attribute name in a start tag: its offsets inside tag; {-1, -1} when it has none.
std::pair<qsizetype, qsizetype> attributeValue(const QString &tag, const QString &name)
{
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

QByteArray declaredEncoding(QByteArrayView head)
{
    if (!head.startsWith("<?xml"))
        return {};
    const qsizetype end = head.indexOf("?>");
    const QByteArray decl = head.first(end < 0 ? head.size() : end).toByteArray();
    const qsizetype at = decl.toLower().indexOf("encoding");
    if (at < 0)
        return {};
    qsizetype i = at + 8;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n' || decl[i] == '='))
        ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
        return {};
    const qsizetype close = decl.indexOf(decl[i], i + 1);
    return decl.mid(i + 1, close < 0 ? -1 : close - i - 1).trimmed();
}

} // namespace reports
