#pragma once
// The interface texts the report engine puts into Report.dbf, its messages and the preview's
// lines, by language key, with the built-in texts until a language file replaces them.

#include "common/refusal.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace reports {

class EngineTexts {
public:
    EngineTexts();   // the built-in texts

    void set(const QString &key, const QString &text);
    QString operator()(const QString &key) const;   // empty for a key it does not know

    // s0..s6: Monday first.
    QStringList weekdayNames() const;

    // The words of a refusal in the database folder: fl1, fl2, fr1..fr8, fr10, fr14.
    common::RefusalTexts refusalTexts() const;
    // The same for a file of the program's working folder (report.xml and its lock): its advice
    // names that folder (fr11..fr13, fr15).
    common::RefusalTexts workingFolderRefusalTexts() const;

    // Every key the engine reads, for the language-file key lists.
    QStringList keys() const;

private:
    QHash<QString, QString> texts_;
};

// The texts of the messages made under the windows (the definition file's reader and writer, the
// checks of a definition's entries): the built-in texts until the program hands over the texts
// of its language.
EngineTexts messageTexts();
void setMessageTexts(const EngineTexts &texts);

} // namespace reports
