// Jog mode's keys and its hold rule.
#include "jog.h"

namespace quilltool {

namespace {

constexpr char kEscape = '\x1b';

JogKey ArrowOf(char final) {
  switch (final) {
    case 'A':
      return JogKey::Up;
    case 'B':
      return JogKey::Down;
    case 'C':
      return JogKey::Right;
    case 'D':
      return JogKey::Left;
    default:
      return JogKey::Other;
  }
}

JogKey PlainKey(char c) {
  if (c == '+' || c == '=') return JogKey::Plus; // = is + without shift on most layouts
  if (c == '-' || c == '_') return JogKey::Minus;
  if (c == 'q' || c == 'Q') return JogKey::Leave;
  return JogKey::Other;
}

// A CSI or SS3 sequence ends at its first byte in @..~ after the introducer.
bool SequenceDone(const std::string &s) {
  if (s.size() < 3) return false;
  const char last = s.back();
  return last >= '@' && last <= '~';
}

} // namespace

int JogDirection(JogKey key) {
  if (key == JogKey::Right || key == JogKey::Up) return 1;
  if (key == JogKey::Left || key == JogKey::Down) return -1;
  return 0;
}

// A byte outside a sequence: an Escape may begin one, any other is a key of its own.
void JogKeyReader::Begin(char c, std::int64_t nowMs, std::vector<JogKey> &keys) {
  if (c == kEscape) {
    pending_ = c;
    escapeMs_ = nowMs;
  } else {
    keys.push_back(PlainKey(c));
  }
}

std::vector<JogKey> JogKeyReader::Feed(std::string_view bytes, std::int64_t nowMs) {
  std::vector<JogKey> keys;
  for (const char c : bytes) {
    if (pending_.empty()) {
      Begin(c, nowMs, keys);
      continue;
    }
    if (pending_.size() == 1 && c != '[' && c != 'O') {
      // Escape, then a key of its own: both count (the Escape leaves).
      pending_.clear();
      keys.push_back(JogKey::Leave);
      Begin(c, nowMs, keys);
      continue;
    }
    pending_ += c;
    if (SequenceDone(pending_)) {
      const bool arrow = pending_.size() == 3;
      keys.push_back(arrow ? ArrowOf(pending_.back()) : JogKey::Other);
      pending_.clear();
    } else if (pending_.size() > 16) { // no terminal sends one this long: a stray byte run
      keys.push_back(JogKey::Other);
      pending_.clear();
    }
  }
  return keys;
}

std::optional<JogKey> JogKeyReader::Tick(std::int64_t nowMs) {
  if (pending_.empty() || nowMs - escapeMs_ < kEscapeAloneMs) return std::nullopt;
  const bool alone = pending_.size() == 1;
  pending_.clear();
  return alone ? JogKey::Leave : JogKey::Other;
}

std::optional<std::int64_t> JogKeyReader::DueMs() const {
  if (pending_.empty()) return std::nullopt;
  return escapeMs_ + kEscapeAloneMs;
}

JogStep JogHold::Key(JogKey key, std::int64_t nowMs) {
  const int direction = JogDirection(key);
  if (direction != 0 && direction == held_) {
    if (!gapMs_) gapMs_ = nowMs - pressMs_;
    lastMs_ = nowMs;
    return {};
  }
  held_ = 0;
  gapMs_.reset();
  if (direction != 0) {
    held_ = direction;
    pressMs_ = lastMs_ = nowMs;
    return {JogStep::Start, direction};
  }
  switch (key) {
    case JogKey::Plus:
      return {JogStep::Faster, 0};
    case JogKey::Minus:
      return {JogStep::Slower, 0};
    case JogKey::Leave:
      return {JogStep::Leave, 0};
    default:
      return {JogStep::Stop, 0};
  }
}

JogStep JogHold::Tick(std::int64_t nowMs) {
  const std::optional<std::int64_t> due = DueMs();
  if (!due || nowMs < *due) return {};
  held_ = 0;
  gapMs_.reset();
  return {JogStep::Stop, 0};
}

std::optional<std::int64_t> JogHold::DueMs() const {
  if (held_ == 0) return std::nullopt;
  return lastMs_ + gapMs_.value_or(kFirstRepeatBoundMs) + kRepeatSlackMs;
}

} // namespace quilltool
