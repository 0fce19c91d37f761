// fq-sim --pty: the serial line on a pseudo-terminal, the stop button from words on stdin.
//
// The board powers on once a program first opens the device, so that program sees the boot
// frame from its first byte; from then on the board runs level with the wall clock until
// SIGINT or SIGTERM. While no program has the device open, the controller's bytes are lost as
// on an unconnected line; a program that opens it while a frame is part-way out gets bytes
// from the next frame on. Closing and reopening the device does not end the run.
//
// A program that writes faster than the line carries is held back as a serial driver holds
// it: with kSerialQueueBytes on their way to the controller, nothing more is taken from the
// device until there is room, so the kernel's buffer fills and the writer waits. Nothing it
// wrote is lost.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "diagnostics.h"
#include "pty_line.h"
#include "sim.h"
#include "text.h" // fqclient::Printable
#include "virtual_board.h"
#include "wall_pace.h"

namespace sim {

namespace {

constexpr std::size_t kLongestWordLine = 64; // longer lines cannot be a word

// Button words from stdin, one a line, each taking effect at the virtual time it is read.
// Blank lines are skipped; anything else that is not a word is named on stderr (never
// waiting for it) and ignored.
class WordReader {
 public:
  explicit WordReader(Diagnostics &diagnostics) : diagnostics_(diagnostics) {}
  bool Open() const { return !ended_; }

  void ReadReady(EventQueue &queue) {
    char buffer[256];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      if (!partial_.empty()) Line(queue);
      ended_ = true;
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        Line(queue);
      } else if (partial_.size() <= kLongestWordLine) {
        partial_ += buffer[i];
      }
    }
  }

 private:
  void Line(EventQueue &queue) {
    ++number_;
    const std::size_t first = partial_.find_first_not_of(" \t\r");
    const std::size_t last = partial_.find_last_not_of(" \t\r");
    const std::string word =
        first == std::string::npos ? std::string() : partial_.substr(first, last - first + 1);
    const std::optional<ButtonWord> parsed = ButtonWord_Parse(word);
    if (parsed) {
      for (Event &e : ButtonWord_Events(*parsed, vb::Cycles()))
        queue.Add(std::move(e));
    } else if (!word.empty()) {
      const char *more = partial_.size() > kLongestWordLine ? "..." : "";
      diagnostics_.Say("fq-sim: stdin line " + std::to_string(number_) + ": \"" +
                       fqclient::Printable(word) + more +
                       "\" is not a button word (press, release or bounce); ignored");
    }
    partial_.clear();
  }

  Diagnostics &diagnostics_;
  std::string partial_;
  unsigned long long number_ = 0;
  bool ended_ = false;
};

// The controller's bytes on their way to the device, as they leave the transmitter.
class Forwarder {
 public:
  // What fq-sim holds at most for a reader that has fallen behind, besides the 20 kB the
  // pseudo-terminal itself holds: about 6 s of the line. A reader away for longer loses whole
  // frames, never part of one.
  static constexpr std::size_t kHeldBytes = 65536;

  explicit Forwarder(PtyLine &line) : line_(line), arrivals_(line.Arrivals()) {}

  // Passes on what has left the transmitter since the last call, then drops it from the
  // board's log so that a long run keeps no history.
  void Flush() {
    const bool attached = line_.Attached();
    if (line_.Arrivals() != arrivals_) {
      arrivals_ = line_.Arrivals();
      skipToLineEnd_ = lastByte_ != '\n';
    }
    sent_ = !vb::TxLog().empty();
    std::string out;
    for (const vb::TxByte &b : vb::TxLog()) {
      const bool lineStart = lastByte_ == '\n';
      lastByte_ = b.value;
      if (!attached) continue;
      if (lineStart) skipToLineEnd_ = line_.Held() + out.size() >= kHeldBytes;
      if (skipToLineEnd_) {
        skipToLineEnd_ = b.value != '\n';
        continue;
      }
      out.push_back(static_cast<char>(b.value));
    }
    vb::ClearTxLog();
    line_.Write(out);
  }

