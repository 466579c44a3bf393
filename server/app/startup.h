#pragma once
// The small rules of start-up, apart from the window so they can be checked as tables.

#include <QByteArray>
#include <QDateTime>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

namespace server {

// The main window's placement from FORMS/MAIN: "top;left;height;width". Items not given keep
// the designed value.
struct Placement {
    std::optional<int> top, left, height, width;
};

inline constexpr int kMinWidth = 550;
inline constexpr int kMinHeight = 185;
// The designed placement, as it is stored.
inline constexpr int kDesignTop = 290, kDesignLeft = 92, kDesignHeight = 398, kDesignWidth = 739;

// value: the stored text (empty: designed placement). workArea: the primary screen without its
// panels; top and left stay within 0 .. its bottom/right edge minus 20, height and width within
// the least size .. its own (a huge stored size would cost the memory of a huge window).
Placement parsePlacement(const QString &value, const QRect &workArea);

// "top;left;height;width" as it is stored at exit.
QString placementText(int top, int left, int height, int width);

// A polling timer's interval: value × unitMs. Zero, negative and overflowing products would make
// the timer fire in a tight loop or not at all, so they give fallbackMs.
int timerInterval(qint64 value, int unitMs, int fallbackMs);

// The entries of IPALLOWED to add after "127.0.0.1", in their order: valid dotted addresses other
// than "127.0.0.1"; empty and invalid entries are skipped.
QStringList allowedAddresses(const QString &value);

// A language file name that stays inside the Languages folder: no separators, not "." or "..".
bool isBareFileName(const QString &name);

// The file a server holds locked in its database folder while it works there: one server per
// folder, whichever user or computer starts another.
inline constexpr char kDatabaseLockFile[] = "ServerOvimetra.lock";

// Who holds the folder, as the holder writes it into the lock file for the one it keeps out.
struct LockHolder {
    QString user, host, pid;
    QDateTime since;
};
// This process, from now on.
LockHolder thisHolder();
// "user=…", "host=…", "pid=…", "since=…" lines in UTF-8.
QByteArray holderNote(const LockHolder &holder);
// What a note names; nothing when it names no one (empty, or not a note).
std::optional<LockHolder> parseHolderNote(const QByteArray &note);

} // namespace server
