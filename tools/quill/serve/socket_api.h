// quill serve's API for programs on this machine: one JSON message a line in each direction
// over a Unix domain socket, in a directory only the user may enter (0700; the socket 0600),
// so a local program needs no token. Each connection is a client of its own ("program N"),
// handled by the same code as the page's requests.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace quilltool::serve {

class Service;
class SocketServer;

class SocketApi {
 public:
  SocketApi(boost::asio::io_context &loop, Service &service);
  ~SocketApi();
  SocketApi(const SocketApi &) = delete;
  SocketApi &operator=(const SocketApi &) = delete;

  // Listens at path, in a directory that must be the user's alone; a file left there is
  // replaced. Throws boost::system::system_error when it cannot.
  void Listen(const std::string &path);
  // Closes the listener and every connection, and removes the socket.
  void Stop();

 private:
  std::shared_ptr<SocketServer> server_;
};

} // namespace quilltool::serve
