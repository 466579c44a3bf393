// report.xml on real files in a temporary directory: the golden file read and written back,
// the flags, the name rules, a damaged file left alone and values off their forms refused.

#include "platform/text/cp1251.h"
#include "reports/app/reportfile.h"
#include "reports/app/reportindex.h"
#include "reports/engine/texts.h"
#include "support/fulldisk.h"
#include "support/pump.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

using reports::NameCheck;
using reports::Report;
using reports::ReportFile;
using reports::ReportFileError;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// Drives ReportFile against report.xml in a temporary directory; kGolden, a fixture under the
// build's OVI_FIXTURES folder, is the usual starting file. Each test follows one order: construct
// on a path, then load (which needs the file) or open (which makes a missing one), change with
// append, rename or remove, then save. It then checks the bytes on disk and what a new ReportFile
// reads from them. The checks require a save to splice its change into the bytes as they stand and
// to keep the declared encoding or fall back to 1251. On damage, unreadable encodings, conflicting
// copies, a held lock or a full disk, it must throw ReportFileError and leave the file as it was.
// freshRead reads through a copy under a new name, so no earlier reading in this process is
// reused.
const QString kGolden = QStringLiteral(OVI_FIXTURES "/reports/report.xml");

// Each test gets a fresh temporary directory, so the report file, lock file and temporary files of
// one test do not meet another's.
class ReportFileTest : public ::testing::Test {
protected:
    // If the directory could not be made, every path() would point to a wrong place, so the test
    // stops before writing anything.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath("report.xml"); }
    // Bodies are built as QString and encoded to 1251 here to match the windows-1251 declaration
    // they carry. A body that declares another encoding must be written with writeAll instead.
    void put(const QString &utf8Body)
    {
        writeAll(path(), text::toCp1251(utf8Body));
    }
    // One definition of kind 4 whose times group holds the value.
    QString withTimes(const QString &value) const
    {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n"
                              "<reports><report name=\"Вечер\"><type>4</type>"
                              "<lastM><razd>False</razd><value>2</value><empty>True</empty></lastM>"
                              "<door_area><razd>False</razd><value>02: Зал &gt;</value></door_area>"
                              "<times><razd>False</razd><value>%1</value></times></report></reports>\r\n")
            .arg(value);
    }

    // The directory and everything in it go when the fixture is destroyed, after the test body.
    QTemporaryDir dir;
};

} // namespace

TEST_F(ReportFileTest, GoldenFileReadsAndWritesBackByteForByte)
{
    // An empty read means the fixture path is wrong, and the byte comparisons below would then
    // prove nothing.
    const QByteArray golden = readAll(kGolden);
    ASSERT_FALSE(golden.isEmpty());
    writeAll(path(), golden);
    ReportFile file(path());
    file.load();
    // With no change made, toBytes must equal the input byte for byte, indentation and CR LF
    // included.
    EXPECT_EQ(file.toBytes(), golden);
    file.save();
    // A save with nothing changed writes the same bytes back.
    EXPECT_EQ(readAll(path()), golden);

    // The writer puts the children of each kind in the file's order, with no white space of
    // its own: the same definitions appended to an empty file read back the same.
    const std::optional<Report> doors = file.read(QStringLiteral("Двери за год"));
    const std::optional<Report> halls = file.read(QStringLiteral("Залы вечером"));
    ASSERT_TRUE(doors && halls);
    // The file is removed so that open makes a new one from nothing: the declaration, then
    // "<reports>" and "</reports>", each ending in CR LF.
    QFile::remove(path());
    ReportFile fresh(path());
    fresh.open();
    fresh.append(*doors);
    fresh.append(*halls);
    fresh.save();
    QByteArray compact = golden;
    // Turns the golden layout into what the writer produces. Indents of six, four and two spaces
    // after CR LF go, longest first; taking "\r\n  " first would leave four spaces of every
    // six-space indent behind.
    compact.replace("\r\n      ", "").replace("\r\n    ", "").replace("\r\n  ", "");
    // The CR LF after each "</report>" goes too, so definitions follow one another directly.
    compact.replace("</report>\r\n", "</report>");
    // The newly made file keeps its CR LF after "<reports>", so it is put back.
    compact.replace("<reports>", "<reports>\r\n");
    EXPECT_EQ(readAll(path()), compact);
    ReportFile again(path());
    again.load();
    // Both definitions read back equal through a new reading, so the compact writing loses no
    // field.
    EXPECT_EQ(again.read(doors->name), doors);
    EXPECT_EQ(again.read(halls->name), halls);
}

// A save changes the file only where the change is: an appended definition goes in right
// before "</reports>" with no white space added, a rename replaces the name's value, a removal
// cuts the element; everything else stays byte for byte as it was read, whatever its layout.
TEST_F(ReportFileTest, ASaveKeepsEveryByteOutsideItsChange)
{
    const QByteArray decl = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>";
    // A minimal kind 3 definition without razd elements or the other groups; it must still be
    // listed as kind 3 below.
    const QByteArray one = "<report name=\"A\"><type>3</type><lastM><value>2</value></lastM>"
                           "<door_area><value>01:1: x &gt;</value></door_area></report>";
    // The layouts differ in the white space, comments, quotes and attributes around the definition
    // and inside the root's end tag: the bytes a splice must not touch.
    const struct {
        const char *what;
        QByteArray before, after;   // the file is before + "</reports" + after
    } layouts[] = {
        {"CR LF and two spaces", decl + "\r\n<reports>\r\n  " + one + "\r\n", ">\r\n"},
        {"LF and tabs", decl + "\n<reports>\n\t" + one + "\n\n", ">\n"},
        {"nothing between", decl + "<reports>" + one, ">"},
        {"comment and spaces in the end tag", decl + "\r\n<reports>\r\n<!-- kept -->" + one + "   ", "  >\r\n\r\n"},
        {"single quotes, attributes, unknown elements",
         decl + "\r\n<reports version='2'>\r\n<future a='1'>x</future>\r\n<report  kind='x'   name='A' >"
                "<type>3</type><lastM><value>2</value></lastM><door_area><value>01:1: x &gt;</value></door_area>"
                "</report>\r\n",
         ">\r\n"},
        {"no declaration", "<reports>\r\n" + one + "\r\n", ">"},
    };
    Report added;
    // The name holds <, ", ' and >, so the test can check escaping inside a double-quoted
    // attribute.
    added.name = QStringLiteral("Новый <\"&'>");
    // The '&' is taken out because checkNewName answers Ampersand for any name that holds it.
    added.name.remove(u'&');
    added.type = 4;
    added.doorArea = QStringList{QStringLiteral("02: Зал >")};
    // What append writes for a Report that sets only name, type and doorArea, all on one line. <,
    // " and > are escaped while ' is kept, and it has the default flags and last-N groups. It has
    // no periods group for kind 4, only empty weekdays, days and times groups.
    const QByteArray addedBytes =
        text::toCp1251(QStringLiteral("<report name=\"Новый &lt;&quot;'&gt;\"><type>4</type><nullValue>True</nullValue>"
                                      "<nowPeriod>True</nowPeriod>"
                                      "<lastM><razd>False</razd><value>1</value><empty>True</empty></lastM>"
                                      "<lastD><razd>False</razd><value>1</value><empty>False</empty></lastD>"
                                      "<lastT><razd>False</razd><value>1</value><empty>False</empty></lastT>"
                                      "<door_area><razd>False</razd><value>02: Зал &gt;</value></door_area>"
                                      "<weekdays><razd>False</razd></weekdays><days><razd>False</razd></days>"
                                      "<times><razd>False</razd></times></report>"));
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        // The expected insertion point is just before "</reports"; everything before it and the
        // rest of the end tag, odd spacing included, stays.
        const QByteArray original = l.before + "</reports" + l.after;
        writeAll(path(), original);
        {
            ReportFile file(path());
            file.load();
            file.append(added);
            file.save();
            // The new definition lands right before "</reports" with no white space of its own,
            // even in layouts that indent.
            EXPECT_EQ(readAll(path()), l.before + addedBytes + "</reports" + l.after);
            ReportFile again(path());
            again.load();
            // Reading back compares the whole Report, so the defaults written and the defaults
            // read must agree.
            EXPECT_EQ(again.read(added.name), added);
            // names takes a kind; the kind 4 addition does not appear among kind 3.
            EXPECT_EQ(again.names(3), QStringList{"A"});
        }
        {
            // Renamed: only the value between its quotes changes.
            ReportFile file(path());
            file.load();
            // The new name holds double quotes, which must go in as &quot; whichever quote the
            // attribute uses.
            ASSERT_TRUE(file.rename("A", QStringLiteral("Б\"1\"")));
            file.save();
            QByteArray expected = l.before + addedBytes + "</reports" + l.after;
            // One layout writes name='A' in single quotes; the search takes that form first, else
            // the double-quoted one. at + 6 skips name= and the opening quote: "name='A'" found at
            // 40 puts 'A' at 46, the one byte replaced.
            const qsizetype at = expected.indexOf("name='A'") >= 0 ? expected.indexOf("name='A'") : expected.indexOf("name=\"A\"");
            // The layout's quote character stays; only the value between the quotes is rewritten,
            // in 1251.
            expected.replace(at + 6, 1, text::toCp1251(QStringLiteral("Б&quot;1&quot;")));
            EXPECT_EQ(readAll(path()), expected);
        }
        {
            // Removed: the element's bytes go, the white space around it stays.
            ReportFile file(path());
            file.load();
            // added.name still holds the name appended in the first block, which the rename did
            // not touch.
            ASSERT_TRUE(file.remove(added.name));
            file.save();
            ReportFile again(path());
            again.load();
            // The definition renamed in the previous block is now the only kind 3 one.
            EXPECT_EQ(again.names(3), QStringList{QStringLiteral("Б\"1\"")});
            EXPECT_TRUE(again.names(4).isEmpty());
            QByteArray expected = readAll(path());
            // The bytes from the root's end tag to the end of the file survive the cut unchanged.
            EXPECT_TRUE(expected.endsWith("</reports" + l.after));
            // The removed definition was the only one of kind 4, so its type element must be gone
            // from the bytes.
            EXPECT_FALSE(expected.contains("<type>4</type>"));
        }
    }

    // An empty root written as one tag opens up around the new element.
    writeAll(path(), decl + "\r\n<reports a=\"1\"/>\r\n");
    ReportFile file(path());
    file.load();
    file.append(added);
    file.save();
    // The save opens it into a start tag that keeps its attribute, then the definition, then a
    // written "</reports>".
    EXPECT_EQ(readAll(path()), decl + "\r\n<reports a=\"1\">" + addedBytes + "</reports>\r\n");
    // load on the same object reads the saved file again.
    file.load();
    EXPECT_EQ(file.names(4), QStringList{added.name});
}

