/*
 * Start-up helpers kept apart from the window: parsing and writing the stored window placement,
 * turning settings into timer intervals and allowed address lists, and writing and reading the
 * note a server puts into its database lock file. thisHolder describes the current process,
 * holderNote writes it one key per line, and parseHolderNote reads those same keys back, so the
 * two must keep their key names in step.
 */
#include "server/app/startup.h"

#include "common/functions.h"
#include "common/language.h"
#include "platform/ini/inifile.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <limits>

#include <pwd.h>
#include <unistd.h>

namespace server {

Placement parsePlacement(const QString &value, const QRect &workArea)
{
    Placement p;
    if (value.isEmpty())
        return p;
    // The appended ';' ends the last item like the others; items past the fourth are ignored and a
    // non-number counts as 0 before clamping. Example: "10;-5;50;5000" on a 1920x1040 work area at
    // 0,0 gives top 10, left 0, height 185, width 1920.
    QString rest = value + u';';
    const int bottom = workArea.y() + workArea.height();
    const int right = workArea.x() + workArea.width();
    for (int item = 0; item < 4 && !rest.isEmpty(); ++item) {
        const qsizetype semi = rest.indexOf(u';');
        if (semi < 0)
            break;
        const int v = ini::parseInteger(QStringView(rest).left(semi)).value_or(0);
        rest.remove(0, semi + 1);
        switch (item) {
        case 0:
            // Keeps the top edge at least 20 pixels above the work area's bottom, so part of the
            // window stays reachable.
            p.top = std::max(0, std::min(v, bottom - 20));
            break;
        case 1:
            p.left = std::max(0, std::min(v, right - 20));
            break;
        case 2:
            p.height = std::max(kMinHeight, std::min(v, workArea.height()));
            break;
        case 3:
            p.width = std::max(kMinWidth, std::min(v, workArea.width()));
            break;
        }
    }
    return p;
}

QString placementText(int top, int left, int height, int width)
{
    return QStringLiteral("%1;%2;%3;%4").arg(top).arg(left).arg(height).arg(width);
}

int timerInterval(qint64 value, int unitMs, int fallbackMs)
{
    if (value <= 0 || unitMs <= 0)
        return fallbackMs;
    // The product is checked by division before multiplying: 3 × 1000 gives 3000, while 3000000 ×
    // 1000 exceeds the limit of 2147483 for that unit and gives fallbackMs.
    if (value > std::numeric_limits<int>::max() / unitMs)
        return fallbackMs;
    return int(value * unitMs);
}

QStringList allowedAddresses(const QString &value)
{
    QStringList out;
    QString rest = value;
    // Empty input yields no entries; duplicates are kept as often as they appear.
    if (!rest.isEmpty())
        rest += u';';
    while (!rest.isEmpty()) {
        const qsizetype semi = rest.indexOf(u';');
        const QString entry = rest.left(semi);
        rest.remove(0, semi + 1);
        if (common::IsValidIP(entry) && entry != QStringLiteral("127.0.0.1"))
            out.append(entry);
    }
    return out;
}

bool isBareFileName(const QString &name)
{
    return common::isBareFileName(name);
}

LockHolder thisHolder()
{
    LockHolder h;
    const uid_t uid = ::geteuid();
    const struct passwd *pw = ::getpwuid(uid);
    // Without a passwd entry for the effective uid, the numeric uid names the user.
    h.user = pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
    h.host = QSysInfo::machineHostName();
    h.pid = QString::number(QCoreApplication::applicationPid());
    h.since = QDateTime::currentDateTime();
    return h;
}

QByteArray holderNote(const LockHolder &holder)
{
    // One line per item whatever the names hold.
    const auto line = [](const char *key, QString value) {
        value.replace(u'\n', u' ').replace(u'\r', u' ');
        return QByteArray(key) + '=' + value.left(256).toUtf8() + '\n';
    };
    // since is written in ISO form with its UTC offset, so a reader in another time zone gets the
    // same moment.
    return line("user", holder.user) + line("host", holder.host) + line("pid", holder.pid)
           + line("since", holder.since.toOffsetFromUtc(holder.since.offsetFromUtc()).toString(Qt::ISODate));
}

std::optional<LockHolder> parseHolderNote(const QByteArray &note)
{
    LockHolder h;
    bool any = false;
    // Lines without '=', with an empty key or an empty value are skipped, unknown keys do not
    // count, and a later line for a key overwrites an earlier one; an unreadable since still
    // counts, leaving an invalid date.
    for (const QByteArray &line : note.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1)).trimmed();
        if (value.isEmpty())
            continue;
        if (key == "user")
            h.user = value;
        else if (key == "host")
            h.host = value;
        else if (key == "pid")
            h.pid = value;
        else if (key == "since")
            h.since = QDateTime::fromString(value, Qt::ISODate);
        else
            continue;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return h;
}

} // namespace server
