// fq-sim's run modes and what they share: options, the stop request, inputs in virtual time.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_board.h" // vb::kCyclesPerMs

namespace sim {

using vb::kCyclesPerMs; // the virtual board's time unit
using vb::kCyclesPerUs;
// Bytes on their way to the board's receiver at most, as a serial driver's buffer holds
// (about 0.36 s of the line): the real-time modes take no more input while this many wait.
constexpr std::size_t kSerialQueueBytes = 4096;

struct Options {
  bool pty = false;
  bool buttonHeld = false;
  std::string scriptPath;
  bool schedule = false; // with a script: print its checked inputs instead of running it
  std::string plotPath;
  std::string vcdPath;
  std::uint64_t vcdResolutionPs = 1000000;
};

// Set by SIGINT and SIGTERM (and by a terminal's Ctrl-C); every mode ends soon after.
extern volatile std::sig_atomic_t stopRequested;

// One input to the board at a moment of virtual time: bytes onto the receive line, or a level
// on the button pin (1 released, 0 pressed).
struct Event {
  std::uint64_t cycle;
  bool isSend;
  std::string bytes;
  std::uint8_t level;
};

// Inputs not yet applied, in time order; events of one cycle keep the order they were added.
class EventQueue {
 public:
  void Add(Event event);
  // Lets virtual time run up to `target`, applying each event once its cycle is reached.
  void RunTo(std::uint64_t target);
  bool Empty() const { return pending_.empty(); }

 private:
  void ApplyDue();
  std::deque<Event> pending_;
};

// Button words, as read from fq-sim's stdin and written in scripts.
enum class ButtonWord { Press, Release, Bounce };
std::optional<ButtonWord> ButtonWord_Parse(std::string_view word);
// The level changes of a word taking effect at `cycle`, in time order. A bounce is a burst of
// short edges over 6 ms that ends pressed; each level in it lasts less than the 40 ms debounce.
std::vector<Event> ButtonWord_Events(ButtonWord word, std::uint64_t cycle);

// Powers on the virtual board, with the button held through reset if the options say so.
void BootBoard(const Options &options);
bool BoardBooted();

int RunTerminal(const Options &options);
int RunPty(const Options &options);
int RunScript(const Options &options);

} // namespace sim