// A file that declares UTF-8 is read as UTF-8; a save writes it in 1251, declared so.
TEST_F(ReportFileTest, AFileDeclaringUtf8IsReadAsUtf8AndWrittenIn1251)
{
    // ✓ has no place in 1251, so after a save it can only stand as a reference; the door value's
    // &gt; must read back as '>'.
    const QString body = QStringLiteral("<reports>\n<report name=\"Двери ✓\"><type>1</type>"
                                        "<periods><razd>False</razd><value>01.2024-03.2024</value></periods>"
                                        "<door_area><razd>False</razd><value>01:1: Главный &gt;</value></door_area>"
                                        "</report>\n</reports>\n");
    // Three ways to say UTF-8: a declaration, the same in lower case with single quotes, and a
    // byte-order mark before the declaration.
    const struct {
        const char *what;
        QByteArray bytes;
    } files[] = {
        {"declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body.toUtf8()},
        {"declared in lower case, single quotes", "<?xml version='1.0' encoding='utf-8' ?>\n" + body.toUtf8()},
        {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body.toUtf8()},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        writeAll(path(), f.bytes);
        ReportFile file(path());
        file.load();
        EXPECT_EQ(file.names(1), QStringList{QStringLiteral("Двери ✓")});
        const std::optional<Report> r = file.read(QStringLiteral("Двери ✓"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->doorArea, QStringList{QStringLiteral("01:1: Главный >")});

        // A copy of the read definition under another name gives a second definition whose fields
        // must match the first after the save.
        Report added = *r;
        added.name = QStringLiteral("Залы");
        file.append(added);
        file.save();
        const QByteArray written = readAll(path());
        // The save rewrites the declaration: the file now starts with one that names windows-1251
        // within its first 60 bytes.
        EXPECT_TRUE(written.startsWith("<?xml version=")) << written.left(60).toStdString();
        EXPECT_TRUE(written.left(60).contains("windows-1251")) << written.left(60).toStdString();
        // ✓ is U+2713, 10003 in decimal, so it goes in as &#10003;, while the Cyrillic letters
        // stay as single 1251 bytes.
        EXPECT_TRUE(written.contains(text::toCp1251(QStringLiteral("Двери &#10003;")))) << "1251, the rest as a reference";
        ReportFile again(path());
        again.load();
        // The existing definition keeps first place and the appended one follows.
        EXPECT_EQ(again.names(1), (QStringList{QStringLiteral("Двери ✓"), QStringLiteral("Залы")}));
        EXPECT_EQ(again.read(QStringLiteral("Залы"))->doorArea, r->doorArea);
    }

    // Bytes that are not UTF-8 in a file that declares it: damaged, and left as it is.
    const QByteArray bad = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text::toCp1251(body);
    writeAll(path(), bad);
    // load throws rather than guess at another encoding, and the file stays as it was.
    EXPECT_THROW(ReportFile(path()).load(), ReportFileError);
    EXPECT_EQ(readAll(path()), bad);
}

// A file declaring another encoding the system knows is read in it, and a save keeps it: the
// declaration as it was, the new names in that encoding, what it lacks as references.
TEST_F(ReportFileTest, AFileDeclaringAnotherEncodingIsReadAndSavedInIt)
{
    const struct {
        const char *declared;
        QString name, renamed, added;
    } cases[] = {
        {"KOI8-R", QStringLiteral("Двери"), QStringLiteral("Входы"), QStringLiteral("Залы ✓")},
        {"koi8-r", QStringLiteral("Двери"), QStringLiteral("Входы"), QStringLiteral("Залы")},
        {"ISO-8859-5", QStringLiteral("Двери"), QStringLiteral("Входы"), QStringLiteral("Залы ✓")},
        {"IBM866", QStringLiteral("Двери"), QStringLiteral("Входы"), QStringLiteral("Залы ✓")},
        {"windows-1252", QStringLiteral("Entrées"), QStringLiteral("Sorties"), QStringLiteral("Залы é")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        // The names must be known to Qt's converter; a name Qt lacks fails here rather than inside
        // ReportFile.
        QStringEncoder encoder(c.declared);
        ASSERT_TRUE(encoder.isValid());
        // The encoding is in single quotes and standalone in double quotes; startsWith(decl) below
        // requires the save to write this declaration back exactly.
        const QByteArray decl = QByteArray("<?xml version=\"1.0\" encoding='") + c.declared + "' standalone=\"yes\"?>\r\n";
        const QString body = QStringLiteral("<reports>\r\n<report name=\"%1\"><type>1</type>"
                                            "<periods><razd>False</razd><value>01.2024-03.2024</value></periods>"
                                            "<door_area><razd>False</razd><value>01:1: %1 &gt;</value></door_area>"
                                            "</report>\r\n</reports>\r\n")
                                 .arg(c.name);
        // encoder(body) gives the body in the declared encoding; hasError guards against a name
        // that the encoding cannot hold.
        const QByteArray original = decl + QByteArray(encoder(body));
        ASSERT_FALSE(encoder.hasError());
        writeAll(path(), original);

        ReportFile file(path());
        file.load();
        EXPECT_EQ(file.names(1), QStringList{c.name});
        const std::optional<Report> r = file.read(c.name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->doorArea, QStringList{QStringLiteral("01:1: ") + c.name + QStringLiteral(" >")});

        Report added = *r;
        added.name = c.added;
        file.append(added);
        // One save carries both an append and a rename of the existing definition.
        ASSERT_TRUE(file.rename(c.name, c.renamed));
        file.save();
        const QByteArray written = readAll(path());
        EXPECT_TRUE(written.startsWith(decl)) << written.left(80).toStdString();
        QStringDecoder decoder(c.declared);
        // The whole saved file must decode in the declared encoding, which shows the new names
        // were written in it and not in 1251.
        const QString text = decoder(written);
        EXPECT_FALSE(decoder.hasError());
        EXPECT_TRUE(text.contains(QStringLiteral("name=\"%1\"").arg(c.renamed))) << text.toStdString();
        QString addedAsWritten = c.added;
        // Characters the encoding lacks go in as decimal references, here ✓ in the added name.
        addedAsWritten.replace(QStringLiteral("✓"), QStringLiteral("&#10003;"));
        // 1252 has é but no Cyrillic, so each of the four letters of "Залы" becomes the reference
        // of its code point and é stays a literal. The lower-case KOI8-R row has no ✓ and goes in
        // plain.
        if (QByteArray(c.declared) == "windows-1252")
            addedAsWritten = QStringLiteral("&#1047;&#1072;&#1083;&#1099; é");
        EXPECT_TRUE(text.contains(QStringLiteral("name=\"%1\"").arg(addedAsWritten))) << text.toStdString();

        ReportFile again(path());
        again.load();
        // The renamed definition keeps first place and the added one comes second.
        EXPECT_EQ(again.names(1), (QStringList{c.renamed, c.added}));
        EXPECT_EQ(again.read(c.added)->doorArea, r->doorArea);
        EXPECT_EQ(again.read(c.renamed)->doorArea, r->doorArea);
    }
}

// A declared encoding the system cannot read (unknown, or one that does not write markup as
// ASCII does), or text that is not in the encoding declared: refused by name, the file left as
// it is, and nothing saved over it.
TEST_F(ReportFileTest, AnEncodingThatCannotBeReadIsRefusedAndTheFileLeftAsItIs)
{
    // A bare kind 1 definition; all that matters is whether its bytes can be read in the declared
    // encoding.
    const QString body = QStringLiteral("<reports><report name=\"A\"><type>1</type></report></reports>\r\n");
    const QString declaredUtf16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n");
    // Encodes text in a given Qt encoding, to make real UTF-16 files with and without a byte-order
    // mark.
    const auto utf16 = [](const QString &text, QStringConverter::Encoding encoding) {
        return QByteArray(QStringEncoder(encoding)(text));
    };
    // er71 takes the path and the encoding name; every UTF-16 case expects it with "UTF-16", even
    // those with no declaration.
    const QString wide = reports::messageTexts()(QStringLiteral("er71")).arg(path(), QStringLiteral("UTF-16"));
    // Only the Shift_JIS row expects er72, the message for bytes that are not valid in the
    // declared encoding. The other rows expect er71, for an encoding that cannot be read at all.
    const struct {
        const char *what;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"unknown", "<?xml version=\"1.0\" encoding=\"x-no-such-encoding\"?>\r\n" + body.toLatin1(),
         reports::messageTexts()(QStringLiteral("er71")).arg(path(), QStringLiteral("x-no-such-encoding"))},
        {"not written as ASCII", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + body.toLatin1(),
         reports::messageTexts()(QStringLiteral("er71")).arg(path(), QStringLiteral("UTF-16"))},
        {"bytes outside it", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n<reports><report name=\"\x81\x20\"><type>1</type></report></reports>",
         reports::messageTexts()(QStringLiteral("er72")).arg(path(), QStringLiteral("Shift_JIS"))},
        // Written in UTF-16 itself: told by the mark, or by the zero bytes of its markup.
        {"UTF-16 LE with its mark", utf16(QStringLiteral("\xFEFF") + declaredUtf16 + body, QStringConverter::Utf16LE), wide},
        {"UTF-16 BE with its mark", utf16(QStringLiteral("\xFEFF") + declaredUtf16 + body, QStringConverter::Utf16BE), wide},
        {"UTF-16 LE without a mark", utf16(declaredUtf16 + body, QStringConverter::Utf16LE), wide},
        {"UTF-16 BE without a mark", utf16(declaredUtf16 + body, QStringConverter::Utf16BE), wide},
        {"UTF-16 LE, no declaration", utf16(body, QStringConverter::Utf16LE), wide},
        {"UTF-16 BE, no declaration", utf16(body, QStringConverter::Utf16BE), wide},
    };
    // A definition to append, so that a save would have something to write if the reading went
    // through.
    Report extra;
    extra.name = QStringLiteral("Новый");
    extra.type = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path(), c.bytes);
        // Both entry points are tried: open must not treat an unreadable file as missing and write
        // a new one over it.
        for (const bool create : {false, true}) {
            ReportFile file(path());
            try {
                if (create)
                    file.open();
                else
                    file.load();
                file.append(extra);
                file.save();
                // Reached only if none of open, load, append or save threw ReportFileError.
                ADD_FAILURE() << "read";
            } catch (const ReportFileError &e) {
                EXPECT_EQ(e.message(), c.message) << e.message().toStdString();
            }
            // Whichever call failed, the bytes are still the ones written before the loop.
            EXPECT_EQ(readAll(path()), c.bytes);
        }
    }
}

