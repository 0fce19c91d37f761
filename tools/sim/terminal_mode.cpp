// fq-sim with stdin and stdout as the serial line: a person at a terminal, or piped input.
//
// Bytes read from stdin go to USART2 at the line's pace; bytes the controller sends are
// written to stdout as their stop bits end. On a terminal, input is raw (Enter sends a line
// feed, Ctrl-C or Ctrl-D ends the run); with piped input the run ends 300 ms of virtual time
// after the last byte has reached the controller, once no frame is part-way out.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "sim.h"
#include "virtual_board.h"
#include "wall_pace.h"

namespace sim {

namespace {

constexpr std::uint64_t kDrainCycles = 300 * kCyclesPerMs; // run on after piped input ends
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;

struct Terminal {
  bool raw = false;
  termios saved{};
};

// Raw input without echo or signals; output processing stays on so a line feed starts a new
// line on the screen.
void Terminal_MakeRaw(Terminal &t) {
  if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &t.saved) != 0) return;
  termios raw = t.saved;
  raw.c_iflag = raw.c_iflag & ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                                     IGNCR | ICRNL | IXON);
  raw.c_lflag = raw.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  t.raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void Terminal_Restore(const Terminal &t) {
  if (t.raw) tcsetattr(STDIN_FILENO, TCSANOW, &t.saved);
}

struct Session {
  bool tty = false;
  bool inputEnded = false;
  std::uint8_t lastByte = '\n'; // the last byte written to stdout
};

// Takes what stdin has ready, waiting up to waitMs for it. A typed Enter becomes a line feed;
// Ctrl-C and Ctrl-D on a terminal end the run.
void Input_Poll(Session &s, int waitMs) {
  // stdin waits while a sender's buffer is on the line: piped input loses nothing and
  // keeps no more than that in memory.
  if (s.inputEnded || vb::PendingRx() >= kSerialQueueBytes) {
    if (waitMs > 0) poll(nullptr, 0, waitMs);
    return;
  }
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, waitMs) <= 0) return;
  unsigned char buffer[256];
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    s.inputEnded = true;
    return;
  }
  for (ssize_t i = 0; i < got; ++i) {
    unsigned char c = buffer[i];
    if (s.tty && (c == kCtrlC || c == kCtrlD)) {
      stopRequested = 1;
      return;
    }
    if (s.tty && c == '\r') c = '\n';
    vb::SendByte(c);
  }
}

// Writes what has left the transmitter since the last call, then drops it from the board's
// log so that a long run keeps no history.
void Output_Flush(Session &s) {
  const std::vector<vb::TxByte> &log = vb::TxLog();
  if (log.empty()) return;
  for (const vb::TxByte &b : log)
    std::fputc(b.value, stdout);
  s.lastByte = log.back().value;
  vb::ClearTxLog();
  if (std::fflush(stdout) != 0) stopRequested = 1; // the reader has gone
}

// True when no frame is part-way out: the last byte sent, if any, ends a line.
bool FrameComplete(const Session &s) {
  return vb::TxLog().empty() && s.lastByte == '\n';
}

// Runs virtual time up to the wall clock, in slices, checking input between slices.
void Session_Run(Session &s) {
  WallPace pace;
  std::uint64_t drainEnd = 0;
  while (stopRequested == 0) {
    const std::uint64_t behind = pace.Behind();
    if (behind > 0) {
      vb::RunForCycles(behind);
      Output_Flush(s);
      Input_Poll(s, 0);
    } else {
      Input_Poll(s, 1);
    }
    if (s.inputEnded && !s.tty) {
      if (drainEnd == 0 && vb::PendingRx() == 0) drainEnd = vb::Cycles() + kDrainCycles;
      if (drainEnd != 0 && vb::Cycles() >= drainEnd && FrameComplete(s)) break;
    }
    if (s.inputEnded && s.tty) break;
  }
  Output_Flush(s);
}

} // namespace

int RunTerminal(const Options &options) {
  Terminal terminal;
  Terminal_MakeRaw(terminal);
  Session session;
  session.tty = terminal.raw;
  BootBoard(options);
  Session_Run(session);
  Terminal_Restore(terminal);
  return 0;
}

} // namespace sim
