// Motor modes, one byte; the status frame names them.
#pragma once

#include <cstdint>

enum MotorMode : std::uint8_t {
  MODE_RELEASED = 0U, // driver de-energised
  MODE_HOLD = 1U,     // energised, no motion
  MODE_JOG = 2U,      // motion started by "RUN"
  MODE_LOAD = 3U,     // motion started by "LOAD"
};
