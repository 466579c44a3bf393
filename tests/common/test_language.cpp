/*
 * Checks interface texts loaded from ini files in a Languages folder: each key falls back on its
 * own, file names and keys match without regard to case, every editor's encoding reads alike,
 * files are found by program suffix, list entries are built and parsed, and the locale is chosen
 * from the file name. LanguageTest writes its files as CP1251 into a temporary folder. kKeys holds
 * three keys with Russian built-in texts, indexed 0 to 2 in that order.
 */
#include "common/language.h"
#include "platform/text/cp1251.h"
#include "support/editorforms.h"
#include "support/tempdir.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace common;
using testsupport::writeAll;

namespace {

const std::vector<LanguageKey> kKeys = {
    {"ca0", "Сервер Ovimetra"}, {"er09", "Контроллер не отвечает."}, {"df2", "Количество"},
};

class LanguageTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    void language(const QString &name, const QString &body)
    {
        writeAll(dir.filePath("Languages/" + name), text::toCp1251(body));
    }
};

} // namespace

TEST_F(LanguageTest, EachKeyFallsBackToTheTextHeldAtThatMoment)
{
    // The German file uses a lowercase section and the key CA0 in capitals, and has no er09. The
    // Empty file sets ca0 to nothing.
    language("Eng_srv.ini", "[LANGUAGE]\r\nLANG=English\r\nca0=Ovimetra Server\r\ner09=No answer.\r\n");
    language("Ger_srv.ini", "[language]\r\nCA0=Ovimetra-Server\r\ndf2=Anzahl\r\n");
    language("Empty_srv.ini", "[LANGUAGE]\r\nca0=\r\n");

    InterfaceTexts t(kKeys);
    EXPECT_EQ(t[1], "Контроллер не отвечает.");
    t.load(languageFilePath(dir.path(), "Eng_srv.ini"));
    EXPECT_EQ(t[0], "Ovimetra Server");
    EXPECT_EQ(t[1], "No answer.");
    EXPECT_EQ(t[2], "Количество");

    t.load(languageFilePath(dir.path(), "GER_SRV.INI"));   // names without regard to case
    EXPECT_EQ(t[0], "Ovimetra-Server");
    EXPECT_EQ(t[1], "No answer.") << "a missing key keeps the previous language's text";
    EXPECT_EQ(t[2], "Anzahl");

    t.load(languageFilePath(dir.path(), "Missing_srv.ini"));
    EXPECT_EQ(t[0], "Ovimetra-Server");

    t.load(languageFilePath(dir.path(), "Empty_srv.ini"));
    EXPECT_EQ(t[0], "") << "a present, empty key empties its text";

    // Key lookup ignores case, and LANG is not a text key, so it gives -1.
    EXPECT_EQ(t.indexOf("ER09"), 1);
    EXPECT_EQ(t.indexOf("LANG"), -1);
    EXPECT_EQ(t.key(2), "df2");
}

// A translator's file as any editor saves it, a Linux one's UTF-8 without the mark included.
TEST_F(LanguageTest, AFileInEveryEditorsFormGivesTheSameTexts)
{
    // Every encoding form must give the same texts and the display name taken from LANG.
    for (const testsupport::EditorForm &form : testsupport::editorForms()) {
        SCOPED_TRACE(form.name);
        writeAll(dir.filePath("Languages/Ukr_srv.ini"),
                 testsupport::savedAs(form, "[LANGUAGE]\nLANG=Українська\nca0=Сервер Ovimetra\ner09=Контролер не відповідає.\n"));
        InterfaceTexts t(kKeys);
        t.load(languageFilePath(dir.path(), "Ukr_srv.ini"));
        EXPECT_EQ(t[0], "Сервер Ovimetra");
        EXPECT_EQ(t[1], "Контролер не відповідає.");
        EXPECT_EQ(languageDisplayName(languageFilePath(dir.path(), "Ukr_srv.ini")), "Українська");
    }
}

