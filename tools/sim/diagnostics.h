// fq-sim's messages on stderr, written by a thread of their own, so that a stderr nobody reads
// (a full pipe) never holds up the board's time: the board's side only queues a line. Beyond
// kQueuedLines waiting, further lines are dropped and counted; the count is told once there
// is room again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Diagnostics {
 public:
  static constexpr std::size_t kQueuedLines = 64;

  Diagnostics();
  // Writes what is still queued, waiting for that at most kDrainMs; a writer stuck on a full
  // stderr is left behind and ends with the process.
  ~Diagnostics();
  Diagnostics(const Diagnostics &) = delete;
  Diagnostics &operator=(const Diagnostics &) = delete;

  // Queues one line (without its line feed); never waits for stderr.
  void Say(std::string line);

 private:
  static constexpr int kDrainMs = 200;
  void Write();
  std::string DroppedLine(); // with the lock held

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool ending_ = false;
  std::thread writer_;
};

} // namespace sim
