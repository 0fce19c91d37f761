// Opening the controller's line: a port by path, or fq-sim / fq-emu started as a child.
#include "device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "broker_line.h"
#include "errors.h"
#include "port_lock.h"
#include "serve_records.h"
#include "serve_transport.h"
#include "usb_ports.h"

namespace quilltool {

namespace {

constexpr int kStartBoundMs = 60000; // the emulator may take a while to boot and print
constexpr int kEndBoundMs = 5000;    // after SIGTERM, before SIGKILL
constexpr int kReopenEveryMs = 250;  // a port that went away is tried again this often
const char kSerialPrefix[] = "serial: ";

// Next to quill's own executable first (the build puts all host programs in one bin/),
// then PATH; an environment variable names it outright.
std::string FindProgram(const std::string &name, const char *envVar) {
  if (const char *given = std::getenv(envVar); given != nullptr && given[0] != '\0') return given;
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string dir(self, static_cast<std::size_t>(length));
    dir.erase(dir.rfind('/') + 1);
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

[[noreturn]] void RunChild(const std::vector<std::string> &args, int inFd, int outFd) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive quill, even if it is killed outright
  dup2(inFd, STDIN_FILENO);
  dup2(outFd, STDOUT_FILENO);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "quill: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

void Drain(int fd, const std::atomic<bool> &stop) {
  char buffer[512];
  while (!stop.load()) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    if (write(STDERR_FILENO, buffer, static_cast<std::size_t>(got)) < 0) break;
  }
  close(fd);
}

// The quill serve that owns the port, if one runs. A records directory that is not this
// user's alone is not believed: then no server is taken to own anything.
std::optional<fqclient::ServeRecord> ServeOwner(const std::string &path) {
  try {
    return fqclient::ServeOwning(path);
  } catch (const fqclient::FileError &) {
    return std::nullopt;
  }
}

bool Reap(pid_t pid, int boundMs) {
  for (int waited = 0; waited <= boundMs; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(10000);
  }
  return false;
}

} // namespace

DeviceProgram::DeviceProgram(const std::vector<std::string> &args, const std::string &name)
    : name_(name) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw fqclient::TransportError("cannot start " + name + ": " + std::strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0)
    throw fqclient::TransportError("cannot start " + name + ": " + std::strerror(errno));
  if (pid_ == 0) RunChild(args, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  try {
    ReadSerialLine(out[0]);
  } catch (...) {
    close(out[0]);
    End();
    throw;
  }
  drain_ = std::thread(Drain, out[0], std::cref(drainStop_));
}

DeviceProgram::~DeviceProgram() {
  End();
  drainStop_ = true;
  if (drain_.joinable()) drain_.join();
}

// SIGTERM to the whole group (fq-emu's emulator included), reaped; SIGKILL if it lingers.
void DeviceProgram::End() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!Reap(pid_, kEndBoundMs)) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void DeviceProgram::ReadSerialLine(int outFd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{outFd, POLLIN, 0};
    const int events = poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (events == 0) throw fqclient::TransportError(name_ + " printed no serial line in time");
    if (events < 0 && errno == EINTR) continue;
    char c = 0;
    if (read(outFd, &c, 1) != 1) {
      throw fqclient::TransportError(name_ + " ended before opening its serial line");
    }
    line.push_back(c);
  }
  line.pop_back();
  if (line.rfind(kSerialPrefix, 0) != 0) {
    throw fqclient::TransportError(name_ + " printed \"" + line + "\" instead of its serial line");
  }
  ptyPath_ = line.substr(sizeof kSerialPrefix - 1);
}

void DeviceProgram::SendWord(const std::string &word) {
  const std::string line = word + "\n";
  if (stdinFd_ < 0 || write(stdinFd_, line.data(), line.size()) < 0) {
    throw fqclient::TransportError("cannot pass \"" + word + "\" to " + name_);
  }
}