// Read once: an unchanged file gives the same reading; a change made elsewhere is seen.
TEST_F(ReportFileTest, AnUnchangedFileIsNotReadAgain)
{
    writeAll(path(), readAll(kGolden));
    ReportFile file(path());
    file.load();
    Report extra;
    extra.name = QStringLiteral("Третий");
    extra.type = 2;
    extra.periods = QStringList{"01.2009-03.2009"};
    extra.doorArea = QStringList{QStringLiteral("03: Зал >")};
    file.append(extra);
    file.save();
    // A save leaves a nonzero version, which later openings are compared against.
    const quint64 saved = file.version();
    ASSERT_NE(saved, 0u);

    ReportFile second(path());
    second.open();
    // A second ReportFile on the unchanged file reports the same version; its listing and read
    // must still match what the first wrote.
    EXPECT_EQ(second.version(), saved) << "what this program wrote is known without reading it";
    EXPECT_EQ(second.names(2), QStringList{extra.name});
    EXPECT_EQ(second.read(extra.name), extra);

    // Changed by someone else, even to the same size: read again.
    QByteArray changed = readAll(path());
    // "Третий" and "Пятый!" have six characters each, one byte each in 1251, so the file keeps its
    // size; the change must be noticed by more than its length.
    changed.replace(text::toCp1251(QStringLiteral("Третий")), text::toCp1251(QStringLiteral("Пятый!")));
    writeAll(path(), changed);
    ReportFile third(path());
    third.open();
    // third reports a version different from the saved one after the outside change.
    EXPECT_NE(third.version(), saved);
    EXPECT_EQ(third.names(2), QStringList{QStringLiteral("Пятый!")});
    ReportFile fourth(path());
    fourth.open();
    // fourth, opened after third, also sees the new name, so the reading kept for the changed file
    // is the new one.
    EXPECT_EQ(fourth.names(2), QStringList{QStringLiteral("Пятый!")});
}

// Another copy puts a new file under the name between this one's opening of the file and its
// asking for the file's identity: the reading is kept under the identity of the file it read, so
// the next save goes into the new file as it is, not refused as if it had changed its contents.
TEST_F(ReportFileTest, AFileReplacedAsItIsOpenedIsReadUnderItsOwnIdentity)
{
    const QString head = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n");
    // Builds a kind 1 definition with one period under the given name.
    const auto definition = [](const QString &name) {
        return QStringLiteral("<report name=\"%1\"><type>1</type><nullValue>False</nullValue>"
                              "<periods><razd>False</razd><value>01.2009-03.2009</value></periods></report>")
            .arg(name);
    };
    // The file that load starts from has two definitions, and the replacement has neither of them.
    put(head + "<reports>\r\n" + definition(QStringLiteral("Старый отчет с длинным именем")) + "\r\n"
        + definition(QStringLiteral("Второй старый отчет")) + "\r\n</reports>\r\n");
    // The replacement holds only "Новый", encoded in 1251.
    const QByteArray replacement =
        text::toCp1251(head + "<reports>" + definition(QStringLiteral("Новый")) + "</reports>\r\n");
    // Clears the global hook when the test leaves, even after a failed ASSERT, so later tests run
    // without it.
    struct HookReset {
        ~HookReset() { reports::setOpenedHook(nullptr); }
    } reset;
    int opened = 0;
    // The hook receives the file's path once ReportFile has opened it; on its first call it swaps
    // the file under that path.
    reports::setOpenedHook([&](const QString &file) {
        // Only the first opening swaps; any later one, such as the save's, passes through.
        if (opened++ > 0)
            return;
        // As a save of another copy does it: a new file renamed over the old one.
        const QString next = dir.filePath("next.xml");
        writeAll(next, replacement);
        // rename(2) replaces the directory entry in one step; a descriptor already open on the old
        // file keeps reading the old contents.
        ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(file).constData()), 0);
    });

    ReportFile file(path());
    file.load();
    // Exactly one opening happened during load, so the swap fell inside it.
    ASSERT_EQ(opened, 1);
    Report extra;
    extra.name = QStringLiteral("Добавленный");
    extra.type = 1;
    extra.periods = QStringList{"01.2009-03.2009"};
    file.append(extra);
    try {
        // Any ReportFileError fails the test with its message instead of escaping the test body.
        file.save();
    } catch (const ReportFileError &e) {
        FAIL() << e.message().toStdString();
    }
    ReportFile fresh(path());
    fresh.load();
    // Only the replacement's definition and the appended one are in the file; the two older
    // definitions belonged to the file that was replaced.
    EXPECT_EQ(fresh.names(1), QStringList({QStringLiteral("Новый"), extra.name}));
    EXPECT_EQ(fresh.read(extra.name), extra);
}

TEST_F(ReportFileTest, GoldenDefinitionsFillTheirRecords)
{
    writeAll(path(), readAll(kGolden));
    ReportFile file(path());
    file.load();

    // Fields left unset keep a default-constructed Report's values, so the golden definition must
    // give exactly those.
    Report doors;
    doors.name = QStringLiteral("Двери за год");
    doors.type = 1;
    doors.razdPeriods = true;
    doors.periods = QStringList{"01.2008-12.2008"};
    doors.doorArea = QStringList{QStringLiteral("01:1: Главный вход >"), QStringLiteral("01:2: Боковой вход <")};
    doors.weekdays = QStringList{"1-5", "7"};
    doors.times = QStringList{"09:00-12:59"};
    EXPECT_EQ(file.read(doors.name), doors);

    // The hall definition sets the flags and last-N values that it expects to differ from a
    // default Report.
    Report halls;
    halls.name = QStringLiteral("Залы вечером");
    halls.type = 4;
    halls.nullValue = false;
    halls.nowPeriod = false;
    halls.lastMEmpty = false;
    halls.lastDValue = 14;
    halls.lastDEmpty = true;
    halls.lastDRazd = true;
    halls.doorArea = QStringList{QStringLiteral("02: Выставочный зал >")};
    halls.days = QStringList{"1-15"};
    halls.times = QStringList{"18:00-20:59"};
    EXPECT_EQ(file.read(halls.name), halls);

    // Lookup is exact: a name differing only in letter case gives an empty optional, neither a
    // match nor an error.
    EXPECT_EQ(file.read(QStringLiteral("двери за год")), std::nullopt) << "names compare exactly";
    EXPECT_EQ(file.names(1), QStringList{doors.name});
    EXPECT_EQ(file.names(4), QStringList{halls.name});
    // The golden file has no kind 2 definition, which gives an empty list.
    EXPECT_TRUE(file.names(2).isEmpty());
}

TEST_F(ReportFileTest, MissingFileIsCreatedWithTheDeclarationAndAnEmptyRoot)
{
    ReportFile file(path());
    file.open();
    // The new file is exactly the declaration, "<reports>" and "</reports>", each ending in CR LF.
    EXPECT_EQ(readAll(path()),
              QByteArray("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>\r\n"
                         "</reports>\r\n"));
    // An empty root lists no entries.
    EXPECT_TRUE(file.entries().empty());
    // load on a path with no file throws, and open is the call that makes one.
    EXPECT_THROW(ReportFile(dir.filePath("other.xml")).load(), ReportFileError) << "load never creates";
}

