// The controller: motion control, host link, stop button, start-up and super-loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "controller_view.h" // ControllerView, Controller_GetView
#include "motor_mode.h"      // MotorMode
#include "seam.h"            // HAL_GPIO_WritePin, HAL_GetTick, DWT_CYCCNT, SystemCoreClock, huart2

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
void Serial_BadCommand();
void Serial_Update();

// Start-up.
void DWT_Delay_Init();
[[noreturn]] void Error_Handler();
