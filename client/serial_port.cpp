// Serial ports through libserialport, pseudo-terminals through termios, both read with poll.
#include "serial_port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "errors.h"
#include "port_lock.h"

namespace fqclient {

namespace {

constexpr int kBaud = 115200;
constexpr std::int64_t kWriteBoundMs = 1000; // a write that cannot go out in this time fails
// Linux numbers the slave ends of pseudo-terminals with these device majors.
constexpr unsigned kPtyMajorFirst = 136;
constexpr unsigned kPtyMajorLast = 143;

// The device number decides, not the path: a slave with major 136 and minor 3 is a pty whatever
// its node is called.
bool IsPtyDevice(const struct stat &info) {
  return S_ISCHR(info.st_mode) && major(info.st_rdev) >= kPtyMajorFirst &&
         major(info.st_rdev) <= kPtyMajorLast;
}

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
std::string Failure(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// libserialport's errors are negative; zero and above is success or a byte count, so the results
// of reads and writes can be passed here too. The message is copied before it is freed, since the
// exception needs it afterwards.
void Check(sp_return result, const char *step, const std::string &path) {
  if (result >= 0) return;
  char *message = sp_last_error_message();
  const std::string text = message != nullptr ? message : "failed";
  sp_free_error_message(message);
  throw TransportError(std::string("cannot ") + step + " " + path + ": " + text);
}

// A deadline already past gives 0, so poll looks once and returns; a negative number would make it
// wait without end. With the deadline at 5000 and the clock at 5200, left is -200 and the result
// 0. The upper bound keeps the value within an int, so one wait lasts a minute at most.
int TimeoutUntil(Clock &clock, std::int64_t deadlineMs) {
  const std::int64_t left = deadlineMs - clock.NowMs();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

} // namespace

// The steady clock does not jump when the system time is set, so deadlines made from it hold.
std::int64_t SteadyClock::NowMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

SerialTransport::SerialTransport(const std::string &path, Clock &clock)
    : path_(path), clock_(clock) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw TransportError(Failure("cannot open", path));
  lockFd_ = OpenDevice(path);
  try {
    LockPort(lockFd_, path);
    if (IsPtyDevice(info)) {
      OpenPty();
    } else {
      OpenSerial();
    }
    // This comes last because OpenSerial opens the device a second time through libserialport, and
    // with TIOCEXCL already on, that open would be refused as busy.
    SetExclusive(fd_, true);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here,
    // which also lets the flock go. OpenSerial has freed its own port by then, and on a pty fd_ is
    // this same descriptor.
    close(lockFd_);
    throw;
  }
}

// The exclusive flag goes off while fd_ is still open. On a serial port sp_close closes fd_; on a
// pty fd_ is lockFd_, closed once at the end. The flock is given up last, after the port itself is
// closed.
SerialTransport::~SerialTransport() {
  if (fd_ >= 0) SetExclusive(fd_, false);
  if (port_ != nullptr) {
    sp_close(port_);
    sp_free_port(port_);
  }
  if (lockFd_ >= 0) close(lockFd_); // the flock goes with it
}

void SerialTransport::OpenSerial() {
  // The path exists (checked before); libserialport finds only devices it can describe.
  if (sp_get_port_by_name(path_.c_str(), &port_) != SP_OK) {
    port_ = nullptr;
    throw TransportError("cannot open " + path_ + ": not a serial port");
  }
  try {
    Check(sp_open(port_, SP_MODE_READ_WRITE), "open", path_);
    Check(sp_set_baudrate(port_, kBaud), "set the baud rate of", path_);
    Check(sp_set_bits(port_, 8), "set 8 data bits on", path_);
    Check(sp_set_parity(port_, SP_PARITY_NONE), "set no parity on", path_);
    Check(sp_set_stopbits(port_, 1), "set 1 stop bit on", path_);
    Check(sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE), "turn flow control off on", path_);
    // Input that came before the line was set up is dropped, so the first Read does not start with
    // old bytes.
    Check(sp_flush(port_, SP_BUF_INPUT), "flush", path_);
    // The handle still belongs to port_: it serves poll and the exclusive flag here, and sp_close
    // closes it.
    Check(sp_get_port_handle(port_, &fd_), "get the handle of", path_);
  } catch (...) {
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
    throw;
  }
}

// A pty has no line settings that matter, but its line discipline does: raw, so bytes pass
// unchanged (no echo, no CR/LF mapping, no signal characters). The locked descriptor is the
// one used.
void SerialTransport::OpenPty() {
  termios settings{};
  if (tcgetattr(lockFd_, &settings) != 0) {
    throw TransportError(Failure("cannot read the line settings of", path_));
  }
  fd_ = lockFd_;
  cfmakeraw(&settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  // CLOCAL ignores the modem lines and CREAD turns the receiver on. Clearing CSTOPB gives one stop
  // bit, and clearing CRTSCTS turns hardware flow control off.
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  tcsetattr(fd_, TCSANOW, &settings);
  tcflush(fd_, TCIFLUSH);
}

void SerialTransport::Write(std::string_view bytes) {
  if (port_ != nullptr) {
    const sp_return sent =
        sp_blocking_write(port_, bytes.data(), bytes.size(), static_cast<unsigned>(kWriteBoundMs));
    Check(sent, "write to", path_);
    // A short count means the time ran out; the bytes counted have already been accepted for
    // sending.
    if (static_cast<std::size_t>(sent) != bytes.size()) {
      throw TransportError("cannot write to " + path_ + ": timed out");
    }
    return;
  }
  // One deadline covers the whole write, so a reader that takes a few bytes at a time does not
  // extend it.
  const std::int64_t deadline = clock_.NowMs() + kWriteBoundMs;
  while (!bytes.empty()) {
    const ssize_t sent = write(fd_, bytes.data(), bytes.size());
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      throw TransportError(Failure("cannot write to", path_));
    }
    // The pty's buffer is full or a signal came. The result of poll is not needed, because the
    // next write shows whether there is room.
    pollfd ready{fd_, POLLOUT, 0};
    if (clock_.NowMs() >= deadline)
      throw TransportError("cannot write to " + path_ + ": timed out");
    poll(&ready, 1, TimeoutUntil(clock_, deadline));
  }
}

// Makes one wait and at most one read, and appends whatever came, which may be part of a line or
// several. False means nothing yet, and a signal can cause that before the deadline, so callers
// must check the time themselves.
bool SerialTransport::Read(std::string &into, std::int64_t deadlineMs) {
  pollfd ready{fd_, POLLIN, 0};
  const int events = poll(&ready, 1, TimeoutUntil(clock_, deadlineMs));
  if (events < 0) {
    if (errno == EINTR) return false;
    throw TransportError(Failure("cannot wait on", path_));
  }
  if (events == 0) return false;
  char buffer[512];
  ssize_t got = 0;
  if (port_ != nullptr) {
    const sp_return result = sp_nonblocking_read(port_, buffer, sizeof buffer);
    Check(result, "read from", path_);
    got = result;
  } else {
    got = read(fd_, buffer, sizeof buffer);
  }
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (got < 0) throw TransportError(Failure("port gone:", path_));
  // poll reported an event, yet the read gave zero bytes: that is taken as the end of the line,
  // not as nothing yet.
  throw TransportError("port gone: " + path_ + ": closed by the other end");
}

} // namespace fqclient
