// Requests to the registry and the axes; answers and events back on the loop; the records.
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "errors.h"
#include "facts.h"
#include "line_log.h"
#include "serve_records.h"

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

json NameOrNull(const std::string &name) {
  return name.empty() ? json() : json(name);
}

} // namespace

Service::Service(boost::asio::io_context &loop, const std::vector<AxisSource> &sources,
                 bool instrument, std::function<void(const std::string &)> say)
    : loop_(loop),
      instrument_(instrument),
      hub_(loop),
      registry_(static_cast<int>(sources.size()), instrument),
      tick_(loop),
      ports_(sources.size()) {
  AxisHooks hooks;
  hooks.publish = [this](const std::string &event, const std::string &data) {
    hub_.Publish(event, data);
  };
  hooks.say = std::move(say);
  hooks.connected = [this](int axis, const std::string &port) { Connected(axis, port); };
  for (std::size_t i = 0; i < sources.size(); ++i)
    axes_.push_back(std::make_unique<Axis>(static_cast<int>(i), sources[i], registry_, hooks));
  registry_.OnControlChange([this](int axis, const std::string &holder) {
    axes_.at(static_cast<std::size_t>(axis))->Wake();
    hub_.Publish("control", json{{"axis", axis}, {"holder", NameOrNull(holder)}}.dump());
  });
  Tick();
}

Service::~Service() {
  registry_.OnControlChange(nullptr);
  axes_.clear();
  std::lock_guard lock(recordsMutex_);
  if (socket_.empty()) return;
  for (std::size_t axis = 0; axis < ports_.size(); ++axis)
    fqclient::RemoveServeRecord(getpid(), static_cast<int>(axis));
}

void Service::Tick() {
  registry_.ServingTick(NowMs());
  tick_.expires_after(kTickEvery);
  tick_.async_wait([this](const boost::system::error_code &error) {
    if (!error) Tick();
  });
}

// ---- Records ----

void Service::Announce(const std::string &socket, const std::string &http) {
  std::vector<std::pair<int, std::string>> connected;
  {
    std::lock_guard lock(recordsMutex_);
    socket_ = socket;
    http_ = http;
    for (std::size_t axis = 0; axis < ports_.size(); ++axis) {
      if (!ports_[axis].empty()) connected.emplace_back(static_cast<int>(axis), ports_[axis]);
    }
  }
  for (const auto &[axis, port] : connected)
    Connected(axis, port);
}

// Called by the axis's thread as its controller connects (and again after a port came back).
void Service::Connected(int axis, const std::string &port) {
  std::lock_guard lock(recordsMutex_);
  ports_.at(static_cast<std::size_t>(axis)) = port;
  if (socket_.empty()) return;
  const AxisSource &source = axes_.at(static_cast<std::size_t>(axis))->source();
  fqclient::ServeRecord record;
  record.pid = getpid();
  record.socket = socket_;
  record.http = http_;
  record.axis = axis;
  record.name = source.name;
  record.port = port;
  record.serialNumber = source.device.serialNumber;
  try {
    fqclient::WriteServeRecord(record);
  } catch (const fqclient::FileError &e) {
    std::fprintf(stderr, "quill serve: %s\n", e.what());
  }
}

// A keep goes into the line log of each axis the client holds, so that a log shows when the
// KEEPs that followed were vouched for.
void Service::NoteKeep(const std::string &secret) {
  for (int index = 0; index < axisCount(); ++index) {
    const std::string &path = axes_[static_cast<std::size_t>(index)]->source().device.logPath;
    if (path.empty() || !registry_.Holds(index, secret)) continue;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string entry = fqclient::LogEntry({{"keep", registry_.NameOf(secret)}});
    if (write(fd, entry.data(), entry.size()) < 0) {
      // The log is for post-mortems; the keep counts all the same.
    }
    close(fd);
  }
}

// ---- What a client sees ----

std::string Service::Welcome(const Registry::Joined &joined) const {
  return json{{"client", {{"secret", joined.secret}, {"name", joined.name}}},
              {"axes", State().at("axes")},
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

json Service::Identity(const std::string &secret) const {
  json holders = json::array();
  for (int axis = 0; axis < axisCount(); ++axis)
    holders.push_back(NameOrNull(registry_.HolderName(axis)));
  return {{"you", registry_.NameOf(secret)}, {"clients", registry_.Names()}, {"holders", holders}};
}

// ---- Requests ----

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
    answer(Outcome::Fail(ErrorCode::UnknownClient, "unknown client: its connection is not open"));
    return [] {};
  }
  if (request.verb == Verb::StopAll) return StopAll(request, std::move(answer));
  if (!ForAnAxis(request.verb)) {
    answer(AnswerAtOnce(request));
    return [] {};
  }
  const std::shared_ptr<Job> job = NewJob(request, std::move(answer));
  axes_.at(static_cast<std::size_t>(request.axis))->Submit(job);
  // A STOP goes out even if its sender has gone (a page going away sends one and closes).
  if (request.verb == Verb::Stop) return [] {};
  return [job] { job->Drop(std::nullopt); };
}

// What the loop answers itself, from the registry and the axes' snapshots.
Outcome Service::AnswerAtOnce(const Request &r) {
  switch (r.verb) {
    case Verb::Keep:
      registry_.Keep(r.client, NowMs());
      NoteKeep(r.client);
      return Outcome::Ok({{"ok", true}});
    case Verb::Identify:
      if (!r.label.empty()) registry_.Label(r.client, r.label);
      return Outcome::Ok(Identity(r.client));
    case Verb::Status:
      return Outcome::Ok(State());
    case Verb::Hello: {
      const std::optional<json> hello = axes_.at(static_cast<std::size_t>(r.axis))->HelloFrame();
      if (hello) return Outcome::Ok(*hello);
      return Outcome::Fail(ErrorCode::Silent, "no hello frame from the controller yet");
    }
    case Verb::GiveBack:
      if (registry_.GiveBack(r.axis, r.client)) return Outcome::Ok({{"accepted", true}});
      return Outcome::Fail(ErrorCode::NoControl, "this client does not hold the axis");
    default: // Subscribe: the connection's own (a page's stream has its events already)
      return Outcome::Ok({{"subscribed", false}, {"stream", "/api/events"}});
  }
}

// Every axis's STOP is handed to its thread before any answer is awaited; the answer comes
// once all of them have theirs.
std::function<void()> Service::StopAll(const Request &request, Answer answer) {
  struct Gathered {
    json replies;
    std::size_t waiting;
    Answer answer;
  };
  auto gathered =
      std::make_shared<Gathered>(Gathered{json::array(), axes_.size(), std::move(answer)});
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
