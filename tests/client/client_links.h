// Links for client tests: the real firmware on the virtual board, and a scripted peer.
//
// BoardLink carries the client's lines to USART2 of the virtual board and its frames back;
// its clock is the board's virtual time, which runs only while the client waits in Read. So
// everything the client times (KEEP every 250 ms, the 500 ms and 1 s bounds) is measured
// exactly and runs as fast as the host can.
//
// ScriptedPeer is a controller stand-in with a clock of its own: it hands out the bytes a
// test queued for given times, answers written lines through a test's callback, and can close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h" // StatusFields, ExpectedStatus
#include "transport.h"

namespace clienttest {

struct Written {
  std::int64_t ms;  // clock time of the write
  std::string line; // without its line feed
};

// Lines of `written` that start with prefix ("KEEP ", "RUN ").
std::vector<Written> LinesStarting(const std::vector<Written> &written, std::string_view prefix);

class BoardClock : public fqclient::Clock {
 public:
  std::int64_t NowMs() override;
};

class BoardLink : public fqclient::Transport {
 public:
  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;

  BoardClock clock;
  std::vector<Written> written;   // every line the client wrote
  std::vector<Written> delivered; // the lines passed on to the board
  // Runs before a line is passed on (it may let virtual time pass, press the button, ...);
  // returning false drops the line, as a line lost on the wire.
  std::function<bool(const std::string &line)> beforeSend;

 private:
  std::size_t handedOut_ = 0; // bytes of the transmit log already read
};

class ScriptedPeer : public fqclient::Transport, public fqclient::Clock {
 public:
  std::int64_t NowMs() override { return nowMs; }
  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;

  // Queue bytes to arrive at a time; a status frame at a time; one every period up to a time.
  void At(std::int64_t ms, const std::string &bytes);
  void StatusAt(std::int64_t ms, const scenario::StatusFields &fields);
  void StatusEvery(std::int64_t fromMs, std::int64_t periodMs, std::int64_t untilMs,
                   const scenario::StatusFields &fields);
  // From this time on every read and write fails as a port that has gone.
  void CloseAt(std::int64_t ms) { closeMs_ = ms; }
  // Drops what was queued for this time or later (a peer that changes its mind).
  void DropFrom(std::int64_t ms) { queued_.erase(queued_.lower_bound(ms), queued_.end()); }

  std::int64_t nowMs = 0;
  std::vector<Written> written;
  // Called for every written line, at the time of the write.
  std::function<void(ScriptedPeer &peer, const std::string &line)> reply;

 private:
  std::multimap<std::int64_t, std::string> queued_;
  std::int64_t closeMs_ = -1;
};

} // namespace clienttest
