// Scenario helpers: sending lines, collecting frames, and the frames a host expects to see.
#include "scenario.h"

#include <cstdio>
#include <limits>

namespace scenario {

namespace {

// An index into the frame list that SplitFrames rebuilds from vb::TxLog(), counted from the start
// of that log. NextFrame, NextFrameContaining and SkipSentFrames share it, so a frame consumed by
// one is gone for the others.
std::size_t handedOut = 0; // frames NextFrame has returned or skipped

// Frame formats as the host sees them on the wire.
constexpr const char kHello[] =
    "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}\n";
// Ends just after the opening quote of the mode value. ExpectedStatus appends the mode there and
// ParseStatus reads up to the closing quote.
constexpr const char kStatusHead[] = "{\"type\":\"status\",\"protocol\":3,\"mode\":\"";

bool IsModeName(std::string_view word) {
  return word == "RELEASED" || word == "HOLD" || word == "JOG" || word == "LOAD";
}

// Checks the shape only, so a new reason word in capitals and underscores passes without a change
// here, while a new mode must be added to IsModeName.
bool IsReasonWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// Reads text up to the next `stop` from rest; false if stop is missing.
bool TakeUntil(std::string_view &rest, char stop, std::string_view &taken) {
  const std::size_t at = rest.find(stop);
  if (at == std::string_view::npos) return false;
  taken = rest.substr(0, at);
  // The stop character is dropped too, belonging to neither taken nor rest. That is why the keys
  // after "position" in ParseStatus have no leading comma.
  rest.remove_prefix(at + 1);
  return true;
}

bool TakeLiteral(std::string_view &rest, std::string_view literal) {
  if (rest.substr(0, literal.size()) != literal) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// A plain decimal as the frame writes it: no leading zeros, no plus, minus only if allowed.
bool ParseDecimal(std::string_view text, bool allowMinus, long long low, long long high,
                  long long &value) {
  bool negative = false;
  if (allowMinus && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Ten digits are enough for 4294967295 and, with the sign already removed, for -2147483648; the
  // cap also keeps magnitude far from overflow.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return false;
  long long magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
  }
  // "-0" would come back from ExpectedStatus as "0", so accepting it would break the round trip.
  if (negative && magnitude == 0) return false;
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

template <typename T>
bool TakeNumber(std::string_view &rest, std::string_view key, char stop, T &out) {
  std::string_view text;
  long long value = 0;
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  if (!TakeLiteral(rest, key) || !TakeUntil(rest, stop, text)) return false;
  // The range is checked in long long against the limits of T, so the cast below cannot change the
  // value: 4294967296 fails for a uint32_t field instead of becoming 0.
  if (!ParseDecimal(text, kSigned, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                    value)) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

// Bytes after the last line feed are left out: a log of "ab\ncd" gives the single frame "ab\n".
std::vector<SentFrame> SplitFrames() {
  std::vector<SentFrame> frames;
  SentFrame current{"", 0, 0};
  for (const vb::TxByte &b : vb::TxLog()) {
    if (current.text.empty()) current.firstCycle = b.cycle;
    current.text.push_back(static_cast<char>(b.value));
    if (b.value == '\n') {
      current.endCycle = b.cycle;
      frames.push_back(current);
      current = SentFrame{"", 0, 0};
    }
  }
  return frames;
}

// Must agree with SplitFrames().size(), because NextFrameBy indexes that list on the strength of
// this count.
std::size_t CompleteFrameCount() {
  std::size_t count = 0;
  for (const vb::TxByte &b : vb::TxLog()) {
    if (b.value == '\n') ++count;
  }
  return count;
}

// The next frame not yet handed out, waiting for it until the deadline at most.
std::string NextFrameBy(std::uint64_t deadline) {
  // The count is tested before the clock, so a frame already complete is returned even when the
  // deadline has passed.
  while (CompleteFrameCount() <= handedOut) {
    const std::uint64_t now = vb::Cycles();
    // Also keeps the unsigned subtraction below from wrapping. The empty string is unambiguous, as
    // a real frame holds at least its line feed.
    if (now >= deadline) return "";
    vb::RunUntilTxByte('\n', deadline - now);
  }
  return SplitFrames()[handedOut++].text;
}

} // namespace

std::string ExpectedStatus(const StatusFields &f) {
  return std::string(kStatusHead) + f.mode + "\",\"position\":" + std::to_string(f.position) +
         ",\"origin\":" + std::to_string(f.origin) + ",\"limit\":" + std::to_string(f.limit) +
         ",\"rate\":" + std::to_string(f.rate) + ",\"current\":" + std::to_string(f.current) +
         ",\"remaining\":" + std::to_string(f.remaining) +
         ",\"motion\":" + std::to_string(f.motion) + ",\"last\":" + std::to_string(f.last) +
         ",\"reason\":\"" + f.reason + "\"}\n";
}

std::string ExpectedHello() {
  return kHello;
}

std::optional<StatusFields> ParseStatus(std::string_view frame) {
  StatusFields f;
  std::string_view rest = frame;
  std::string_view mode;
  std::string_view reason;
  // The && chain consumes rest strictly from left to right, so the order here is the wire order.
  // The final comparison rejects anything after the closing brace and line feed.
  const bool ok =
      TakeLiteral(rest, kStatusHead) && TakeUntil(rest, '"', mode) &&
      TakeNumber(rest, ",\"position\":", ',', f.position) &&
      TakeNumber(rest, "\"origin\":", ',', f.origin) &&
      TakeNumber(rest, "\"limit\":", ',', f.limit) && TakeNumber(rest, "\"rate\":", ',', f.rate) &&
      TakeNumber(rest, "\"current\":", ',', f.current) &&
      TakeNumber(rest, "\"remaining\":", ',', f.remaining) &&
      TakeNumber(rest, "\"motion\":", ',', f.motion) &&
      TakeNumber(rest, "\"last\":", ',', f.last) && TakeLiteral(rest, "\"reason\":\"") &&
      TakeUntil(rest, '"', reason) && rest == "}\n";
  if (!ok || !IsModeName(mode) || !IsReasonWord(reason)) return std::nullopt;
  f.mode = mode;
  f.reason = reason;
  return f;
}

void SendLine(std::string_view line) {
  vb::Send(line);
  vb::Send("\n");
}

std::string NextFrame(std::uint32_t maxMs) {
  return NextFrameBy(vb::Cycles() + std::uint64_t{maxMs} * vb::kCyclesPerMs);
}

std::string NextFrameContaining(std::string_view needle, std::uint32_t maxMs) {
  // One deadline covers the whole search, so skipped frames do not extend the wait.
  const std::uint64_t deadline = vb::Cycles() + std::uint64_t{maxMs} * vb::kCyclesPerMs;
  for (;;) {
    std::string frame = NextFrameBy(deadline);
    if (frame.empty() || frame.find(needle) != std::string::npos) return frame;
  }
}

void SkipSentFrames() {
  // A frame still being sent is not counted, so NextFrame later returns it whole, including bytes
  // sent before this call.
  handedOut = CompleteFrameCount();
}

std::vector<std::string> Frames() {
  std::vector<std::string> texts;
  for (SentFrame &f : SplitFrames())
    texts.push_back(std::move(f.text));
  return texts;
}

std::vector<SentFrame> SentFrames() {
  return SplitFrames();
}

} // namespace scenario
