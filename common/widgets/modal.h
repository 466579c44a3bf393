#pragma once
// Every modal dialog of the programs is shown through execModal, so that tests can answer it
// without a blocking event loop.

#include <functional>

class QDialog;

namespace common {

// Receives the dialog, filled and placed, instead of its exec(); returns the modal result.
using ModalHandler = std::function<int(QDialog &)>;

int execModal(QDialog &dialog);
// Shows the dialog without blocking the program's other windows and returns its result once it
// has closed; the handler, when set, answers it like a modal one.
int execModeless(QDialog &dialog);
// An empty handler restores the real exec().
void setModalHandler(ModalHandler handler);

} // namespace common
