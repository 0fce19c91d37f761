// fq-sim --pty: the serial line on a pseudo-terminal, the stop button from words on stdin.
//
// The board powers on once a program first opens the device, so that program sees the boot
// frame from its first byte; from then on the board runs level with the wall clock until
// SIGINT or SIGTERM. While no program has the device open, the controller's bytes are lost as
// on an unconnected line; a program that opens it while a frame is part-way out gets bytes
// from the next frame on. Closing and reopening the device does not end the run.
//
// A program that writes faster than the line carries gets at most kSerialQueueBytes on their
// way; the rest is lost as an overrun, as on the chip, counted and told on stderr.
#include <poll.h>
#include <unistd.h>

#include <chrono>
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
constexpr int kAttachPollMs = 10;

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
  explicit Forwarder(PtyLine &line) : line_(line) {}

  // Passes on what has left the transmitter since the last call, then drops it from the
  // board's log so that a long run keeps no history.
  void Flush() {
    const bool attached = line_.Attached();
    if (attached && !wasAttached_) skipToLineEnd_ = lastByte_ != '\n';
    wasAttached_ = attached;
    std::string out;
    for (const vb::TxByte &b : vb::TxLog()) {
      lastByte_ = b.value;
      if (!attached) continue;
      if (skipToLineEnd_) {
        skipToLineEnd_ = b.value != '\n';
        continue;
      }
      out.push_back(static_cast<char>(b.value));
    }
    vb::ClearTxLog();
    line_.Write(reinterpret_cast<const unsigned char *>(out.data()), out.size());
  }

  bool Attached() const { return wasAttached_; }

 private:
  PtyLine &line_;
  std::uint8_t lastByte_ = '\n'; // the last byte sent; a frame is part-way out unless a line feed
  bool wasAttached_ = true;      // the run starts when a program has opened the device
  bool skipToLineEnd_ = false;
};

// Bytes lost because more came in than the line carries, told at most once a second while
// it goes on, and in all at the end.
class OverrunReport {
 public:
  explicit OverrunReport(Diagnostics &diagnostics) : diagnostics_(diagnostics) {}

  void Check() {
    const std::uint64_t lost = vb::RxLost();
    const auto now = std::chrono::steady_clock::now();
    if (lost == told_ || now < nextAt_) return;
    diagnostics_.Say("fq-sim: " + std::to_string(lost - told_) +
                     " received bytes lost to overrun: more came in than the line carries "
                     "(11520 bytes a second, " +
                     std::to_string(kSerialQueueBytes) + " on their way at most)");
    told_ = lost;
    nextAt_ = now + std::chrono::seconds(1);
  }

  void Final() {
    if (vb::RxLost() > 0) {
      diagnostics_.Say("fq-sim: " + std::to_string(vb::RxLost()) +
                       " received bytes lost to overrun in all");
    }
  }

 private:
  Diagnostics &diagnostics_;
  std::uint64_t told_ = 0;
  std::chrono::steady_clock::time_point nextAt_{};
};

bool WaitForFirstPeer(PtyLine &line) {
  while (stopRequested == 0) {
    if (line.Attached()) return true;
    poll(nullptr, 0, kAttachPollMs);
  }
  return false;
}

// Waits up to waitMs for bytes from the device or words from stdin, and takes them.
void TakeInput(PtyLine &line, const Forwarder &out, WordReader &words, EventQueue &queue,
               int waitMs) {
  pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  if (out.Attached()) fds[0].fd = line.Fd(); // a closed device would report hang-up at once
  if (words.Open()) fds[1].fd = STDIN_FILENO;
  if (poll(fds, 2, waitMs) <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) {
    unsigned char buffer[256];
    const std::size_t got = line.Read(buffer, sizeof buffer);
    for (std::size_t i = 0; i < got; ++i)
      vb::SendByte(buffer[i]);
  }
  if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) words.ReadReady(queue);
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
  if (!WaitForFirstPeer(line)) return 0;

  BootBoard(options);
  Diagnostics diagnostics;
  WallPace pace;
  Forwarder out(line);
  WordReader words(diagnostics);
  OverrunReport overrun(diagnostics);
  EventQueue queue;
  while (stopRequested == 0) {
    const std::uint64_t behind = pace.Behind();
    if (behind > 0) {
      queue.RunTo(vb::Cycles() + behind);
      out.Flush();
    }
    TakeInput(line, out, words, queue, behind > 0 ? 0 : 1);
    overrun.Check();
  }
  out.Flush();
  overrun.Final();
  return 0;
}

} // namespace sim
