#pragma once
// The frame of a data-management window that is not built yet: its caption and a close button.

#include <QDialog>

namespace server {

void buildPlaceholder(QDialog &dialog, const QString &caption);

} // namespace server
