// The controller: motion state, step generator, host link, stop button and the super-loop.
#include "main.h"

#include <algorithm> // std::min, std::ranges::all_of
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring> // memcpy
#include <span>
#include <string_view>

#include "seam.h" // HAL_GPIO_WritePin/ReadPin, HAL_GetTick, DWT_CYCCNT, SystemCoreClock, huart2
#include "wire.h" // Line_Read, Frame_FormatStatus, Frame_FormatHello

// constexpr, so where a word is used its length is known without counting its letters.
constexpr char REASON_BOOT[] = "BOOT";
constexpr char REASON_RELEASED[] = "RELEASED";
constexpr char REASON_STALE_ID[] = "STALE_ID";
constexpr char REASON_BUSY_OR_BUTTON[] = "BUSY_OR_BUTTON";
constexpr char REASON_TRAVEL_LIMIT[] = "TRAVEL_LIMIT";
constexpr char REASON_STARTED[] = "STARTED";
constexpr char REASON_LEASE_EXPIRED[] = "LEASE_EXPIRED";
constexpr char REASON_TIME_LIMIT[] = "TIME_LIMIT";
constexpr char REASON_PULSE_LIMIT[] = "PULSE_LIMIT";
constexpr char REASON_BUTTON_STOP[] = "BUTTON_STOP";
constexpr char REASON_BAD_COMMAND[] = "BAD_COMMAND";
constexpr char REASON_CONNECTED[] = "CONNECTED";
constexpr char REASON_STOPPED[] = "STOPPED";
constexpr char REASON_REFERENCE_SET[] = "REFERENCE_SET";
constexpr char REASON_CONFIGURED[] = "CONFIGURED";
constexpr char REASON_SERIAL_ERROR[] = "SERIAL_ERROR";

