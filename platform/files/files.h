#pragma once
// File names that match without regard to case, as on the file systems the data came from.

#include <QString>
#include <QStringList>

namespace files {

// The entry of dir whose name equals name without regard to case; an exact match wins.
// Empty when there is none.
QString findNoCase(const QString &dir, const QString &name);

// Path of name inside dir: the existing entry when one matches without regard to case,
// otherwise dir/name as asked (so a new file keeps the spelling asked for).
QString resolveNoCase(const QString &dir, const QString &name);

// Ordinary files of dir whose names end with suffix, compared without regard to case; sorted.
QStringList filesEndingWith(const QString &dir, const QString &suffix);

} // namespace files
