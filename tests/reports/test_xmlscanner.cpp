// The raw scanner alone: where each tag stands in texts that hide markup-like characters in
// comments, CDATA sections, instructions, the document type and quoted values, fed whole and in
// pieces of every size.

#include "reports/app/xmlscanner.h"

#include <QStringList>

#include <gtest/gtest.h>

using reports::RawScanner;

// Printing QStrings as plain text inside Qt's namespace lets GoogleTest find this overload next to
// the type, so a failed comparison of tag lists shows readable strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << s.toStdString();
}
QT_END_NAMESPACE

namespace {

// Each tag found, as "kind name from-to", and whether the scanner found the text broken.
QStringList scan(const QString &text, qsizetype piece)
{
    // Offsets count from the start of the whole text, not of the piece, so the expected list is
    // the same for every piece size; from is the '<' and to is one past the '>', as in "start a
    // 0-3" for "<a>".
    RawScanner raw;
    QStringList out;
    const auto drain = [&] {
        // Empties every tag available now; a tag cut by a piece boundary comes out on a later
        // drain.
        while (const std::optional<RawScanner::Tag> t = raw.next()) {
            const QString kind = t->kind == RawScanner::Tag::Start ? "start" : t->kind == RawScanner::Tag::End ? "end" : "empty";
            out << QStringLiteral("%1 %2 %3-%4").arg(kind, text.mid(t->nameAt, t->nameSize)).arg(t->from).arg(t->to);
            // named() must agree with the name that the tag's offsets cover in the full text.
            EXPECT_TRUE(raw.named(*t, text.mid(t->nameAt, t->nameSize)));
        }
    };
    // The last piece may be short: 17 characters in pieces of 5 go as 5, 5, 5 and 2.
    for (qsizetype at = 0; at < text.size(); at += piece) {
        raw.add(QStringView(text).mid(at, piece));
        drain();
    }
    // Only finish() tells the scanner that no more text comes, so an unclosed comment or tag shows
    // as broken after it.
    raw.finish();
    drain();
    if (raw.broken())
        out << QStringLiteral("broken");
    return out;
}

} // namespace

TEST(RawScanner, FindsTagsAsWrittenWhateverThePieces)
{
    const struct {
        const char *what;
        QString text;
        QStringList tags;
    } cases[] = {
        {"plain", "<a><b x='1'/></a>", {"start a 0-3", "empty b 3-13", "end a 13-17"}},
        {"'>' in quoted values", "<a x=\"1>2\" y='>'>t</a>", {"start a 0-17", "end a 18-22"}},
        {"comment holding tags", "<a><!-- <b> --> --></a>", {"start a 0-3", "end a 19-23"}},
        {"CDATA holding tags", "<a><![CDATA[<b></b>]]></a>", {"start a 0-3", "end a 22-26"}},
        {"instructions", "<?xml version=\"1.0\"?><a><?pi <b>?></a>", {"start a 21-24", "end a 34-38"}},
        {"document type with a subset", "<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ]> --><?p ]>?>]><a/>", {"empty a 50-54"}},
        {"document type without a subset", "<!DOCTYPE a SYSTEM \"x>y\"><a></a>", {"start a 25-28", "end a 28-32"}},
        {"unclosed comment", "<a><!-- ", {"start a 0-3", "broken"}},
        {"unclosed tag", "<a><b x='>", {"start a 0-3", "broken"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Size 1 splits between every pair of characters; the other sizes shift where the
        // boundaries fall inside quotes, comments, CDATA and declarations.
        for (qsizetype piece = 1; piece <= c.text.size(); ++piece) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(scan(c.text, piece), c.tags);
        }
    }
}

// Text already passed over is dropped as the scanner goes; offsets still count from the start.
TEST(RawScanner, OffsetsHoldOverALongText)
{
    QString text = QStringLiteral("<r>");
    // Each item is 8 + 1000 + 8 = 1016 characters, about three million in all, so offsets are
    // checked far beyond any one 4096-character piece.
    const QString item = QStringLiteral("<i><!-- %1 --></i>").arg(QString(1000, u'x'));
    for (int i = 0; i < 3000; ++i)
        text += item;
    text += QStringLiteral("</r>");
    const QStringList tags = scan(text, 4096);
    // One start and one end per item, plus the two of <r>: 2 × 3000 + 2 = 6002.
    ASSERT_EQ(tags.size(), 6002);
    // The last item's start tag is entry 1 + 2 × 2999 = 5999, at 3 (after <r>) plus 2999 whole
    // items.
    const qsizetype last = 3 + 2999 * item.size();
    EXPECT_EQ(tags[5999], QStringLiteral("start i %1-%2").arg(last).arg(last + 3));
    EXPECT_EQ(tags.back(), QStringLiteral("end r %1-%2").arg(text.size() - 4).arg(text.size()));
}

TEST(XmlDeclaration, AttributeValue)
{
    const QString tag = QStringLiteral("<report  a = 'x' name=\"Имя\" b=\"\">");
    // The value's [from, to) inside the tag, quotes left out; spaces around '=' are allowed.
    const auto [from, to] = reports::attributeValue(tag, QStringLiteral("name"));
    EXPECT_EQ(tag.mid(from, to - from), QStringLiteral("Имя"));
    // A prefix of an attribute's name does not match, and an absent name gives (-1, -1).
    EXPECT_EQ(reports::attributeValue(tag, QStringLiteral("nam")), std::make_pair(qsizetype(-1), qsizetype(-1)));
    const auto [bFrom, bTo] = reports::attributeValue(tag, QStringLiteral("b"));
    // An empty value gives an empty range.
    EXPECT_EQ(bFrom, bTo);
}

TEST(XmlDeclaration, DeclaredEncoding)
{
    const struct {
        QByteArray head, encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"KOI8-R\" standalone=\"yes\" ?>\r\n<reports/>", "KOI8-R"},
        {"<?xml version='1.0' ENCODING = ' koi8-r '?>", "koi8-r"},
        {"<?xml version=\"1.0\"?><reports encoding=\"x\"/>", ""},
        {"<?xml version=\"1.0\" encoding=koi8-r?>", ""},
        {"<reports/>", ""},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", ""},
    };
    // The key matches in any letter case, and spaces around '=' and inside the quotes are dropped.
    // An encoding on a later element, an unquoted value, no declaration, or bytes ahead of the
    // declaration each give an empty result.
    for (const auto &c : cases)
        EXPECT_EQ(reports::declaredEncoding(c.head), c.encoding) << c.head.toStdString();
}