namespace {

// Motion timing and bounds.
constexpr std::uint32_t kLeaseMs = 750U;             // a lease lapses 750 ms after renewal
constexpr std::uint32_t kPulseWidthUs = 10U;         // shortest high time of a step pulse
constexpr std::uint32_t kFirstPulseDelayUs = 10000U; // lets the driver settle after enable
constexpr std::uint32_t kStartRateHz = 25U;          // rate a ramped motion begins at
constexpr std::uint32_t kRampStepCapMs = 10U;        // most ramp milliseconds per update
constexpr std::uint32_t kRampScale = 1000U;          // rampFraction counts millihertz
constexpr std::uint32_t kHzPerMHz = 1000000U;        // SystemCoreClock / this: cycles per us

// Button and ids.
constexpr std::uint32_t kDebounceMs = 40U;
constexpr std::uint32_t kCommandIdMax = 2147483647U;

// Host link.
constexpr std::uint16_t kLineCharsMax = 95U;
constexpr std::size_t kReceiveBurstBytes = 16U;
constexpr std::uint32_t kStatusPeriodMs = 100U;

// Controller state. constinit: every start value is set at compile time, so no code runs
// before main.

// Motion state.
constinit MotorMode motorMode = MODE_RELEASED;
constinit std::int32_t commandedPosition = 0;
constinit std::int32_t displayOrigin = 0;
constinit std::int32_t travelLimit = 2000;
constinit std::int8_t motionDirection = 1;
constinit std::uint32_t targetRateHz = 0U;
constinit std::uint32_t currentRateHz = 0U;
constinit std::uint32_t operationRemaining = 0U;
constinit std::uint32_t operationStartedMs = 0U;
constinit std::uint32_t operationDurationMs = 0U;
constinit std::uint32_t lastKeepMs = 0U;
constinit std::uint32_t motionId = 0U;
constinit std::uint32_t lastCommandId = 0U;
constinit std::uint32_t nextStepCycle = 0U;
constinit std::uint32_t pulseStartedCycle = 0U;
constinit std::uint32_t lastRampMs = 0U;
constinit std::uint32_t rampFraction = 0U;
constinit bool stepPulseHigh = false;
constinit std::string_view stopReason = REASON_BOOT;
constinit bool statusPending = true;
constinit bool helloPending = false;

// Stop button state.
constinit std::uint8_t lastButtonReading = 1U;
constinit std::uint8_t stableButtonState = 1U;
constinit std::uint32_t buttonChangedMs = 0U;

// Line receiver state.
constinit std::array<char, kLineCharsMax + 1U> rxLine{};
constinit std::uint16_t rxLength = 0U;
constinit bool rxDiscard = false;

// Transmit state. The frame in flight is a run of pieces of text (wire.h); the transmitter
// is idle at the frame's end, the piece with no text, where txCursor and txPieceEnd are both
// null, as they are at reset.
constinit StatusText statusText{};
constinit FramePieces txFrame{};
constinit const std::string_view *txPiece = nullptr;
constinit const char *txCursor = nullptr;
constinit const char *txPieceEnd = nullptr;
constinit std::uint32_t lastStatusMs = 0U;

// Core cycles per microsecond, the integer division taken first as the timing rules say.
std::uint32_t CyclesPerUs() {
  return SystemCoreClock / kHzPerMHz;
}

// Records the outcome of an action for the next status frame.
void Controller_Report(std::string_view reason) {
  stopReason = reason;
  statusPending = true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Motion state and commands

// Only the two motion modes count as moving; every test for a motion goes through here.
bool Motor_IsMoving() {
  return motorMode == MODE_JOG || motorMode == MODE_LOAD;
}

// Ends any motion but keeps the driver energised so the axis holds its position. A pulse
// that is high stays high: the step generator ends it at its full width. One copy for its
// eight callers: inlined into each, it took some 450 bytes more of the flash.
[[gnu::noinline]] void Motor_Stop(std::string_view reason) {
  motorMode = MODE_HOLD;
  motionId = 0U;
  currentRateHz = 0U;
  targetRateHz = 0U;
  HAL_GPIO_WritePin(ENABLE_GPIO_Port, ENABLE_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_SET);
  Controller_Report(reason);
}

// De-energises the driver in any mode; a high pulse is cut at once since the driver is off.
void Motor_Release() {
  HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(ENABLE_GPIO_Port, ENABLE_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_RESET);
  stepPulseHigh = false;
  motorMode = MODE_RELEASED;
  motionId = 0U;
  currentRateHz = 0U;
  targetRateHz = 0U;
  Controller_Report(REASON_RELEASED);
}

namespace {

// A start outward from the bound would fail on its first pulse; refuse it up front.
bool Motor_AtBound(std::int32_t direction) {
  return (direction > 0 && commandedPosition >= travelLimit) ||
         (direction < 0 && commandedPosition <= -travelLimit);
}

// Sets up the accepted motion: its targets and budgets, and one tick reading that starts
// the lease, the time budget and the ramp.
void Motor_SetUpMotion(std::uint32_t id, std::int32_t direction, std::uint32_t rateHz,
                       std::uint32_t steps, std::uint32_t durationMs) {
  motionDirection = static_cast<std::int8_t>(direction);
  targetRateHz = rateHz;
  currentRateHz = std::min(rateHz, kStartRateHz);
  operationRemaining = steps;
  const std::uint32_t nowMs = HAL_GetTick();
  lastRampMs = nowMs;
  lastKeepMs = nowMs;
  operationStartedMs = nowMs;
  operationDurationMs = durationMs;
  rampFraction = 0U;
  motionId = id;
}

} // namespace

// Accepts a motion only with a fresh id, an idle axis, the button up and room to move. A
// fresh id is used up even when the start is then refused, so a retry must use a new one.
void Motor_Start(std::uint32_t id, std::int32_t direction, std::uint32_t rateHz,
                 std::uint32_t steps, std::uint32_t durationMs, MotorMode mode) {
  if (id <= lastCommandId) {
    Controller_Report(REASON_STALE_ID);
    return;
  }
  lastCommandId = id;
  if (Motor_IsMoving() || stepPulseHigh || stableButtonState == 0U) {
    Controller_Report(REASON_BUSY_OR_BUTTON);
    return;
  }
  if (Motor_AtBound(direction)) {
    Controller_Report(REASON_TRAVEL_LIMIT);
    return;
  }
  Motor_SetUpMotion(id, direction, rateHz, steps, durationMs);
  HAL_GPIO_WritePin(DIR_GPIO_Port, DIR_Pin, direction > 0 ? GPIO_PIN_SET : GPIO_PIN_RESET);
  HAL_GPIO_WritePin(ENABLE_GPIO_Port, ENABLE_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_SET);
  const std::uint32_t nowCycle = DWT_CYCCNT;
  nextStepCycle = nowCycle + CyclesPerUs() * kFirstPulseDelayUs;
  motorMode = mode;
  Controller_Report(REASON_STARTED);
}

// ---------------------------------------------------------------------------------------
// Step generator

namespace {

// The lease is checked first, so a host that went quiet is reported as such even when the
// time budget ran out in the same pass.
void Motor_Watchdogs(std::uint32_t nowMs) {
  if (!Motor_IsMoving()) return;
  if (nowMs - lastKeepMs >= kLeaseMs) {
    Motor_Stop(REASON_LEASE_EXPIRED);
  } else if (nowMs - operationStartedMs >= operationDurationMs) {
    Motor_Stop(REASON_TIME_LIMIT);
  }
}

// Ends a high pulse once it has its full width, then schedules the next one from the
// falling edge, or stops the motion after its last allowed pulse.
void Motor_EndPulse(std::uint32_t cycles) {
  if (cycles - pulseStartedCycle < CyclesPerUs() * kPulseWidthUs) return;
  HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_RESET);
  stepPulseHigh = false;
  if (!Motor_IsMoving()) return;
  if (operationRemaining == 0U) {
    Motor_Stop(REASON_PULSE_LIMIT);
    return;
  }
  const std::uint32_t fallCycle = DWT_CYCCNT;
  nextStepCycle = fallCycle + SystemCoreClock / currentRateHz;
}

// Climbs 1 Hz per elapsed millisecond, at most 10 ms per update, so a slow pass cannot
// make the rate jump; the rate never passes the target.
void Motor_Ramp(std::uint32_t nowMs) {
  const std::uint32_t elapsedMs = nowMs - lastRampMs;
  if (elapsedMs == 0U) return;
  lastRampMs = nowMs;
  if (currentRateHz >= targetRateHz) return;
  rampFraction = rampFraction + kRampScale * std::min(elapsedMs, kRampStepCapMs);
  const std::uint32_t gainHz = rampFraction / kRampScale;
  rampFraction = rampFraction % kRampScale;
  currentRateHz = currentRateHz + std::min(gainHz, targetRateHz - currentRateHz);
}

// Raises the next pulse when it is due and stays inside the travel bound. The due test reads
// the difference as signed so it holds across the wrap of the cycle counter.
void Motor_StartPulse(std::uint32_t cycles) {
  if (static_cast<std::int32_t>(cycles - nextStepCycle) < 0) return;
  const std::int32_t next = commandedPosition + motionDirection;
  // next outside -travelLimit..travelLimit, told by one unsigned comparison.
  if (static_cast<std::uint32_t>(next + travelLimit) >
      2U * static_cast<std::uint32_t>(travelLimit)) {
    Motor_Stop(REASON_TRAVEL_LIMIT);
    return;
  }
  HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_SET);
  pulseStartedCycle = DWT_CYCCNT;
  stepPulseHigh = true;
  commandedPosition = next;
  operationRemaining = operationRemaining - 1U;
}

} // namespace

