// fq-sim: the controller on the virtual board in real time, with this terminal as its line.
//
// Bytes read from stdin go to USART2 at the line's pace; bytes the controller sends are
// written to stdout as their stop bits end. On a terminal, input is raw (Enter sends a line
// feed, Ctrl-C or Ctrl-D ends the run); with piped input the run ends 300 ms of virtual time
// after the last byte has reached the controller, once no frame is part-way out.
// CLI11's inlined string handling trips GCC's flow-based null-dereference check (a false
// positive in library code); the check stays on for everything below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "virtual_board.h"

namespace {

constexpr std::uint64_t kCyclesPerMs = 80000;
constexpr std::uint64_t kSliceMs = 2;   // most virtual time run between two input checks
constexpr std::uint32_t kDrainMs = 300; // run on after piped input ends
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;

volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int) {
  stopRequested = 1;
}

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
  std::size_t printed = 0; // bytes of the transmit log already written to stdout
};

// Takes what stdin has ready, waiting up to waitMs for it. A typed Enter becomes a line feed;
// Ctrl-C and Ctrl-D on a terminal end the run.
void Input_Poll(Session &s, int waitMs) {
  if (s.inputEnded) {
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

void Output_Flush(Session &s) {
  const std::vector<vb::TxByte> &log = vb::TxLog();
  bool any = false;
  for (; s.printed < log.size(); ++s.printed) {
    std::fputc(log[s.printed].value, stdout);
    any = true;
  }
  if (any && std::fflush(stdout) != 0) stopRequested = 1; // the reader has gone
}

// True when no frame is part-way out: the last byte sent, if any, ends a line.
bool FrameComplete() {
  const std::vector<vb::TxByte> &log = vb::TxLog();
  return log.empty() || log.back().value == '\n';
}

// Runs virtual time up to the wall clock, in slices, checking input between slices.
void Session_Run(Session &s) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t drainEnd = 0;
  while (stopRequested == 0) {
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto wallMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    const std::uint64_t virtualMs = vb::Cycles() / kCyclesPerMs;
    if (virtualMs < wallMs) {
      vb::RunForCycles(std::min(wallMs - virtualMs, kSliceMs) * kCyclesPerMs);
      Output_Flush(s);
      Input_Poll(s, 0);
    } else {
      Input_Poll(s, 1);
    }
    if (s.inputEnded && !s.tty) {
      if (drainEnd == 0 && vb::PendingRx() == 0) drainEnd = vb::Cycles() + kDrainMs * kCyclesPerMs;
      if (drainEnd != 0 && vb::Cycles() >= drainEnd && FrameComplete()) break;
    }
    if (s.inputEnded && s.tty) break;
  }
  Output_Flush(s);
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Runs the fen-quill controller on the virtual board in real time; stdin and "
      "stdout are its serial line (115200 baud, 8N1)."};
  std::string vcdPath;
  app.add_option("--vcd", vcdPath, "write the pin trace to this value change dump at exit");
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  Terminal terminal;
  Terminal_MakeRaw(terminal);
  Session session;
  session.tty = terminal.raw;

  vb::Boot();
  Session_Run(session);

  Terminal_Restore(terminal);
  if (!vcdPath.empty() && !vb::WriteVcd(vcdPath)) {
    std::fprintf(stderr, "fq-sim: cannot write %s\n", vcdPath.c_str());
    return 1;
  }
  return 0;
}
