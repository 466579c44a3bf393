#pragma once
// Shows help in the programs' own help window over the shipped documents of one program
// (folder: the program's help/ folder in the sources); the error box is caught.

#include "common/widgets/confirmform.h"
#include "common/widgets/helpwindow.h"
#include "common/widgets/modal.h"
#include "platform/help/help.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QTextBlock>
#include <QTextBrowser>

#include <gtest/gtest.h>

class HelpFixture : public ::testing::Test {
protected:
    QStringList errors;
    // Answers the program's own dialogs run through the modal seam.
    std::function<int(QDialog &)> answer;

    void useDocuments(const QString &folder)
    {
        help::setFolder(folder);
        common::installHelpWindow();
        common::setModalHandler([this](QDialog &d) {
            if (auto *box = qobject_cast<TConfirmForm *>(&d))
                errors << box->Label1->text();
            else if (answer)
                return answer(d);
            return int(QDialog::Rejected);
        });
    }
    void TearDown() override
    {
        delete common::helpWindow();
        help::setViewer({});
        help::setFolder({});
        help::setLanguage({});
        common::setModalHandler({});
    }
    // The anchor of the section shown, checked to be a section of the document, highlighted in
    // the contents and with its heading at the top of the text.
    QString shownSection() const
    {
        const common::HelpWindow *w = common::helpWindow();
        if (!w || !w->isVisible())
            return QStringLiteral("<no help window>");
        const QString fragment = w->browser()->source().fragment();
        const QListWidgetItem *item = w->contents()->currentItem();
        if (!item || item->data(Qt::UserRole).toString() != fragment)
            return QStringLiteral("<no section ") + fragment + QStringLiteral(" in the contents>");
        const QString top = textAtTheTop();
        if (top != item->text())
            return QStringLiteral("<") + fragment + QStringLiteral(" shown below \"") + top + QStringLiteral("\">");
        return fragment;
    }
    // The line of text at the top of the help window's view.
    QString textAtTheTop() const
    {
        const QTextBrowser *b = common::helpWindow()->browser();
        return b->cursorForPosition(QPoint(4, 4)).block().text().simplified();
    }
    // Every section of program's documents (built-in and English) opened in turn, the contents
    // last; the sections that did not open with their heading at the top, as "file#anchor: shown".
    QStringList sectionsNotShownAtTheTop(const QString &program)
    {
        QStringList faults;
        for (const char *language : {"", "_Eng"}) {
            help::setLanguage(QString::fromLatin1(language));
            QFile file(help::helpFile(program));
            if (!file.open(QIODevice::ReadOnly)) {
                faults << file.fileName() + QStringLiteral(": cannot be read");
                continue;
            }
            const auto sections = common::HelpWindow::sections(QString::fromUtf8(file.readAll()));
            QStringList anchors;
            for (const auto &s : sections)
                anchors << s.anchor;
            anchors << anchors.value(0);   // back from the end to the first
            for (const QString &anchor : anchors) {
                help::showTopic(program, anchor);
                if (shownSection() != anchor)
                    faults << shownFile() + u'#' + anchor + QStringLiteral(": ") + shownSection();
            }
        }
        help::setLanguage({});
        return faults;
    }
    QString shownFile() const
    {
        return common::helpWindow() ? common::helpWindow()->browser()->source().fileName() : QString();
    }
};
