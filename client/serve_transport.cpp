// Command lines to serve's methods, serve's frames back as the controller's lines.
#include "serve_transport.h"

#include <algorithm>
#include <span>

#include "client.h" // kKeepEveryMs
#include "frames.h"
#include "line_grammar.h"

namespace fqclient {

namespace {

using nlohmann::json;

// A motion counts as kept for two of the client's keep periods after its start or its last
// KEEP: one missed period is jitter, two mean the client no longer keeps it.
constexpr std::int64_t kKeptForMs = 2 * kKeepEveryMs;

std::string Line(std::span<const std::string_view> keys, const json &frame) {
  std::string line = "{";
  for (const std::string_view key : keys) {
    const std::string name(key);
    if (!frame.contains(name))
      throw ProtocolError("quill serve passed on a frame without \"" + name + "\"", frame.dump());
    if (line.size() > 1) line += ",";
    line += "\"" + name + "\":" + frame.at(name).dump();
  }
  return line + "}";
}

// An error answer in the terms of the port: a controller serve has lost is a line gone, one
// that has not spoken is a wait run out, a value serve does not take is an argument refused.
[[noreturn]] void Rethrow(const ServeError &e) {
  if (e.code() == "gone") throw TransportError(e.what());
  if (e.code() == "silent")
    throw TimeoutError(TimeoutError::Kind::Status, kStatusBoundMs, e.what());
  if (e.code() == "not_started" || e.code() == "timeout")
    throw TimeoutError(TimeoutError::Kind::Answer, kServeCallBoundMs, e.what());
  if (e.code() == "bad_params") throw ArgumentError(e.what());
  throw e;
}

} // namespace

std::string FrameLine(const json &frame) {
  if (frame.value("type", "") == "hello") return Line(kHelloKeys, frame);
  return Line(kStatusKeys, frame);
}

ServeTransport::ServeTransport(const ServeRecord &record, Clock &clock, const std::string &label)
    : ServeTransport(std::make_unique<ServeClient>(record.socket, clock), record.axis, record.name,
                     clock, label) {}

ServeTransport::ServeTransport(std::unique_ptr<ApiLink> api, int axis, std::string name,
                               Clock &clock, const std::string &label)
    : clock_(clock), api_(std::move(api)), axis_(axis), name_(std::move(name)) {
  Call("identify", {{"label", label}});
  Call("subscribe", {{"frames", true}});
}

void ServeTransport::TakeControl(bool force) {
  try {
    api_->Call("take", {{"axis", axis_}, {"force", force}});
    if (force) TakeInUntilIdle();
  } catch (const ServeError &e) {
    if (e.code() != "no_control") Rethrow(e);
    const json holders = Call("identify", json::object()).value("holders", json::array());
    const auto at = static_cast<std::size_t>(axis_);
    const json holder = at < holders.size() ? holders.at(at) : json();
    if (!holder.is_string()) throw;
    throw ServeError(e.code(),
                     "refused: " + name_ + " is held by " + holder.get<std::string>() +
                         "; --force takes control, stopping its motion; nothing was sent");
  }
}

// A forced take has stopped the holder's motion, and the client judges what runs by the
// frames it reads: they are taken in here, in order, up to the first that shows no motion.
void ServeTransport::TakeInUntilIdle() {
  const std::int64_t until = clock_.NowMs() + kServeCallBoundMs;
  while (clock_.NowMs() < until) {
    const std::optional<Notification> note = api_->NextNotification(until - clock_.NowMs());
    if (!note) return;
    std::string line;
    if (!Take(*note, line)) continue;
    pending_ += line;
    const json frame = json::parse(line, nullptr, false);
    if (frame.is_object() && frame.value("type", "") == "status" &&
        frame.value("motion", std::int64_t{0}) == 0) {
      return;
    }
  }
}

void ServeTransport::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    Send(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
}

void ServeTransport::Send(std::string_view line) {
  const ParsedLine parsed = ParseLine(line);
  if (parsed.kind == ParsedLine::Kind::Empty) return;
  if (parsed.kind == ParsedLine::Kind::Refused) {
    throw ArgumentError("through quill serve only whole commands go out: \"" + std::string(line) +
                        "\" is not one (" + parsed.cause + "); nothing was sent");
  }
  const std::vector<std::int32_t> &n = parsed.numbers;
  RefuseStale(*parsed.rule, n);
  const json axis{{"axis", axis_}};
  switch (parsed.rule->command) {
    case Command::Hello:
      pending_ += FrameLine(Call("hello", axis)) + "\n";
      return;
    case Command::Status:
      return; // the next status frame is at most 100 ms away
    case Command::Keep:
      keepingUntilMs_ = clock_.NowMs() + kKeptForMs;
      Keep();
      return;
    case Command::Run:
    case Command::Load: {
      keepingUntilMs_ = clock_.NowMs() + kKeptForMs;
      Keep(); // serve keeps the motion only while its holder's keep is fresh
      const json params{
          {"axis", axis_}, {"direction", n[1]}, {"rate", n[2]}, {"steps", n[3]}, {"ms", n[4]}};
      Learn(n[0], Call(parsed.rule->command == Command::Run ? "run" : "load", params));
      return;
    }
    case Command::Stop:
      Learn(n[0], Call("stop", axis));
      return;
    case Command::Release:
      Learn(n[0], Call("release", axis));
      return;
    case Command::Zero:
      Learn(n[0], Call("zero", axis));
      return;
    case Command::Limit:
      Learn(n[0], Call("limit", {{"axis", axis_}, {"steps", n[1]}}));
      return;
  }
}

// serve sends each line with an id of its own, so a stale one would go out fresh: it is
// refused here as the controller would refuse it.
void ServeTransport::RefuseStale(const CommandRule &rule, const std::vector<std::int32_t> &n) {
  const bool tested = rule.startsMotion || rule.staleTestFirst;
  if (!tested || n.empty() || n[0] > lastSeen_) return;
  throw ArgumentError("refused: id " + std::to_string(n[0]) + " is not above the last one used (" +
                      std::to_string(lastSeen_) + "), which the controller refuses STALE_ID; " +
                      "nothing was sent");
}

json ServeTransport::Call(const std::string &method, json params) {
  try {
    return api_->Call(method, params);
  } catch (const ServeError &e) {
    Rethrow(e);
  }
}

void ServeTransport::Keep() {
  Call("keep", json::object());
  keptMs_ = clock_.NowMs();
}

void ServeTransport::KeepIfDue() {
  const std::int64_t now = clock_.NowMs();
  if (now < keepingUntilMs_ && now - keptMs_ >= kServeKeepEveryMs) Keep();
}

// The difference holds from the first frame that shows serve's id consumed: frames formatted
// before the line arrived keep the one before, as they would on the port.
void ServeTransport::Learn(std::int64_t ourId, const json &answer) {
  const json id = answer.value("id", json());
  if (!id.is_number_integer() || id.get<std::int64_t>() <= 0) return;
  shifts_.push_back({id.get<std::int64_t>(), id.get<std::int64_t>() - ourId});
}

void ServeTransport::TellIds(json &status) {
  const std::int64_t last = status.value("last", std::int64_t{0});
  while (!shifts_.empty() && last >= shifts_.front().serveId) {
    shift_ = shifts_.front().shift;
    shifts_.pop_front();
  }
  if (shift_ == 0) return;
  const std::int64_t motion = status.value("motion", std::int64_t{0});
  status["last"] = std::max<std::int64_t>(0, last - shift_);
  if (motion != 0 && motion - shift_ > 0) status["motion"] = motion - shift_; // 0: none runs
}

bool ServeTransport::Read(std::string &into, std::int64_t deadlineMs) {
  KeepIfDue();
  if (!pending_.empty()) {
    into += pending_;
    pending_.clear();
    return true;
  }
  std::int64_t until = deadlineMs;
  if (clock_.NowMs() < keepingUntilMs_) until = std::min(until, keptMs_ + kServeKeepEveryMs);
  while (true) {
    const std::optional<Notification> note =
        api_->NextNotification(std::max<std::int64_t>(0, until - clock_.NowMs()));
    if (!note) return false;
    if (Take(*note, into)) return true;
    if (clock_.NowMs() >= until) return false;
  }
}

// This axis's frames, with serve's ids told as the client's; its loss as the line's.
bool ServeTransport::Take(const Notification &note, std::string &into) {
  if (note.data.value("axis", -1) != axis_) return false;
  if (note.event == "axis" && note.data.value("state", "") == "gone") {
    throw TransportError("controller gone, says quill serve: " + note.data.value("why", ""));
  }
  if (note.event != "frame") return false;
  json frame = note.data.value("frame", json::object());
  if (frame.value("type", "") == "status") {
    TellIds(frame);
    lastSeen_ = frame.value("last", std::int64_t{0});
  }
  into += FrameLine(frame) + "\n";
  return true;
}

} // namespace fqclient
