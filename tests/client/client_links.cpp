// The virtual-board link and the scripted peer of the client tests.
#include "client_links.h"

#include <algorithm>

#include "errors.h"
#include "virtual_board.h" // vb::Send, vb::TxLog, vb::RunUntilTxByte

namespace clienttest {

namespace {

constexpr auto kCyclesPerMs = static_cast<std::int64_t>(vb::kCyclesPerMs); // signed, as ms are

// Calls take(line) for each complete line of bytes.
template <typename Take>
void SplitLines(std::string_view bytes, Take take) {
  // Text after the last line feed still counts as a line: "a\nb" gives "a" and "b", while "a\n"
  // gives only "a".
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    take(std::string(bytes.substr(0, end)));
    // Without this return, npos + 1 would wrap to 0, remove nothing and loop forever.
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
  }
}

} // namespace

std::vector<Written> LinesStarting(const std::vector<Written> &written, std::string_view prefix) {
  std::vector<Written> lines;
  std::copy_if(written.begin(), written.end(), std::back_inserter(lines),
               [prefix](const Written &w) { return w.line.rfind(prefix, 0) == 0; });
  return lines;
}

std::int64_t BoardClock::NowMs() {
  return static_cast<std::int64_t>(vb::Cycles()) / kCyclesPerMs;
}

void BoardLink::Write(std::string_view bytes) {
  SplitLines(bytes, [this](const std::string &line) {
    // Logged before the hook runs, so a dropped line still shows here; the hook may advance
    // virtual time, hence the second clock reading below.
    written.push_back({clock.NowMs(), line});
    if (beforeSend && !beforeSend(line)) return;
    delivered.push_back({clock.NowMs(), line});
    vb::Send(line + "\n");
  });
}

bool BoardLink::Read(std::string &into, std::int64_t deadlineMs) {
  const auto target =
      static_cast<std::uint64_t>(std::max<std::int64_t>(deadlineMs, 0) * kCyclesPerMs);
  // The board runs only when no byte is waiting; the time test also keeps the subtraction from
  // wrapping.
  if (vb::TxLog().size() == handedOut_ && vb::Cycles() < target) {
    vb::RunUntilTxByte('\n', target - vb::Cycles());
  }
  const std::vector<vb::TxByte> &log = vb::TxLog();
  const bool any = log.size() > handedOut_;
  // handedOut_ carries over between calls, so each logged byte is handed out once.
  for (; handedOut_ < log.size(); ++handedOut_)
    into.push_back(static_cast<char>(log[handedOut_].value));
  return any;
}

void ScriptedPeer::Write(std::string_view bytes) {
  // A negative closeMs_ means the port never closes.
  if (closeMs_ >= 0 && nowMs >= closeMs_) {
    throw fqclient::TransportError("port gone: closed by the other end");
  }
  SplitLines(bytes, [this](const std::string &line) {
    written.push_back({nowMs, line});
    if (reply) reply(*this, line);
  });
}

bool ScriptedPeer::Read(std::string &into, std::int64_t deadlineMs) {
  const auto next = queued_.begin();
  const bool due = next != queued_.end() && next->first <= deadlineMs;
  const std::int64_t until = due ? next->first : deadlineMs;
  // The close wins a tie: with closeMs_ 100, bytes due at 100 are lost, but those due at 99 are
  // read first.
  if (closeMs_ >= 0 && closeMs_ <= until) {
    nowMs = std::max(nowMs, closeMs_);
    throw fqclient::TransportError("port gone: closed by the other end");
  }
  // Bytes queued for a past moment arrive now; time never runs backwards.
  nowMs = std::max(nowMs, until);
  if (!due) return false;
  into += next->second;
  queued_.erase(next);
  return true;
}

void ScriptedPeer::At(std::int64_t ms, const std::string &bytes) {
  queued_.emplace(ms, bytes);
}

void ScriptedPeer::StatusAt(std::int64_t ms, const scenario::StatusFields &fields) {
  At(ms, scenario::ExpectedStatus(fields));
}

void ScriptedPeer::StatusEvery(std::int64_t fromMs, std::int64_t periodMs, std::int64_t untilMs,
                               const scenario::StatusFields &fields) {
  // untilMs is included: 0, 20, 40 queues three frames. periodMs must be positive for the loop to
  // end.
  for (std::int64_t ms = fromMs; ms <= untilMs; ms += periodMs)
    StatusAt(ms, fields);
}

} // namespace clienttest
