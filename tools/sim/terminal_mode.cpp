// fq-sim with stdin and stdout as the serial line: a person at a terminal, or piped input.
//
// Bytes read from stdin go to USART2 at the line's pace; bytes the controller sends are
// written to stdout as their stop bits end. On a terminal, input is raw (Enter sends a line
// feed, Ctrl-C or Ctrl-D ends the run); with piped input the run ends 300 ms of virtual time
// after the last byte has reached the controller, once no frame is part-way out.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// Waits up to waitMs for stdin; true if it has something (or has ended). stdin waits while a
// sender's buffer is on the line: piped input loses nothing and keeps no more than that in
// memory.
bool Input_Wait(const Session &s, int waitMs) {
  const bool room = !s.inputEnded && vb::PendingRx() < kSerialQueueBytes;
  pollfd fd{room ? STDIN_FILENO : -1, POLLIN, 0};
  return poll(&fd, 1, waitMs) > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
}

// Takes what stdin has ready, at the board's present time. A typed Enter becomes a line
// feed; Ctrl-C and Ctrl-D on a terminal end the run.
void Input_Take(Session &s) {
  unsigned char buffer[256];
  const std::size_t room = kSerialQueueBytes - vb::PendingRx();
  const ssize_t got = read(STDIN_FILENO, buffer, std::min(room, sizeof buffer));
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
// log so that a long run keeps no history; true if there was anything.
bool Output_Flush(Session &s) {
  const std::vector<vb::TxByte> &log = vb::TxLog();
  if (log.empty()) return false;
  for (const vb::TxByte &b : log)
    std::fputc(b.value, stdout);
  s.lastByte = log.back().value;
  vb::ClearTxLog();
  if (std::fflush(stdout) != 0) stopRequested = 1; // the reader has gone
  return true;
}

// True when no frame is part-way out: the last byte sent, if any, ends a line.
bool FrameComplete(const Session &s) {
  return vb::TxLog().empty() && s.lastByte == '\n';
}

// Runs virtual time level with the wall clock, looking at the board when input comes and
// as often as Pace_LookAgainMs asks.
void Session_Run(Session &s) {
  WallPace pace;
  std::uint64_t drainEnd = 0;
  bool sent = false;
  while (stopRequested == 0) {
    const bool ready = Input_Wait(s, Pace_LookAgainMs(sent || vb::PendingRx() > 0));
    if (const std::uint64_t behind = pace.Behind(); behind > 0) vb::RunForCycles(behind);
    sent = Output_Flush(s);
    if (ready) Input_Take(s);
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
