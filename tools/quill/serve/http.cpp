// Connections, their bounds, the checks and the routes, on the event loop.
#include "http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api_error.h"
#include "outbox.h"
#include "page_files.h"
#include "requests.h"
#include "service.h"

namespace quilltool::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

constexpr std::size_t kLongestHeader = 8192;
constexpr std::size_t kLongestRequestBody = 16384; // the checks refuse more than 1024 bytes
constexpr std::chrono::seconds kWriteBound{10};
constexpr std::chrono::milliseconds kAcceptRetry{20};
constexpr const char kJson[] = "application/json";
constexpr const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

template <class Fields>
void SecurityHeaders(Fields &fields) {
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::cache_control, "no-store");
  fields.set("X-Frame-Options", "DENY");
  fields.set("Content-Security-Policy", kPolicy);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The value of one query parameter, as given (tokens are hex and need no decoding).
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    if (StartsWith(pair, name) && pair.size() > name.size() && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return std::nullopt;
}

// A request's path and its query (after "?"), if any.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  const std::size_t mark = std::min(target.find('?'), target.size());
  return {target.substr(0, mark), target.substr(std::min(mark + 1, target.size()))};
}

// A rebound name (an unexpected Host), another origin, or a cross-site fetch.
std::optional<ApiError> ForeignRequest(const HttpRequest &req, const Access &access,
                                       bool &ownOrigin) {
  if (access.hosts.count(std::string(req[http::field::host])) == 0)
    return ApiError(ErrorCode::Forbidden, "unexpected Host header");
  const std::string_view origin = req[http::field::origin];
  ownOrigin =
      StartsWith(origin, "http://") && access.hosts.count(std::string(origin.substr(7))) != 0;
  const std::string_view site = req["Sec-Fetch-Site"];
  if ((!origin.empty() && !ownOrigin) || site == "cross-site" || site == "same-site")
    return ApiError(ErrorCode::Forbidden, "requests from other origins are refused");
  return std::nullopt;
}

// A POST changes state: with the token in the cookie it needs this page's Origin, and its
// body is JSON.
std::optional<ApiError> UnfitPost(const HttpRequest &req, bool byCookie, bool ownOrigin) {
  if (req.method() != http::verb::post) return std::nullopt;
  if (byCookie && !ownOrigin)
    return ApiError(ErrorCode::Forbidden, "a state-changing request needs this page's Origin");
  if (!IsJsonType(req[http::field::content_type]))
    return ApiError(ErrorCode::Malformed, "the body must be application/json");
  return std::nullopt;
}

} // namespace

bool SameToken(std::string_view given, std::string_view token) {
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return differ == 0;
}

bool IsJsonType(std::string_view contentType) {
  const std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
  return beast::iequals(type, kJson);
}

class Session;

// The listener and the books of every connection.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  explicit HttpServer(asio::io_context &loop) : loop_(loop), acceptor_(loop), retry_(loop) {}

  int Bind(const std::string &host, int port);
  void Start(Service &service, Access access, Limits limits);
  void Stop();

  Service &service() { return *service_; }
  const Access &access() const { return access_; }
  const Limits &limits() const { return limits_; }
  // A connection that showed the token leaves the waiting ones; false if no room is left.
  bool Trust(const std::shared_ptr<Session> &session);
  void Forget(const std::shared_ptr<Session> &session);

 private:
  void Accept();
  void Admit(tcp::socket socket);
  // Closes the oldest connection still waiting for its first request (of peer, if given).
  bool CloseOldestWaiting(const std::string &peer);

  asio::io_context &loop_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Service *service_ = nullptr;
  Access access_;
  Limits limits_;
  bool stopped_ = false;
  std::list<std::weak_ptr<Session>> waiting_; // oldest first
  std::map<std::string, std::size_t> waitingByPeer_;
  std::set<std::shared_ptr<Session>> trusted_;
};

