#pragma once
// Where the tags stand in an XML text as written, past comments, CDATA sections, processing
// instructions and the document type with its internal subset. A stream reader tells what the
// document means; this tells where each of its elements is written (an element an entity brings
// in is written nowhere). Fed the same text as the reader, in pieces of any size.
//
//     RawScanner raw;
//     raw.add(piece);                        // as many times as there are pieces
//     while (const auto tag = raw.next()) ... // the whole tags so far
//     raw.finish();                          // the end of the text: what is cut off is broken()
//
// Offsets count characters of the text from its start, over all pieces.

#include <QString>
#include <QByteArrayView>
#include <QStringView>

#include <optional>
#include <utility>

namespace reports {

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
    std::optional<Tag> next();
    // After finish(): the text ended inside a tag or another construct.
    bool broken() const { return broken_; }

private:
    std::optional<Tag> tag();
    qsizetype skipTo(qsizetype from, QStringView close);
    qsizetype doctypeEnd(qsizetype i) const;

    QString buf_;
    qsizetype pos_ = 0;
    qint64 base_ = 0;        // the offset of buf_[0] in the text
    qsizetype resume_ = -1;  // where the search for the end of the construct at pos_ goes on
    bool finished_ = false;
    bool broken_ = false;
};

// The value of attribute name in a start tag (or the declaration "<?xml ...?>"): its offsets
// inside tag; {-1, -1} when it has none.
std::pair<qsizetype, qsizetype> attributeValue(const QString &tag, const QString &name);

// The encoding named by the declaration "<?xml ... encoding='...' ?>" at the start of head, as
// written; empty when there is no declaration or it names none.
QByteArray declaredEncoding(QByteArrayView head);

} // namespace reports
