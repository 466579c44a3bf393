#pragma once
// The temporary files this system's writers make beside the files they replace, and their
// removal once their writer is gone.
//
// Two names are given: ".NAME.xxxxxx.tmp" (six hexadecimal digits, files::WholeFileWriter) and
// ".NAME.PID.N.tmp" (the table layer's rewrites), NAME being the file replaced. A writer holds an
// exclusive flock on its temporary file from its creation until it has been renamed or removed
// (holdTemporary), so one that nobody holds was left by a writer that died: a killed process, a
// machine switched off. Such a file may be removed by any program; one held is never touched.

#include <QString>
#include <QStringList>

#include <functional>

namespace files {

// Claims a temporary file just created (O_EXCL) at path for its writer. False when a cleaner
// took it first: the writer closes it and makes another under a new name. Where the file system
// has no flock the file is the writer's all the same, and no cleaner removes it.
bool holdTemporary(int fd, const QString &path);

// The name of the file a temporary file stands in for ("config_srv.ini" for
// ".config_srv.ini.0a1b2c.tmp"), or the empty text for any other name.
QString temporaryTarget(const QString &fileName);

// Removes from dir the temporary files whose writers are gone, of the targets isOurs accepts
// (links and other kinds of entries are left alone). Returns the names removed.
QStringList removeStaleTemporaries(const QString &dir, const std::function<bool(const QString &target)> &isOurs);

} // namespace files