// One connection: requests and answers, or, once it asked for them, an event stream.
class Session : public Sink, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer> server, std::string peer)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        peer_(std::move(peer)),
        outbox_(stream_.socket(), server_->limits().mostQueued) {}

  void Start() { Read(); }
  void Close();
  bool Queue(const Event &event) override;
  void Drop(const std::string &why) override;

  const std::string &peer() const { return peer_; }
  std::list<std::weak_ptr<Session>>::iterator waitingAt;
  bool waiting = false;

 private:
  void Read();
  void OnRead(beast::error_code error);
  void Handle(const HttpRequest &req);
  bool Refused(const HttpRequest &req);
  bool AnsweredTokenLink(const HttpRequest &req);
  bool TokenGiven(const HttpRequest &req, bool &byCookie) const;
  void Route(const HttpRequest &req);
  void CallProgram(std::string_view message);
  void Call(const Request &request);
  void Answered(Outcome outcome);
  void WatchSender();
  void Respond(HttpResponse res, bool keepAlive);
  void SendJson(http::status status, const json &body, bool keepAlive);
  void SendError(const ApiError &error, bool keepAlive);
  void SendAnswer(const Outcome &outcome);
  void StartStream(std::string_view kind);
  bool QueueText(const std::shared_ptr<const std::string> &text);
  void WatchForClose();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer> server_;
  std::string peer_;
  bool trusted_ = false;
  bool closed_ = false;
  bool keepAlive_ = false;
  // While an answer is awaited: the function that drops the request if its sender goes.
  bool awaiting_ = false;
  std::function<void()> dropCall_;
  std::optional<json> callId_; // a program's request (POST /api/v1): its answer's id
  // As an event stream: its client and its queue.
  std::string secret_;
  std::string clientName_;
  Outbox<tcp::socket> outbox_;
  std::array<char, 64> ignored_{};
};

// ---- The listener ----

int HttpServer::Bind(const std::string &host, int port) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol());
  // Rebinding an address whose old connections are closing is fine; sharing a listening one
  // (SO_REUSEPORT) is not, so a second server on the address is refused.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

void HttpServer::Start(Service &service, Access access, Limits limits) {
  service_ = &service;
  access_ = std::move(access);
  limits_ = limits;
  Accept();
}

void HttpServer::Stop() {
  stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  std::vector<std::shared_ptr<Session>> all(trusted_.begin(), trusted_.end());
  for (const std::weak_ptr<Session> &weak : waiting_) {
    if (const std::shared_ptr<Session> session = weak.lock()) all.push_back(session);
  }
  for (const std::shared_ptr<Session> &session : all)
    session->Close();
}

void HttpServer::Accept() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
    if (self->stopped_ || error == asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors: the oldest waiting connection makes room, and accepting resumes.
      self->CloseOldestWaiting("");
      self->retry_.expires_after(kAcceptRetry);
      self->retry_.async_wait([self](beast::error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    self->Admit(std::move(socket));
    self->Accept();
  });
}

void HttpServer::Admit(tcp::socket socket) {
  beast::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;
  const std::string peer = remote.address().to_string();
  if (waitingByPeer_[peer] >= limits_.waitingPerPeer) CloseOldestWaiting(peer);
  if (waiting_.size() >= limits_.waitingInAll) CloseOldestWaiting("");
  socket.set_option(tcp::no_delay(true), error); // each event goes out at once
  auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), peer);
  session->waitingAt = waiting_.insert(waiting_.end(), session);
  session->waiting = true;
  ++waitingByPeer_[peer];
  session->Start();
}

bool HttpServer::CloseOldestWaiting(const std::string &peer) {
  for (auto at = waiting_.begin(); at != waiting_.end();) {
    const std::shared_ptr<Session> session = at->lock();
    if (!session) {
      at = waiting_.erase(at);
      continue;
    }
    if (peer.empty() || session->peer() == peer) {
      session->Close();
      return true;
    }
    ++at;
  }
  return false;
}

bool HttpServer::Trust(const std::shared_ptr<Session> &session) {
  if (!session->waiting) return true;
  if (trusted_.size() >= limits_.trustedInAll) return false;
  Forget(session);
  trusted_.insert(session);
  return true;
}

void HttpServer::Forget(const std::shared_ptr<Session> &session) {
  trusted_.erase(session);
  if (!session->waiting) return;
  session->waiting = false;
  waiting_.erase(session->waitingAt);
  const auto count = waitingByPeer_.find(session->peer());
  if (count != waitingByPeer_.end() && --count->second == 0) waitingByPeer_.erase(count);
}

// ---- A connection ----

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  const std::shared_ptr<Session> self = shared_from_this();
  server_->Forget(self);
  if (awaiting_ && dropCall_) dropCall_(); // its sender has gone: never carried out now
  dropCall_ = nullptr;
  if (!secret_.empty()) {
    server_->service().hub().Remove(self);
    server_->service().Leave(secret_);
  }
}

void Session::Read() {
  parser_.emplace();
  parser_->header_limit(kLongestHeader);
  parser_->body_limit(kLongestRequestBody);
  const Limits &limits = server_->limits();
  stream_.expires_after(trusted_ ? limits.nextRequest : limits.firstRequest);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
}

void Session::OnRead(beast::error_code error) {
  if (closed_) return;
  if (error == http::error::header_limit || error == http::error::body_limit) {
    SendError(ApiError(ErrorCode::Malformed, "request too large"), false);
    return;
  }
  if (error) {
    const bool malformed =
        error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message;
    if (malformed) {
      SendError(ApiError(ErrorCode::Malformed, "not an HTTP request"), false);
      return;
    }
    Close(); // closed by the peer, or too slow to send its request
    return;
  }
  stream_.expires_never();
  Handle(parser_->get());
}

