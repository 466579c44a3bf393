#pragma once
// A refusal told the same way by every program: the reason in the program's own words, the file
// or folder refused, and what to do about it. Each program passes its own texts.

#include "platform/db/dbf.h"
#include "platform/files/filelock.h"

#include <QString>

namespace common {

// The words a program gives its refusals, in its language.
struct RefusalTexts {
    QString file;            // "file '%1'"
    QString folder;          // "folder '%1'"
    QString accessDenied;    // EACCES, EPERM
    QString readOnly;        // EROFS
    QString noSpace;         // ENOSPC, EDQUOT
    QString notFound;        // ENOENT
    QString inUse;           // held by another program (a lock refused)
    QString damaged;         // a table the layer cannot read, without a reason of the system's;
                             // empty: the layer's own words
    QString rightsAdvice;    // what the folder's group needs
    QString spaceAdvice;     // what a full disk needs
    QString readOnlyAdvice;  // what a read-only file system needs
    QString lockFileAdvice;  // a lock file that refuses a user of its folder: "%1" its owner, "%2"
                             // its group, "%3" its rights, "%4" the command that mends them
    QString memberAdvice;    // a user outside the folder's group, which has the rights: "%1" the
                             // user, "%2" the group, "%3" the command that adds the user to it;
                             // empty: rightsAdvice for every refusal of rights
};

// Whether the system's refusal is one of rights, which the folder's group can mend.
bool RightsRefused(int systemError);
// Whether packing cannot help either: the folder or its disk refuses any new file.
bool FolderRefuses(int systemError);

// The reason in the program's words; the system's own (systemReason) for any other error.
QString RefusalReason(const RefusalTexts &texts, int systemError, const QString &systemReason);
// What to do about what refused path (a file, or a folder), empty where the program has nothing
// to advise. A refusal of rights to a user outside the group of path's folder, where that group
// has the rights, is mended by joining the group: texts.memberAdvice, not texts.rightsAdvice.
QString RefusalAdvice(const RefusalTexts &texts, int systemError, const QString &path = QString());
// "file 'path'" or "folder 'path'" for what path is on disk.
QString RefusedPlace(const RefusalTexts &texts, const QString &path);

// What to do about a lock file that refuses a user who may write its folder: whose it is, its
// rights and the command its owner or an administrator runs (chmod, after chgrp where the file
// is not the folder's group's).
QString LockFileAdvice(const RefusalTexts &texts, const QString &path, const files::LockFileRights &rights);

// What to do about a lock file that this user cannot open or lock: whose file it is, its rights and
// the command to run where its folder lets the user in but the file does not; else the advice for
// the reason, as RefusalAdvice gives it.
QString LockRefusalAdvice(const RefusalTexts &texts, const QString &path, int systemError);

// 0 where this user may make and replace files in dir; else the system's reason (EACCES, EROFS,
// ENOENT...).
int FolderWriteError(const QString &dir);

// The error with the full path of what was refused, for a message made where the folder is not
// known (the layer names a table's file without its folder).
db::DbError WithFullPath(const db::DbError &e, const QString &dir);

// What follows the program's own first words: ": reason (file 'path')." and the advice, if any.
// Empty when neither an error number nor a reason is given.
QString RefusalDetail(const RefusalTexts &texts, int systemError, const QString &systemReason, const QString &path);
// The same for a failure of the table layer in dir: the path refused, else the file it names;
// for a failure of the layer's own, texts.damaged (or the layer's reason where that is empty).
QString RefusalDetail(const RefusalTexts &texts, const db::DbError &e, const QString &dir);

} // namespace common
