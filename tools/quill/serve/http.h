// quill serve's HTTP side: the page's files, the event stream, requests and keeps, and the
// checks every request passes first (Host, Origin, token).
//
// All of it runs on one event loop (Boost.Beast over Boost.Asio), so no connection holds a
// thread: a slow or idle connection costs a socket and a little memory, has a bounded time to
// send a complete request, and gives way to newer ones when too many are waiting. Connections
// that have shown the token are counted apart from those that have not, so that these cannot
// crowd them out, and nothing a client does delays another's STOP.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace quilltool::serve {

class Service;
class HttpServer;

struct Access {
  std::string token;           // 32 hex digits
  std::set<std::string> hosts; // Host header values accepted: "127.0.0.1:8765", ...
  std::string cookie;          // the token cookie's name (one per port: cookies ignore ports)
};

struct Limits {
  // Connections that have not yet shown the token: from one address, and in all. A new one
  // beyond either bound closes the oldest waiting one (of that address, or of all).
  std::size_t waitingPerPeer = 32;
  std::size_t waitingInAll = 1024;
  // Connections that have shown the token (event streams among them).
  std::size_t trustedInAll = 256;
  // A new connection's first request must be complete (header and body) within this.
  std::chrono::milliseconds firstRequest{5000};
  // A kept-alive connection's next request, likewise.
  std::chrono::milliseconds nextRequest{30000};
  // A client's queued events, in bytes; a client that lets more pile up is dropped.
  std::size_t mostQueued = 1 << 20;
};

class Http {
 public:
  explicit Http(boost::asio::io_context &loop);
  ~Http();
  Http(const Http &) = delete;
  Http &operator=(const Http &) = delete;

  // Binds the address, port 0 for any free one, and returns the port. The port is not shared:
  // while another server listens on the address, this throws
  // boost::system::system_error (address in use).
  int Bind(const std::string &host, int port);
  // Accepts connections from now on.
  void Start(Service &service, Access access, Limits limits);
  // Closes the listener and every connection (streams end; their clients leave).
  void Stop();

 private:
  std::shared_ptr<HttpServer> server_;
};

// Constant-time comparison of a token.
bool SameToken(std::string_view given, std::string_view token);
// A Content-Type whose media type is exactly application/json (parameters allowed).
bool IsJsonType(std::string_view contentType);

} // namespace quilltool::serve
