// Whether any other process still has a device open, looked up on a thread of its own: the
// look-up reads every process's open files in /proc, milliseconds of work that must not hold
// up the board's time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class HolderLookup {
 public:
  explicit HolderLookup(std::string path);
  ~HolderLookup(); // waits for a look-up under way
  HolderLookup(const HolderLookup &) = delete;
  HolderLookup &operator=(const HolderLookup &) = delete;

  // Readable once a look-up has finished; Answer() empties it.
  int Fd() const { return done_; }
  // Starts a look-up; returns its number (1, 2, ...). One asked while another runs follows
  // it, and only the newest is answered.
  std::uint64_t Ask();
  struct Answer {
    std::uint64_t number = 0; // of the newest look-up finished, 0 for none yet
    pid_t holder = 0;         // what it found: a process other than this one, 0 for none
  };
  Answer Latest();

 private:
  void Run();

  const std::string path_;
  int done_ = -1; // eventfd
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t asked_ = 0;
  Answer answer_;
  bool ending_ = false;
  std::thread worker_;
};

} // namespace sim
