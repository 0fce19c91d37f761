// A log of a conversation with the controller, for bug reports and post-mortems.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "transport.h"

namespace fqclient {

// Every line sent and every line received over a transport, appended to a file as JSON
// lines, each written (and so flushed) on its own as it passes:
//
//   {"wall":"2026-12-18T22:40:01.123Z","mono_ms":8123456.789,"sent":"RUN 1 1 800 400 5000"}
//   {"wall":"2026-12-18T22:40:01.151Z","mono_ms":8123484.102,"received":"{\"type\":..."}
//
// "wall" is the host's clock in UTC, to the millisecond; "mono_ms" a monotonic clock, which
// no clock change moves, for the intervals. A received line that is a JSON object also
// carries it as "frame", so that a reader needs no second parse. A line with a byte outside
// printable ASCII also carries "hex": all its bytes. A line cut off when the log closes
// carries "partial":true. The program's own notes (what it was asked, its plan, the outcome)
// go in between as {"wall":...,"mono_ms":...,"event":"plan",...} (Note).
// Use: LoggingTransport logged(port, "session.jsonl"); Client client(logged, clock);
//
// A note's entry, one line with its line feed. Other programs that add to the same file
// (quill serve notes the keeps it gets) write it in one write: LogEntry({{"keep", "page 3"}}).
std::string LogEntry(const nlohmann::ordered_json &event);

class LoggingTransport : public Transport {
 public:
  // Opens path for appending, creating it if need be; throws FileError when it cannot.
  LoggingTransport(Transport &inner, const std::string &path);
  ~LoggingTransport() override;
  LoggingTransport(const LoggingTransport &) = delete;
  LoggingTransport &operator=(const LoggingTransport &) = delete;

  // One entry of the program's own: the stamps, then the object's keys ("event" first).
  void Note(const nlohmann::ordered_json &event);

  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;
  int PollFd() const override { return inner_.PollFd(); }

  // Empty while every line has been written; else what went wrong (the log stopped there).
  // A failing log never stops the conversation it records.
  const std::string &failure() const { return failure_; }

 private:
  void Pass(std::string &pending, std::string_view bytes, const char *key);
  void Put(std::string_view line, const char *key, bool partial);
  void Append(const std::string &entry);

  Transport &inner_;
  std::string path_;
  int fd_ = -1;
  std::string sent_;     // sent, not yet a whole line
  std::string received_; // received, not yet a whole line
  std::string failure_;
};

// The host's clock in UTC as the log writes it: "2026-12-18T22:40:01.123Z".
std::string WallClockText();

} // namespace fqclient