TEST_F(ReportFileTest, TextToBool)
{
    // Among these inputs, only "false" in any letter case, "0" and "нет" in any case read as
    // false. Everything else reads as true, even empty, "00" or " false" with a leading space.
    const std::pair<const char *, bool> cases[] = {
        {"False", false}, {"false", false}, {"FALSE", false}, {"fAlSe", false}, {"0", false},
        {"нет", false},   {"НЕТ", false},   {"Нет", false},   {"True", true},   {"1", true},
        {"", true},       {"yes", true},    {"00", true},     {" false", true}, {"да", true},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(reports::TextToBool(QString::fromUtf8(text)), expected) << text;
    // BoolToText writes the capitalized forms seen in the files.
    EXPECT_EQ(reports::BoolToText(true), "True");
    EXPECT_EQ(reports::BoolToText(false), "False");
}

TEST_F(ReportFileTest, NameRules)
{
    writeAll(path(), readAll(kGolden));
    ReportFile file(path());
    file.load();
    // 49 copies of 'Ж' and one '1' make a 50-character name unlike any existing one.
    const QString fifty = QString(49, QChar(u'Ж')) + u'1';
    // Empty and "0" are Ignored and any '&' gives Ampersand. A name held by a definition of any
    // kind gives InUse, while a change of letter case or a trailing space makes a new name.
    const struct {
        QString name;
        NameCheck expected;
    } cases[] = {
        {"", NameCheck::Ignored},
        {"0", NameCheck::Ignored},
        {"A&B", NameCheck::Ampersand},
        {"&", NameCheck::Ampersand},
        {QStringLiteral("Двери за год"), NameCheck::InUse},
        {QStringLiteral("Залы вечером"), NameCheck::InUse},      // another kind counts too
        {QStringLiteral("двери за год"), NameCheck::Ok},         // letter case counts
        {QStringLiteral("Двери за год "), NameCheck::Ok},
        {fifty, NameCheck::Ok},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file.checkNewName(c.name), c.expected) << c.name.toStdString();

    // A 50-character name is kept whole through the file.
    ASSERT_TRUE(file.rename(QStringLiteral("Двери за год"), fifty));
    file.save();
    ReportFile again(path());
    again.load();
    EXPECT_EQ(again.names(1), QStringList{fifty});
    EXPECT_EQ(again.read(fifty)->name.size(), 50);
}

TEST_F(ReportFileTest, RenameKeepsThePlaceAndRemoveTakesTheFirstOfTheName)
{
    writeAll(path(), readAll(kGolden));
    ReportFile file(path());
    file.load();
    Report extra;
    extra.name = QStringLiteral("Третий");
    extra.type = 1;
    extra.periods = QStringList{"01.2009-03.2009"};
    // The appended kind 1 definition goes after the golden's kind 1 one.
    file.append(extra);
    // A renamed definition keeps its place, so "Первый" lists before "Третий".
    ASSERT_TRUE(file.rename(QStringLiteral("Двери за год"), QStringLiteral("Первый")));
    // Renaming a name that is not there returns false and changes nothing.
    EXPECT_FALSE(file.rename(QStringLiteral("Нет такого"), QStringLiteral("x")));
    file.save();

    ReportFile again(path());
    again.load();
    EXPECT_EQ(again.names(1), (QStringList{QStringLiteral("Первый"), QStringLiteral("Третий")}));
    ASSERT_TRUE(again.remove(QStringLiteral("Первый")));
    // The second removal finds nothing and returns false.
    EXPECT_FALSE(again.remove(QStringLiteral("Первый")));
    EXPECT_EQ(again.names(1), QStringList{QStringLiteral("Третий")});
    // Removing the kind 1 definition leaves the kind 4 one.
    EXPECT_EQ(again.names(4), QStringList{QStringLiteral("Залы вечером")});
}

TEST_F(ReportFileTest, DamagedFileIsReportedByNameAndLeftAsItIs)
{
    // The file breaks off in the middle of an end tag.
    const QByteArray damaged = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n"
                               "<reports>\r\n  <report name=\"x\">\r\n    <type>1</ty";
    // The inputs are a cut-off file, a root other than reports, and an empty file; open must not
    // take the empty one for a missing file and write the skeleton.
    for (const QByteArray &bytes : {damaged, QByteArray("<other/>\r\n"), QByteArray()}) {
        writeAll(path(), bytes);
        ReportFile file(path());
        try {
            file.open();
            ADD_FAILURE() << "no error for " << bytes.toStdString();
        } catch (const ReportFileError &e) {
            // The message must hold the file's path.
            EXPECT_TRUE(e.message().contains(path())) << e.message().toStdString();
        }
        // open leaves each damaged file's bytes as they were.
        EXPECT_EQ(readAll(path()), bytes);
    }
}

TEST_F(ReportFileTest, ValuesOffTheirFormsAreRefusedOnReading)
{
    // The unchanged body reads, so each case below fails only because of its own change.
    put(withTimes("18:00-20:59"));
    {
        ReportFile file(path());
        file.load();
        ASSERT_TRUE(file.read(QStringLiteral("Вечер")));
    }
    // The values: a time that closes its quote and adds an OR clause, the same in a range, and a
    // hall entry doing likewise. Also a door entry in a kind 4 definition, weekdays joined by ';',
    // day 32, a type that is not a number or is 9, and lastM values "2a" and 0.
    const struct {
        const char *name;
        QString body;
    } cases[] = {
        {"hostile time", withTimes("00:00') OR (1=1")},
        {"hostile time range", withTimes("00:00-23:59') OR (1=1")},
        {"hostile hall", withTimes("18:00").replace(QStringLiteral("02: Зал &gt;"), "02' OR 1=1 --: x &gt;")},
        {"door form in a hall report", withTimes("18:00").replace(QStringLiteral("02: Зал &gt;"), "01:1: x &gt;")},
        {"weekday", withTimes("18:00").replace("<times>", "<weekdays><value>1;7</value></weekdays><times>")},
        {"day", withTimes("18:00").replace("<times>", "<days><value>32</value></days><times>")},
        {"kind not a number", withTimes("18:00").replace("<type>4</type>", "<type>x</type>")},
        {"kind out of range", withTimes("18:00").replace("<type>4</type>", "<type>9</type>")},
        {"count not a number", withTimes("18:00").replace("<value>2</value>", "<value>2a</value>")},
        {"count out of range", withTimes("18:00").replace("<value>2</value>", "<value>0</value>")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.body);
        ReportFile file(path());
        file.load();
        // read checks the values it takes out and throws on any off its form.
        EXPECT_THROW(file.read(QStringLiteral("Вечер")), ReportFileError);
        // The listing records whatever kind the file gives; for the two type cases that is not 4,
        // so names is asked for the kind that entries reports.
        EXPECT_EQ(file.names(file.entries().front().kind), QStringList{QStringLiteral("Вечер")})
            << "listing still works";
    }
}

TEST_F(ReportFileTest, UnknownElementsAndCharactersOutsideTheCodePageSurvive)
{
    // An element the reader does not know, with an attribute and a child, goes in before times.
    put(withTimes("18:00").replace("<times>", "<future a=\"1\"><x>y</x></future><times>"));
    ReportFile file(path());
    file.load();
    ASSERT_TRUE(file.rename(QStringLiteral("Вечер"), QStringLiteral("Вечер ✓")));
    file.save();
    const QByteArray bytes = readAll(path());
    // The unknown element survives the rename byte for byte, and ✓ is written as a reference.
    EXPECT_TRUE(bytes.contains("<future a=\"1\">")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("&#10003;"));
    ReportFile again(path());
    again.load();
    EXPECT_EQ(again.names(4), QStringList{QStringLiteral("Вечер ✓")});
}

// The chain's sites: written only when chosen or split by (after the lists, razd first, one site
// each), read back as written whatever their characters, kept through a rename and a reopening; a
// definition without them is written as before, and one of an earlier version reads as before.
TEST_F(ReportFileTest, TheChainsSitesGoInAndComeBackAsWritten)
{
    // Builds a minimal Report per kind: periods for kinds 1 and 2, a door entry for 1 and 3, and a
    // hall entry otherwise.
    const auto kind = [](qint16 type) {
        Report r;
        r.type = type;
        if (type == 1 || type == 2)
            r.periods = QStringList{"01.2025-03.2025"};
        r.doorArea = QStringList{type == 1 || type == 3 ? QStringLiteral("01:1: Вход >") : QStringLiteral("02: Зал <")};
        return r;
    };
    // The rows cover no sites, chosen sites, a split with no site named, and both together. They
    // also cover markup characters escaped in element text (<, > and & but not quotes), Cyrillic
    // and blanks kept as they are, ✓ as a reference, and the occupancy kind.
    const struct {
        const char *what;
        qint16 type;
        QStringList sites;
        bool razd;
        QString markup;      // the end of the definition as written, empty: no sites at all
    } cases[] = {
        {"none: as before", 3, {}, false, ""},
        {"chosen", 1, {"north", "south"}, false, "<sites><razd>False</razd><site>north</site><site>south</site></sites></report>"},
        {"split, every site", 4, {}, true, "<sites><razd>True</razd></sites></report>"},
        {"split and chosen", 2, {"east"}, true, "<sites><razd>True</razd><site>east</site></sites></report>"},
        {"markup characters", 3, {"a<b>&c", "\"q\" 'x'"}, false,
         "<site>a&lt;b&gt;&amp;c</site><site>\"q\" 'x'</site></sites></report>"},
        {"Cyrillic, blanks and outside 1251", 4, {QStringLiteral("Филиал №1"), QStringLiteral(" Юг "), QStringLiteral("✓")}, true,
         QStringLiteral("<site>Филиал №1</site><site> Юг </site><site>&#10003;</site></sites></report>")},
        {"occupancy", reports::kOccupancyKind, {"north"}, false,
         QStringLiteral("<door_area><razd>False</razd><value>02: Зал &lt;</value></door_area><sites><razd>False</razd><site>north</site></sites></report>")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path());
        Report r = kind(c.type);
        r.name = QStringLiteral("Филиалы");
        r.sites = c.sites;
        r.razdSites = c.razd;
        // Occupancy gets a hall entry with '<', whatever kind() chose for its number.
        if (c.type == reports::kOccupancyKind)
            r.doorArea = QStringList{QStringLiteral("02: Зал <")};
        const QString markup = reports::definitionMarkup(r);
        // A <sites> group appears in the markup exactly when the row expects one.
        EXPECT_EQ(markup.contains(QLatin1String("<sites>")), !c.markup.isEmpty()) << markup.toStdString();
        // A row whose expected end holds a numeric reference is compared only against the saved
        // bytes below.
        if (!c.markup.isEmpty() && !c.markup.contains(QLatin1String("&#"))) {
            EXPECT_TRUE(markup.endsWith(c.markup)) << markup.toStdString();
        }
        // With no sites and no split, the markup must equal that of the same Report with its site
        // list cleared.
        if (c.markup.isEmpty()) {
            // byte for byte what a definition without sites always was
            Report plain = r;
            plain.sites.clear();
            EXPECT_EQ(markup, reports::definitionMarkup(plain));
        }
        ReportFile file(path());
        file.open();
        file.append(r);
        file.save();
        const QByteArray bytes = readAll(path());
        if (!c.markup.isEmpty()) {
            // Compared as 1251 bytes; a failure shows the file decoded back to text.
            EXPECT_TRUE(bytes.contains(text::toCp1251(c.markup))) << text::fromCp1251(bytes).toStdString();
        } else {
            EXPECT_FALSE(bytes.contains("<sites>"));
        }
        ReportFile again(path());
        again.load();
        // The whole Report, sites and razdSites included, reads back equal.
        EXPECT_EQ(again.read(r.name), r);
        ASSERT_TRUE(again.rename(r.name, QStringLiteral("Другое")));
        again.save();
        ReportFile third(path());
        third.load();
        const std::optional<Report> renamed = third.read(QStringLiteral("Другое"));
        ASSERT_TRUE(renamed);
        // Sites and razdSites survive a rename, a save and a new reading.
        EXPECT_EQ(renamed->sites, c.sites);
        EXPECT_EQ(renamed->razdSites, c.razd);
    }

    // Read in any order, the first group counting; within it an element it does not know passed
    // over, and a value is not a site.
    put(withTimes("18:00").replace("<type>", "<sites><site>b</site><razd>1</razd><value>x</value><other/><site>a</site></sites>"
                                             "<sites><site>second</site></sites><type>"));
    // The first sites group counts even though it stands before type: b and a in document order,
    // razd "1" as true. The value and the unknown element are passed over, and the second sites
    // group is ignored.
    ReportFile odd(path());
    odd.load();
    const std::optional<Report> read = odd.read(QStringLiteral("Вечер"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sites, (QStringList{"b", "a"}));
    EXPECT_TRUE(read->razdSites);

    // Definitions of earlier versions have no sites: every site, no split.
    writeAll(path(), readAll(kGolden));
    ReportFile golden(path());
    golden.load();
    for (const ReportFile::Entry &e : golden.entries()) {
        const std::optional<Report> g = golden.read(e.name);
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->sites.isEmpty());
        EXPECT_FALSE(g->razdSites);
    }
}

// A file of many definitions, read in several chunks: every name and kind as written, a
// definition read from its own bytes, and a save that changes only its own bytes.
TEST_F(ReportFileTest, ALargeFileIsListedWholeAndChangedInPlace)
{
    QByteArray bytes = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>\r\n";
    // The ASSERT below requires the built file to exceed 3 << 20 = 3,145,728 bytes.
    const int count = 12000;   // about 3 MB
    for (int i = 0; i < count; ++i) {
        // Even i gives kind 1 with a door entry and odd i gives kind 2 with a hall entry, so kind
        // = i % 2 + 1; for example, i = 7 gives 2.
        bytes += text::toCp1251(QStringLiteral("  <report name=\"Отчет %1\">\r\n    <type>%2</type>\r\n"
                                               "    <periods><razd>False</razd><value>01.2024-02.2024</value></periods>\r\n"
                                               "    <door_area><razd>False</razd><value>%3</value>"
                                               "</door_area>\r\n    <times><razd>True</razd><value>08:00-20:59</value></times>\r\n"
                                               "  </report>\r\n")
                                    .arg(i)
                                    .arg(i % 2 + 1)
                                    .arg(i % 2 ? QStringLiteral("02: Зал у входа &lt;") : QStringLiteral("01:1: Главный вход с улицы &gt;")));
    }
    bytes += "</reports>\r\n";
    ASSERT_GT(bytes.size(), 3 << 20);
    writeAll(path(), bytes);
    ReportFile file(path());
    file.load();
    const std::vector<ReportFile::Entry> all = file.entries();
    // The listing has every definition, in file order and with its kind.
    ASSERT_EQ(all.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(all[size_t(i)].name, QStringLiteral("Отчет %1").arg(i));
        ASSERT_EQ(all[size_t(i)].kind, i % 2 + 1);
    }
    // Reads the first definition, one in the middle and the last, which lie far apart in the file.
    for (const int i : {0, 4321, count - 1}) {
        const std::optional<Report> r = file.read(QStringLiteral("Отчет %1").arg(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->type, i % 2 + 1);
        EXPECT_EQ(r->times, QStringList{"08:00-20:59"});
        EXPECT_TRUE(r->razdTimes);
    }
    // A rename in the middle and the removal of the last definition go into one save.
    ASSERT_TRUE(file.rename(QStringLiteral("Отчет 7000"), QStringLiteral("Седьмая тысяча")));
    ASSERT_TRUE(file.remove(QStringLiteral("Отчет 11999")));
    file.save();
    QByteArray expected = bytes;
    const QByteArray last = text::toCp1251(QStringLiteral("  <report name=\"Отчет 11999\">"));
    // cutFrom skips the two indent spaces, which stay in the file.
    const qsizetype cutFrom = expected.indexOf(last) + 2;
    // Removes up to and including the 9 bytes of "</report>" but not the CR LF after them, so a
    // line of two spaces is left where the definition stood.
    expected.remove(cutFrom, expected.indexOf("</report>", cutFrom) + 9 - cutFrom);
    // The quotes in the search keep the match to the one attribute value.
    expected.replace(text::toCp1251(QStringLiteral("\"Отчет 7000\"")), text::toCp1251(QStringLiteral("\"Седьмая тысяча\"")));
    EXPECT_EQ(readAll(path()), expected);
    ReportFile again(path());
    again.load();
    EXPECT_EQ(again.entries().size(), size_t(count - 1));
    EXPECT_EQ(again.read(QStringLiteral("Седьмая тысяча"))->type, 1);
}

// Changes made on a reading of the file go into the file as it is when it is saved: a definition
// added elsewhere in the meantime stays.
TEST_F(ReportFileTest, ChangesGoIntoTheFileAsItIsWhenSaved)
{
    writeAll(path(), readAll(kGolden));
    ReportFile file(path());
    file.load();
    // The rename is held in this reading and not yet saved.
    ASSERT_TRUE(file.rename(QStringLiteral("Залы вечером"), QStringLiteral("Залы")));

    // other reads before file's save and saves its own addition first.
    ReportFile other(path());
    other.load();
    Report extra;
    extra.name = QStringLiteral("Чужой");
    extra.type = 1;
    extra.periods = QStringList{"01.2009-03.2009"};
    other.append(extra);
    other.save();

    // file's save goes into the file that now holds "Чужой", which must stay.
    file.save();
    ReportFile again(path());
    again.load();
    // Both changes are present: the other copy's addition in kind 1 and this copy's rename in kind
    // 4.
    EXPECT_EQ(again.names(1), (QStringList{QStringLiteral("Двери за год"), QStringLiteral("Чужой")}));
    EXPECT_EQ(again.names(4), QStringList{QStringLiteral("Залы")});
}

// A definition is read from its own bytes; when those do not stand alone (an entity the file
// declares) or the file changed since it was listed, it is read from the whole file instead.
TEST_F(ReportFileTest, ADefinitionIsReadWhenItsBytesDoNotStandAlone)
{
    // The hall value uses &hall;, which the DTD declares, so the definition's bytes cannot be read
    // on their own.
    put(QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n"
                       "<!DOCTYPE reports [<!ENTITY hall \"02: Зал\">]>\r\n"
                       "<reports><report name=\"Вечер\"><type>4</type>"
                       "<lastM><razd>False</razd><value>2</value><empty>True</empty></lastM>"
                       "<door_area><razd>False</razd><value>&hall; &gt;</value></door_area></report></reports>\r\n"));
    ReportFile file(path());
    file.load();
    const std::optional<Report> r = file.read(QStringLiteral("Вечер"));
    ASSERT_TRUE(r);
    // The entity comes out expanded, so this read went through the whole file.
    EXPECT_EQ(r->doorArea, QStringList{QStringLiteral("02: Зал >")});

    // Changed after the listing: a definition put in front moves every other.
    writeAll(path(), readAll(kGolden));
    ReportFile listed(path());
    listed.load();
    // listed took its places from the golden bytes; the definition put in front shifts every later
    // byte.
    QByteArray moved = readAll(kGolden);
    moved.replace("<reports>", "<reports><report name=\"first\"><type>1</type></report>");
    writeAll(path(), moved);
    const std::optional<Report> halls = listed.read(QStringLiteral("Залы вечером"));
    ASSERT_TRUE(halls);
    // The right values come out despite the shift, so the change since the listing was seen.
    EXPECT_EQ(halls->lastDValue, 14);
    EXPECT_EQ(halls->doorArea, QStringList{QStringLiteral("02: Выставочный зал >")});
}

namespace {

// What a reader in a fresh process sees: every definition in file order, each as read() gives
// it (or only that it was refused). Read from a copy under a new name, which no reading of this
// process knows.
struct Seen {
    QString name;
    int kind = 0;
    std::optional<Report> report;
    bool refused = false;
    // The defaulted == compares name, kind, report and refused, so any field changed in any
    // definition fails a comparison of readings.
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> freshRead(const QString &path)
{
    // The counter gives each copy a name unique within the run: fresh1.xml, fresh2.xml and so on.
    static int copies = 0;
    const QString copy = QFileInfo(path).absolutePath() + QStringLiteral("/fresh%1.xml").arg(++copies);
    // QFile::copy does not overwrite an existing file, so the copy would fail if a name came round
    // again.
    EXPECT_TRUE(QFile::copy(path, copy));
    std::vector<Seen> seen;
    ReportFile file(copy);
    // A load failure goes to the caller; only failures of read are recorded as refused.
    file.load();
    for (const ReportFile::Entry &e : file.entries()) {
        Seen s{e.name, e.kind, std::nullopt, false};
        try {
            s.report = file.read(e.name);
        } catch (const ReportFileError &) {
            s.refused = true;
        }
        seen.push_back(s);
    }
    // The copy is removed, so directory listings checked afterwards hold only the test's own
    // files.
    QFile::remove(copy);
    return seen;
}

// Flattens names, kinds and refusals into one line for failure messages.
std::string describe(const std::vector<Seen> &seen)
{
    std::string out;
    for (const Seen &s : seen)
        out += "[" + s.name.toStdString() + " kind " + std::to_string(s.kind) + (s.refused ? " refused" : "") + "] ";
    return out;
}

} // namespace

// Layouts that a hand or another program may give the file, each changed by an append, a rename
// and a removal: the save writes a file in which a fresh reader finds the change made and every
// other definition as it was, or it writes nothing and says why.
TEST_F(ReportFileTest, OddLayoutsSurviveEverySave)
{
    const QString decl1251 = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>");
    const QString declUtf8 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    const QString a = QStringLiteral("<report name=\"A\"><type>3</type><lastM><value>2</value></lastM>"
                                     "<door_area><value>01:1: x &gt;</value></door_area></report>");
    const QString b = QStringLiteral("<report name=\"Б\"><type>1</type><periods><value>01.2024-02.2024</value></periods>"
                                     "<door_area><value>01:2: Вход &lt;</value></door_area></report>");
    // The attribute's quotes are written as &#34;, so the definition fits inside the entity's
    // double-quoted value.
    const QString entityDef = QStringLiteral("<report name=&#34;E&#34;><type>2</type>"
                                             "<periods><value>01.2024-02.2024</value></periods></report>");
    // How a layout's text is encoded before writing; Utf8Bom puts the bytes EF BB BF in front.
    enum class Enc { Cp1251, Utf8, Utf8Bom };
    // Each layout hides text that looks like markup, such as "<report" or "</reports>", in CDATA,
    // comments, processing instructions, attributes or the DTD. In the DTD layout, definition E
    // comes from the entity &whole; and is locked.
    const struct {
        const char *what;
        QString text;
        Enc encoding;
        QStringList locked;   // definitions a save may not change (they come from an entity)
        bool staysUtf8 = false;   // characters outside 1251 where no reference can stand
    } layouts[] = {
        {"CDATA in a value and in the root before its end tag",
         decl1251 + "\r\n<reports>\r\n" + QString(a).replace("01:1: x &gt;", "<![CDATA[01:1: x >]]>") + "\r\n" + b
             + "<![CDATA[<report name=\"C\"></report>]]></reports>\r\n",
         Enc::Cp1251, {}},
        {"CDATA right after a definition",
         decl1251 + "<reports>" + a + "<![CDATA[ ]]>" + b + "<![CDATA[]]></reports>", Enc::Cp1251, {}},
        {"comments holding markup",
         decl1251 + "\r\n<!-- <reports> -->\r\n<reports><!-- <report name=\"C\"> -->" + a
             + "<!--</report>-->" + QString(b).replace("<type>", "<!-- > --><type>") + "<!-- </reports> --></reports>\r\n",
         Enc::Cp1251, {}},
        {"processing instructions",
         decl1251 + "\r\n<?keep <reports>?>\r\n<reports><?pi <report name=\"C\">?>" + a
             + QString(b).replace("<type>", "<?x ?><type>") + "<?pi ></reports>?></reports>\r\n<?after?>\r\n",
         Enc::Cp1251, {}},
        {"attributes holding markup characters",
         decl1251 + "\r\n<reports note='x>\"/>'>\r\n" + QString(a).replace("<report ", "<report note='a>b\"c/>' ") + "\r\n"
             + QString(b).replace("<report name=\"Б\">", "<report\r\n  name = 'Б'\r\n>") + "\r\n<report name=\"E\"/>\r\n</reports >\r\n",
         Enc::Cp1251, {}},
        {"a DTD with entities, one of them a whole definition",
         decl1251 + "\r\n<!DOCTYPE reports [\r\n  <!ENTITY x \"01:1: x\">\r\n  <!-- ]> ' -->\r\n  <?pi ]>?>\r\n"
             "  <!ENTITY whole \"" + entityDef + "\">\r\n]>\r\n<reports>\r\n"
             + QString(a).replace("01:1: x &gt;", "&x; &gt;") + "\r\n&whole;\r\n" + b + "\r\n</reports>\r\n",
         Enc::Cp1251, {"E"}},
        {"UTF-8 with a byte-order mark, a comment outside the code page",
         declUtf8 + "\n<!-- ✓ 漢字 -->\n<reports>\n" + QString(a).replace("name=\"A\"", "name=\"A ✓\"") + "\n" + b
             + "\n</reports>\n",
         Enc::Utf8Bom, {}, true},
        {"UTF-8 without a byte-order mark, element names outside the code page",
         declUtf8 + "\n<reports>\n<未知 属性=\"✓\">x</未知>\n" + QString(a).replace("<lastM>", "<未知>✓</未知><lastM>") + "\n" + b
             + "\n</reports>\n",
         Enc::Utf8, {}, true},
        {"UTF-8 that fits the code page",
         declUtf8 + "\n<reports>\n" + QString(a).replace("name=\"A\"", "name=\"A ✓\"") + "\n" + b + "\n</reports>\n",
         Enc::Utf8, {}},
        {"CR LF and tabs", decl1251 + "\r\n<reports>\r\n\t" + a + "\r\n\t" + b + "\r\n</reports>\r\n", Enc::Cp1251, {}},
    };
    // The name's ✓ needs a reference in 1251, or forces a UTF-8 file to stay UTF-8.
    Report added;
    added.name = QStringLiteral("Новый ✓");
    added.type = 4;
    added.doorArea = QStringList{QStringLiteral("02: Зал >")};

    for (const auto &l : layouts) {
        SCOPED_TRACE(l.what);
        QByteArray original;
        if (l.encoding == Enc::Cp1251)
            original = text::toCp1251(l.text);
        else
            original = (l.encoding == Enc::Utf8Bom ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + l.text.toUtf8();
        writeAll(path(), original);
        // The fresh reading of the untouched file is what each case's result is compared with.
        const std::vector<Seen> before = freshRead(path());
        ASSERT_GE(before.size(), 2u) << describe(before);

        enum class Op { Append, Rename, Remove };
        struct Case {
            Op op;
            QString target;
        };
        // One append, plus a rename and a removal of every definition the fresh reader found.
        std::vector<Case> cases{{Op::Append, {}}};
        for (const Seen &s : before) {
            cases.push_back({Op::Rename, s.name});
            cases.push_back({Op::Remove, s.name});
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.op == Op::Append ? "append" : c.op == Op::Rename ? "rename " : "remove ")
                         + c.target.toStdString());
            // Every case starts again from the original bytes, so changes do not pile up.
            writeAll(path(), original);
            std::vector<Seen> expected = before;
            const QString newName = QStringLiteral("Переименован ✓");
            ReportFile file(path());
            file.load();
            switch (c.op) {
            case Op::Append:
                file.append(added);
                // An appended definition is expected last, reading back equal to added.
                expected.push_back({added.name, added.type, added, false});
                break;
            case Op::Rename: {
                ASSERT_TRUE(file.rename(c.target, newName));
                // A rename is expected in place; the Report's name follows only where the
                // definition was readable.
                const auto at = std::find_if(expected.begin(), expected.end(), [&](const Seen &s) { return s.name == c.target; });
                at->name = newName;
                if (at->report)
                    at->report->name = newName;
                break;
            }
            case Op::Remove:
                ASSERT_TRUE(file.remove(c.target));
                expected.erase(std::find_if(expected.begin(), expected.end(), [&](const Seen &s) { return s.name == c.target; }));
                break;
            }
            // Only a change aimed at a locked definition is to be refused; an append targets none.
            const bool locked = l.locked.contains(c.target);
            try {
                file.save();
                // Reached after a save went through, which is wrong only when the target is
                // locked.
                EXPECT_FALSE(locked) << "a definition that comes from an entity was changed";
            } catch (const ReportFileError &e) {
                EXPECT_TRUE(locked) << e.message().toStdString();
                EXPECT_TRUE(e.message().contains(c.target)) << e.message().toStdString();
                // A refusal must leave the original bytes.
                EXPECT_EQ(readAll(path()), original) << "a refused save writes nothing";
                continue;
            }
            // A UTF-8 file goes into 1251 only where nothing but references stand for what it lacks.
            const QByteArray written = readAll(path());
            if (l.encoding != Enc::Cp1251) {
                // A UTF-8 file is rewritten under a windows-1251 declaration unless it holds
                // characters outside 1251 where no reference can stand, as in a comment or an
                // element name.
                EXPECT_EQ(written.left(80).contains("windows-1251"), !l.staysUtf8) << written.left(80).toStdString();
                // A file that stays UTF-8 keeps its byte-order mark if it had one; one rewritten
                // in 1251 loses it.
                EXPECT_EQ(written.startsWith("\xEF\xBB\xBF"), l.staysUtf8 && l.encoding == Enc::Utf8Bom);
            }
            std::vector<Seen> after;
            try {
                // A saved file that no longer loads is reported with its bytes, and the loop moves
                // on.
                after = freshRead(path());
            } catch (const ReportFileError &e) {
                ADD_FAILURE() << "the saved file does not read: " << e.message().toStdString() << "\n"
                              << readAll(path()).toStdString();
                continue;
            }
            // After each change, every other definition must read as before and the change must be
            // there.
            EXPECT_EQ(after, expected) << describe(after) << "\n" << readAll(path()).toStdString();
        }
    }
}

// Two copies of the program on one file: each save checks its changes against the file as it is
// then; a definition the other copy removed, or a name it has taken meanwhile, is said and
// nothing is written.
TEST_F(ReportFileTest, TwoCopiesOnOneFileNeitherLoseNorDoubleADefinition)
{
    const QString doors = QStringLiteral("Двери за год"), halls = QStringLiteral("Залы вечером");
    const QString shared = QStringLiteral("Общий");
    Report extra;
    extra.name = shared;
    extra.type = 1;
    extra.periods = QStringList{"01.2009-03.2009"};
    // er57 takes the definition's name and the path; er13 is compared as it stands.
    const QString gone = reports::messageTexts()(QStringLiteral("er57"));
    const QString inUse = reports::messageTexts()(QStringLiteral("er13"));
    ASSERT_FALSE(gone.isEmpty());
    ASSERT_FALSE(inUse.isEmpty());

    const struct {
        const char *what;
        std::function<void(ReportFile &)> other;   // saved first
        std::function<void(ReportFile &)> mine;    // on a reading made before the other's save
        QString message;
    } cases[] = {
        {"rename of a definition the other removed", [&](ReportFile &f) { f.remove(halls); },
         [&](ReportFile &f) { f.rename(halls, QStringLiteral("Новое")); }, gone.arg(halls, path())},
        {"removal of a definition the other removed", [&](ReportFile &f) { f.remove(halls); },
         [&](ReportFile &f) { f.remove(halls); }, gone.arg(halls, path())},
        {"rename of a definition the other renamed", [&](ReportFile &f) { f.rename(halls, QStringLiteral("Их")); },
         [&](ReportFile &f) { f.rename(halls, QStringLiteral("Мои")); }, gone.arg(halls, path())},
        {"both add the same name", [&](ReportFile &f) { f.append(extra); }, [&](ReportFile &f) { f.append(extra); }, inUse},
        {"rename to a name the other added", [&](ReportFile &f) { f.append(extra); },
         [&](ReportFile &f) { f.rename(doors, shared); }, inUse},
        {"add a name the other gave by a rename", [&](ReportFile &f) { f.rename(doors, shared); },
         [&](ReportFile &f) { f.append(extra); }, inUse},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the golden file, and both copies read it before either saves.
        writeAll(path(), readAll(kGolden));
        ReportFile other(path());
        other.load();
        ReportFile mine(path());
        mine.load();
        c.other(other);
        // other saves first, while mine still holds the reading made before that save.
        other.save();
        const QByteArray afterOther = readAll(path());
        c.mine(mine);
        try {
            // mine's save checks its change against the file as it is now and must refuse.
            mine.save();
            ADD_FAILURE() << "saved over the other copy's change";
        } catch (const ReportFileError &e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // After the refusal the file holds exactly what other saved.
        EXPECT_EQ(readAll(path()), afterOther) << "nothing written";
        const std::vector<Seen> seen = freshRead(path());
        QStringList names;
        for (const Seen &s : seen)
            names << s.name;
        // No name appears twice: the set of names is as large as the list.
        EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size()) << describe(seen);
    }
}

// Two real processes, each saving new definitions into one file as fast as it can, starting
// from a missing file: every save that says it is done is in the file exactly once, every other
// one was refused with its message. Waiting as long as it takes, none is refused; trying once,
// a refused save leaves nothing behind.
TEST_F(ReportFileTest, TwoProcessesSavingAtOnceLoseNothing)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer cannot follow the start of another program";
    // 150 saves per process; the wait, first 60000 then 0, goes to the helper as its lock wait.
    const int count = 150;
    for (const int wait : {60000, 0}) {
        SCOPED_TRACE("lock wait " + std::to_string(wait) + " ms");
        QFile::remove(path());
        QProcess copies[2];
        for (int i = 0; i < 2; ++i) {
            copies[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The helper, built at OVI_REPORTXML_SAVER, gets the path, a name prefix "Копия0" or
            // "Копия1", the count and the wait.
            copies[i].start(QStringLiteral(OVI_REPORTXML_SAVER),
                            {path(), QStringLiteral("Копия%1").arg(i), QString::number(count), QString::number(wait)});
        }
        for (QProcess &p : copies) {
            ASSERT_TRUE(p.waitForStarted(testsupport::eventLimitMs));
            // Reads until a whole line has come; the helper's "ready" must arrive before either is
            // told to start.
            while (!p.canReadLine())
                ASSERT_TRUE(p.waitForReadyRead(testsupport::eventLimitMs));
            ASSERT_EQ(p.readLine(), "ready\n");
        }
        for (QProcess &p : copies) {
            // "go" goes to both only after both are ready, so their saves overlap.
            p.write("go\n");
            ASSERT_TRUE(p.waitForBytesWritten(testsupport::eventLimitMs));
        }
        QStringList saved, refused;
        const QString busy = reports::messageTexts()(QStringLiteral("er70")).arg(path());
        for (QProcess &p : copies) {
            // Allows up to 300000 ms for the 300 saves, waits included.
            ASSERT_TRUE(p.waitForFinished(300000));
            ASSERT_EQ(p.exitCode(), 0);
            // Each output line is "saved <name>" or a refusal. A refusal's first tab-separated
            // field holds the name after an eight-character prefix, and the er70 message follows
            // the tab.
            for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
                if (line.startsWith(QStringLiteral("saved ")))
                    saved << line.mid(6);
                else {
                    EXPECT_EQ(line.section(u'\t', 1), busy) << line.toStdString();
                    refused << line.section(u'\t', 0, 0).mid(8);
                }
            }
        }
        // 2 * 150 = 300 saves, each either reported done or refused.
        EXPECT_EQ(saved.size() + refused.size(), 2 * count);
        if (wait > 0) {
            // With a long wait, every save gets the lock in time.
            EXPECT_EQ(refused, QStringList());
        }
        QStringList inFile;
        for (const Seen &seen : freshRead(path())) {
            // Every definition in the resulting file must read.
            EXPECT_FALSE(seen.refused) << seen.name.toStdString();
            inFile << seen.name;
        }
        QStringList lost, twice;
        for (const QString &name : saved) {
            if (inFile.count(name) == 0)
                lost << name;
            else if (inFile.count(name) > 1)
                twice << name;
        }
        EXPECT_EQ(lost, QStringList()) << inFile.size() << " of " << saved.size() << " saved definitions in the file";
        EXPECT_EQ(twice, QStringList());
        for (const QString &name : refused)
            EXPECT_FALSE(inFile.contains(name)) << name.toStdString();
        // With none lost and none doubled, the file holds as many definitions as saves reported
        // done; refused ones are absent.
        EXPECT_EQ(inFile.size(), saved.size());
        // A save's temporary files match ".report.xml.*.tmp" beside the file, and none may remain.
        const QStringList left = QDir(dir.path()).entryList({QStringLiteral(".report.xml.*.tmp")}, QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, QStringList()) << "temporary files left";
    }
}

