// A serial port opened by path: the controller's line at 115200 baud, 8N1, no flow control.
#pragma once

#include <memory>
#include <string>

#include "transport.h"

struct sp_port;

namespace fqclient {

// Opens real ports through libserialport. libserialport refuses pseudo-terminals (it looks
// each port up in sysfs, where a pty has no entry), so a pty path is opened directly with
// termios in raw mode instead; everything after opening is the same plain fd I/O. Either way
// the port is this program's alone while the object lives (see port_lock.h): a second opener
// gets PortBusyError before anything is set up or sent.
class SerialTransport : public Transport {
 public:
  // Throws TransportError naming the path when it cannot be opened or set up, PortBusyError
  // when another program holds it.
  SerialTransport(const std::string &path, Clock &clock);
  ~SerialTransport() override;
  SerialTransport(const SerialTransport &) = delete;
  SerialTransport &operator=(const SerialTransport &) = delete;

  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;
  int PollFd() const override { return fd_; }

  // True when the path was opened as a pseudo-terminal rather than through libserialport.
  bool IsPty() const { return port_ == nullptr; }

 private:
  void OpenSerial();
  void OpenPty();

  std::string path_;
  Clock &clock_;
  sp_port *port_ = nullptr;
  int fd_ = -1;
  int lockFd_ = -1; // holds the flock; the same as fd_ on a pty
};

} // namespace fqclient
