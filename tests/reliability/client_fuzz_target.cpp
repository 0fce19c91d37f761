// fq-client-fuzz: libFuzzer target over the protocol client. Each input is a controller:
// the bytes it sends through the client's Transport, on virtual time, while the client runs a
// few of its operations. Every line the client writes is checked, and every wait is bounded.
//
// An input starts with its operations: one byte n (1 + n % 6 operations follow), then two
// bytes per operation, o and a: operation o % 12 with argument a (see RunOperation): status,
// hello, a motion to its end, STOP, RELEASE, ZERO, LIMIT, a typed or picked start left
// running, a frame read; a's bits pick the motion and when the cancel flag goes up. The rest
// is what the controller sends, in time order. A byte below 0xF0, or 0xF8..0xFF, arrives as it
// is at the present script time; 0xF0..0xF7 are:
//
//   F0 a  script time += a + 1 ms        F4    the hello frame
//   F1 a  script time += (a + 1) x 16 ms F5 a  "last" of later frames from 2147483647 - a
//   F2 a  a as data (for a >= 0xF0)      F6    the port closes at the script time
//   F3 m r d  a status frame: mode m, reason r, "last" and "motion" near the newest id the
//         client has sent when the frame arrives (d), so frames can answer its lines
//   F7 a  a status frame that repeats the last one made with the remaining pulses a
//
// Checks, each an abort (a finding) when broken: every line the client writes is printable
// ASCII, at most 95 characters and a line feed, starts with a known word; ids are 1..2147483647;
// an id the client picks is above every id sent and every "last" it has accepted (STOP: or the
// largest, once no fresh one is left); KEEP goes only to the tracked motion while it is
// tracked; one operation sends a start line at most twice (one stale retry); no wait asks the
// transport for more than kLongestWaitMs; no operation takes longer than its bound; the client
// throws only its own error types.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "client.h"
#include "commands.h"
#include "errors.h"
#include "frames.h"
#include "text.h"

namespace {

using fqclient::kMaxId;

constexpr std::int64_t kLongestWaitMs = 40000; // longer than any motion's budget and margins
constexpr std::int64_t kLongestOperationMs = 60000;
constexpr std::size_t kLongestLine = 95;

struct Totals {
  std::uint64_t inputs = 0;
  std::uint64_t operations = 0;
  std::uint64_t lines = 0;
  std::uint64_t frames = 0; // frames the client accepted
  std::uint64_t errors = 0; // operations that ended in a client error
};
Totals totals;

[[noreturn]] void Finding(const std::string &what) {
  std::fprintf(stderr, "fq-client-fuzz: finding: %s\n", fqclient::Printable(what).c_str());
  std::abort();
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return words;
}

std::uint32_t IdOf(std::string_view line, std::string_view word) {
  const std::vector<std::string_view> words = Words(line);
  if (words.size() < 2) Finding("no id: " + std::string(line));
  std::uint64_t id = 0;
  for (const char c : words[1]) {
    if (c < '0' || c > '9' || id > kMaxId) Finding("bad id: " + std::string(line));
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id < 1 || id > kMaxId) Finding(std::string(word) + " id out of range: " + std::string(line));
  return static_cast<std::uint32_t>(id);
}

// The controller stand-in and the checker of what the client writes.
class Peer : public fqclient::Transport, public fqclient::Clock {
 public:
  std::int64_t NowMs() override { return now_; }
  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;

  void Load(const std::uint8_t *data, std::size_t size);
  void Attach(fqclient::Client &client, std::atomic<bool> &cancel);
  // Before each operation: whether it types a start line (sent as typed: its id is not
  // checked) and whether that line is tracked, when the cancel flag goes up (-1 never).
  void BeginOperation(bool types, bool typedTracked, std::int64_t cancelAtMs);
  // The newest "last" the client accepted: the ids it picks must be above it.
  void SeenLast(std::uint32_t last) { seenLast_ = last; }
  std::uint64_t StopsWritten() const { return stopsWritten_; }
  bool StopSinceStart() const { return stopSinceStart_; }

 private:
  struct Item {
    enum Kind { Bytes, Hello, Status, Repeat, LastFromMax, Close } kind;
    std::string bytes;
    std::array<std::uint8_t, 3> args{};
  };
  void CheckLine(std::string_view line);
  void CheckFreshId(std::string_view line, std::string_view word);
  std::string Produce(const Item &item);
  std::string StatusFrame(std::uint8_t mode, std::uint8_t reason, std::uint8_t near);

