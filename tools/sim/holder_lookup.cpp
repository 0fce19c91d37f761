// The look-up thread behind HolderLookup.
#include "holder_lookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "port_lock.h" // fqclient::PortHolder

namespace sim {

// Ask raises a request number, the worker runs the slow search without the lock, and Latest
// returns the newest result. The eventfd done_ tells a polling caller that a result has been
// stored.
HolderLookup::HolderLookup(std::string path)
    : path_(std::move(path)),
      done_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      worker_([this] { Run(); }) {}

HolderLookup::~HolderLookup() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  worker_.join();
  if (done_ >= 0) close(done_);
}

std::uint64_t HolderLookup::Ask() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++asked_;
  wake_.notify_all();
  return asked_;
}

HolderLookup::Answer HolderLookup::Latest() {
  std::uint64_t count = 0;
  // Emptied before the answer is read: a result stored in between leaves the descriptor readable
  // again, whereas the reverse order could swallow its signal.
  static_cast<void>(read(done_, &count, sizeof count));
  const std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

void HolderLookup::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || asked_ > answer_.number; });
    if (ending_) return;
    // Taken before unlocking, so requests made during the search stay ahead of the answer: 2, 3
    // and 4 asked during 1 lead to one more search, numbered 4.
    const std::uint64_t number = asked_;
    lock.unlock();
    const pid_t holder = fqclient::PortHolder(path_);
    lock.lock();
    answer_ = {number, holder};
    const std::uint64_t one = 1;
    static_cast<void>(write(done_, &one, sizeof one));
  }
}

} // namespace sim
