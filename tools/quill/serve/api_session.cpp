// A program's messages in, answers and events out, on the event loop.
#include "api_session.h"

#include "api_error.h"
#include "job.h"
#include "requests.h"
#include "service.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

} // namespace

// Joins the registry on construction, then turns each message into a service call whose outcome is
// sent back under the request's id. Calls still open wait in pending_ with the function that drops
// them, and once ended_ is set nothing more is answered. The session must be owned by a
// shared_ptr, since callbacks and the hub refer to it that way.
ApiSession::ApiSession(Service &service, ApiPeer &peer, std::string_view kind,
                       const std::string &label)
    : service_(service), peer_(peer), joined_(service.Join(kind)) {
  if (!label.empty()) service_.Label(joined_.secret, label);
}

// Only leaves the registry if End did not; shared_from_this no longer works here, so unsubscribing
// is left to End.
ApiSession::~ApiSession() {
  if (!ended_) service_.Leave(joined_.secret);
}

void ApiSession::Handle(std::string_view message) {
  if (ended_) return;
  json id;
  Call call;
  try {
    call = ReadCall(message, service_.axisCount(), false, id);
  } catch (const BadRequest &bad) {
    return Refuse(FromBadRequest(bad), id);
  }
  Request &request = call.request;
  request.client = joined_.secret;
  if (request.verb == Verb::Subscribe) {
    // Events from now on; the answer comes before the first of them.
    frames_ = request.frames;
    Answer(AnswerMessage(call.id, Outcome::Ok({{"subscribed", true}, {"frames", frames_}})));
    // Subscribing again only changes frames_. Answer may have closed the connection, hence the
    // second look at ended_.
    if (!subscribed_ && !ended_) service_.hub().Add(shared_from_this());
    subscribed_ = true;
    return;
  }
  const std::uint64_t n = ++nextCall_;
  // The entry exists before the call because the outcome may arrive before Call returns: it then
  // erases n, and the drop function is not stored for a finished call.
  pending_[n] = nullptr;
  std::function<void()> drop = service_.Call(
      request, [weak = weak_from_this(), id = call.id, n](Outcome outcome) {
        const std::shared_ptr<ApiSession> self = weak.lock();
        if (!self || self->ended_) return;
        self->pending_.erase(n);
        self->Answer(AnswerMessage(id, outcome));
      });
  if (const auto waiting = pending_.find(n); waiting != pending_.end())
    waiting->second = std::move(drop);
}

void ApiSession::Refuse(const ApiError &error, const json &id) {
  Answer(AnswerMessage(id, Outcome{nullptr, error}));
}

void ApiSession::Answer(const json &message) {
  if (ended_) return;
  if (!peer_.Send(std::make_shared<const std::string>(message.dump() + "\n")))
    Drop("it did not read its answers (its queue is full)");
}

void ApiSession::End() {
  if (ended_) return;
  // Set before the drops run, so outcomes they deliver are ignored.
  ended_ = true;
  // Its sender has gone: whatever no axis has taken up is never carried out now.
  std::map<std::uint64_t, std::function<void()>> pending = std::move(pending_);
  pending_.clear();
  for (auto &[n, drop] : pending) {
    if (drop) drop();
  }
  if (subscribed_) service_.hub().Remove(shared_from_this());
  service_.Leave(joined_.secret);
}

// A skipped event counts as queued; false means the peer's queue is full.
bool ApiSession::Queue(const Event &event) {
  if (ended_ || (!frames_ && event.IsFrame())) return true;
  return peer_.Send(event.line);
}

void ApiSession::Drop(const std::string &why) {
  if (ended_) return;
  peer_.Close(why);
}

} // namespace quilltool::serve