Connection::Connection(const DeviceChoice &choice)
    : units_(choice.units),
      moves_(choice.moves),
      serialNumber_(choice.serialNumber),
      logPath_(choice.logPath),
      viaServe_(choice.viaServe && choice.kind == DeviceKind::Port),
      takeControl_(choice.takeControl),
      force_(choice.force),
      label_(choice.label) {
  std::string path = choice.port;
  if (choice.kind == DeviceKind::Sim) {
    program_ = std::make_unique<DeviceProgram>(
        std::vector<std::string>{FindProgram("fq-sim", "FQ_SIM"), "--pty"}, "fq-sim");
    path = program_->ptyPath();
  } else if (choice.kind == DeviceKind::Emulator) {
    program_ = std::make_unique<DeviceProgram>(
        std::vector<std::string>{FindProgram("fq-emu", "FQ_EMU")}, "fq-emu");
    path = program_->ptyPath();
  } else if (path.empty() && !choice.serialNumber.empty()) {
    path = fqclient::PortWithSerialNumber(choice.serialNumber);
  } else if (path.empty()) {
    const char *env = std::getenv("QUILL_PORT");
    path = env != nullptr ? env : "";
    if (path.empty()) {
      throw NoPortChosen("no port: give --port PATH, --sim or --emulator, or set QUILL_PORT");
    }
  }
  if (path == "auto") path = fqclient::OnlyStLinkPort(fqclient::ListPorts());
  path_ = path;
  OpenLine();
}

// The line to the controller: the quill serve that owns the port, if one runs and quill may
// go through it; else the serial port (or a device program's pty) by its path.
std::unique_ptr<fqclient::Transport> Connection::OpenTransport() {
  if (fqclient::IsBrokerUrl(path_))
    return OpenBrokerLine(path_, clock_, label_, takeControl_, force_, saidVia_);
  if (viaServe_) {
    if (std::unique_ptr<fqclient::Transport> serve = OpenThroughServe()) return serve;
  }
  return OpenPort();
}

// The line, the --log tap on it if asked for, and the client on top.
void Connection::OpenLine() {
  port_ = OpenTransport();
  fqclient::Transport *line = port_.get();
  if (!logPath_.empty()) {
    log_ = std::make_unique<fqclient::LoggingTransport>(*port_, logPath_);
    line = log_.get();
  }
  client_ = std::make_unique<fqclient::Client>(*line, clock_);
}

// A port serve holds is busy; the message names serve, since quill would go through it.
std::unique_ptr<fqclient::Transport> Connection::OpenPort() {
  try {
    return std::make_unique<fqclient::SerialTransport>(path_, clock_);
  } catch (const fqclient::PortBusyError &e) {
    const std::optional<fqclient::ServeRecord> owner = ServeOwner(path_);
    if (!owner) throw;
    throw ServeOwnsPort(path_, owner->pid);
  }
}

// Through the serve that owns the port, if one runs; none if none does, or if its record is
// stale (nothing listens on its socket), and the port is opened instead.
std::unique_ptr<fqclient::Transport> Connection::OpenThroughServe() {
  const std::optional<fqclient::ServeRecord> owner = ServeOwner(path_);
  if (!owner) return nullptr;
  std::unique_ptr<fqclient::ServeTransport> serve;
  try {
    serve = std::make_unique<fqclient::ServeTransport>(*owner, clock_, label_);
  } catch (const fqclient::TransportError &) {
    return nullptr;
  }
  if (!saidVia_)
    std::fprintf(stderr, "quill: via quill serve pid %d\n", static_cast<int>(owner->pid));
  saidVia_ = true;
  if (takeControl_) serve->TakeControl(force_);
  return serve;
}

void Connection::CloseLine() {
  client_.reset();
  log_.reset();
  port_.reset();
}

bool Connection::Reopen(const std::atomic<bool> &cancel) {
  CloseLine();
  while (!cancel.load()) {
    try {
      if (!serialNumber_.empty()) path_ = fqclient::PortWithSerialNumber(serialNumber_);
      OpenLine();
      client_->WaitStatus(); // back only once the controller speaks on it
      return true;
    } catch (const fqclient::Error &) {
      CloseLine();
      usleep(kReopenEveryMs * 1000);
    }
  }
  return false;
}

ServeOwnsPort::ServeOwnsPort(const std::string &path, pid_t servePid)
    : PortBusyError(path, servePid),
      text_("port busy: " + path + " is owned by quill serve pid " + std::to_string(servePid) +
            "; nothing was sent") {}

} // namespace quilltool