  std::int64_t now_ = 0;
  std::multimap<std::int64_t, Item> script_;
  std::int64_t closeAtMs_ = -1;
  fqclient::Client *client_ = nullptr;
  std::atomic<bool> *cancel_ = nullptr;
  std::int64_t cancelAtMs_ = -1;
  std::int64_t operationStartMs_ = 0;
  std::uint64_t stopsWritten_ = 0;
  bool stopSinceStart_ = false;
  std::uint32_t maxSent_ = 0;
  std::uint32_t seenLast_ = 0;
  std::uint32_t trackedStart_ = 0;
  bool typedPending_ = false;
  bool typedTracked_ = true;
  int startsLeft_ = 0;
  std::uint32_t lastBase_ = 0; // F5: frames report "last" from here on
  std::string lastFrameHead_;  // the newest F3 frame up to its "remaining"
  std::string lastFrameTail_;
};

void Peer::Load(const std::uint8_t *data, std::size_t size) {
  std::int64_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    const auto arg = [&](std::size_t k) { return i + k < size ? data[i + k] : std::uint8_t{0}; };
    if (b < 0xF0 || b > 0xF7) {
      script_.insert({at, {Item::Bytes, std::string(1, static_cast<char>(b)), {}}});
      continue;
    }
    switch (b) {
      case 0xF0:
        at += arg(1) + 1;
        ++i;
        break;
      case 0xF1:
        at += (arg(1) + 1) * 16;
        ++i;
        break;
      case 0xF2:
        script_.insert({at, {Item::Bytes, std::string(1, static_cast<char>(arg(1))), {}}});
        ++i;
        break;
      case 0xF3:
        script_.insert({at, {Item::Status, {}, {arg(1), arg(2), arg(3)}}});
        i += 3;
        break;
      case 0xF4:
        script_.insert({at, {Item::Hello, {}, {}}});
        break;
      case 0xF5:
        script_.insert({at, {Item::LastFromMax, {}, {arg(1), 0, 0}}});
        ++i;
        break;
      case 0xF6:
        if (closeAtMs_ < 0) closeAtMs_ = at;
        break;
      default: // 0xF7
        script_.insert({at, {Item::Repeat, {}, {arg(1), 0, 0}}});
        ++i;
        break;
    }
  }
}

void Peer::Attach(fqclient::Client &client, std::atomic<bool> &cancel) {
  client_ = &client;
  cancel_ = &cancel;
}

// One start line, and one stale retry of a start the client picked the id for.
void Peer::BeginOperation(bool types, bool typedTracked, std::int64_t cancelAtMs) {
  startsLeft_ = types ? 1 : 2;
  typedPending_ = types;
  typedTracked_ = typedTracked;
  cancelAtMs_ = cancelAtMs;
  operationStartMs_ = now_;
  cancel_->store(false);
}

void Peer::Write(std::string_view bytes) {
  if (closeAtMs_ >= 0 && now_ >= closeAtMs_) throw fqclient::TransportError("port closed");
  if (bytes.empty() || bytes.back() != '\n') Finding("a write that is not whole lines");
  bytes.remove_suffix(1);
  if (bytes.find('\n') != std::string_view::npos) Finding("two lines in one write");
  CheckLine(bytes);
  ++totals.lines;
}

void Peer::CheckLine(std::string_view line) {
  if (line.size() > kLongestLine) Finding("line longer than 95: " + std::string(line));
  for (const char c : line) {
    if (c < 0x20 || c > 0x7E) Finding("unprintable line: " + std::string(line));
  }
  const std::vector<std::string_view> words = Words(line);
  const std::string_view word = words.front();
  if (word == "HELLO" || word == "STATUS") {
    if (words.size() != 1) Finding("extra words: " + std::string(line));
  } else if (word == "KEEP") {
    const std::uint32_t id = IdOf(line, word);
    if (!client_->MotionActive() || id != trackedStart_) {
      Finding("KEEP for an untracked motion: " + std::string(line));
    }
  } else if (word == "RUN" || word == "LOAD") {
    if (--startsLeft_ < 0) Finding("a start line sent once too often: " + std::string(line));
    const bool typed = typedPending_;
    typedPending_ = false;
    if (!typed) CheckFreshId(line, word);
    if (!typed || typedTracked_) trackedStart_ = IdOf(line, word);
    maxSent_ = std::max(maxSent_, IdOf(line, word));
    if (!typed || typedTracked_) stopSinceStart_ = false;
  } else if (word == "STOP" || word == "RELEASE" || word == "ZERO" || word == "LIMIT") {
    if (word == "STOP") {
      ++stopsWritten_;
      stopSinceStart_ = true;
    }
    CheckFreshId(line, word);
    maxSent_ = std::max(maxSent_, IdOf(line, word));
  } else {
    Finding("unknown word: " + std::string(line));
  }
}