  // Whether the transmitter sent anything between the last two calls of Flush.
  bool Sent() const { return sent_; }

 private:
  PtyLine &line_;
  std::uint64_t arrivals_;       // the program the bytes go to: a new one starts at a line
  std::uint8_t lastByte_ = '\n'; // the last byte sent; a frame is part-way out unless a line feed
  bool skipToLineEnd_ = false;   // the line part-way out is not passed on
  bool sent_ = false;
};

// Takes the device's opens and closes, saying on stderr what they made fq-sim do.
void Watch(PtyLine &line, Diagnostics &diagnostics) {
  const std::string said = line.Watch();
  if (!said.empty()) diagnostics.Say("fq-sim: " + said);
}

bool WaitForFirstPeer(PtyLine &line, Diagnostics &diagnostics) {
  constexpr int kStopLookMs = 100; // a signal that comes just before the wait ends it this soon
  while (stopRequested == 0) {
    pollfd fds[2] = {{line.WatchFd(), POLLIN, 0}, {line.LookupFd(), POLLIN, 0}};
    if (poll(fds, 2, kStopLookMs) > 0) Watch(line, diagnostics);
    if (line.Arrivals() > 0) return true;
  }
  return false;
}

// What a wait found ready: bytes from the device, words from stdin, programs coming or going
// (and the look-up after one went), room for held bytes.
struct Ready {
  pollfd fds[5] = {
      {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLOUT, 0}};
  bool Comings() const { return ((fds[2].revents | fds[3].revents) & POLLIN) != 0; }
};

// Waits up to waitMs for input, or for room for held bytes. The device is read only while the
// receive line has room, so a writer faster than the line fills the kernel's buffer and waits.
Ready Wait(const PtyLine &line, const WordReader &words, int waitMs) {
  Ready ready;
  if (vb::PendingRx() < kSerialQueueBytes) ready.fds[0].fd = line.Fd();
  if (words.Open()) ready.fds[1].fd = STDIN_FILENO;
  ready.fds[2].fd = line.WatchFd();
  ready.fds[3].fd = line.LookupFd();
  if (line.Held() > 0) ready.fds[4].fd = line.Fd();
  if (poll(ready.fds, 5, waitMs) <= 0) {
    for (pollfd &fd : ready.fds)
      fd.revents = 0;
  }
  return ready;
}

// Takes the bytes and words the wait found, at the board's present time.
void Take(const Ready &ready, PtyLine &line, WordReader &words, EventQueue &queue) {
  if ((ready.fds[0].revents & POLLIN) != 0) {
    unsigned char buffer[256];
    const std::size_t room = kSerialQueueBytes - vb::PendingRx();
    const std::size_t got = line.Read(buffer, std::min(room, sizeof buffer));
    for (std::size_t i = 0; i < got; ++i)
      vb::SendByte(buffer[i]);
  }
  if ((ready.fds[1].revents & (POLLIN | POLLHUP)) != 0) words.ReadReady(queue);
}

} // namespace

int RunPty(const Options &options) {
  PtyLine line;
  std::string error;
  if (!line.Open(&error)) {
    std::fprintf(stderr, "fq-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("serial: %s\n", line.Path().c_str());
  std::fflush(stdout);
  Diagnostics diagnostics;
  if (!WaitForFirstPeer(line, diagnostics)) return 0;

  BootBoard(options);
  WallPace pace;
  Forwarder out(line);
  WordReader words(diagnostics);
  EventQueue queue;
  while (stopRequested == 0) {
    const bool moving = out.Sent() || vb::PendingRx() > 0;
    const Ready ready = Wait(line, words, Pace_LookAgainMs(moving));
    // The board catches up first and what it sent goes to whoever had the device then;
    // then the comings and goings that ended the wait, and the input, at its time.
    queue.RunTo(vb::Cycles() + pace.Behind());
    out.Flush();
    if (ready.Comings()) Watch(line, diagnostics);
    Take(ready, line, words, queue);
  }
  out.Flush();
  return 0;
}

} // namespace sim