void Session::Handle(const HttpRequest &req) {
  keepAlive_ = req.keep_alive();
  if (Refused(req)) return;
  Route(req);
}

bool Session::TokenGiven(const HttpRequest &req, bool &byCookie) const {
  const std::string_view token = server_->access().token;
  const std::string_view auth = req[http::field::authorization];
  if (StartsWith(auth, "Bearer ")) {
    byCookie = false;
    return SameToken(auth.substr(7), token);
  }
  byCookie = true;
  std::string_view cookies = req[http::field::cookie];
  const std::string name = server_->access().cookie + "=";
  while (!cookies.empty()) {
    const std::size_t end = std::min(cookies.find(';'), cookies.size());
    const std::string_view pair = Trim(cookies.substr(0, end));
    if (StartsWith(pair, name) && SameToken(pair.substr(name.size()), token)) return true;
    cookies.remove_prefix(std::min(end + 1, cookies.size()));
  }
  return false;
}

// Host first (a rebound name never gets further), then Origin and the fetch site, then the
// token. A connection that fails one of these is closed after its answer.
bool Session::Refused(const HttpRequest &req) {
  bool ownOrigin = false;
  if (const std::optional<ApiError> foreign = ForeignRequest(req, server_->access(), ownOrigin)) {
    SendError(*foreign, false);
    return true;
  }
  if (AnsweredTokenLink(req)) return true;
  bool byCookie = false;
  if (!TokenGiven(req, byCookie)) {
    SendError(ApiError(ErrorCode::Unauthorized,
                       "no or wrong token: open the address quill serve printed"),
              false);
    return true;
  }
  if (!trusted_ && !server_->Trust(shared_from_this())) {
    SendError(ApiError(ErrorCode::Internal, "too many connections"), false);
    return true;
  }
  trusted_ = true;
  if (const std::optional<ApiError> unfit = UnfitPost(req, byCookie, ownOrigin)) {
    SendError(*unfit, keepAlive_);
    return true;
  }
  return false;
}

// The printed address carries the token once; its answer sets the cookie and sends the
// browser on to the plain address, so the token leaves the address bar.
bool Session::AnsweredTokenLink(const HttpRequest &req) {
  const auto [path, query] = SplitTarget(req.target());
  const std::optional<std::string_view> given = QueryValue(query, "token");
  if (req.method() != http::verb::get || path != "/" || !given) return false;
  const Access &access = server_->access();
  if (!SameToken(*given, access.token)) {
    SendError(ApiError(ErrorCode::Unauthorized, "wrong token"), false);
    return true;
  }
  HttpResponse res{http::status::see_other, req.version()};
  res.set(http::field::set_cookie,
          access.cookie + "=" + access.token + "; Path=/; HttpOnly; SameSite=Strict");
  res.set(http::field::location, "/");
  Respond(std::move(res), false);
  return true;
}

void Session::Route(const HttpRequest &req) {
  const std::string_view path = SplitTarget(req.target()).first;
  Service &service = server_->service();
  if (req.method() == http::verb::get) {
    if (path == "/api/events") {
      const bool program = QueryValue(SplitTarget(req.target()).second, "kind") == "program";
      return StartStream(program ? "program" : "page");
    }
    if (path == "/api/state") return SendJson(http::status::ok, service.State(), keepAlive_);
    if (path == "/api/stats" && service.instrument())
      return SendJson(http::status::ok, service.Stats(), keepAlive_);
    for (const PageFile &file : PageFiles()) {
      const std::string_view served = file.path == "/index.html" ? "/" : file.path;
      if (served != path || (file.instrument && !service.instrument())) continue;
      HttpResponse res{http::status::ok, req.version()};
      res.set(http::field::content_type, file.type);
      res.body() = std::string(file.bytes);
      return Respond(std::move(res), keepAlive_);
    }
    return SendError(ApiError(ErrorCode::NotFound, "not found"), keepAlive_);
  }
  if (req.method() != http::verb::post)
    return SendError(ApiError(ErrorCode::MethodNotAllowed, "GET or POST only"), keepAlive_);
  if (path == "/api/v1") return CallProgram(req.body());
  Request request;
  try {
    if (path == "/api/command") {
      request = ReadRequest(req.body(), service.axisCount());
    } else if (path == "/api/heartbeat") {
      request = ReadKeep(req.body());
    } else {
      return SendError(ApiError(ErrorCode::NotFound, "not found"), keepAlive_);
    }
  } catch (const BadRequest &e) {
    return SendError(FromBadRequest(e), keepAlive_);
  }
  Call(request);
}

