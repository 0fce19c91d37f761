// A copy of the controller state at one instant, for tests and tools on the virtual board.
// Nothing in the firmware calls Controller_GetView, so the board image links it away.
#pragma once

#include <cstdint>

struct ControllerView {
  std::uint8_t motorMode;
  std::int32_t commandedPosition;
  std::int32_t displayOrigin;
  std::int32_t travelLimit;
  std::int8_t motionDirection;
  std::uint32_t targetRateHz;
  std::uint32_t currentRateHz;
  std::uint32_t operationRemaining;
  std::uint32_t operationStartedMs;
  std::uint32_t operationDurationMs;
  std::uint32_t lastKeepMs;
  std::uint32_t motionId;
  std::uint32_t lastCommandId;
  std::uint32_t nextStepCycle;
  std::uint32_t pulseStartedCycle;
  std::uint32_t lastRampMs;
  std::uint32_t rampFraction;
  bool stepPulseHigh;
  const char *stopReason;
  bool statusPending;
  bool helloPending;
  std::uint8_t lastButtonReading;
  std::uint8_t stableButtonState;
  std::uint32_t buttonChangedMs;
  std::uint16_t rxLength;
  bool rxDiscard;
  std::uint16_t txLength;
  std::uint16_t txOffset;
  std::uint32_t lastStatusMs;
};
void Controller_GetView(ControllerView *view);
