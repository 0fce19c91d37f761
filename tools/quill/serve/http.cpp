// Requests: every one passes Host, Origin and token checks before any route sees it.
#include "http.h"

#include <httplib.h>

#include <fstream>

#include "page_files.h"
#include "requests.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

constexpr int kThreads = 64; // event streams hold one each
constexpr const char kJson[] = "application/json";
constexpr const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Send(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void Fail(httplib::Response &res, int status, const std::string &message) {
  Send(res, status, {{"error", message}});
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, "VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

std::int64_t NowMs() {
  fqclient::SteadyClock clock;
  return clock.NowMs();
}

} // namespace

bool SameToken(const std::string &given, const std::string &token) {
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return differ == 0;
}

Http::Http(std::vector<std::unique_ptr<Axis>> &axes, Pages &pages)
    : axes_(axes), pages_(pages), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true); // each event goes out at once, not held for the next one
  server_->set_payload_max_length(64 * 1024);
  server_->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"X-Frame-Options", "DENY"},
                                {"Content-Security-Policy", kPolicy}});
  server_->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    return Refused(req, res) ? httplib::Server::HandlerResponse::Handled
                             : httplib::Server::HandlerResponse::Unhandled;
  });
  Routes();
}

Http::~Http() = default;

int Http::Bind(const std::string &host, int port) {
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

void Http::Listen() {
  server_->listen_after_bind();
}

void Http::Stop() {
  server_->stop();
}

bool Http::TokenGiven(const httplib::Request &req, bool &byCookie) const {
  const std::string auth = req.get_header_value("Authorization");
  if (StartsWith(auth, "Bearer ")) {
    byCookie = false;
    return SameToken(auth.substr(7), access_.token);
  }
  byCookie = true;
  const std::string cookies = req.get_header_value("Cookie");
  const std::string name = access_.cookie + "=";
  for (std::size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';'))
      ++at;
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    const std::string pair = cookies.substr(at, end - at);
    if (StartsWith(pair, name) && SameToken(pair.substr(name.size()), access_.token)) return true;
    at = end;
  }
  return false;
}

// Host first (a rebound name never gets further), then Origin and the fetch site, then the
// token. The printed address carries the token once; its answer sets the cookie and sends the
// browser on to the plain address, so the token leaves the address bar.
bool Http::Refused(const httplib::Request &req, httplib::Response &res) const {
  if (access_.hosts.count(req.get_header_value("Host")) == 0) {
    Fail(res, 403, "unexpected Host header");
    return true;
  }
  const std::string origin = req.get_header_value("Origin");
  const bool ownOrigin =
      StartsWith(origin, "http://") && access_.hosts.count(origin.substr(7)) != 0;
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if ((!origin.empty() && !ownOrigin) || site == "cross-site" || site == "same-site") {
    Fail(res, 403, "requests from other origins are refused");
    return true;
  }
  if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
    if (!SameToken(req.get_param_value("token"), access_.token)) {
      Fail(res, 401, "wrong token");
      return true;
    }
    res.set_header("Set-Cookie",
                   access_.cookie + "=" + access_.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
    return true;
  }
  bool byCookie = false;
  if (!TokenGiven(req, byCookie)) {
    Fail(res, 401, "no or wrong token: open the address quill serve printed");
    return true;
  }
  if (req.method == "POST") {
    if (byCookie && !ownOrigin) {
      Fail(res, 403, "a state-changing request needs this page's Origin");
      return true;
    }
    if (!StartsWith(req.get_header_value("Content-Type"), kJson)) {
      Fail(res, 400, "the body must be application/json");
      return true;
    }
  }
  return false;
}

void Http::Routes() {
  for (const PageFile &file : PageFiles()) {
    const std::string path = file.path == "/index.html" ? "/" : std::string(file.path);
    server_->Get(path, [&file](const httplib::Request &, httplib::Response &res) {
      res.set_content(file.bytes.data(), file.bytes.size(), std::string(file.type).c_str());
    });
  }
  server_->Get("/api/events",
               [this](const httplib::Request &, httplib::Response &res) { Events(res); });
  server_->Get("/api/state",
               [this](const httplib::Request &, httplib::Response &res) { State(res); });
  server_->Get("/api/stats",
               [this](const httplib::Request &, httplib::Response &res) { Stats(res); });
  server_->Post("/api/command",
                [this](const httplib::Request &req, httplib::Response &res) { Command(req, res); });
  server_->Post("/api/heartbeat", [this](const httplib::Request &req, httplib::Response &res) {
    Heartbeat(req, res);
  });
}

void Http::Events(httplib::Response &res) {
  const std::string page = pages_.Open();
  json axes = json::array();
  for (const auto &axis : axes_)
    axes.push_back(axis->Snapshot());
  pages_.SendFirst(page, "welcome", json{{"page", page}, {"axes", axes}}.dump());
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, page](std::size_t, httplib::DataSink &sink) {
        std::string chunk;
        if (!pages_.Next(page, chunk, 100)) return false;
        if (chunk.empty()) chunk = ": quiet\n\n"; // a write that finds a closed page soon
        return sink.write(chunk.data(), chunk.size());
      },
      [this, page](bool) { pages_.Close(page); });
}

// A request from a page with an open stream, with a sequence number not used before.
bool Http::Admitted(const std::string &page, std::uint64_t seq, httplib::Response &res) {
  if (!pages_.StreamOpen(page)) {
    Fail(res, 403, "unknown page: its event stream is not open");
    return false;
  }
  if (!pages_.Count(page, seq)) {
    Fail(res, 400, "this sequence number was used before");
    return false;
  }
  return true;
}

void Http::Command(const httplib::Request &req, httplib::Response &res) {
  Request r;
  try {
    r = ReadRequest(req.body, static_cast<int>(axes_.size()));
  } catch (const BadRequest &e) {
    Fail(res, 400, e.what());
    return;
  }
  if (!Admitted(r.page, r.seq, res)) return;
  if (r.verb != Verb::StopAll) {
    const Reply reply = axes_[static_cast<std::size_t>(r.axis)]->Submit(r);
    Send(res, reply.status, reply.body);
    return;
  }
  json replies = json::array();
  for (const auto &axis : axes_) {
    Request stop = r;
    stop.verb = Verb::Stop;
    replies.push_back(axis->Submit(stop).body);
  }
  Send(res, 200, {{"stopped", replies}});
}

void Http::Heartbeat(const httplib::Request &req, httplib::Response &res) {
  serve::Heartbeat beat;
  try {
    beat = ReadHeartbeat(req.body);
  } catch (const BadRequest &e) {
    Fail(res, 400, e.what());
    return;
  }
  if (!Admitted(beat.page, beat.seq, res)) return;
  pages_.Heartbeat(beat.page, NowMs());
  Send(res, 200, {{"ok", true}});
}

void Http::State(httplib::Response &res) const {
  json axes = json::array();
  for (const auto &axis : axes_)
    axes.push_back(axis->Snapshot());
  Send(res, 200, {{"axes", axes}});
}

void Http::Stats(httplib::Response &res) const {
  Send(res, 200, {{"pages", pages_.Stats()}, {"residentKb", ResidentKb()}});
}

} // namespace quilltool::serve