// While another copy holds the file, a save (and the making of a missing file) waits its time,
// then says why and writes nothing; once the other copy is done, the same save goes in.
TEST_F(ReportFileTest, ASaveWhileAnotherCopyHoldsTheFileWritesNothing)
{
    const QString busy = reports::messageTexts()(QStringLiteral("er70"));
    ASSERT_FALSE(busy.isEmpty());
    struct ShortWait {
        // setLockWait is static, so the short wait holds for every ReportFile until the destructor
        // puts 5000 back.
        ShortWait() { ReportFile::setLockWait(50); }
        ~ShortWait() { ReportFile::setLockWait(5000); }
    } shortWait;
    struct Holder {
        explicit Holder(const QString &file)
        {
            // Opens the lock file as another copy would, making it if needed.
            fd = ::open(QFile::encodeName(ReportFile::lockPath(file)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            // A zeroed flock with SEEK_SET and a length of 0 covers the whole file.
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // F_OFD_SETLK takes an open-file-description lock, which conflicts with locks taken
            // through any other opening of the file, even in this process. It does not wait; if
            // the lock is busy, held stays false.
            held = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
        }
        // Closing the descriptor drops the lock.
        ~Holder() { ::close(fd); }
        int fd = -1;
        bool held = false;
    };
    // The lock file sits beside the file, named by a dot, the file's name and ".lock".
    EXPECT_EQ(ReportFile::lockPath(path()), dir.filePath(QStringLiteral(".report.xml.lock")));

    {
        Holder other(path());
        ASSERT_TRUE(other.held);
        ReportFile missing(path());
        try {
            // Making a missing file needs the lock too.
            missing.open();
            ADD_FAILURE() << "made the file under the other copy's lock";
        } catch (const ReportFileError &e) {
            // er70 takes the path.
            EXPECT_EQ(e.message(), busy.arg(path()));
        }
        // Nothing was made under the held lock.
        EXPECT_FALSE(QFileInfo::exists(path()));
    }

    const QByteArray golden = readAll(kGolden);
    writeAll(path(), golden);
    Report extra;
    extra.name = QStringLiteral("Третий");
    extra.type = 2;
    extra.periods = QStringList{"01.2009-03.2009"};
    ReportFile file(path());
    file.load();
    file.append(extra);
    {
        Holder other(path());
        ASSERT_TRUE(other.held);
        try {
            file.save();
            ADD_FAILURE() << "saved under the other copy's lock";
        } catch (const ReportFileError &e) {
            EXPECT_EQ(e.message(), busy.arg(path()));
        }
        // The refused save leaves the golden bytes.
        EXPECT_EQ(readAll(path()), golden);
        // Only the lock file and report.xml are there, so the refused save left no temporary file.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral(".report.xml.lock"), QStringLiteral("report.xml")}));
    }
    // Once the holder has been destroyed and the lock freed, the same object saves its pending
    // append.
    file.save();
    // back() is the last definition in file order, which must be the appended one.
    EXPECT_EQ(freshRead(path()).back().name, extra.name);

    // A link's file is locked beside the file it points to.
    const QString target = dir.filePath(QStringLiteral("real.xml"));
    // report.xml becomes a link to real.xml, and the lock file then takes the target's name.
    ASSERT_TRUE(QFile::rename(path(), target));
    ASSERT_TRUE(QFile::link(target, path()));
    EXPECT_EQ(ReportFile::lockPath(path()), dir.filePath(QStringLiteral(".real.xml.lock")));
}

// A name holding a character XML cannot carry (a control character, pasted) would leave a file
// no reader takes: the save is refused with the reason and nothing is written.
TEST_F(ReportFileTest, ANameTheFileCannotHoldIsRefusedAndNothingWritten)
{
    // \x01 is a control character that XML 1.0 cannot hold, not even as a reference.
    const QString bad = QStringLiteral("Вечер\x01");
    Report r;
    r.name = bad;
    r.type = 1;
    r.periods = QStringList{"01.2009-03.2009"};
    // er62 takes arguments, so the text before its first '%' is the fixed start to match.
    const QString refused = reports::messageTexts()(QStringLiteral("er62")).section(u'%', 0, 0);
    ASSERT_FALSE(refused.isEmpty());
    // A UTF-8 file is tried as well as the 1251 golden, so the refusal holds for both writings.
    const QByteArray utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reports><report name=\"A\"><type>1</type></report></reports>\n";
    for (const QByteArray &original : {readAll(kGolden), utf8}) {
        for (int op = 0; op < 2; ++op) {
            SCOPED_TRACE(op == 0 ? "append" : "rename");
            writeAll(path(), original);
            ReportFile file(path());
            file.load();
            if (op == 0)
                file.append(r);
            else
                ASSERT_TRUE(file.rename(file.entries().front().name, bad));
            try {
                file.save();
                ADD_FAILURE() << "saved";
            } catch (const ReportFileError &e) {
                EXPECT_TRUE(e.message().startsWith(refused)) << e.message().toStdString();
            }
            // After each refusal the file holds its original bytes.
            EXPECT_EQ(readAll(path()), original);
        }
    }
}

// A large file read in pieces, with comments, CDATA sections and processing instructions of
// every length between its definitions, so that each kind of markup is cut by the end of a
// piece somewhere: every definition is still placed, and changes near each cut are saved.
TEST_F(ReportFileTest, MarkupCutByTheEndOfAPieceIsStillPlaced)
{
    QByteArray bytes = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>\r\n";
    const int count = 9000;
    for (int i = 0; i < count; ++i) {
        // The pad runs from 0 to 96 bytes (i % 97), so the comment, CDATA and processing
        // instruction after each definition vary in length. The note attribute puts a '>' inside
        // an attribute value.
        const QByteArray pad(i % 97, 'x');
        bytes += "<report name=\"R" + QByteArray::number(i) + "\" note='" + pad + ">'><type>1</type>"
                 "<periods><value><![CDATA[01.2024-02.2024]]></value></periods></report>"
                 "<!-- " + pad + " --><![CDATA[" + pad + "]]><?pi " + pad + "?>\r\n";
    }
    bytes += "</reports>\r\n";
    // The file exceeds 2 << 20 = 2,097,152 bytes, so there are at least two cuts of 1 MB.
    ASSERT_GT(bytes.size(), 2 << 20);
    writeAll(path(), bytes);
    const std::vector<Seen> before = freshRead(path());
    ASSERT_EQ(before.size(), size_t(count));

    // The definitions around each cut of the file into pieces of 1 MB.
    QStringList near;
    // For each multiple of 1 << 20 = 1,048,576 below the size, lastIndexOf finds the last
    // definition that starts before it.
    for (qsizetype cut = 1 << 20; cut < bytes.size(); cut += 1 << 20) {
        const qsizetype at = bytes.lastIndexOf("<report name=\"R", cut);
        // "<report name=\"" is 14 bytes, so the name starts at at + 14 and runs to the next quote;
        // with at = 1000 and R123, bytes 1014 to 1017 are taken.
        near << QString::fromLatin1(bytes.mid(at + 14, bytes.indexOf('"', at + 15) - at - 14));
    }
    ASSERT_FALSE(near.isEmpty());
    ReportFile file(path());
    file.load();
    std::vector<Seen> expected = before;
    for (const QString &name : near) {
        // The renames add ✓, which 1251 writes as a reference, so each renamed definition grows.
        ASSERT_TRUE(file.rename(name, name + QStringLiteral(" ✓")));
        for (Seen &s : expected) {
            if (s.name == name) {
                s.name += QStringLiteral(" ✓");
                s.report->name = s.name;
            }
        }
    }
    ASSERT_TRUE(file.remove(QStringLiteral("R%1").arg(count / 2)));
    // before is in file order and R<i> sits at index i, so index count / 2 = 4500 is R4500.
    expected.erase(expected.begin() + count / 2);
    file.save();
    // The whole fresh reading must match: every definition placed, the renames made and the one
    // removal.
    EXPECT_TRUE(freshRead(path()) == expected);
}

// On a real full disk (or one with room for a part of the file) every save says it could not write
// the file, which keeps every byte and every definition for the next reader.
TEST(ReportFileFullDisk, ASaveThatDoesNotFitKeepsTheFileWhole)
{
    // 200 definitions as the program writes them (under 16 KiB, so a buffering writer keeps the
    // whole file until its last flush) and indented (about 40 KiB).
    const int count = 200;
    // Builds the file in either the compact or the indented form, with kinds cycling from 1 to 4
    // as i % 4 + 1.
    const auto reportXml = [&](bool compact) {
        QByteArray bytes = "<?xml version=\"1.0\" encoding=\"windows-1251\" standalone=\"yes\" ?>\r\n<reports>\r\n";
        for (int i = 0; i < count; ++i) {
            const QString def = compact ? QStringLiteral("<report name=\"Отчет %1\"><type>%2</type></report>")
                                        : QStringLiteral("  <report name=\"Отчет %1\">\r\n    <type>%2</type>\r\n"
                                                         "    <periods><razd>False</razd><value>01.2024-02.2024</value>"
                                                         "</periods>\r\n    <times><razd>True</razd>"
                                                         "<value>08:00-20:59</value></times>\r\n  </report>\r\n");
            bytes += text::toCp1251(def.arg(i).arg(i % 4 + 1));
        }
        return bytes + "</reports>\r\n";
    };
    Report extra;
    extra.name = QStringLiteral("Новый");
    extra.type = 1;
    extra.periods = QStringList{"01.2009-03.2009"};
    struct Case {
        const char *what;
        std::function<void(ReportFile &)> change;
    };
    const Case changes[] = {
        {"append", [&](ReportFile &f) { f.append(extra); }},
        {"rename", [](ReportFile &f) { ASSERT_TRUE(f.rename(QStringLiteral("Отчет 100"), QStringLiteral("Сотый"))); }},
        {"remove", [](ReportFile &f) { ASSERT_TRUE(f.remove(QStringLiteral("Отчет 0"))); }},
    };
    for (const bool compact : {true, false}) {
        // The disk is filled leaving 0 or 8192 bytes of room.
        for (const qint64 room : {qint64(0), qint64(8192)}) {
            for (const Case &c : changes) {
                SCOPED_TRACE(std::string(c.what) + (compact ? ", compact" : ", indented") + ", room " + std::to_string(room));
                const QByteArray bytes = reportXml(compact);
                testsupport::FullDisk disk;
                // Without a full-disk mount, the test is skipped with the reason that FullDisk
                // gives.
                if (!disk.mounted())
                    GTEST_SKIP() << disk.skipReason().toStdString();
                const QString path = disk.filePath("report.xml");
                writeAll(path, bytes);
                ASSERT_TRUE(disk.fill(room));
                ReportFile file(path);
                file.load();
                // An ASSERT inside the lambda returns only from the lambda; gtest still records
                // the failure.
                c.change(file);
                try {
                    file.save();
                    ADD_FAILURE() << "no error";
                } catch (const ReportFileError &e) {
                    // The reason in the program's words, and what to do.
                    const reports::EngineTexts t = reports::messageTexts();
                    // er55 takes the path and fr4, and fr12 follows after ". ".
                    EXPECT_EQ(e.message(), t("er55").arg(path, t("fr4")) + ". " + t("fr12")) << "the working folder's disk";
                }
                EXPECT_EQ(readAll(path), bytes);
                // Only the lock file and report.xml remain on the disk.
                EXPECT_EQ(disk.entries(), (QStringList{".report.xml.lock", "report.xml"})) << "no temporary file left";
                try {
                    ReportFile fresh(path);
                    fresh.load();
                    // A fresh reader still finds all 200 definitions.
                    EXPECT_EQ(fresh.entries().size(), size_t(count));
                } catch (const ReportFileError &e) {
                    ADD_FAILURE() << "a fresh reader: " << e.message().toStdString();
                }
            }
        }
    }

    // A missing file that cannot be made is said too, and none is left behind (the empty lock
    // file stays, as it does beside every file saved).
    testsupport::FullDisk disk;
    // fill() with no argument; opening the missing file must then throw.
    ASSERT_TRUE(disk.fill());
    ReportFile missing(disk.filePath("report.xml"));
    EXPECT_THROW(missing.open(), ReportFileError);
    // Only the lock file remains.
    EXPECT_EQ(disk.entries(), QStringList{".report.xml.lock"});
}