// One pass of the step generator: the watchdogs, then either the end of a high pulse or
// the ramp and the next pulse. A pass that finds a pulse high only ends it, when due.
void Motor_Update() {
  const std::uint32_t nowMs = HAL_GetTick();
  Motor_Watchdogs(nowMs);
  const std::uint32_t cycles = DWT_CYCCNT;
  if (stepPulseHigh) {
    Motor_EndPulse(cycles);
    return;
  }
  if (!Motor_IsMoving()) return;
  Motor_Ramp(nowMs);
  Motor_StartPulse(cycles);
}

// ---------------------------------------------------------------------------------------
// Stop button

// A level counts only after 40 ms without change, so contact bounce causes nothing. A press
// also uses up the next id, so a command sent before the press is refused as stale.
void Button_Update() {
  const auto reading = static_cast<std::uint8_t>(HAL_GPIO_ReadPin(BUTTON_GPIO_Port, BUTTON_Pin));
  const std::uint32_t nowMs = HAL_GetTick();
  if (reading != lastButtonReading) {
    lastButtonReading = reading;
    buttonChangedMs = nowMs;
  }
  if (nowMs - buttonChangedMs < kDebounceMs) return;
  if (reading == stableButtonState) return;
  stableButtonState = reading;
  if (reading == 1U) return;
  Motor_Stop(REASON_BUTTON_STOP);
  if (lastCommandId < kCommandIdMax) lastCommandId = lastCommandId + 1U;
}