// A program's message, answered in the API's own form: the same as over the Unix socket,
// with the client's secret (from its event stream's welcome) beside the method.
void Session::CallProgram(std::string_view message) {
  json id;
  Request request;
  try {
    request = ReadCall(message, server_->service().axisCount(), true, id).request;
  } catch (const BadRequest &e) {
    callId_ = id;
    return SendAnswer(Outcome{nullptr, FromBadRequest(e)});
  }
  callId_ = id;
  Call(request);
}

void Session::Call(const Request &request) {
  awaiting_ = true;
  std::function<void()> drop = server_->service().Call(
      request,
      [self = shared_from_this()](Outcome outcome) { self->Answered(std::move(outcome)); });
  if (!awaiting_) return; // answered at once
  dropCall_ = std::move(drop);
  WatchSender();
}

void Session::Answered(Outcome outcome) {
  if (closed_ || !awaiting_) return;
  awaiting_ = false;
  dropCall_ = nullptr;
  if (callId_) return SendAnswer(outcome);
  if (outcome.error) return SendError(*outcome.error, keepAlive_);
  SendJson(http::status::ok, outcome.body, keepAlive_);
}

void Session::SendAnswer(const Outcome &outcome) {
  const json id = *callId_;
  callId_.reset();
  const int status = outcome.error ? HttpStatus(outcome.error->code()) : 200;
  SendJson(static_cast<http::status>(status), AnswerMessage(id, outcome), keepAlive_);
}

// While the answer is awaited: a sender that closes its connection drops its request.
void Session::WatchSender() {
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
        if (error || !self->awaiting_ || self->closed_) return;
        char byte = 0;
        const ssize_t got =
            recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (gone) self->Close();
        // Otherwise the next request has begun: it is read once this one is answered.
      });
}

void Session::Respond(HttpResponse res, bool keepAlive) {
  SecurityHeaders(res);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto held = std::make_shared<HttpResponse>(std::move(res));
  stream_.expires_after(kWriteBound);
  http::async_write(
      stream_, *held,
      [self = shared_from_this(), held, keepAlive](beast::error_code error, std::size_t) {
        if (error || !keepAlive) {
          self->Close();
          return;
        }
        self->Read();
      });
}

void Session::SendJson(http::status status, const json &body, bool keepAlive) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, kJson);
  res.body() = body.dump();
  Respond(std::move(res), keepAlive);
}

void Session::SendError(const ApiError &error, bool keepAlive) {
  SendJson(static_cast<http::status>(HttpStatus(error.code())), ErrorBody(error), keepAlive);
}

// ---- An event stream ----

// The answer's header, then the client's welcome, then every event; the body ends when the
// connection does. The client is known by this connection: when it closes, it leaves.
void Session::StartStream(std::string_view kind) {
  Service &service = server_->service();
  const Registry::Joined joined = service.Join(kind);
  secret_ = joined.secret;
  clientName_ = joined.name;
  http::response<http::empty_body> res{http::status::ok, 11};
  SecurityHeaders(res);
  res.set(http::field::content_type, "text/event-stream");
  res.keep_alive(false);
  std::ostringstream header;
  header << res.base();
  QueueText(std::make_shared<const std::string>(header.str()));
  QueueText(Hub::Make("welcome", service.Welcome(joined)).sse);
  service.hub().Add(shared_from_this());
  WatchForClose();
}

bool Session::Queue(const Event &event) {
  return QueueText(event.sse);
}

bool Session::QueueText(const std::shared_ptr<const std::string> &text) {
  if (closed_) return true;
  return outbox_.Add(text, shared_from_this(), [weak = weak_from_this()] {
    if (const std::shared_ptr<Session> self = weak.lock()) self->Close();
  });
}

void Session::Drop(const std::string &why) {
  if (!why.empty() && !closed_)
    std::fprintf(stderr, "quill serve: dropped %s: %s\n", clientName_.c_str(), why.c_str());
  Close();
}

// A page never sends anything on its stream's connection: the read ends when it closes it
// (page closed, network gone), and the client leaves at once.
void Session::WatchForClose() {
  stream_.socket().async_read_some(
      asio::buffer(ignored_),
      [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
}

// ---- Http ----

Http::Http(asio::io_context &loop) : server_(std::make_shared<HttpServer>(loop)) {}

Http::~Http() = default;

int Http::Bind(const std::string &host, int port) {
  return server_->Bind(host, port);
}

void Http::Start(Service &service, Access access, Limits limits) {
  server_->Start(service, std::move(access), limits);
}

void Http::Stop() {
  server_->Stop();
}

} // namespace quilltool::serve