// An id the client picked: above every id sent and every "last" seen; STOP may reuse the
// largest once nothing is left above it.
void Peer::CheckFreshId(std::string_view line, std::string_view word) {
  const std::uint32_t id = IdOf(line, word);
  const std::uint32_t floor = std::max(maxSent_, seenLast_);
  if (id > floor) return;
  if (word == "STOP" && floor == kMaxId && id == kMaxId) return;
  Finding("id not fresh: " + std::string(line) + " (sent up to " + std::to_string(maxSent_) +
          ", last seen " + std::to_string(seenLast_) + ")");
}

bool Peer::Read(std::string &into, std::int64_t deadlineMs) {
  if (deadlineMs - now_ > kLongestWaitMs) {
    Finding("a wait of " + std::to_string(deadlineMs - now_) + " ms");
  }
  if (now_ - operationStartMs_ > kLongestOperationMs) Finding("a wait without end");
  const auto next = script_.begin();
  std::int64_t until = deadlineMs;
  if (next != script_.end()) until = std::min(until, next->first);
  if (cancelAtMs_ >= 0) until = std::min(until, std::max(now_, cancelAtMs_));
  if (closeAtMs_ >= 0 && closeAtMs_ <= until) {
    now_ = std::max(now_, closeAtMs_);
    throw fqclient::TransportError("port closed");
  }
  now_ = std::max(now_, until);
  if (cancelAtMs_ >= 0 && now_ >= cancelAtMs_) {
    cancel_->store(true);
    cancelAtMs_ = -1;
  }
  bool any = false;
  while (!script_.empty() && script_.begin()->first <= now_) {
    into += Produce(script_.begin()->second);
    script_.erase(script_.begin());
    any = true;
  }
  return any;
}

std::string Peer::Produce(const Item &item) {
  switch (item.kind) {
    case Item::Bytes:
      return item.bytes;
    case Item::Hello:
      return "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
    case Item::Status:
      return StatusFrame(item.args[0], item.args[1], item.args[2]);
    case Item::Repeat:
      if (lastFrameHead_.empty()) return "";
      return lastFrameHead_ + std::to_string(item.args[0]) + lastFrameTail_;
    case Item::LastFromMax:
      lastBase_ = kMaxId - item.args[0];
      return "";
    default:
      return "";
  }
}

// A status frame as the controller formats it, its values near the ids the client has sent:
// d's low bits move "last" by -2..+2, its next bit shows the motion under the newest id.
std::string Peer::StatusFrame(std::uint8_t mode, std::uint8_t reason, std::uint8_t near) {
  static const char *const kModes[] = {"RELEASED", "HOLD", "JOG", "LOAD"};
  static const char *const kReasons[] = {
      "BOOT",         "RELEASED",      "STALE_ID",      "BUSY_OR_BUTTON",
      "TRAVEL_LIMIT", "STARTED",       "LEASE_EXPIRED", "TIME_LIMIT",
      "PULSE_LIMIT",  "BUTTON_STOP",   "BAD_COMMAND",   "CONNECTED",
      "STOPPED",      "REFERENCE_SET", "CONFIGURED",    "SERIAL_ERROR"};
  const std::int64_t base = std::max<std::int64_t>(maxSent_, lastBase_);
  const std::int64_t last = std::clamp<std::int64_t>(base + (near % 5) - 2, 0, kMaxId);
  const bool moving = (mode & 3U) >= 2;
  const std::int64_t motion = moving ? ((near & 8U) != 0 ? last : maxSent_) : 0;
  const int rate = moving ? ((mode & 3U) == 3 ? 50 : 800) : 0;
  const int current = moving ? 25 + (near >> 4) : 0;
  lastFrameHead_ = std::string("{\"type\":\"status\",\"protocol\":3,\"mode\":\"") +
                   kModes[mode & 3U] + "\",\"position\":" + std::to_string(mode >> 2) +
                   ",\"origin\":0,\"limit\":2000,\"rate\":" + std::to_string(rate) +
                   ",\"current\":" + std::to_string(current) + ",\"remaining\":";
  lastFrameTail_ = ",\"motion\":" + std::to_string(motion) + ",\"last\":" + std::to_string(last) +
                   ",\"reason\":\"" + kReasons[reason % 16] + "\"}\n";
  return lastFrameHead_ + std::to_string(near >> 1) + lastFrameTail_;
}

fqclient::MotionRequest RequestFrom(std::uint8_t a, bool load) {
  return {load ? fqclient::MotionKind::Load : fqclient::MotionKind::Run, (a & 1U) != 0 ? -1 : 1,
          load ? 20 : 800, 50 + (a % 7) * 100, 100 + (a % 5) * 400};
}

