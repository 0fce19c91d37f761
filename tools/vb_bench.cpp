// vb-bench: how fast the virtual board runs the controller, in virtual seconds per wall second.
//
// Two workloads of 30 s virtual time each, at the default access cost: the idle controller
// (status frames every 100 ms) and motions stepping at up to 2000 Hz, the lease renewed every
// 250 ms. Each runs in a child process, since a board boots once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "virtual_board.h"

namespace {

constexpr std::uint32_t kRunMs = 30000;

void Idle() {
  vb::RunForMs(kRunMs);
}

// Back and forth over the widest travel, 20000 steps a motion, starting the next motion as
// soon as one has ended.
void Stepping() {
  vb::Send("LIMIT 1 20000\n");
  std::uint32_t id = 1;
  int direction = -1;
  for (std::uint32_t ms = 0; ms < kRunMs; ms += 250) {
    if (vb::View().motorMode != MODE_JOG) {
      ++id;
      direction = -direction;
      vb::Send("RUN " + std::to_string(id) + " " + std::to_string(direction) +
               " 2000 20000 30000\n");
    } else {
      vb::Send("KEEP " + std::to_string(id) + "\n");
    }
    vb::RunForMs(250);
  }
}

void Measure(const char *name, void (*workload)()) {
  vb::Boot();
  const auto start = std::chrono::steady_clock::now();
  workload();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double virtualS = static_cast<double>(vb::Cycles()) / 80e6;
  std::printf(
      "%-9s %5.1f virtual s in %6.3f wall s: %6.1f virtual s per wall s (%zu edges, %zu bytes "
      "sent)\n",
      name, virtualS, wall, virtualS / wall, vb::Edges().size(), vb::TxLog().size());
}

void InChild(const char *name, void (*workload)()) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    Measure(name, workload);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

} // namespace

int main() {
  InChild("idle", Idle);
  InChild("stepping", Stepping);
  return 0;
}
