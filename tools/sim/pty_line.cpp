// The pseudo-terminal behind `fq-sim --pty`: opened raw, watched for programs opening it.
#include "pty_line.h"

#include <fcntl.h>
#include <stdlib.h> // posix_openpt, grantpt, unlockpt, ptsname
#include <sys/inotify.h>
#include <sys/ioctl.h> // TIOCGEXCL, TIOCNXCL
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kCloses = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag = t.c_cflag | CLOCAL;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string Failed(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

PtyLine::~PtyLine() {
  lookup_.reset();
  for (const int fd : {watch_, far_, master_}) {
    if (fd >= 0) close(fd);
  }
}

bool PtyLine::Open(std::string *error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) {
    *error = Failed("cannot open a pseudo-terminal");
    return false;
  }
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr) {
    *error = Failed("cannot set up the pseudo-terminal");
    return false;
  }
  path_ = ptsname(master_);
  if (!MakeRaw(master_)) {
    *error = Failed("cannot make the pseudo-terminal raw");
    return false;
  }
  // Opened before the watch, so that only other programs' opens and closes are seen.
  far_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (far_ < 0) {
    *error = Failed("cannot open the pseudo-terminal's far end");
    return false;
  }
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0 || inotify_add_watch(watch_, path_.c_str(), IN_OPEN | kCloses) < 0) {
    *error = Failed("cannot watch the pseudo-terminal for programs opening it");
    return false;
  }
  lookup_ = std::make_unique<HolderLookup>(path_);
  if (lookup_->Fd() < 0) {
    *error = Failed("cannot look for programs holding the pseudo-terminal");
    return false;
  }
  return true;
}

// The kernel merges an event into an identical one still unread, so the events tell that
// programs came or went, not how many: after a close, who is left is looked up, and an open
// seen before the answer means someone is (the look-up may have missed it).
std::string PtyLine::Watch() {
  alignas(inotify_event) char buffer[4096];
  ssize_t got = 0;
  while ((got = read(watch_, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0U) event.mask = kCloses; // look it up
      if ((event.mask & IN_OPEN) != 0U) Opened();
      if ((event.mask & kCloses) != 0U) lastCloseLookup_ = lookup_->Ask();
    }
  }
  const HolderLookup::Answer answer = lookup_->Latest();
  if (lastCloseLookup_ == 0 || answer.number != lastCloseLookup_) return {};
  lastCloseLookup_ = 0;
  if (answer.holder != 0) { // another program still has it (one whose open an overflow hid)
    Opened();
    return {};
  }
  attached_ = false;
  return LastClosed();
}

void PtyLine::Opened() {
  lastCloseLookup_ = 0;
  if (attached_) return; // a second program beside the first, or the first again
  attached_ = true;
  ++arrivals_;
}

// Nobody has the device open any more: it is made ready for the next program.
std::string PtyLine::LastClosed() {
  tcflush(far_, TCIFLUSH); // the controller's bytes the last program left unread
  held_.clear();
  int exclusive = 0;
  if (ioctl(far_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return {};
  ioctl(far_, TIOCNXCL);
  return path_ +
         ": the last program to close it left it exclusive (TIOCEXCL), as a program that is "
         "killed does; lifted, so that the next one can open it";
}

std::size_t PtyLine::Read(unsigned char *buffer, std::size_t size) {
  const ssize_t got = read(master_, buffer, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void PtyLine::Write(const std::string &bytes) {
  held_ += bytes;
  std::size_t sent = 0;
  while (sent < held_.size()) {
    const ssize_t put = write(master_, held_.data() + sent, held_.size() - sent);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      break; // no room until the reader reads
    }
  }
  held_.erase(0, sent);
}

} // namespace sim
