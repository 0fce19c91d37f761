// Invariant monitor: checks the controller on the virtual board after every pass of its loop.
//
// At each pass boundary (each read of BUTTON_PIN, see vb::SetPassHook) the monitor takes a
// Sample of the board: the controller state, the output pins and the clocks. It checks the
// sample on its own (the mode table's pin levels, the motion fields, the bounds, the reason
// word), against the sample before it (what one pass may change: "last" only grows, a stop
// carries its reason and owes a frame, a lapsed lease ends the motion in the next pass, a
// frame is formatted when one is due, the button acts only on a level held 40 ms and only
// on a press), the step pulses of the pass from the pin log (no
// pulse without a motion, 10 us wide, the first 10 ms after the start), and every frame sent
// (valid JSON, the hello frame exactly or the twelve status keys in order, at most 239 bytes,
// byte for byte the state at the pass that formatted it). The first break found is kept with
// the pass number, the virtual time and the sample.
//
// Install() runs a monitor on the board; tests of the monitor feed Check() planted samples.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "main.h"          // ControllerView, MotorMode, the reason words
#include "virtual_board.h" // vb::Edge, vb::TxByte

namespace monitor {

// The board at one pass boundary.
struct Sample {
  std::uint64_t cycle = 0;  // virtual time: 12.5 ns units since power-on
  std::uint32_t tickMs = 0; // uwTick
  std::uint64_t rxData = 0; // received bytes read with no error flag: those that can act
  std::uint8_t step = 0;    // output pin levels
  std::uint8_t dir = 0;
  std::uint8_t enable = 0;
  std::uint8_t led = 0;
  std::uint8_t button = 1; // BUTTON_PIN, as the pass starting here reads it
  ControllerView view{};
};

// The board as it is now, read while the firmware is parked or from the pass hook.
Sample ReadBoard();

struct Break {
  std::uint64_t powerOn = 0; // 1 for the first boot, counting resets
  std::uint64_t pass = 0;    // passes completed since that power-on; 0 = the boot state
  std::string what;
  Sample sample; // the board at the boundary where the break showed
  // Pass, virtual time, tick, what broke and the state, on a few lines.
  std::string Report() const;
};

class Monitor {
 public:
  // A power-on: the next sample is the state the first pass starts from.
  void PowerOn();
  // Starts checking mid-run: the next sample is the state one pass after this one. Nothing
  // of the passes before is known (no pulse high, no frame in flight).
  void StartFrom(const Sample &previous);
  // The board after one more pass, with the pin edges and the transmitted bytes of that pass
  // in time order. False at the first break (then kept in FirstBreak); after it, every call
  // returns true and checks nothing.
  bool Check(const Sample &now, std::span<const vb::Edge> edges,
             std::span<const vb::TxByte> txBytes);

  const std::optional<Break> &FirstBreak() const { return broken_; }
  std::uint64_t PassesChecked() const { return passesChecked_; } // over all power-ons
  std::uint64_t FramesChecked() const { return framesChecked_; }
  std::uint64_t PulsesChecked() const { return pulsesChecked_; }

 private:
  void Forget();
  bool Fail(std::string what);
  bool CheckState(const Sample &s);
  bool CheckBoot(const Sample &s);
  bool CheckStep(const Sample &before, const Sample &after);
  bool CheckStop(const Sample &before, const Sample &after);
  bool CheckLease(const Sample &before, const Sample &after);
  bool CheckButton(const Sample &before, const Sample &after);
  bool CheckFraming(const Sample &before, const Sample &after);
  bool CheckEdges(const Sample &before, const Sample &after, std::span<const vb::Edge> edges);
  bool CheckTx(std::span<const vb::TxByte> txBytes);
  bool CheckFrame(const std::string &frame);

  std::optional<Break> broken_;
  std::uint64_t powerOns_ = 0;
  std::uint64_t pass_ = 0;
  bool havePrevious_ = false;
  Sample previous_;
  const Sample *current_ = nullptr; // the sample being checked
  std::uint64_t passesChecked_ = 0;
  std::uint64_t framesChecked_ = 0;
  std::uint64_t pulsesChecked_ = 0;
  // step pulses
  bool pulseHigh_ = false;
  std::uint64_t pulseRoseAt_ = 0;
  std::uint64_t motionStartBound_ = 0; // a lower bound of the time the running motion started
  bool firstPulseOwed_ = false;
  // frames: those formatted and not yet seen whole on the line, and the one arriving
  std::deque<std::string> formatted_;
  std::string arriving_;
};

// What Install does on a break.
using BreakAction = void (*)(const Break &);
// Prints the report to stderr and aborts the process.
void PrintAndAbort(const Break &broken);

// Runs the monitor on the virtual board, one check per pass, across resets. Call it before
// Boot or before a Reset: the checks start at a power-on, from the boot state. onBreak runs
// once, on the firmware's thread, at the first break.
void Install(Monitor &monitor, BreakAction onBreak = PrintAndAbort);
// Stops the monitor installed last.
void Uninstall();

} // namespace monitor
