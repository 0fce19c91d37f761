// The Unix socket's listener and connections: lines in, each handed whole to its connection's
// session; answers and events out through a bounded queue.
#include "socket_api.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api_error.h"
#include "api_session.h"
#include "outbox.h"
#include "requests.h"
#include "service.h"

namespace quilltool::serve {

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// A program's queued answers and events, in bytes; one that lets more pile up is dropped.
constexpr std::size_t kMostQueued = 1 << 20;

// The user that connected: only the server's own may (the directory already keeps others
// out; this holds even where a directory's mode is not enough).
bool SameUser(Local::socket &socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel records these credentials when the peer connects, so a client cannot claim another
  // uid. A query that fails counts as a stranger.
  return getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == getuid();
}

} // namespace

class SocketConnection;

// The server and its connections hold each other by shared_ptr, a circle that Forget breaks for
// each connection as it closes. Nothing here is locked, so everything must run on the loop.
class SocketServer : public std::enable_shared_from_this<SocketServer> {
 public:
  SocketServer(asio::io_context &loop, Service &service)
      : acceptor_(loop), retry_(loop), service_(service) {}

  void Listen(const std::string &path);
  void Stop();
  void Forget(const std::shared_ptr<SocketConnection> &connection) {
    connections_.erase(connection);
  }

 private:
  void Accept();

  Local::acceptor acceptor_;
  asio::steady_timer retry_;
  Service &service_;
  std::string path_;
  bool stopped_ = false;
  std::set<std::shared_ptr<SocketConnection>> connections_;
};

class SocketConnection : public ApiPeer, public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(Local::socket socket, std::shared_ptr<SocketServer> server)
      : socket_(std::move(socket)), outbox_(socket_, kMostQueued), server_(std::move(server)) {}

  void Start(Service &service) {
    // The session is made here and not in the constructor because Send uses shared_from_this,
    // which throws until a shared_ptr owns the connection.
    session_ = std::make_shared<ApiSession>(service, *this, "program");
    Read();
  }

  bool Send(const std::shared_ptr<const std::string> &message) override {
    // A message for a closed connection is discarded and reported as taken, so a caller need not
    // check first.
    if (closed_) return true;
    return outbox_.Add(message, shared_from_this(),
                       [weak = weak_from_this()] {
                         if (const auto self = weak.lock()) self->Close("");
                       });
  }

  void Close(const std::string &why) override {
    // The flag goes up before the teardown, so a Send or Close reached from the steps below
    // returns at once. A reason is printed under the session's name, which is why Start must have
    // run first; an empty one closes quietly.
    if (closed_) return;
    closed_ = true;
    if (!why.empty())
      std::fprintf(stderr, "quill serve: dropped %s: %s\n", session_->joined().name.c_str(),
                   why.c_str());
    boost::system::error_code ignored;
    socket_.shutdown(Local::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Forget may drop the last other reference, so this one keeps the object alive until Close
    // returns.
    const std::shared_ptr<SocketConnection> self = shared_from_this();
    session_->End();
    server_->Forget(self);
  }

 private:
  void Read() {
    // The handler owns a reference, so the connection and its buffer outlive the pending read. The
    // next read starts after Take is done with the buffer, which its views point into.
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                       const boost::system::error_code &error,
                                                       std::size_t got) {
      if (self->closed_) return;
      // The peer's end of stream arrives here as an error too; an unfinished last line is dropped
      // with it.
      if (error) return self->Close("");
      self->Take(std::string_view(self->buffer_.data(), got));
      if (!self->closed_) self->Read();
    });
  }

  // Whole lines go to the session; a line longer than any message may be is refused once
  // and the rest of it passed over.
  void Take(std::string_view bytes) {
    // closed_ is tested again for each line, since handling one may close the connection with more
    // lines still in the buffer.
    while (!bytes.empty() && !closed_) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
      if (!skipping_) line_.append(piece);
      // Tested before the newline has come, so an endless line cannot grow line_ by more than one
      // read past the limit. A line of exactly kLongestMessage bytes, newline not counted, still
      // passes.
      if (!skipping_ && line_.size() > kLongestMessage) {
        skipping_ = true;
        line_.clear();
        session_->Refuse(ApiError(ErrorCode::Malformed, "a message is longer than " +
                                                           std::to_string(kLongestMessage) +
                                                           " bytes"));
      }
      // Without a newline, line_ and skipping_ carry over: a read of "ab" and then one of "c\n"
      // hand over "abc".
      if (end == std::string_view::npos) return;
      if (!skipping_ && !line_.empty()) session_->Handle(line_);
      line_.clear();
      skipping_ = false;
    }
  }

  // Declared before outbox_, which is constructed from it; members are initialised in this order.
  Local::socket socket_;
  Outbox<Local::socket> outbox_;
  std::shared_ptr<SocketServer> server_;
  std::shared_ptr<ApiSession> session_;
  std::array<char, 16384> buffer_{};
  std::string line_;
  bool skipping_ = false;
  bool closed_ = false;
};

void SocketServer::Listen(const std::string &path) {
  unlink(path.c_str()); // a socket left by a server that was killed
  const Local::endpoint endpoint(path);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  // The mode is set between bind and listen: bind creates the file, but nobody can connect until
  // listen, so no client gets in under the wider mode.
  if (chmod(path.c_str(), 0600) != 0) {
    unlink(path.c_str());
    throw boost::system::system_error(errno, boost::system::system_category(), "chmod");
  }
  acceptor_.listen(asio::socket_base::max_listen_connections);
  path_ = path;
  Accept();
}

void SocketServer::Accept() {
  acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code &error,
                                                     Local::socket socket) {
    // Closing the acceptor completes the pending accept with operation_aborted; returning here
    // ends the chain and releases its reference to the server.
    if (self->stopped_ || error == asio::error::operation_aborted) return;
    if (error) { // out of descriptors, say: accepting resumes a little later
      // Accepting again at once would probably meet the same error and spin the loop.
      self->retry_.expires_after(std::chrono::milliseconds(20));
      self->retry_.async_wait([self](const boost::system::error_code &e) {
        if (!e) self->Accept();
      });
      return;
    }
    if (SameUser(socket)) {
      auto connection = std::make_shared<SocketConnection>(std::move(socket), self);
      // Inserted before Start, so that a Close during it finds the entry to erase. A refused
      // peer's socket is closed when the handler's argument is destroyed.
      self->connections_.insert(connection);
      connection->Start(self->service_);
    }
    self->Accept();
  });
}

void SocketServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  // A copy, because each Close erases its connection from connections_ and would invalidate the
  // iterator.
  const std::set<std::shared_ptr<SocketConnection>> all = connections_;
  for (const std::shared_ptr<SocketConnection> &connection : all)
    connection->Close("");
  if (!path_.empty()) unlink(path_.c_str());
}

SocketApi::SocketApi(asio::io_context &loop, Service &service)
    : server_(std::make_shared<SocketServer>(loop, service)) {}

SocketApi::~SocketApi() {
  server_->Stop();
}

void SocketApi::Listen(const std::string &path) {
  server_->Listen(path);
}

void SocketApi::Stop() {
  server_->Stop();
}

} // namespace quilltool::serve
