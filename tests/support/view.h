// The controller state as a test or tool reads it on the virtual board: while the firmware is
// parked, or from a RunUntil condition. It lives beside the tests' support rather than in the
// virtual board, which knows only its hardware; a program that does not read the controller
// (the virtual board's own tests, with a scripted firmware) needs no controller to link.
#pragma once

#include "controller_view.h" // ControllerView, Controller_GetView

namespace vb {

inline ControllerView View() {
  ControllerView view{};
  Controller_GetView(&view);
  return view;
}

} // namespace vb
