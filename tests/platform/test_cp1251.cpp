/*
 * Checks the 1251 text codec in both directions: every byte round-trips, chosen letters map both
 * ways, and characters outside the set become '?'. It also checks how a character is named in a
 * message, how bytes change case, and how text compares when case is ignored. Each test builds its
 * own input and shares no state with the others.
 */
#include "platform/text/cp1251.h"

#include <gtest/gtest.h>

using namespace text;

TEST(Cp1251, EveryByteSurvivesARoundTrip)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString decoded = fromCp1251(all);
    // One character per byte, so no byte is dropped or merged when decoding.
    ASSERT_EQ(decoded.size(), 256);
    EXPECT_EQ(toCp1251(decoded), all);
}

TEST(Cp1251, KnownCharacters)
{
    struct Case { unsigned char byte; char16_t unicode; };
    const Case cases[] = {
        {0x41, u'A'}, {0xC0, u'А'}, {0xDF, u'Я'}, {0xE0, u'а'}, {0xFF, u'я'},
        {0xA8, u'Ё'}, {0xB8, u'ё'}, {0xB9, u'№'}, {0x88, u'€'}, {0xB2, u'І'},
        {0xB3, u'і'}, {0xAA, u'Є'}, {0xAF, u'Ї'}, {0xA5, u'Ґ'}, {0x96, u'–'},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fromCp1251Char(char(c.byte)).unicode(), c.unicode) << int(c.byte);
        EXPECT_EQ(static_cast<unsigned char>(toCp1251Char(QChar(c.unicode))), c.byte) << int(c.byte);
    }
}

TEST(Cp1251, CharactersOutside1251BecomeQuestionMarks)
{
    // Expected bytes are 'a', then '?' for the CJK character, E1 for 'б', then two '?' because the
    // emoji is a surrogate pair of two UTF-16 units.
    EXPECT_EQ(toCp1251(u"a\u4e2dб\U0001F600"), QByteArray("a?\xE1??"));
}

// A message names a character by itself and its code; one that shows nothing, by its code alone.
TEST(Cp1251, ACharacterIsNamedWithItsCode)
{
    EXPECT_EQ(text::characterName("ß"), "ß (U+00DF)");
    EXPECT_EQ(text::characterName("😀"), "😀 (U+1F600)");
    EXPECT_EQ(text::characterName(QString(QChar(0xD800))), "U+D800");
    EXPECT_EQ(text::characterName(QString(QChar(0x7))), "U+0007");
}

TEST(Cp1251, CaseMappingCoversLatinAndCyrillic)
{
    const QString lower = QStringLiteral("abcz абвгдежзийклмнопрстуфхцчшщъыьэюя ёєїіґў 123");
    const QString upper = QStringLiteral("ABCZ АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ ЁЄЇІҐЎ 123");
    EXPECT_EQ(upper1251(toCp1251(lower)), toCp1251(upper));
    EXPECT_EQ(lower1251(toCp1251(upper)), toCp1251(lower));
    // Every byte's case mapping agrees with Unicode's, where 1251 has both forms.
    for (int b = 0; b < 256; ++b) {
        const QByteArray one(1, char(b));
        const QString u = fromCp1251(one);
        // Reaching the failure needs a single-character capital with a 1251 byte that upper1251
        // does not give; for 'a', 'A' equals upper1251's result, so the loop continues.
        const QString up = u.toUpper();
        // Skip characters whose capital has no 1251 form (µ -> Greek Mu).
        if (up.size() != 1 || toCp1251(up) == upper1251(one) || toCp1251(up) == "?")
            continue;
        ADD_FAILURE() << "upper of byte " << b;
    }
}

TEST(Cp1251, SameTextIgnoresCase)
{
    EXPECT_TRUE(sameText(u"Sp_door.dbf", u"SP_DOOR.DBF"));
    EXPECT_TRUE(sameText(u"Зал", u"ЗАЛ"));
    // A shorter name that is only a prefix does not count as a match.
    EXPECT_FALSE(sameText(u"sp_door", u"sp_door.dbf"));
}
