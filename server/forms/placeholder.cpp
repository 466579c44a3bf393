/*
 * Fills an empty dialog with a vertical layout: its caption as both window title and label, and a
 * Close button that rejects the dialog.
 */
#include "server/forms/placeholder.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace server {

void buildPlaceholder(QDialog &dialog, const QString &caption)
{
    dialog.setWindowTitle(caption);
    auto *layout = new QVBoxLayout(&dialog);
    auto *label = new QLabel(caption, &dialog);
    label->setObjectName(QStringLiteral("placeholderLabel"));
    layout->addWidget(label);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace server
