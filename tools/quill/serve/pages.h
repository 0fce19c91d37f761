// The pages connected to quill serve: their event streams, their heartbeats, which page
// drives which controller, and the count of what each page sent.
//
// A page exists while its event stream is open. Its heartbeat vouches for the motions it
// started: a motion is kept only while the page's stream is open and its last heartbeat is
// under 300 ms old.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

inline constexpr std::int64_t kHeartbeatFreshMs = 300;

class Pages {
 public:
  explicit Pages(int axes) : controller_(static_cast<std::size_t>(axes)) {}

  // A new page with an open stream; its id is 32 hex digits from the system's random source.
  std::string Open();
  // The stream has closed: the page drops out, and so does its control of any controller.
  void Close(const std::string &page);
  bool StreamOpen(const std::string &page) const;

  void Heartbeat(const std::string &page, std::int64_t nowMs);
  // Stream open and a heartbeat under 300 ms old.
  bool Vouches(const std::string &page, std::int64_t nowMs) const;

  // Control: one page per controller; taking it is explicit.
  bool Controls(int axis, const std::string &page) const;
  void Take(int axis, const std::string &page);
  std::string Controller(int axis) const;

  // Events, as server-sent event text, to every page or to one. The first is put in front.
  void Broadcast(const std::string &event, const std::string &data);
  void SendFirst(const std::string &page, const std::string &event, const std::string &data);
  // The next events for the page's stream, waiting up to waitMs; false once the page is
  // closed (or the server ends), when the stream must end.
  bool Next(const std::string &page, std::string &chunk, int waitMs);
  void Shutdown();

  // What a page sent, counted by its sequence numbers: false for one already seen (sent
  // twice). Unknown pages are refused by the caller before this.
  bool Count(const std::string &page, std::uint64_t seq);
  nlohmann::json Stats() const;

 private:
  struct Page {
    bool open = true;
    std::int64_t heartbeatMs = -1;
    std::deque<std::string> events;
    std::set<std::uint64_t> recent; // seqs above highest - 4096
    std::uint64_t highest = 0;
    std::uint64_t received = 0;
    std::uint64_t repeated = 0;
  };
  void ControlChanged(int axis);
  static std::string EventText(const std::string &event, const std::string &data);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  std::map<std::string, Page> pages_;
  std::vector<std::string> controller_;
  nlohmann::json closedStats_ = nlohmann::json::array(); // the latest closed pages' counts
};

} // namespace quilltool::serve
