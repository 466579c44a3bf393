#pragma once
// A settings text as other editors save it: with the UTF-8 byte-order mark (the text then in
// UTF-8), in UTF-8 without the mark (as Linux editors save it) or in code page 1251, with CR LF,
// LF or lone CR line ends.

#include "platform/text/cp1251.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace testsupport {

struct EditorForm {
    enum Encoding { Cp1251, Utf8Mark, Utf8 };
    const char *name;
    Encoding encoding;
    QByteArray lineEnd;
};

inline const std::vector<EditorForm> &editorForms()
{
    static const std::vector<EditorForm> forms{
        {"1251, CR LF", EditorForm::Cp1251, "\r\n"},
        {"1251, LF", EditorForm::Cp1251, "\n"},
        {"1251, CR", EditorForm::Cp1251, "\r"},
        {"UTF-8 mark, CR LF", EditorForm::Utf8Mark, "\r\n"},
        {"UTF-8 mark, LF", EditorForm::Utf8Mark, "\n"},
        {"UTF-8 mark, CR", EditorForm::Utf8Mark, "\r"},
        {"UTF-8, CR LF", EditorForm::Utf8, "\r\n"},
        {"UTF-8, LF", EditorForm::Utf8, "\n"},
        {"UTF-8, CR", EditorForm::Utf8, "\r"},
    };
    return forms;
}

// text with "\n" line ends, in the form's encoding and line ends.
inline QByteArray savedAs(const EditorForm &form, const QString &text)
{
    QByteArray bytes = form.encoding == EditorForm::Cp1251 ? text::toCp1251(text)
                     : form.encoding == EditorForm::Utf8Mark ? "\xEF\xBB\xBF" + text.toUtf8()
                                                              : text.toUtf8();
    return bytes.replace("\n", form.lineEnd);
}

} // namespace testsupport