// Longest an operation may take in virtual time: a status wait for an id, the answer, a
// retry, the budget and its margin, a STOP and its answer; for a start left running, the
// time it is watched.
std::int64_t BoundMs(int op, std::uint8_t a, const fqclient::MotionRequest &request) {
  const std::int64_t wait = fqclient::kStatusBoundMs;
  switch (op) {
    case 0:
    case 1:
    case 11:
      return wait;
    case 2:
      return fqclient::kHelloBoundMs;
    case 3:
    case 4:
      return 3 * wait + request.durationMs + fqclient::kEndMarginMs;
    case 9:
    case 10:
      return 2 * wait + (a >> 2) * 40 + 100;
    default:
      return 2 * wait;
  }
}

// One operation; the client's own errors are an outcome, anything else a finding.
void RunOperation(fqclient::Client &client, Peer &peer, std::uint8_t o, std::uint8_t a) {
  const int op = o % 12;
  const fqclient::MotionRequest request = RequestFrom(a, op == 4);
  const std::int64_t cancelAt = (a & 2U) != 0 ? peer.NowMs() + (a >> 2) * 40 : -1;
  const bool typedTracked = !(op == 9 && client.MotionActive());
  peer.BeginOperation(op == 9, typedTracked, cancelAt);
  const std::int64_t start = peer.NowMs();
  try {
    switch (op) {
      case 0:
        client.WaitStatus();
        break;
      case 1:
        client.RequestStatus();
        break;
      case 2:
        client.SayHello();
        break;
      case 3:
      case 4:
        client.Move(request);
        break;
      case 5: {
        const std::uint64_t stops = peer.StopsWritten();
        const bool stopSent = client.MotionActive() && peer.StopSinceStart();
        client.Stop();
        // STOP can always be sent once "last" is known, even with no fresh id left; one sent
        // for the tracked motion before is waited for instead.
        if (peer.StopsWritten() == stops && !stopSent) Finding("Stop() sent no STOP");
        break;
      }
      case 6:
        client.Release();
        break;
      case 7:
        client.Zero();
        break;
      case 8:
        client.Limit(1 + a * 10);
        break;
      case 9:
      case 10: {
        // A start left running for the operations after it (and the destructor) to handle.
        if (op == 9) {
          const std::uint64_t seen = client.LastStatus() ? client.LastStatus()->last : 1U;
          const auto typedId =
              static_cast<std::uint32_t>(std::min<std::uint64_t>(seen + a % 3, kMaxId));
          client.SendTyped(fqclient::MotionLine(std::max(1U, typedId), request));
        } else {
          client.StartMotion(request);
        }
        const std::int64_t until = peer.NowMs() + (a >> 2) * 40 + 100;
        while (client.MotionActive() && peer.NowMs() < until)
          client.ReadFrame(until);
        break;
      }
      default:
        client.ReadFrame(peer.NowMs() + fqclient::kStatusBoundMs);
        break;
    }
  } catch (const fqclient::TransportError &) {
    ++totals.errors;
    throw;
  } catch (const fqclient::Error &e) {
    ++totals.errors;
    // Only a wait, the line or the controller's frames can keep a STOP from being answered.
    if (op == 5 && typeid(e) == typeid(fqclient::Error))
      Finding(std::string("Stop(): ") + e.what());
  }
  ++totals.operations;
  const std::int64_t took = peer.NowMs() - start;
  if (took > BoundMs(op, a, request)) {
    Finding("operation " + std::to_string(op) + " took " + std::to_string(took) + " ms");
  }
}

void PrintTotals() {
  std::fprintf(stderr,
               "fq-client-fuzz: %llu inputs, %llu operations, %llu lines checked, %llu frames "
               "accepted, %llu client errors\n",
               static_cast<unsigned long long>(totals.inputs),
               static_cast<unsigned long long>(totals.operations),
               static_cast<unsigned long long>(totals.lines),
               static_cast<unsigned long long>(totals.frames),
               static_cast<unsigned long long>(totals.errors));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::atexit(PrintTotals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  ++totals.inputs;
  const std::size_t count = 1 + data[0] % 6;
  const std::size_t opsEnd = std::min(size, 1 + 2 * count);
  Peer peer;
  peer.Load(data + opsEnd, size - opsEnd);
  std::atomic<bool> cancel{false};
  try {
    fqclient::Client client(peer, peer);
    peer.Attach(client, cancel);
    client.SetCancelFlag(&cancel);
    client.events().frame = [&peer](std::string_view, const fqclient::Frame &frame) {
      ++totals.frames;
      if (const fqclient::Status *s = std::get_if<fqclient::Status>(&frame)) peer.SeenLast(s->last);
    };
    for (std::size_t i = 1; i + 1 < opsEnd; i += 2)
      RunOperation(client, peer, data[i], data[i + 1]);
  } catch (const fqclient::TransportError &) {
    // the port closed: the client's end, as a caller would see it
  }
  return 0;
}
