// The controller: motion control, host link, stop button, start-up and super-loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "seam.h" // HAL_GPIO_WritePin, HAL_GetTick, DWT_CYCCNT, SystemCoreClock, huart2

// Motor modes, one byte; the status frame names them.
enum MotorMode : std::uint8_t {
  MODE_RELEASED = 0U, // driver de-energised
  MODE_HOLD = 1U,     // energised, no motion
  MODE_JOG = 2U,      // motion started by "RUN"
  MODE_LOAD = 3U,     // motion started by "LOAD"
};

// The sixteen reason words. stopReason always refers to one of these; nothing copies them.
extern const char REASON_BOOT[];
extern const char REASON_RELEASED[];
extern const char REASON_STALE_ID[];
extern const char REASON_BUSY_OR_BUTTON[];
extern const char REASON_TRAVEL_LIMIT[];
extern const char REASON_STARTED[];
extern const char REASON_LEASE_EXPIRED[];
extern const char REASON_TIME_LIMIT[];
extern const char REASON_PULSE_LIMIT[];
extern const char REASON_BUTTON_STOP[];
extern const char REASON_BAD_COMMAND[];
extern const char REASON_CONNECTED[];
extern const char REASON_STOPPED[];
extern const char REASON_REFERENCE_SET[];
extern const char REASON_CONFIGURED[];
extern const char REASON_SERIAL_ERROR[];

// Motion control.
bool Motor_IsMoving();
void Motor_Stop(std::string_view reason);
void Motor_Release();
void Motor_Start(std::uint32_t id, std::int32_t direction, std::uint32_t rateHz,
                 std::uint32_t steps, std::uint32_t durationMs, MotorMode mode);
void Motor_Update();

// Stop button.
void Button_Update();

// Host link.
void Serial_ReceiveByte(std::uint8_t byte);
void Serial_Command(char *line);
bool Parse_Number(const char *token, std::int32_t *result);
void Serial_BadCommand();
void Serial_Update();

// Start-up.
void DWT_Delay_Init();
[[noreturn]] void Error_Handler();

// A copy of the controller state at one instant, for tests on the virtual board. Nothing in
// the firmware calls Controller_GetView, so the board image links it away.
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