// ---------------------------------------------------------------------------------------
// Command interpreter

// The refusal path: a bad line during a motion ends it, since the host has lost track.
void Serial_BadCommand() {
  if (Motor_IsMoving()) {
    Motor_Stop(REASON_BAD_COMMAND);
    return;
  }
  Controller_Report(REASON_BAD_COMMAND);
}

namespace {

// When a command's id is checked against lastCommandId.
enum class StaleTest : std::uint8_t {
  kNone,         // not checked ("KEEP" is matched to the motion, "STOP" is always obeyed)
  kBeforeRanges, // before the argument ranges are checked
  kInMotorStart, // by Motor_Start, after the argument ranges
};

// Inclusive bounds of one argument, kept as the lower bound and the width above it, so one
// unsigned comparison tests both. Every bound the table needs lies within 16 bits, which
// keeps the table small; a wider one would not compile.
struct ArgRange {
  std::int16_t min;
  std::uint16_t span; // max - min
};

consteval ArgRange ArgRange_Between(std::int16_t min, std::int16_t max) {
  return {min, static_cast<std::uint16_t>(max - min)};
}

// The argument taken modulo 2^32 from min: at most span exactly when min <= arg <= max.
bool ArgRange_Contains(const ArgRange &range, std::int32_t arg) {
  return static_cast<std::uint32_t>(arg) - static_cast<std::uint32_t>(std::int32_t{range.min}) <=
         range.span;
}

// The arguments after the id, already converted and within the ranges of the row.
using Args = const std::int32_t *;

using Handler = void (*)(std::uint32_t id, Args args);

// One row of the command table. The word's length sits beside the token count, where a
// string_view's would take a word of its own.
struct Command {
  const char *word;
  std::uint8_t wordLength;
  std::uint8_t tokenCount; // the word included
  StaleTest staleTest;
  std::array<ArgRange, 4> ranges; // of the arguments after the id, in order
  Handler handler;
};

consteval Command Command_Row(std::string_view word, std::uint8_t tokenCount, StaleTest staleTest,
                              std::array<ArgRange, 4> ranges, Handler handler) {
  return {word.data(), static_cast<std::uint8_t>(word.size()), tokenCount, staleTest, ranges,
          handler};
}

std::string_view Command_Word(const Command &command) {
  return {command.word, command.wordLength};
}

// A lease can be renewed only before it lapses, by the same measure the step generator uses.
void Command_Keep(std::uint32_t id, Args) {
  if (!Motor_IsMoving() || id != motionId) return;
  const std::uint32_t nowMs = HAL_GetTick();
  if (nowMs - lastKeepMs < kLeaseMs) lastKeepMs = nowMs;
}

// Obeyed whatever its id; a larger id still moves lastCommandId up.
void Command_Stop(std::uint32_t id, Args) {
  if (id > lastCommandId) lastCommandId = id;
  Motor_Stop(REASON_STOPPED);
}

// The direction must be exactly +1 or -1; its range row cannot leave out the 0 between.
// One copy for "RUN" and "LOAD".
[[gnu::noinline]] void Command_Move(std::uint32_t id, Args args, MotorMode mode) {
  if (args[0] == 0) {
    Serial_BadCommand();
    return;
  }
  Motor_Start(id, args[0], static_cast<std::uint32_t>(args[1]), static_cast<std::uint32_t>(args[2]),
              static_cast<std::uint32_t>(args[3]), mode);
}

void Command_Run(std::uint32_t id, Args args) {
  Command_Move(id, args, MODE_JOG);
}

void Command_Load(std::uint32_t id, Args args) {
  Command_Move(id, args, MODE_LOAD);
}

void Command_Release(std::uint32_t id, Args) {
  lastCommandId = id;
  Motor_Release();
}

// The origin is only reported; setting it mid-motion would report a moving reference.
void Command_Zero(std::uint32_t id, Args) {
  if (Motor_IsMoving()) {
    Serial_BadCommand();
    return;
  }
  lastCommandId = id;
  displayOrigin = commandedPosition;
  Controller_Report(REASON_REFERENCE_SET);
}

// A new bound must contain the present position, or the position invariant would break.
void Command_Limit(std::uint32_t id, Args args) {
  const std::int32_t limit = args[0];
  if (Motor_IsMoving() || commandedPosition > limit || commandedPosition < -limit) {
    Serial_BadCommand();
    return;
  }
  lastCommandId = id;
  travelLimit = limit;
  Controller_Report(REASON_CONFIGURED);
}

constexpr ArgRange kDirection = ArgRange_Between(-1, 1); // 0 passes here; Command_Move refuses it
constexpr ArgRange kRunRateHz = ArgRange_Between(1, 2000);
constexpr ArgRange kLoadRateHz = ArgRange_Between(1, 50);
constexpr ArgRange kSteps = ArgRange_Between(1, 20000);
constexpr ArgRange kDurationMs = ArgRange_Between(100, 30000);
constexpr ArgRange kLimitSteps = ArgRange_Between(1, 20000);

// The commands that carry an id. "HELLO" and "STATUS" take no id and are handled first.
using enum StaleTest;
// clang-format off
constexpr std::array<Command, 7> kCommands{{
    //          word       n  stale-id       ranges of the arguments after the id              handler
    Command_Row("KEEP",    2, kNone,         {},                                               Command_Keep),
    Command_Row("STOP",    2, kNone,         {},                                               Command_Stop),
    Command_Row("RUN",     6, kInMotorStart, {{kDirection, kRunRateHz, kSteps, kDurationMs}},  Command_Run),
    Command_Row("LOAD",    6, kInMotorStart, {{kDirection, kLoadRateHz, kSteps, kDurationMs}}, Command_Load),
    Command_Row("RELEASE", 2, kBeforeRanges, {},                                               Command_Release),
    Command_Row("ZERO",    2, kBeforeRanges, {},                                               Command_Zero),
    Command_Row("LIMIT",   3, kBeforeRanges, {{kLimitSteps}},                                  Command_Limit),
}};
// clang-format on
// Every row's arguments after the id have a range to be checked against.
static_assert(std::ranges::all_of(kCommands, [](const Command &command) {
  return command.tokenCount >= 2U && command.tokenCount - 2U <= command.ranges.size();
}));

// Some letters of a word, as one number; the word holds at least that many from there.
template <typename Word>
Word Letters(const char *from) {
  Word letters = 0U;
  std::memcpy(&letters, from, sizeof letters);
  return letters;
}

// Whether the token is exactly the word: the lengths first, then, for the words of two to
// eight letters the table has, the first and the last letters four or two at a time (the two
// loads overlap when the word is shorter than twice their size), else letter by letter.
bool Token_Is(std::string_view token, std::string_view word) {
  const std::size_t length = word.size();
  if (token.size() != length) return false;
  const char *const a = token.data();
  const char *const b = word.data();
  if (length >= 4U && length <= 8U) {
    return Letters<std::uint32_t>(a) == Letters<std::uint32_t>(b) &&
           Letters<std::uint32_t>(a + length - 4U) == Letters<std::uint32_t>(b + length - 4U);
  }
  if (length >= 2U && length < 4U) {
    return Letters<std::uint16_t>(a) == Letters<std::uint16_t>(b) &&
           Letters<std::uint16_t>(a + length - 2U) == Letters<std::uint16_t>(b + length - 2U);
  }
  for (std::size_t i = 0U; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

const Command *Command_Find(std::string_view word, std::size_t tokenCount) {
  for (const Command &command : kCommands) {
    // cppcheck-suppress useStlAlgorithm ; a plain scan of seven rows reads as the table lookup
    if (command.tokenCount == tokenCount && Token_Is(word, Command_Word(command))) return &command;
  }
  return nullptr;
}

bool Command_InRange(const Command &command, std::span<const std::int32_t> args) {
  const ArgRange *range = command.ranges.data();
  for (const std::int32_t arg : args) {
    if (!ArgRange_Contains(*range, arg)) return false;
    ++range;
  }
  return true;
}

// A "HELLO" means a (re)connected host, which cannot know about a running motion.
void Command_Hello() {
  if (Motor_IsMoving()) Motor_Stop(REASON_CONNECTED);
  statusPending = true;
  helloPending = true;
}

// Matches a line of converted numbers to the table and runs the row's checks and handler.
void Command_Execute(std::string_view word, std::span<const std::int32_t> values) {
  if (values.empty() || values[0] <= 0) {
    Serial_BadCommand();
    return;
  }
  const Command *command = Command_Find(word, values.size() + 1U);
  if (command == nullptr) {
    Serial_BadCommand();
    return;
  }
  const auto id = static_cast<std::uint32_t>(values[0]);
  if (command->staleTest == kBeforeRanges && id <= lastCommandId) {
    Controller_Report(REASON_STALE_ID);
    return;
  }
  const std::span<const std::int32_t> args = values.subspan(1U);
  if (!Command_InRange(*command, args)) {
    Serial_BadCommand();
    return;
  }
  command->handler(id, args.data());
}

} // namespace

// Reads one line and acts on it. Every number is converted before the word is looked at,
// so a malformed number is refused whatever the command. A call of its own: inlined into the
// super-loop, its tokens would take stack beside the status frame's, which a pass never
// needs at once, and its code would be spread through the loop's.
[[gnu::noinline]] void Serial_Command(char *line) {
  LineTokens tokens; // written by Line_Read
  Line_Read(line, &tokens);
  if (tokens.count == 0U) return;
  if (tokens.refused) {
    Serial_BadCommand();
    return;
  }
  const std::string_view word{tokens.word, tokens.wordLength};
  if (tokens.count == 1U && Token_Is(word, "HELLO")) {
    Command_Hello();
    return;
  }
  if (tokens.count == 1U && Token_Is(word, "STATUS")) {
    statusPending = true;
    return;
  }
  Command_Execute(word, std::span<const std::int32_t>{tokens.values.data(), tokens.count - 1U});
}

// ---------------------------------------------------------------------------------------
// Line receiver

// Builds lines of printable characters. A bad byte or an over-long line is refused once,
// at once, and the rest of that line is skipped up to its line feed.
void Serial_ReceiveByte(std::uint8_t byte) {
  // Most bytes are printable and stored: they are told first.
  const bool printable = byte >= 0x20U && byte <= 0x7EU;
  if (printable && !rxDiscard && rxLength < kLineCharsMax) {
    rxLine[rxLength] = static_cast<char>(byte);
    rxLength = static_cast<std::uint16_t>(rxLength + 1U);
    return;
  }
  if (byte == '\r') return;
  if (byte == '\n') {
    if (!rxDiscard) {
      rxLine[rxLength] = '\0';
      Serial_Command(rxLine.data());
    }
    rxLength = 0U;
    rxDiscard = false;
    return;
  }
  if (rxDiscard) return;
  rxDiscard = true;
  rxLength = 0U;
  Serial_BadCommand();
}

// ---------------------------------------------------------------------------------------
// Telemetry and serial service

namespace {

// FE, NE and ORE: the byte in RDR, or one lost after it, did not arrive intact.
constexpr std::uint32_t kReceiveErrors = USART_ISR_ORE | USART_ISR_FE | USART_ISR_NE;

// A receive error corrupts the line in progress, so it is dropped and skipped to its end;
// a motion stops, because a lost "KEEP" or "STOP" cannot be told apart from noise. The byte
// waiting in RDR came with the error (FE, NE) or right before a lost one (ORE); it is read
// here only to be dropped, since a damaged byte that reads as a line feed must not end the
// skip and let the rest of the damaged line run as a line of its own.
void Serial_HandleErrors() {
  const std::uint32_t isr = huart2.Instance->ISR;
  if ((isr & kReceiveErrors) == 0U) return;
  huart2.Instance->ICR = USART_ICR_ERRORS;
  if ((isr & USART_ISR_RXNE) != 0U) {
    [[maybe_unused]] const std::uint32_t damaged = huart2.Instance->RDR;
  }
  rxDiscard = true;
  rxLength = 0U;
  if (Motor_IsMoving()) Motor_Stop(REASON_SERIAL_ERROR);
}

// Bounded so one pass never spends long on input; a later byte waits for the next pass. A
// byte that lands with an error flag waits too, for the error step of the next pass to drop
// it: taken as data it could end the damaged line early and run it, or be reported as a bad
// command instead of a serial error.
void Serial_ReceiveBurst() {
  USART_TypeDef *const uart = huart2.Instance;
  for (std::size_t i = 0U; i < kReceiveBurstBytes; ++i) {
    const std::uint32_t isr = uart->ISR;
    if ((isr & USART_ISR_RXNE) == 0U || (isr & kReceiveErrors) != 0U) return;
    Serial_ReceiveByte(static_cast<std::uint8_t>(uart->RDR & 0xFFU));
  }
}

bool Serial_Sending() {
  return txCursor != txPieceEnd;
}

void Serial_SendPiece(const std::string_view *piece) {
  txPiece = piece;
  txCursor = piece->data();
  txPieceEnd = txCursor + piece->size();
}

void Serial_StartFrame(FramePieces frame) {
  txFrame = frame;
  Serial_SendPiece(frame.data());
}

// A call of its own: inlined into the super-loop, it made the loop's other passes longer,
// and the image larger, for the sake of the passes that format a status frame.
[[gnu::noinline]] void Serial_FormatStatus(std::uint32_t nowMs) {
  const StatusValues values{motorMode,     commandedPosition, displayOrigin,      travelLimit,
                            targetRateHz,  currentRateHz,     operationRemaining, motionId,
                            lastCommandId, stopReason};
  Serial_StartFrame(Frame_FormatStatus(statusText, values));
  lastStatusMs = nowMs;
  statusPending = false;
}

// One frame at a time, and never while a step pulse is high, so formatting cannot stretch a
// pulse. A hello goes before a pending status and does not restart the status period.
void Serial_ScheduleFrame() {
  if (Serial_Sending() || stepPulseHigh) return;
  const std::uint32_t nowMs = HAL_GetTick();
  if (helloPending) {
    Serial_StartFrame(Frame_FormatHello());
    helloPending = false;
  } else if (statusPending || nowMs - lastStatusMs >= kStatusPeriodMs) {
    Serial_FormatStatus(nowMs);
  }
}

// One byte per pass keeps the pass short; the UART holds it while the previous one shifts.
void Serial_Transmit() {
  if (!Serial_Sending()) return;
  const std::uint32_t isr = huart2.Instance->ISR;
  if ((isr & USART_ISR_TXE) == 0U) return;
  huart2.Instance->TDR = static_cast<std::uint8_t>(*txCursor);
  ++txCursor;
  if (!Serial_Sending()) Serial_SendPiece(txPiece + 1); // a piece is out: the next, or the end
}

// The frame in flight as the host tests see it: its length and the bytes handed over.
void Serial_ViewFrame(ControllerView *view) {
  view->txLength = 0U;
  view->txOffset = 0U;
  if (txFrame.empty()) return;
  const auto before = static_cast<std::size_t>(txPiece - txFrame.data());
  const auto sent = static_cast<std::size_t>(txCursor - txPiece->data());
  view->txLength = static_cast<std::uint16_t>(Frame_Length(txFrame));
  view->txOffset = static_cast<std::uint16_t>(Frame_Length(txFrame.first(before)) + sent);
}

} // namespace

// The whole serial port, polled once per pass: errors, received bytes, frames, one byte out.
void Serial_Update() {
  Serial_HandleErrors();
  Serial_ReceiveBurst();
  Serial_ScheduleFrame();
  Serial_Transmit();
}

// ---------------------------------------------------------------------------------------
// Start-up and super-loop

// Starts the core cycle counter from 0; step timing counts on it.
void DWT_Delay_Init() {
  DEMCR = DEMCR | DEMCR_TRCENA;
  DWT_CYCCNT = 0U;
  DWT_CTRL = DWT_CTRL | DWT_CTRL_CYCCNTENA;
}

// A copy of the whole controller state, for host tests.
void Controller_GetView(ControllerView *view) {
  view->motorMode = motorMode;
  view->commandedPosition = commandedPosition;
  view->displayOrigin = displayOrigin;
  view->travelLimit = travelLimit;
  view->motionDirection = motionDirection;
  view->targetRateHz = targetRateHz;
  view->currentRateHz = currentRateHz;
  view->operationRemaining = operationRemaining;
  view->operationStartedMs = operationStartedMs;
  view->operationDurationMs = operationDurationMs;
  view->lastKeepMs = lastKeepMs;
  view->motionId = motionId;
  view->lastCommandId = lastCommandId;
  view->nextStepCycle = nextStepCycle;
  view->pulseStartedCycle = pulseStartedCycle;
  view->lastRampMs = lastRampMs;
  view->rampFraction = rampFraction;
  view->stepPulseHigh = stepPulseHigh;
  view->stopReason = stopReason.data();
  view->statusPending = statusPending;
  view->helloPending = helloPending;
  view->lastButtonReading = lastButtonReading;
  view->stableButtonState = stableButtonState;
  view->buttonChangedMs = buttonChangedMs;
  view->rxLength = rxLength;
  view->rxDiscard = rxDiscard;
  Serial_ViewFrame(view);
  view->lastStatusMs = lastStatusMs;
}

// Declared ahead of its definition so it has a prototype under whatever name a build gives it.
int main();

// Boots into RELEASED with reason "BOOT" and the button's present level taken as settled, so
// a button held through reset is not a press; then services button, motion and serial port
// in turn for ever.
int main() {
  static_cast<void>(HAL_Init());
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART2_UART_Init();
  DWT_Delay_Init();
  HAL_GPIO_WritePin(DIR_GPIO_Port, DIR_Pin, GPIO_PIN_SET);
  Motor_Release();
  stopReason = REASON_BOOT;
  lastButtonReading = static_cast<std::uint8_t>(HAL_GPIO_ReadPin(BUTTON_GPIO_Port, BUTTON_Pin));
  stableButtonState = lastButtonReading;
  for (;;) {
    Button_Update();
    Motor_Update();
    Serial_Update();
  }
}
