// Results of the modal dialogs as the main window sees them: OK 1, Cancel 2.
#pragma once

namespace pelmora {

constexpr int kDialogOk = 1;
constexpr int kDialogCancel = 2;

}  // namespace pelmora
