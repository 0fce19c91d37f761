// The API's client: requests out, answers matched by id, notifications kept in order.
#include "serve_api.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fqclient {

namespace {

using nlohmann::json;

constexpr std::size_t kLongestMessage = 1 << 20; // beyond this a line is not the server's

// Reads errno, so it must be called before any other call that may change it.
std::string SocketFailure(const std::string &what, const std::string &path) {
  return "cannot " + what + " quill serve at " + path + ": " + std::strerror(errno);
}

} // namespace

ServeError::ServeError(std::string code, const std::string &message)
    : Error(message), code_(std::move(code)) {}

ServeClient::ServeClient(const std::string &socketPath, Clock &clock) : clock_(clock) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing null byte, so one that exactly fills sun_path is refused
  // too.
  if (socketPath.size() >= sizeof address.sun_path)
    throw TransportError("the socket path is too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw TransportError(SocketFailure("reach", socketPath));
  if (connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    // The text is made before close, which may change errno. The descriptor is closed here because
    // the destructor does not run when the constructor throws.
    const std::string failure = SocketFailure("reach", socketPath);
    close(fd_);
    throw TransportError(failure);
  }
}

ServeClient::~ServeClient() {
  close(fd_);
}

void ServeClient::Send(const json &message) {
  // dump escapes line breaks inside strings, so the newline added here is the only one and marks
  // the end of the message.
  const std::string line = message.dump() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, writing to a server that has closed the socket would raise SIGPIPE and
    // by default end this program; with it, send fails and the error is thrown.
    const ssize_t sent = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0)
      throw TransportError(std::string("quill serve has gone: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads what comes until deadlineMs or until at least one whole message is there; what has
// already come is read even when the deadline has passed (a caller's poll without a wait).
void ServeClient::ReadUntil(std::int64_t deadlineMs) {
  bool looked = false;
  while (received_.find('\n') == std::string::npos) {
    const std::int64_t left = deadlineMs - clock_.NowMs();
    // The first round goes on even with no time left: with a bound of 0, poll is called with 0 and
    // takes in what is waiting, and the next round returns if no line is complete.
    if (left <= 0 && looked) return;
    looked = true;
    pollfd ready{fd_, POLLIN, 0};
    // A timeout or a signal leads back to the clock test above, which decides whether to wait
    // again.
    if (poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left))) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw TransportError("quill serve has gone");
    received_.append(buffer, static_cast<std::size_t>(got));
    // The limit is on one unfinished line; a buffer that holds a newline may be longer.
    if (received_.size() > kLongestMessage && received_.find('\n') == std::string::npos)
      throw TransportError("quill serve sent a line longer than any of its messages");
  }
}

// Takes the first whole line and leaves the rest for later: from {"id":1}, a newline and {"ev it
// returns the first object and keeps {"ev until more arrives.
std::optional<json> ServeClient::TakeMessage() {
  const std::size_t end = received_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  // The last argument makes a parse error come back as a discarded value instead of an exception,
  // so the test below handles bad JSON and non-objects alike.
  json message = json::parse(received_.substr(0, end), nullptr, false);
  received_.erase(0, end + 1);
  if (message.is_discarded() || !message.is_object())
    throw TransportError("quill serve sent a line that is not one of its messages");
  return message;
}

// A notification is kept in order; an answer waits for its Call.
void ServeClient::Keep(json message) {
  if (message.contains("event")) {
    notifications_.push_back(
        {message.at("event").get<std::string>(), message.value("data", json())});
  } else {
    answers_.push_back(std::move(message));
  }
}

// Looks through the kept answers, then takes in one message and looks again. A notification that
// arrives before the answer goes to its own queue, and an answer with another id stays in
// answers_.
json ServeClient::Call(const std::string &method, const json &params, std::int64_t boundMs) {
  const std::uint64_t id = nextId_++;
  Send({{"id", id}, {"method", method}, {"params", params}});
  const std::int64_t deadline = clock_.NowMs() + boundMs;
  while (true) {
    for (auto at = answers_.begin(); at != answers_.end(); ++at) {
      // An answer without an id compares as null, which equals no request's number.
      if (at->value("id", json()) != json(id)) continue;
      // The answer is moved out first because erase ends the iterator's use, and it is erased
      // before an error is thrown so that it does not stay in the queue.
      const json answer = std::move(*at);
      answers_.erase(at);
      if (answer.contains("error")) {
        const json &error = answer.at("error");
        throw ServeError(error.value("code", ""), error.value("message", ""));
      }
      return answer.value("result", json());
    }
    ReadUntil(deadline);
    std::optional<json> message = TakeMessage();
    // ReadUntil returns without a whole line only when the deadline has passed, so no message here
    // means the time ran out.
    if (!message) {
      throw TimeoutError(
          TimeoutError::Kind::Answer, boundMs,
          "quill serve did not answer " + method + " within " + std::to_string(boundMs) + " ms");
    }
    Keep(std::move(*message));
  }
}

// Kept notifications are handed out first, oldest first, without touching the socket. Answers met
// while waiting are put aside for Call.
std::optional<Notification> ServeClient::NextNotification(std::int64_t boundMs) {
  const std::int64_t deadline = clock_.NowMs() + boundMs;
  while (notifications_.empty()) {
    ReadUntil(deadline);
    std::optional<json> message = TakeMessage();
    if (!message) return std::nullopt;
    Keep(std::move(*message));
  }
  Notification next = std::move(notifications_.front());
  notifications_.pop_front();
  return next;
}

} // namespace fqclient
