// Inputs in virtual time: the event queue and the button words that feed it.
#include <algorithm>
#include <utility>

#include "sim.h"
#include "virtual_board.h"

namespace sim {

namespace {

// Holds inputs for the board, sorted by cycle, and feeds them in as virtual time reaches them. A
// button word becomes one or more level changes, which the caller adds to the queue. RunTo then
// alternates between applying what is due and running the board up to the next event or the
// target.
struct BounceStep {
  std::uint64_t offsetUs;
  std::uint8_t level;
};

// Level 0 is pressed: the contact closes at 0, reopens at 1 ms and 2.5 to 3 ms behaves likewise,
// then it stays closed from 6 ms on.
constexpr BounceStep kBounce[] = {{0, 0}, {1000, 1}, {2500, 0}, {3000, 1}, {6000, 0}};

bool booted = false;

} // namespace

void BootBoard(const Options &options) {
  vb::Options board;
  board.buttonLevel = options.buttonHeld ? 0 : 1;
  board.recordEdges = !options.vcdPath.empty(); // a long run without a trace keeps no history
  vb::Boot(board);
  booted = true;
}

bool BoardBooted() {
  return booted;
}

void EventQueue::Add(Event event) {
  // upper_bound puts an event behind those of the same cycle, so ties apply in the order added: a
  // new 5 in 5, 5, 9 lands before the 9.
  const auto later = std::upper_bound(
      pending_.begin(), pending_.end(), event.cycle,
      [](std::uint64_t cycle, const Event &queued) { return cycle < queued.cycle; });
  pending_.insert(later, std::move(event));
}

void EventQueue::ApplyDue() {
  while (!pending_.empty() && pending_.front().cycle <= vb::Cycles()) {
    const Event &e = pending_.front();
    if (e.isSend) {
      vb::Send(e.bytes);
    } else {
      vb::SetButton(e.level);
    }
    pending_.pop_front();
  }
}

void EventQueue::RunTo(std::uint64_t target) {
  for (;;) {
    ApplyDue();
    const std::uint64_t now = vb::Cycles();
    if (now >= target) return;
    // ApplyDue has removed everything due, so next is past now and the subtraction cannot wrap.
    // From 100 to 500 with an event at 300, the board runs 200 cycles, takes the event, then runs
    // 200 more.
    const std::uint64_t next = pending_.empty() ? target : std::min(target, pending_.front().cycle);
    vb::RunForCycles(next - now);
  }
}

std::optional<ButtonWord> ButtonWord_Parse(std::string_view word) {
  if (word == "press") return ButtonWord::Press;
  if (word == "release") return ButtonWord::Release;
  if (word == "bounce") return ButtonWord::Bounce;
  return std::nullopt;
}

std::vector<Event> ButtonWord_Events(ButtonWord word, std::uint64_t cycle) {
  switch (word) {
    case ButtonWord::Press:
      return {{cycle, false, {}, 0}};
    case ButtonWord::Release:
      return {{cycle, false, {}, 1}};
    case ButtonWord::Bounce:
      break;
  }
  std::vector<Event> edges;
  for (const BounceStep &step : kBounce)
    edges.push_back({cycle + step.offsetUs * kCyclesPerUs, false, {}, step.level});
  return edges;
}

} // namespace sim
