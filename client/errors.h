// The errors the client reports; each kind is its own type so callers can tell them apart.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fqclient {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside what the controller accepts; nothing was sent.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

// The port could not be opened, or it failed or went away.
class TransportError : public Error {
 public:
  using Error::Error;
};

// A file (a log, a picture) could not be opened or written.
class FileError : public Error {
 public:
  using Error::Error;
};

// A received line that is not one of the controller's frames. line() is its text as received.
class ProtocolError : public Error {
 public:
  ProtocolError(const std::string &problem, std::string line);
  const std::string &line() const { return line_; }

 private:
  std::string line_;
};

// A bounded wait that ran out.
class TimeoutError : public Error {
 public:
  enum class Kind {
    Hello,  // no hello frame after HELLO
    Status, // no status frame
    Answer, // status frames came, but none answered the command
  };
  TimeoutError(Kind kind, std::int64_t boundMs, const std::string &what);
  Kind kind() const { return kind_; }
  std::int64_t boundMs() const { return boundMs_; }

 private:
  Kind kind_;
  std::int64_t boundMs_;
};

} // namespace fqclient
