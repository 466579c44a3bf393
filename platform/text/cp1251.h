#pragma once
// Code page 1251: the byte form of every text on disk, on the wire and in tables.

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QString>

namespace text {

// Byte 0x98 has no character in 1251; it maps to U+0098 so every byte survives a round trip.
QString fromCp1251(QByteArrayView bytes);

// Characters outside 1251 become '?'.
QByteArray toCp1251(QStringView s);

// The first character of s that 1251 has no byte for (one code point: a surrogate pair stays
// whole), empty when 1251 holds all of s. A writer checks this before toCp1251.
QString firstUnheld(QStringView s);
// A character as a message names it: itself and its code, "ß (U+00DF)"; the code alone for one
// that shows nothing by itself.
QString characterName(const QString &character);

// One byte; '?' when the character has no 1251 form.
char toCp1251Char(QChar c);
QChar fromCp1251Char(char byte);

// Case mapping of 1251 bytes (Latin and Cyrillic, including Ё/ё, Ў/ў, Є/є, Ї/ї, І/і, Ґ/ґ ...).
QByteArray upper1251(QByteArrayView bytes);
QByteArray lower1251(QByteArrayView bytes);

// Case-insensitive equality of two texts, as the system compares names (file, key, field).
bool sameText(QStringView a, QStringView b);

} // namespace text
