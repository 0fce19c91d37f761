// The stderr writer thread behind fq-sim's messages.
#include "diagnostics.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace sim {

// Say only queues a line under mutex_, and the thread running Write prints it with the lock
// released, so a slow stderr cannot block a caller. Both directions share wake_: Say signals new
// work, Write signals a finished line. The destructor waits for that second signal to learn that
// everything is out.
Diagnostics::Diagnostics() : writer_([this] { Write(); }) {}

Diagnostics::~Diagnostics() {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  wake_.notify_all();
  // An empty queue is not enough: Write takes a line off before printing it, so writing_ covers
  // the one still on its way.
  const bool drained = wake_.wait_for(lock, std::chrono::milliseconds(kDrainMs),
                                      [this] { return queue_.empty() && !writing_; });
  lock.unlock();
  if (drained) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

std::string Diagnostics::DroppedLine() {
  const std::string line =
      "fq-sim: " + std::to_string(dropped_) + " messages dropped (stderr was not being read)";
  dropped_ = 0;
  return line;
}

void Diagnostics::Say(std::string line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= kQueuedLines) {
    ++dropped_;
    return;
  }
  // The count goes in ahead of the new line, so the queue can briefly pass its limit: 63 waiting
  // become 65.
  if (dropped_ > 0) queue_.push_back(DroppedLine());
  queue_.push_back(std::move(line));
  wake_.notify_all();
}

void Diagnostics::Write() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
    if (queue_.empty()) break;
    const std::string line = std::move(queue_.front()) + "\n";
    queue_.pop_front();
    if (queue_.empty() && dropped_ > 0) queue_.push_back(DroppedLine());
    writing_ = true;
    lock.unlock();
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    lock.lock();
    writing_ = false;
    wake_.notify_all();
  }
}

} // namespace sim
