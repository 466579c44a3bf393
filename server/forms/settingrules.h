#pragma once
// What the settings dialog checks before a save beyond a field's own form: how libpq would take
// a connection string, told by fault class so the dialog can say it in its own words.

#include <QString>

class QLabel;

namespace server {

// A field as the window labels it: the label's text without its colon and accelerator.
QString fieldName(const QLabel *label);

struct ConnectionFault {
    enum Kind {
        None,
        Password,     // the string holds a password: it belongs in libpq's password file
        Unreadable,   // libpq cannot read the string at all
        UnknownKey,   // a keyword libpq does not know (key)
        BadValue,     // a keyword whose value libpq refuses when it connects (key, value, allowed)
    };
    Kind kind = None;
    QString key, value;
    QString allowed;   // the values the key takes, "a, b, c"; empty for the port (a number)
    QString reason;    // libpq's own words, for the log
};

// The fault libpq would find in a connection string (key=value pairs or a postgresql:// URI)
// when it reads it or when it connects with it, before any network is touched.
ConnectionFault connectionFault(const QString &conninfo);

} // namespace server
