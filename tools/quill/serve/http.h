// quill serve's HTTP side: the page's files, the event stream, commands and heartbeats, and
// the checks every request passes first (Host, Origin, token).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "axis.h"
#include "pages.h"

namespace httplib {
class Server;
class Request;
class Response;
} // namespace httplib

namespace quilltool::serve {

struct Access {
  std::string token;           // 32 hex digits
  std::set<std::string> hosts; // Host header values accepted: "127.0.0.1:8765", ...
  std::string cookie;          // the token cookie's name (one per port: cookies ignore ports)
};

class Http {
 public:
  Http(std::vector<std::unique_ptr<Axis>> &axes, Pages &pages);
  ~Http();
  // Binds; port 0 takes a free one. Returns the port, or -1.
  int Bind(const std::string &host, int port);
  void SetAccess(Access access) { access_ = std::move(access); }
  void Listen(); // until Stop
  void Stop();

 private:
  bool Refused(const httplib::Request &req, httplib::Response &res) const;
  bool TokenGiven(const httplib::Request &req, bool &byCookie) const;
  void Routes();
  void Events(httplib::Response &res);
  bool Admitted(const std::string &page, std::uint64_t seq, httplib::Response &res);
  void Command(const httplib::Request &req, httplib::Response &res);
  void Heartbeat(const httplib::Request &req, httplib::Response &res);
  void State(httplib::Response &res) const;
  void Stats(httplib::Response &res) const;

  std::vector<std::unique_ptr<Axis>> &axes_;
  Pages &pages_;
  Access access_;
  std::unique_ptr<httplib::Server> server_;
};

// Constant-time comparison of a token.
bool SameToken(const std::string &given, const std::string &token);

} // namespace quilltool::serve
