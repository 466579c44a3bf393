#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "support/editorforms.h"
#include "support/fulldisk.h"
#include "support/tempdir.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using ini::IniFile;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("config_srv.ini");
};

const QByteArray kSample =
    "; settings\r\n"
    "[Main]\r\n"
    "  Port = 1025  \r\n"
    "ipallowed=10.0.0.5;127.0.0.1;abc;\r\n"
    "Empty=\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "\r\n"
    "[FORMS]\r\n"
    "MAIN=10;20;300;600\r\n"
    "\r\n"
    "[LANGUAGE]\r\n"
    "LANG=\xD0\xF3\xF1\xF1\xEA\xE8\xE9\r\n";

} // namespace

TEST_F(IniTest, ReadsFollowTheProfileRules)
{
    writeAll(path, kSample);
    IniFile f(path);
    struct Case { const char *section, *key, *expected; bool present; };
    const Case cases[] = {
        {"MAIN", "PORT", "1025", true},                      // names without regard to case, blanks trimmed
        {"main", "IPALLOWED", "10.0.0.5;127.0.0.1;abc;", true}, // ';' belongs to the value
        {"MAIN", "EMPTY", "", true},                          // present with an empty value
        {"MAIN", "dup", "first", true},                       // first of duplicates wins
        {"MAIN", "Quoted", "  spaced  ", true},               // a pair of quotes is removed
        {"forms", "main", "10;20;300;600", true},
        {"LANGUAGE", "LANG", "Русский", true},                // 1251 on disk
        {"MAIN", "MISSING", "fallback", false},
        {"NOSECTION", "PORT", "fallback", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(f.valueExists(c.section, c.key), c.present);
        EXPECT_EQ(f.readString(c.section, c.key, "fallback"), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(f.sectionKeys("main"), QStringList({"Port", "ipallowed", "Empty", "dup", "Quoted"}));
    EXPECT_EQ(f.sections(), QStringList({"Main", "FORMS", "LANGUAGE"}));
    EXPECT_TRUE(f.sectionExists("forms"));
}

TEST(IniParse, Integers)
{
    struct Case { const char *text; std::optional<qint32> value; };
    const Case cases[] = {
        {"10", 10}, {"-5", -5}, {"+7", 7}, {"0x1F", 31}, {"0X1f", 31}, {"$ff", 255}, {"-$10", -16},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<qint32>::min()},
        {"0xFFFFFFFF", -1}, {" 12 ", 12},
        {"", std::nullopt}, {"abc", std::nullopt}, {"12abc", std::nullopt}, {"1.5", std::nullopt},
        {"0x", std::nullopt}, {"$", std::nullopt}, {"2147483648", std::nullopt},
        {"0x100000000", std::nullopt}, {"--1", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ini::parseInteger(QString::fromLatin1(c.text)), c.value) << c.text;
}

TEST(IniParse, YesNo)
{
    struct Case { const char *text; bool yes; };
    const Case cases[] = {{"YES", true}, {"Yes", true}, {"yes", true}, {"NO", false}, {"1", false},
                          {"true", false}, {"", false}, {"yes ", false}, {"y", false}};
    for (const Case &c : cases)
        EXPECT_EQ(ini::isYes(QString::fromLatin1(c.text)), c.yes) << c.text;
}

TEST_F(IniTest, IntegerAndYesNoReadsUseTheFallbackForBadValues)
{
    writeAll(path, "[MAIN]\nPORT=\nLOG=abc\nSENS=$80\nTOTRAY=Yes\nRUNNING=1\n");
    IniFile f(path);
    EXPECT_EQ(f.readInteger("MAIN", "PORT", 1024), 1024);
    EXPECT_EQ(f.readInteger("MAIN", "LOG", 1), 1);
    EXPECT_EQ(f.readInteger("MAIN", "SENS", 0), 128);
    EXPECT_EQ(f.readInteger("MAIN", "NONE", 5), 5);
    EXPECT_TRUE(f.readYesNo("MAIN", "TOTRAY", "NO"));
    EXPECT_FALSE(f.readYesNo("MAIN", "RUNNING", "YES"));
    EXPECT_TRUE(f.readYesNo("MAIN", "NONE", "YES"));
}

TEST_F(IniTest, WritesChangeOnlyWhatTheyWrite)
{
    struct Case {
        const char *name;
        std::function<void(IniFile &)> write;
        QByteArray expected;
    };
    const Case cases[] = {
        {"same value rewrites nothing", [](IniFile &f) { f.writeString("FORMS", "MAIN", "10;20;300;600"); },
         kSample},
        {"key replaced in place, file's spelling kept",
         [](IniFile &f) { f.writeString("main", "PORT", "2048"); },
         QByteArray(kSample).replace("  Port = 1025  \r\n", "  Port =2048\r\n")},
        {"first duplicate replaced", [](IniFile &f) { f.writeString("MAIN", "DUP", "x"); },
         QByteArray(kSample).replace("dup=first", "dup=x")},
        {"new key after the section's last key line", [](IniFile &f) { f.writeInteger("FORMS", "EXTRA", -3); },
         QByteArray(kSample).replace("MAIN=10;20;300;600\r\n", "MAIN=10;20;300;600\r\nEXTRA=-3\r\n")},
        {"new section at the end", [](IniFile &f) { f.writeYesNo("DEBUG", "FLAG", true); },
         kSample + "[DEBUG]\r\nFLAG=YES\r\n"},
        {"1251 value", [](IniFile &f) { f.writeString("LANGUAGE", "LANG", "Ёж"); },
         QByteArray(kSample).replace("\xD0\xF3\xF1\xF1\xEA\xE8\xE9", "\xA8\xE6")},
        {"erase a key", [](IniFile &f) { f.eraseKey("MAIN", "Empty"); },
         QByteArray(kSample).replace("Empty=\r\n", "")},
        {"erase a section", [](IniFile &f) { f.eraseSection("FORMS"); },
         QByteArray(kSample).replace("[FORMS]\r\nMAIN=10;20;300;600\r\n\r\n", "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, kSample);
        IniFile f(path);
        c.write(f);
        EXPECT_EQ(readAll(path), c.expected);
    }
}

TEST_F(IniTest, NewFilesAndUnterminatedLastLines)
{
    IniFile f(path);
    f.writeString("DATABASE", "ALIAS", "Ovimetra");
    f.writeString("TIMEOPT", "TIMETOGETTRANS", "10");
    f.writeString("DATABASE", "PACK", "YES");
    EXPECT_EQ(readAll(path), QByteArray("[DATABASE]\r\nALIAS=Ovimetra\r\nPACK=YES\r\n[TIMEOPT]\r\nTIMETOGETTRANS=10\r\n"));

    writeAll(path, "[A]\nX=1");   // Unix line ends, no final one
    f.writeString("A", "Y", "2");
    EXPECT_EQ(readAll(path), QByteArray("[A]\nX=1\nY=2\n"));
}

// Files as other editors save them: the first section is found behind a byte-order mark and
// between lone CRs; a write keeps the mark, the encoding, the line ends and one line per section.
TEST_F(IniTest, EditorsFormsAreReadAndKeptByWrites)
{
    for (const testsupport::EditorForm &form : testsupport::editorForms()) {
        SCOPED_TRACE(form.name);
        writeAll(path, testsupport::savedAs(form, "[DATABASE]\nALIAS=Склад\n[MAIN]\nPORT=2000\nLOG=1"));
        IniFile f(path);
        EXPECT_EQ(f.sections(), QStringList({"DATABASE", "MAIN"}));
        EXPECT_EQ(f.sectionKeys("MAIN"), QStringList({"PORT", "LOG"}));
        EXPECT_EQ(f.readString("DATABASE", "ALIAS", ""), "Склад");
        EXPECT_EQ(f.readInteger("MAIN", "PORT", 0), 2000);
        EXPECT_EQ(f.readInteger("MAIN", "LOG", 0), 1) << "the last line without its end";
        EXPECT_EQ(f.completeString("database", "ALIAS", "Ovimetra", "OVIMETRA"), "Склад");
        f.writeString("DATABASE", "ALIAS", "Зал №1");   // in place
        f.writeString("DATABASE", "PACK", "YES");        // a new key in the first section
        f.writeString("MAIN", "RUNNING", "NO");          // after an unterminated last line
        f.writeString("LANGUAGE", "LANG", "Ukr_srv.ini");
        EXPECT_EQ(readAll(path), testsupport::savedAs(form, "[DATABASE]\nALIAS=Зал №1\nPACK=YES\n[MAIN]\nPORT=2000\n"
                                                            "LOG=1\nRUNNING=NO\n[LANGUAGE]\nLANG=Ukr_srv.ini\n"));
        EXPECT_EQ(f.readString("DATABASE", "ALIAS", ""), "Зал №1") << "read back as written";
    }
    // A mark alone: the new section follows it, in UTF-8.
    writeAll(path, "\xEF\xBB\xBF");
    IniFile(path).writeString("LANGUAGE", "LANG", "Укр");
    EXPECT_EQ(readAll(path), "\xEF\xBB\xBF[LANGUAGE]\r\nLANG=" + QString("Укр").toUtf8() + "\r\n");
    // A lone CR inside an LF file ends its line too.
    writeAll(path, "[A]\nX=1\rY=2\n");
    EXPECT_EQ(IniFile(path).sectionKeys("A"), QStringList({"X", "Y"}));
}

// A file without the mark is UTF-8 when its bytes are strict UTF-8 beyond ASCII, else 1251; a
// write keeps that form. ASCII alone takes 1251, the form of a new file.
TEST_F(IniTest, AFileWithoutTheMarkIsUtf8WhenItsBytesAreStrictUtf8)
{
    const QByteArray utf8 = QString("Загрузки").toUtf8(), cp1251 = text::toCp1251(QString("Загрузки"));
    struct Case {
        const char *name;
        QByteArray value;     // the value's bytes on disk
        QByteArray lineEnd;
        QString read;         // the value as the programs read it
        QByteArray written;   // "Загрузки" as a write puts it into the file
    };
    const Case cases[] = {
        {"UTF-8 folder, LF (nano, gedit)", QString("/home/user/Документы").toUtf8(), "\n", "/home/user/Документы", utf8},
        {"UTF-8 folder, CR LF", QString("/home/user/Документы").toUtf8(), "\r\n", "/home/user/Документы", utf8},
        {"UTF-8 beyond three bytes", "\xF0\x9F\x98\x80 \xC2\xA9", "\n", QString::fromUtf8("\xF0\x9F\x98\x80 \xC2\xA9"), utf8},
        {"1251 Russian", text::toCp1251(QString("Неизвестное имя базы данных")), "\r\n", "Неизвестное имя базы данных", cp1251},
        {"1251 capitals and Ё", text::toCp1251(QString("ЁЛКА ПОД №5")), "\n", "ЁЛКА ПОД №5", cp1251},
        {"ASCII alone", "/srv/ovimetra/db", "\r\n", "/srv/ovimetra/db", cp1251},
        // Not UTF-8, so 1251: each is two or three 1251 characters.
        {"overlong '/'", "\xC0\xAF", "\n", "АЇ", cp1251},
        {"overlong three bytes", "\xE0\x80\xAF", "\n", "аЂЇ", cp1251},
        {"surrogate", "\xED\xA0\x80", "\n", "н\u00A0Ђ", cp1251},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\n", "фђЂЂ", cp1251},
        {"lead without its continuation", "\xD0" "A", "\n", "РA", cp1251},
        {"continuation without its lead", "a\xBB", "\n", "a»", cp1251},
        {"sequence cut by the line end", "\xE2\x80", "\n", "вЂ", cp1251},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = "[ALIASES]" + c.lineEnd + "Ovimetra=" + c.value + c.lineEnd;
        writeAll(path, before);
        IniFile f(path);
        EXPECT_EQ(f.readString("ALIASES", "Ovimetra", ""), c.read);
        f.writeString("ALIASES", "Second", "Загрузки");
        EXPECT_EQ(readAll(path), before + "Second=" + c.written + c.lineEnd);
        EXPECT_EQ(f.readString("ALIASES", "Ovimetra", ""), c.read) << "read the same after the write";
        EXPECT_EQ(f.readString("ALIASES", "Second", ""), "Загрузки");
    }
}

// A written line whose 1251 bytes would form UTF-8 ("Я»" is DF BB) goes in UTF-8: read back,
// it gives what was written, whatever the other lines hold.
TEST_F(IniTest, A1251FileThatAWriteWouldMakeUtf8IsWrittenInUtf8)
{
    writeAll(path, "[MAIN]\r\nNAME=x\r\n");
    IniFile f(path);
    f.writeString("MAIN", "NAME", "Я»");
    EXPECT_EQ(f.readString("MAIN", "NAME", ""), "Я»");
    EXPECT_EQ(readAll(path), "[MAIN]\r\nNAME=" + QString("Я»").toUtf8() + "\r\n");
    // Another 1251 letter in the file keeps its bytes; the line written is UTF-8 all the same.
    writeAll(path, "[MAIN]\r\nNAME=x\r\nHALL=\xC7\xE0\xEB\r\n");
    f.writeString("MAIN", "NAME", "Я»");
    EXPECT_EQ(readAll(path), "[MAIN]\r\nNAME=" + QString("Я»").toUtf8() + "\r\nHALL=\xC7\xE0\xEB\r\n");
    EXPECT_EQ(f.readString("MAIN", "NAME", ""), "Я»");
    EXPECT_EQ(f.readString("MAIN", "HALL", ""), "Зал");
}

// No character becomes '?': a file that holds no 1251 text beyond ASCII (none at all, ASCII
// alone, UTF-8) takes a character 1251 lacks in UTF-8; a file that keeps 1251 text refuses it
// and stays as it was, naming the character.
TEST_F(IniTest, ACharacter1251LacksIsWrittenInUtf8OrRefused)
{
    const QByteArray u = QString("Straße=/srv/Müller-db").toUtf8();
    struct Case {
        const char *name;
        QByteArray before;   // empty: no file
        QString section, key, value;
        QByteArray after;    // empty: refused
        QString unheld;
    };
    const Case cases[] = {
        {"no file", "", "ALIASES", "Straße", "/srv/Müller-db", "[ALIASES]\r\n" + u + "\r\n", ""},
        {"ASCII alone", "[ALIASES]\nOvimetra=/srv/db\n", "ALIASES", "Straße", "/srv/Müller-db",
         "[ALIASES]\nOvimetra=/srv/db\n" + u + "\n", ""},
        {"ASCII behind the mark", "\xEF\xBB\xBF[ALIASES]\r\n", "ALIASES", "Straße", "/srv/Müller-db",
         "\xEF\xBB\xBF[ALIASES]\r\n" + u + "\r\n", ""},
        {"UTF-8", "[ALIASES]\nСклад=/srv/склад\n" + QByteArray(), "ALIASES", "Straße", "/srv/Müller-db",
         "[ALIASES]\n" + QString("Склад=/srv/склад\n").toUtf8() + u + "\n", ""},
        {"ASCII, a new section", "[MAIN]\r\nPORT=1\r\n", "Straße", "K", "1",
         "[MAIN]\r\nPORT=1\r\n" + QString("[Straße]\r\nK=1\r\n").toUtf8(), ""},
        {"1251, the value", "[ALIASES]\r\n\xD1\xEA\xEB\xE0\xE4=/srv\r\n", "ALIASES", "Other", "/srv/Müller-db", "", "ü"},
        {"1251, the key", "[ALIASES]\r\n\xD1\xEA\xEB\xE0\xE4=/srv\r\n", "ALIASES", "Straße", "/srv", "", "ß"},
        {"1251, the section", "[\xD1\xEA\xEB\xE0\xE4]\r\nX=1\r\n", "Straße", "X", "1", "", "ß"},
        {"1251 only in the line replaced", "[MAIN]\nNAME=\xE4\n", "MAIN", "NAME", "Зал 日", "", "日"},
        {"1251 punctuation alone", "[MAIN]\r\nN=\xB9\r\n", "MAIN", "NAME", "日", "", "日"},
        {"1251, beyond 16 bits", "[MAIN]\r\nN=\xE4\r\n", "MAIN", "NAME", "a😀", "", "😀"},
        {"1251 beside a line in UTF-8", "[ALIASES]\r\n\xD1\xEA\xEB\xE0\xE4=/srv\r\n" + QString("Другая=/x\n").toUtf8(),
         "ALIASES", "Other", "ß", "", "ß"},
        {"a lone surrogate, UTF-8", "[MAIN]\nN=" + QString("д").toUtf8() + "\n", "MAIN", "N", QString(QChar(0xD800)), "",
         QString(QChar(0xD800))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        if (!c.before.isEmpty())
            writeAll(path, c.before);
        IniFile f(path);
        if (!c.after.isEmpty()) {
            EXPECT_NO_THROW(f.checkWrite({{c.section, c.key, c.value}}));
            f.writeString(c.section, c.key, c.value);
            EXPECT_EQ(readAll(path), c.after);
            EXPECT_EQ(f.readString(c.section, c.key, "none"), c.value) << "read back as written";
            continue;
        }
        for (const bool check : {true, false}) {
            try {
                if (check)
                    f.checkWrite({{c.section, c.key, c.value}});
                else
                    f.writeString(c.section, c.key, c.value);
                ADD_FAILURE() << "not refused";
            } catch (const ini::IniError &e) {
                EXPECT_EQ(e.unheldCharacter(), c.unheld);
                EXPECT_TRUE(e.message().contains(path)) << e.what();
                EXPECT_TRUE(e.message().contains(text::characterName(c.unheld))) << e.what();
                EXPECT_TRUE(e.systemReason().isEmpty());
            }
            EXPECT_EQ(readAll(path), c.before) << "nothing written";
        }
    }

    // Several values in one step are judged together: 1251 text with a character it lacks goes
    // in UTF-8 into a file of ASCII alone, in one write or in a start-up's completion.
    const QByteArray both = "[A]\r\n" + QString("X=Зал\r\nY=ß\r\n").toUtf8();
    QFile::remove(path);
    IniFile(path).writeStrings({{"A", "X", "Зал"}, {"A", "Y", "ß"}});
    EXPECT_EQ(readAll(path), both);
    QFile::remove(path);
    IniFile::Completion completion(path);
    EXPECT_EQ(completion.completeString("A", "X", "Зал", ""), "Зал");
    EXPECT_NO_THROW(completion.writeString("A", "Y", "ß"));
    completion.write();
    EXPECT_EQ(readAll(path), both);
    // A completion refuses at once what the file cannot hold.
    writeAll(path, "[A]\r\nX=\xC7\xE0\xEB\r\n");
    IniFile::Completion refusing(path);
    EXPECT_THROW(refusing.writeString("A", "Y", "ß"), ini::IniError);
    EXPECT_FALSE(refusing.pending());
}

// Each line reads in the form its bytes show, as an editor or `echo >>` in a UTF-8 terminal adds
// it to a 1251 file; a write keeps the bytes of every line it does not change and encodes the
// line it changes or adds in the file's form.
TEST_F(IniTest, EachLineReadsInTheFormItsBytesShow)
{
    const QByteArray cp = text::toCp1251(QString("Склад=/srv/склад")), u = QString("Другая=/srv/папка-2").toUtf8();
    const QByteArray third1251 = text::toCp1251(QString("Третья=/srv/три")), thirdUtf8 = QString("Третья=/srv/три").toUtf8();
    struct Case {
        const char *name;
        QByteArray before;
        QByteArray added;   // the line a write adds, with its line end
    };
    const Case cases[] = {
        {"1251, a UTF-8 line added by echo", "[ALIASES]\r\n" + cp + "\r\n" + u + "\n", third1251 + "\r\n"},
        {"UTF-8, a 1251 line added", "[ALIASES]\n" + QString("Склад=/srv/склад").toUtf8() + "\n" + cp + "\n",
         third1251 + "\n"},
        {"1251 and UTF-8 behind the mark", "\xEF\xBB\xBF[ALIASES]\r\n" + u + "\r\n" + cp + "\r\n", thirdUtf8 + "\r\n"},
        {"1251, the last line without its end", "[ALIASES]\r\n" + u + "\r\n" + cp, "\r\n" + third1251 + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, c.before);
        IniFile f(path);
        EXPECT_EQ(f.readString("ALIASES", "склад", ""), "/srv/склад");
        if (c.before.contains(u)) {
            EXPECT_EQ(f.readString("ALIASES", "ДРУГАЯ", ""), "/srv/папка-2");
        }
        f.writeString("ALIASES", "Третья", "/srv/три");
        EXPECT_EQ(readAll(path), c.before + c.added) << "kept lines keep their bytes";
        EXPECT_EQ(f.readString("ALIASES", "Третья", ""), "/srv/три");
        EXPECT_EQ(f.readString("ALIASES", "Склад", ""), "/srv/склад");
    }

    // The added UTF-8 line changed in a 1251 file: the file's spelling of the key stays, the line
    // goes in 1251; a character 1251 lacks is refused.
    writeAll(path, "[ALIASES]\r\n" + cp + "\r\n" + u + "\n");
    IniFile f(path);
    f.writeString("ALIASES", "другая", "/srv/новая");
    EXPECT_EQ(readAll(path), "[ALIASES]\r\n" + cp + "\r\n" + text::toCp1251(QString("Другая=/srv/новая")) + "\n");
    EXPECT_EQ(f.readString("ALIASES", "Другая", ""), "/srv/новая");
    EXPECT_THROW(f.writeString("ALIASES", "Другая", "/srv/ß"), ini::IniError);
    EXPECT_EQ(f.readString("ALIASES", "Другая", ""), "/srv/новая");
}

TEST_F(IniTest, TwoStepReadCompletesOnlyMissingKeys)
{
    writeAll(path, "[MAIN]\nPORT=\nGETCOUNTS=Yes\n");
    IniFile f(path);
    EXPECT_EQ(f.completeInteger("MAIN", "PORT", "1024", 1024), 1024);        // present: not rewritten
    EXPECT_TRUE(f.completeYesNo("MAIN", "GETCOUNTS", "NO", "NO"));
    EXPECT_FALSE(f.completeYesNo("MAIN", "RUNNING", "NO", "NO"));           // missing: written
    EXPECT_EQ(f.completeString("DATABASE", "ALIAS", "Ovimetra", "OVIMETRA"), "Ovimetra");
    EXPECT_EQ(readAll(path), QByteArray("[MAIN]\nPORT=\nGETCOUNTS=Yes\nRUNNING=NO\n[DATABASE]\nALIAS=Ovimetra\n"));
}

// A start-up's completion: the same bytes as one write per key, written in one step and only
// then; reads see the kept values; a file that lacks nothing is not written.
TEST_F(IniTest, ACompletionWritesWhatOneWritePerKeyWouldInOneStep)
{
    const struct {
        const char *name;
        QByteArray before;   // empty: no file
    } cases[] = {
        {"no file", ""},
        {"some keys there", "[MAIN]\nPORT=\nGETCOUNTS=Yes\n"},
        {"an editor's form, last line unterminated", "\xEF\xBB\xBF; a comment\r\n[main]\r\nport=1\r\n\r\n[Other]\r\nX=1"},
        {"every key there", "[MAIN]\r\nPORT=7\r\nRUNNING=YES\r\n[DATABASE]\r\nALIAS=\r\n[SENSOPT]\r\nSENSOPENDEF=9\r\n"},
    };
    // The reads of a start-up, each with the value it must give.
    const auto steps = [](auto &f) {
        QStringList got;
        got << QString::number(f.completeInteger("MAIN", "PORT", "1024", 1024));
        got << (f.completeYesNo("MAIN", "RUNNING", "NO", "NO") ? "yes" : "no");
        got << f.completeString("DATABASE", "ALIAS", "Ovimetra", "OVIMETRA");
        if (f.completeInteger("SENSOPT", "SENSOPENDEF", "128", 128) > 100)
            f.writeString("SENSOPT", "SENSOPENDEF", "100");
        got << QString::number(f.readInteger("SENSOPT", "SENSOPENDEF", 0));
        return got;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString single = dir.filePath("single.ini");
        QFile::remove(single);
        QFile::remove(path);
        if (!c.before.isEmpty()) {
            writeAll(single, c.before);
            writeAll(path, c.before);
        }
        IniFile one(single);
        const QStringList expected = steps(one);

        IniFile::Completion f(path);
        EXPECT_EQ(steps(f), expected);
        EXPECT_EQ(readAll(path), c.before) << "nothing written before write()";
        EXPECT_EQ(f.pending(), readAll(single) != c.before);
        // A write puts a new file in the old one's place.
        const auto inode = [this] {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const ino_t was = inode();
        f.write();
        EXPECT_EQ(readAll(path), readAll(single));
        EXPECT_FALSE(f.pending());
        EXPECT_EQ(inode() == was, readAll(single) == c.before) << "written only when something was missing";
    }
}

// A value that would not stay on its line is refused at once; a file that cannot be written
// says so at write(), keeps what it had and the values stay kept.
TEST_F(IniTest, ACompletionRefusesAsAWriteDoes)
{
    IniFile::Completion f(path);
    EXPECT_THROW(f.writeString("MAIN", "KEY", "a\nb"), ini::IniError);
    EXPECT_FALSE(f.pending());

    writeAll(dir.filePath("blocker"), "a file, not a folder");
    IniFile::Completion blocked(dir.filePath("blocker/config.ini"));
    EXPECT_EQ(blocked.completeInteger("MAIN", "PORT", "1024", 0), 1024);
    try {
        blocked.write();
        FAIL() << "no error";
    } catch (const ini::IniError &e) {
        EXPECT_TRUE(e.message().contains("blocker/config.ini")) << e.what();
    }
    EXPECT_TRUE(blocked.pending());
    EXPECT_EQ(readAll(dir.filePath("blocker")), QByteArray("a file, not a folder"));
}

TEST_F(IniTest, EveryReadSeesTheFileAsItIsNow)
{
    IniFile a(path), b(path);
    a.writeString("S", "K", "1");
    EXPECT_EQ(b.readString("S", "K", ""), "1");
    b.writeString("S", "K", "2");
    EXPECT_EQ(a.readString("S", "K", ""), "2");
}

TEST_F(IniTest, AFileThatCannotBeWrittenGivesAClearErrorAndStaysAsItWas)
{
    writeAll(dir.filePath("blocker"), "a file, not a folder");
    IniFile f(dir.filePath("blocker/config.ini"));
    try {
        f.writeString("MAIN", "PORT", "1");
        FAIL() << "no error";
    } catch (const ini::IniError &e) {
        EXPECT_TRUE(e.message().contains("blocker/config.ini")) << e.what();
    }
    EXPECT_EQ(readAll(dir.filePath("blocker")), QByteArray("a file, not a folder"));
    EXPECT_EQ(f.readString("MAIN", "PORT", "none"), "none");
}

TEST_F(IniTest, SeveralValuesGoInOneStep)
{
    writeAll(path, "[MAIN]\r\nPORT=1024\r\n");
    IniFile f(path);
    f.writeStrings({{"MAIN", "port", "2000"}, {"MAIN", "IPSERVER", "10.0.0.1"}, {"LANGUAGE", "LANG", "Eng_mnt.ini"}});
    EXPECT_EQ(readAll(path), QByteArray("[MAIN]\r\nPORT=2000\r\nIPSERVER=10.0.0.1\r\n[LANGUAGE]\r\nLANG=Eng_mnt.ini\r\n"));
}

// A full disk: every kind of write is refused with the reason, the file keeps every byte and the
// folder holds no temporary file.
TEST(IniFullDisk, EveryWriteFailsAndKeepsTheFile)
{
    const QByteArray original = "[DATABASE]\r\nALIAS=Ovimetra\r\n[MAIN]\r\nPORT=1024\r\nLOG=1\r\n";
    struct Case { const char *what; std::function<void(IniFile &)> write; };
    const Case cases[] = {
        {"a key's new value", [](IniFile &f) { f.writeString("MAIN", "PORT", "2000"); }},
        {"a new key", [](IniFile &f) { f.writeInteger("MAIN", "RUNNING", 1); }},
        {"a new section", [](IniFile &f) { f.writeYesNo("FORMS", "MAIN", true); }},
        {"a key erased", [](IniFile &f) { f.eraseKey("MAIN", "LOG"); }},
        {"a section erased", [](IniFile &f) { f.eraseSection("MAIN"); }},
        {"a missing key completed", [](IniFile &f) { f.completeString("TIMEOPT", "TIMETOGETTRANS", "10", "10"); }},
        {"several values in one step", [](IniFile &f) { f.writeStrings({{"MAIN", "PORT", "1"}, {"X", "Y", "Z"}}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FullDisk disk;
        if (!disk.mounted())
            GTEST_SKIP() << disk.skipReason().toStdString();
        const QString path = disk.filePath("config_srv.ini");
        writeAll(path, original);
        ASSERT_TRUE(disk.fill());
        IniFile f(path);
        try {
            c.write(f);
            ADD_FAILURE() << "no error";
        } catch (const ini::IniError &e) {
            EXPECT_TRUE(e.message().contains(path)) << e.what();
            EXPECT_TRUE(e.message().contains("No space left on device")) << e.what();
        }
        EXPECT_EQ(readAll(path), original);
        EXPECT_EQ(f.readString("DATABASE", "ALIAS", ""), "Ovimetra");
        EXPECT_EQ(disk.entries(), QStringList({"config_srv.ini"}));
    }
}

// A value pasted with its line breaks must not become lines of its own: a section, key or value
// that would not stay on its line is refused and nothing is written.
TEST_F(IniTest, NamesAndValuesThatWouldNotStayOnTheirLineAreRefused)
{
    const QByteArray original = "[DATABASE]\r\nALIAS=Ovimetra\r\n";
    struct Case { QString section, key, value; };
    const QString nul(QChar(0));
    const Case cases[] = {
        {"DATABASE", "ALIAS", "Ovimetra\n[SERIAL]\nCOM1=/dev/ttyUSB7"},
        {"DATABASE", "ALIAS", "Ovimetra\r\nPORT=1"},
        {"DATABASE", "ALIAS", "Ovimetra\r"},
        {"DATABASE", "ALIAS", "Ovi" + nul + "metra"},
        {"DATABASE", "ALIAS", "\n"},
        {"DATABASE", "NEW\nKEY", "1"},
        {"DATABASE", "NEW\rKEY", "1"},
        {"DATABASE", "NEW" + nul, "1"},
        {"DATABASE", "A=B", "1"},
        {"DATABASE", "[SERIAL", "1"},
        {"DATABASE", " ;comment", "1"},
        {"DATA\nBASE", "ALIAS", "x"},
        {"SERIAL]\r\nCOM1", "x", "y"},
        {"SERIAL" + nul, "COM1", "y"},
        {"SERIAL]", "COM1", "y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString(c.section + "|" + c.key + "|" + c.value).toStdString());
        writeAll(path, original);
        IniFile f(path);
        EXPECT_THROW(f.writeString(c.section, c.key, c.value), ini::IniError);
        EXPECT_EQ(readAll(path), original);
    }
    // Several values in one step: one that cannot be written keeps the others out as well.
    IniFile batch(path);
    EXPECT_THROW(batch.writeStrings({{"MAIN", "PORT", "2000"}, {"DATABASE", "ALIAS", "a\nb"}}), ini::IniError);
    EXPECT_EQ(readAll(path), original);

    // What may stay on one line still goes in: '=', '[', ']' and ';' inside a value, blanks, tabs.
    IniFile f(path);
    f.writeString("DATABASE", "ALIAS", "a=b [c] ;d\te");
    EXPECT_EQ(f.readString("DATABASE", "ALIAS", ""), "a=b [c] ;d\te");
    EXPECT_EQ(f.sections(), QStringList({"DATABASE"}));
}
