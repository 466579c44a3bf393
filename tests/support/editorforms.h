#pragma once
// A settings text as other editors save it: with the UTF-8 byte-order mark (the text then in
// UTF-8) or without it (code page 1251), with CR LF, LF or lone CR line ends.

#include "platform/text/cp1251.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace testsupport {

struct EditorForm {
    const char *name;
    bool bom;
    QByteArray lineEnd;
};

inline const std::vector<EditorForm> &editorForms()
{
    static const std::vector<EditorForm> forms{
        {"1251, CR LF", false, "\r\n"},          {"1251, LF", false, "\n"},         {"1251, CR", false, "\r"},
        {"UTF-8 mark, CR LF", true, "\r\n"}, {"UTF-8 mark, LF", true, "\n"}, {"UTF-8 mark, CR", true, "\r"},
    };
    return forms;
}

// text with "\n" line ends, in the form's encoding and line ends.
inline QByteArray savedAs(const EditorForm &form, const QString &text)
{
    QByteArray bytes = form.bom ? "\xEF\xBB\xBF" + text.toUtf8() : text::toCp1251(text);
    return bytes.replace("\n", form.lineEnd);
}

} // namespace testsupport
