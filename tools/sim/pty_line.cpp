// The pseudo-terminal behind `fq-sim --pty`: opened raw, watched for programs opening it.
#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h> // posix_openpt, grantpt, unlockpt, ptsname
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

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
  if (master_ >= 0) close(master_);
}

bool PtyLine::Open(std::string *error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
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
  // The master reports a hang-up only once the far end has been opened and closed; doing so
  // here lets Attached() see the first program that opens it.
  const int far = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (far < 0) {
    *error = Failed("cannot open the pseudo-terminal's far end");
    return false;
  }
  close(far);
  return true;
}

// Bytes the last program left unread wait in the far end's input queue, which only a
// descriptor of the far end can flush.
void PtyLine::DropUnread() {
  const int far = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (far < 0) return;
  tcflush(far, TCIFLUSH);
  close(far);
  tcflush(master_, TCIFLUSH);
}

bool PtyLine::Attached() {
  pollfd fd{master_, 0, 0};
  poll(&fd, 1, 0);
  const bool now = (fd.revents & POLLHUP) == 0;
  if (attached_ && !now) DropUnread();
  attached_ = now;
  return now;
}

std::size_t PtyLine::Read(unsigned char *buffer, std::size_t size) {
  const ssize_t got = read(master_, buffer, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void PtyLine::Write(const unsigned char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(master_, bytes, size);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return;
    }
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
}

} // namespace sim
