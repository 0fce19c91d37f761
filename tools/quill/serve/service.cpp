// Requests to the registry and the axes; answers and events back on the loop.
#include "service.h"

#include <chrono>

#include <boost/asio/post.hpp>

#include "facts.h"

namespace quilltool::serve {

namespace {

using nlohmann::json;

// A request no axis has taken up by then is dropped unsent, and its sender told. A STOP is
// never dropped: it goes out however late.
constexpr std::chrono::milliseconds kStartWithin{1000};
// The loop tells the registry it still turns this often (a lapse ends the keeps).
constexpr std::chrono::milliseconds kTickEvery{50};

std::int64_t NowMs() {
  return fqclient::SteadyClock().NowMs();
}

} // namespace

Service::Service(boost::asio::io_context &loop, const std::vector<AxisSource> &sources,
                 bool instrument, Say say)
    : loop_(loop),
      instrument_(instrument),
      hub_(loop),
      registry_(static_cast<int>(sources.size()), instrument),
      tick_(loop) {
  const Publish publish = [this](const std::string &event, const std::string &data) {
    hub_.Publish(event, data);
  };
  for (std::size_t i = 0; i < sources.size(); ++i)
    axes_.push_back(
        std::make_unique<Axis>(static_cast<int>(i), sources[i], registry_, publish, say));
  registry_.OnControlChange([this](int axis, const std::string &holder) {
    axes_.at(static_cast<std::size_t>(axis))->Wake();
    hub_.Publish("control",
                 json{{"axis", axis}, {"holder", holder.empty() ? json() : json(holder)}}.dump());
  });
  Tick();
}

Service::~Service() {
  registry_.OnControlChange(nullptr);
  axes_.clear();
}

void Service::Tick() {
  registry_.ServingTick(NowMs());
  tick_.expires_after(kTickEvery);
  tick_.async_wait([this](const boost::system::error_code &error) {
    if (!error) Tick();
  });
}

std::string Service::Welcome(const Registry::Joined &joined) const {
  json axes = json::array();
  for (const auto &axis : axes_)
    axes.push_back(axis->Snapshot());
  return json{{"client", {{"secret", joined.secret}, {"name", joined.name}}},
              {"axes", axes},
              {"facts", Facts()},
              {"instrument", instrument_}}
      .dump();
}

json Service::State() const {
  json axes = json::array();
  for (const auto &axis : axes_)
    axes.push_back(axis->Snapshot());
  return {{"axes", axes}};
}

json Service::Stats() const {
  return {{"clients", registry_.Stats()}};
}

// The job's answer comes back to the loop; its deadline is watched there.
std::shared_ptr<Job> Service::NewJob(const Request &request, Answer answer) {
  auto timer = std::make_shared<boost::asio::steady_timer>(loop_);
  auto onLoop = [this, answer = std::move(answer), timer](Outcome outcome) {
    boost::asio::post(loop_, [answer, timer, outcome = std::move(outcome)]() mutable {
      timer->cancel();
      answer(std::move(outcome));
    });
  };
  const bool stop = request.verb == Verb::Stop;
  const std::int64_t deadline =
      stop ? std::numeric_limits<std::int64_t>::max() : NowMs() + kStartWithin.count();
  auto job = std::make_shared<Job>(request, deadline, std::move(onLoop));
  if (!stop) {
    timer->expires_after(kStartWithin);
    timer->async_wait([timer, weak = std::weak_ptr<Job>(job)](const boost::system::error_code &e) {
      const std::shared_ptr<Job> late = weak.lock();
      if (e || !late) return;
      late->Drop(Outcome::Fail(ErrorCode::NotStarted,
                               "the controller's thread did not take the request up within " +
                                   std::to_string(kStartWithin.count()) + " ms: nothing was sent"));
    });
  }
  return job;
}

std::function<void()> Service::Call(const Request &request, Answer answer) {
  if (request.seq != 0) registry_.Count(request.client, request.seq);
  if (!AnyoneMay(request.verb) && registry_.NameOf(request.client).empty()) {
    answer(Outcome::Fail(ErrorCode::UnknownClient, "unknown client: its event stream is not open"));
    return [] {};
  }
  if (request.verb == Verb::Keep) {
    registry_.Keep(request.client, NowMs());
    answer(Outcome::Ok({{"ok", true}}));
    return [] {};
  }
  if (request.verb == Verb::StopAll) return StopAll(request, std::move(answer));
  const std::shared_ptr<Job> job = NewJob(request, std::move(answer));
  axes_.at(static_cast<std::size_t>(request.axis))->Submit(job);
  // A STOP goes out even if its sender has gone (a page going away sends one and closes).
  if (request.verb == Verb::Stop) return [] {};
  return [job] { job->Drop(std::nullopt); };
}

// Every axis's STOP is handed to its thread before any answer is awaited; the answer comes
// once all of them have theirs.
std::function<void()> Service::StopAll(const Request &request, Answer answer) {
  struct Gathered {
    json replies;
    std::size_t waiting;
    Answer answer;
  };
  auto gathered = std::make_shared<Gathered>(
      Gathered{json::array(), axes_.size(), std::move(answer)});
  for (std::size_t i = 0; i < axes_.size(); ++i)
    gathered->replies.push_back(nullptr);
  for (std::size_t i = 0; i < axes_.size(); ++i) {
    Request stop = request;
    stop.verb = Verb::Stop;
    stop.axis = static_cast<int>(i);
    axes_[i]->Submit(NewJob(stop, [gathered, i](Outcome outcome) {
      gathered->replies[i] = outcome.error ? ErrorBody(*outcome.error) : outcome.body;
      if (--gathered->waiting == 0) gathered->answer(Outcome::Ok({{"stopped", gathered->replies}}));
    }));
  }
  return [] {};
}

} // namespace quilltool::serve
