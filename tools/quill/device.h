// Where quill's controller is: a port path, or a device program it starts (fq-sim, fq-emu).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "line_log.h"
#include "planning.h"
#include "port_lock.h"
#include "serial_port.h"
#include "units.h"

namespace quilltool {

enum class DeviceKind { Port, Sim, Emulator };

struct DeviceChoice {
  DeviceKind kind = DeviceKind::Port;
  std::string port;         // for Port; empty: serialNumber, then QUILL_PORT
  std::string serialNumber; // for Port: the USB serial number of a configured controller
  std::optional<fqclient::Units> units; // positions shown in these beside steps
  fqclient::MoveSettings moves;         // the console's goto and move: rate, time budget
  std::string logPath;                  // --log: the conversation appended here; empty: none
  // A port that a running quill serve owns is reached through it (quill's own commands; serve
  // opens its ports itself); false: the port only, busy while serve holds it (--direct).
  bool viaServe = false;
  bool takeControl = false; // through serve: the command moves or sets the axis
  bool force = false;       // through serve: control taken from another client, its motion stopped
  std::string label;        // through serve: the command as the other clients see it
};

// A device program run as a child: started in its own process group (so the terminal's
// Ctrl-C reaches quill only, which stops the motion first), its pty path read from the first
// line it prints, and ended with SIGTERM and reaped when this object goes.
class DeviceProgram {
 public:
  // args: the program and its arguments. Throws TransportError if it does not start.
  DeviceProgram(const std::vector<std::string> &args, const std::string &name);
  ~DeviceProgram();
  DeviceProgram(const DeviceProgram &) = delete;
  DeviceProgram &operator=(const DeviceProgram &) = delete;

  const std::string &ptyPath() const { return ptyPath_; }
  // Writes one line to the program's stdin (fq-sim and fq-emu take button words there).
  void SendWord(const std::string &word);

 private:
  void ReadSerialLine(int outFd);
  void End();

  std::string name_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string ptyPath_;
  // Passes on what the program prints after its first line, until this program's own flag
  // says stop (quill serve runs several programs, each ended on its own).
  std::atomic<bool> drainStop_{false};
  std::thread drain_;
};

// An open connection: the child (if any), the line, the clock and the client on top. The
// line is any Transport (OpenTransport makes the serial port today; another kind of line,
// quill serve's, would be another branch there), so nothing above it knows which it is.
class Connection {
 public:
  explicit Connection(const DeviceChoice &choice);
  fqclient::Client &client() { return *client_; }
  fqclient::SteadyClock &clock() { return clock_; }
  DeviceProgram *program() { return program_.get(); }
  const std::optional<fqclient::Units> &units() const { return units_; }
  const std::string &path() const { return path_; }
  const fqclient::MoveSettings &moves() const { return moves_; }

  // A port given by path or USB serial number can come back after it went away (a cable
  // pulled and plugged in again); the pty of fq-sim or fq-emu cannot, its program has ended.
  bool CanReopen() const { return program_ == nullptr; }
  // Drops the client and the port, then tries the port again every 250 ms until it opens
  // and a status frame comes, with a new client on it (nothing of the old one carries over:
  // no motion is resumed).
  // False if the cancel flag came first.
  bool Reopen(const std::atomic<bool> &cancel);
  // What went wrong with the --log file, if anything (the conversation went on without it).
  std::string LogFailure() const { return log_ ? log_->failure() : std::string(); }
  // An entry of quill's own in the --log file, if there is one (the command, a plan, an
  // outcome); nothing otherwise.
  void Note(const nlohmann::ordered_json &event) {
    if (log_) log_->Note(event);
  }

 private:
  void OpenLine();
  std::unique_ptr<fqclient::Transport> OpenTransport();
  std::unique_ptr<fqclient::Transport> OpenPort();
  std::unique_ptr<fqclient::Transport> OpenThroughServe();
  void CloseLine();

  // Members end in reverse order: the client (it may still send STOP) before the port, the
  // port before the program that serves it.
  std::unique_ptr<DeviceProgram> program_;
  std::optional<fqclient::Units> units_;
  fqclient::MoveSettings moves_;
  std::string serialNumber_; // looked up again on reopening: the path may have changed
  std::string path_;
  std::string logPath_;
  bool viaServe_;
  bool takeControl_;
  bool force_;
  std::string label_;
  bool saidVia_ = false; // "via quill serve" is said once, not again on reopening
  fqclient::SteadyClock clock_;
  std::unique_ptr<fqclient::Transport> port_; // the port, or quill serve in front of it
  std::unique_ptr<fqclient::LoggingTransport> log_;
  std::unique_ptr<fqclient::Client> client_;
};

// Thrown when no port is given at all; quill answers with its usage status.
class NoPortChosen : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The port is busy because a quill serve owns it (and this program does not go through it:
// --direct, or another serve).
class ServeOwnsPort : public fqclient::PortBusyError {
 public:
  ServeOwnsPort(const std::string &path, pid_t servePid);
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

} // namespace quilltool