TEST_F(LanguageTest, FilesAreFoundByTheProgramsSuffix)
{
    EXPECT_TRUE(findLanguageFiles(dir.path(), "_srv.ini").isEmpty()) << "no folder at all";
    language("Ukr_rpt.ini", "");
    language("Ukr_mnt.ini", "");
    // The suffix is matched without regard to case, and files of other programs never count.
    EXPECT_TRUE(findLanguageFiles(dir.path(), "_srv.ini").isEmpty()) << "other programs' files do not count";
    language("Eng_SRV.INI", "[LANGUAGE]\r\nLANG=English\r\n");
    language("Ukr_srv.ini", "[LANGUAGE]\r\nca0=x\r\n");
    EXPECT_EQ(findLanguageFiles(dir.path(), "_srv.ini"), QStringList({"Eng_SRV.INI", "Ukr_srv.ini"}));

    // An entry reads as "LANG (file)". Reading it back takes the text in parentheses, or "" when
    // there are none.
    EXPECT_EQ(languageEntry(dir.path(), "Eng_SRV.INI"), "English (Eng_SRV.INI)");
    EXPECT_EQ(languageEntry(dir.path(), "Ukr_srv.ini"), "Українська (Ukr_srv.ini)");
    EXPECT_EQ(fileNameFromEntry("English (Eng_SRV.INI)"), "Eng_SRV.INI");
    EXPECT_EQ(fileNameFromEntry("no parentheses"), "");
}

TEST(Language, MissingLanguageTextIsTheBuiltInOne)
{
    // Checked character for character, spacing and line break included.
    EXPECT_EQ(missingLanguageText(),
              QString::fromUtf8("Отсуствуют ini файлы языка интерфейса. \n      Работа программы будет прекращена!!!"));
}

TEST_F(LanguageTest, TheInterfaceLocaleIsTheLoadedFilesLanguage)
{
    // The language comes from the first three letters of the file name in any case. An unknown
    // code, or a name shorter than three letters, gives no locale.
    const struct {
        const char *file;
        std::optional<QLocale::Language> language;
    } names[] = {
        {"Eng_rpt.ini", QLocale::English}, {"Rus_srv.ini", QLocale::Russian}, {"ukr_mnt.ini", QLocale::Ukrainian},
        {"Deu_rpt.ini", QLocale::German},  {"Xyz_rpt.ini", std::nullopt},     {"En", std::nullopt},
    };
    for (const auto &n : names) {
        const std::optional<QLocale> l = languageFileLocale(n.file);
        EXPECT_EQ(l ? std::optional(l->language()) : std::nullopt, n.language) << n.file;
    }

    language("Eng_srv.ini", "[LANGUAGE]\r\nca0=Ovimetra Server\r\n");
    InterfaceTexts texts(kKeys);
    // Before anything is loaded, the locale is Russian, the language of the built-in texts.
    EXPECT_EQ(interfaceLocale().language(), QLocale::Russian) << "the built-in texts";
    std::vector<QLocale::Language> heard;
    setInterfaceLocaleListener([&heard](const QLocale &l) { heard.push_back(l.language()); });
    loadLanguageFile(texts, dir.path(), "Eng_srv.ini");
    EXPECT_EQ(interfaceLocale().language(), QLocale::English);
    loadLanguageFile(texts, dir.path(), "Rus_srv.ini");   // missing: the English texts stay
    EXPECT_EQ(interfaceLocale().language(), QLocale::English);
    language("Rus_srv.ini", "[LANGUAGE]\r\nca0=Сервер\r\n");
    loadLanguageFile(texts, dir.path(), "Rus_srv.ini");
    EXPECT_EQ(interfaceLocale().language(), QLocale::Russian);
    setInterfaceLocaleListener({});
    // The listener hears English twice: once for the English file, and once for the missing
    // Russian file, whose load keeps English. It then hears Russian for the real one.
    EXPECT_EQ(heard, (std::vector<QLocale::Language>{QLocale::English, QLocale::English, QLocale::Russian}));
}
