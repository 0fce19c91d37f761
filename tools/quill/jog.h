// The console's jog mode: keys as they come from the terminal, and the rule that keeps a
// motion only while its arrow key is held. Pure logic on times the caller gives, so that the
// timing rule is tested on a fake clock.
//
// A terminal sends no key release. A held key repeats: a first repeat after the terminal's
// delay (250 to 660 ms on common set-ups), then more at its rate. So a press starts a motion,
// and the gap between the press and its first repeat, measured then, is how long the next
// repeat may take: once no repeat has come for that gap plus 100 ms the key has been let go
// and the motion stops. Until the first repeat the wait is kFirstRepeatBoundMs plus 100 ms,
// which a key tapped once moves for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltool {

inline constexpr std::int64_t kEscapeAloneMs = 50;       // an Escape with nothing after it
inline constexpr std::int64_t kFirstRepeatBoundMs = 700; // the longest repeat delay waited for
inline constexpr std::int64_t kRepeatSlackMs = 100;      // beyond the measured gap

enum class JogKey { Right, Left, Up, Down, Plus, Minus, Leave, Other };

// +1 for the arrows that move up the axis (right, up), -1 for left and down, 0 otherwise.
int JogDirection(JogKey key);

// Bytes from the terminal into keys: the arrows' escape sequences (ESC [ C and ESC O C
// alike), + and -, q or a lone Escape to leave, anything else one Other key per byte or
// sequence.
class JogKeyReader {
 public:
  // The keys the bytes complete; an Escape at the end waits for what may follow it.
  std::vector<JogKey> Feed(std::string_view bytes, std::int64_t nowMs);
  // A lone Escape once kEscapeAloneMs have passed with nothing after it.
  std::optional<JogKey> Tick(std::int64_t nowMs);
  // When Tick has something to decide, if ever.
  std::optional<std::int64_t> DueMs() const;

 private:
  void Begin(char c, std::int64_t nowMs, std::vector<JogKey> &keys);

  std::string pending_; // an escape sequence begun, not yet complete
  std::int64_t escapeMs_ = 0;
};

// What the console does next.
struct JogStep {
  enum Kind { Nothing, Start, Stop, Faster, Slower, Leave } kind = Nothing;
  int direction = 0; // Start: +1 or -1
};

class JogHold {
 public:
  // A key at nowMs. An arrow pressed while none is held starts (Start); its repeats keep the
  // hold (Nothing); another arrow starts the other way (Start: the console stops the running
  // motion first). + and - change the rate, q and Escape leave, and every key other than
  // the held arrow ends the hold (the console stops a running motion for each of them).
  JogStep Key(JogKey key, std::int64_t nowMs);
  // Time passing: Stop once the held key has not repeated in time.
  JogStep Tick(std::int64_t nowMs);
  // When Tick will say Stop if no repeat comes first; nothing while no key is held.
  std::optional<std::int64_t> DueMs() const;
  // The gap measured at the first repeat of the held key, if it has come.
  std::optional<std::int64_t> GapMs() const { return gapMs_; }

 private:
  int held_ = 0; // the direction of the arrow held, 0 for none
  std::int64_t pressMs_ = 0;
  std::int64_t lastMs_ = 0;
  std::optional<std::int64_t> gapMs_;
};

} // namespace quilltool
