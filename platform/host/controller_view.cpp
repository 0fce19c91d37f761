// The controller state as a test reads it. Kept apart so that programs that do not read it
// (the virtual board's own tests, with a scripted firmware) need no controller to link.
#include "virtual_board.h"

namespace vb {

ControllerView View() {
  ControllerView view{};
  Controller_GetView(&view);
  return view;
}

} // namespace vb
