// The conversation log: lines cut from the bytes passing, each stamped and appended.
#include "line_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "frames.h" // kLongestFrameBytes

namespace fqclient {

namespace {} // namespace

std::string WallClockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds; a second reading could fall in the next
  // second and pair the wrong milliseconds with them.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues where strftime stopped: 19 characters of date and time, then five such as ".123Z",
  // well within the buffer.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
  return text;
}

namespace {

std::string MonotonicMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  char text[32];
  // The remainder is padded to three digits, so 8123456789 microseconds print as 8123456.789 and 5
  // as 0.005. The entries place this unquoted, as a JSON number.
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us / 1000),
                static_cast<long long>(us % 1000));
  return text;
}

bool Printable(std::string_view line) {
  for (const char c : line) {
    // Bytes above 0x7F fail either way: as negative values where char is signed, as large ones
    // where it is not.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Hex(std::string_view line) {
  std::string hex;
  char pair[3];
  for (const char c : line) {
    // Without the cast a negative char would widen to FFFFFFC3, and the buffer would keep only
    // "FF".
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

} // namespace

// The text is joined by hand so that the stamps lead and the event's keys follow in their own
// order. An event should not bring its own "wall" or "mono_ms", or the key would stand twice in
// the entry.
std::string LogEntry(const nlohmann::ordered_json &event) {
  std::string entry = "{\"wall\":\"" + WallClockText() + "\",\"mono_ms\":" + MonotonicMs();
  for (const auto &[key, value] : event.items()) {
    entry += "," + nlohmann::json(key).dump() + ":" +
             value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return entry + "}\n";
}

LoggingTransport::LoggingTransport(Transport &inner, const std::string &path)
    : inner_(inner), path_(path) {
  // O_APPEND puts each write at the file's current end, so entries other programs add are not
  // overwritten.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw FileError("cannot open the log " + path + ": " + std::strerror(errno));
  }
}

LoggingTransport::~LoggingTransport() {
  // Bytes still waiting for a line feed are logged as partial lines, before the descriptor closes.
  if (!sent_.empty()) Put(sent_, "sent", true);
  if (!received_.empty()) Put(received_, "received", true);
  close(fd_);
}

void LoggingTransport::Write(std::string_view bytes) {
  // Goes first, so bytes whose sending throws are not logged as sent.
  inner_.Write(bytes);
  Pass(sent_, bytes, "sent");
}

bool LoggingTransport::Read(std::string &into, std::int64_t deadlineMs) {
  // The caller's buffer may already hold earlier bytes; only what this read appended is logged,
  // even when the read returns false.
  const std::size_t before = into.size();
  const bool got = inner_.Read(into, deadlineMs);
  Pass(received_, std::string_view(into).substr(before), "received");
  return got;
}

// Whole lines go to the log without their line feed; the rest waits for the next bytes.
void LoggingTransport::Pass(std::string &pending, std::string_view bytes, const char *key) {
  // Chunks need not match lines: "RU" and then "N 1\nST" log "RUN 1" and leave "ST" pending.
  pending.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    Put(std::string_view(pending).substr(start, end - start), key, false);
  }
  // Erased once after the loop, since the offsets and views used in it refer to the unshortened
  // text.
  pending.erase(0, start);
}

// One write per line, so the file holds whole lines even if the program dies meanwhile.
void LoggingTransport::Put(std::string_view line, const char *key, bool partial) {
  if (!failure_.empty()) return;
  std::string entry = "{\"wall\":\"" + WallClockText() + "\",\"mono_ms\":" + MonotonicMs() + ",\"" +
                      key + "\":" +
                      nlohmann::json(std::string(line))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Only a line that can be a frame is read as one: a peer's megabyte of brackets is not.
  if (std::string_view(key) == "received" && !partial && line.size() < kLongestFrameBytes) {
    // Parsing without exceptions yields a discarded value for bad JSON, which is no object, so
    // such a line is logged without "frame".
    const nlohmann::ordered_json frame = nlohmann::ordered_json::parse(line, nullptr, false);
    if (frame.is_object()) {
      entry += ",\"frame\":" + frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  // The replace handler swaps invalid UTF-8 for a substitute character, so only the hex keeps the
  // exact bytes.
  if (!Printable(line)) entry += ",\"hex\":\"" + Hex(line) + "\"";
  if (partial) entry += ",\"partial\":true";
  Append(entry + "}\n");
}

void LoggingTransport::Note(const nlohmann::ordered_json &event) {
  Append(LogEntry(event));
}

void LoggingTransport::Append(const std::string &entry) {
  // The first failure is final: later entries are dropped and the first message is kept. Note
  // comes here without passing Put, so the test is needed in both.
  if (!failure_.empty()) return;
  if (write(fd_, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    failure_ = "cannot write to the log " + path_ + ": " +
               (errno != 0 ? std::strerror(errno) : "short write");
  }
}

} // namespace fqclient
