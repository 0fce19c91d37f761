// The controller's line through quill serve, against a stand-in server on a Unix socket: each
// command line becomes its method (and nothing goes out for a line serve cannot carry), frames
// come back byte for byte as the controller wrote them, with serve's ids told as the client's,
// and refusals and losses come as the errors the port would give.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "serve_api.h"
#include "serve_transport.h"

namespace {

using fqclient::ServeTransport;
using nlohmann::json;

// Kept as text instead of built with json, because the tests compare frames byte for byte and
// json's dump would sort the keys.
const char kBoot[] =
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"RELEASED\",\"position\":0,"
    "\"origin\":0,\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,"
    "\"motion\":0,\"last\":0,\"reason\":\"BOOT\"}";
// Motion 9 is serve's number for the run. kRunning5 differs only in "motion" and "last", so a test
// can show that nothing else in the frame is touched.
const char kRunning9[] =
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"JOG\",\"position\":-12,"
    "\"origin\":0,\"limit\":2000,\"rate\":800,\"current\":37,\"remaining\":"
    "388,\"motion\":9,\"last\":9,\"reason\":\"STARTED\"}";
const char kRunning5[] =
    "{\"type\":\"status\",\"protocol\":3,\"mode\":\"JOG\",\"position\":-12,"
    "\"origin\":0,\"limit\":2000,\"rate\":800,\"current\":37,\"remaining\":"
    "388,\"motion\":5,\"last\":5,\"reason\":\"STARTED\"}";
const char kHello[] = "{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"fen-quill-3\"}";

// Answers each request with what answer gives: a result, or {"error": {...}} as it is.
class StandIn {
 public:
  using Answerer = std::function<json(const std::string &method, const json &params)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the backlog holds it until Serve accepts.
  explicit StandIn(Answerer answer) : answer_(std::move(answer)) {
    char dir[] = "/tmp/fq-serve-transport-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/api.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0)
      std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down both sockets wakes a thread blocked in accept or recv, and they are closed only
  // after the join, so Serve never uses a descriptor number that has been given away. The lock is
  // released before the join, because the thread may still need it to finish.
  ~StandIn() {
    shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
    close(listener_);
    if (connection_ >= 0) close(connection_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The pid is the test's own, so the record names a live process; axis 1 is the number the tests
  // expect in the params sent and in the frames let through.
  fqclient::ServeRecord Record() const {
    fqclient::ServeRecord record;
    record.pid = getpid();
    record.socket = path_;
    record.axis = 1;
    record.name = "sim 2";
    return record;
  }
  // The requests so far, method and params, keep aside.
  std::vector<json> Requests(bool withKeeps = false) {
    // Copies under the lock, since Serve appends on its own thread. A request is recorded before
    // it is answered, so once a caller has its answer the request is in the list.
    std::lock_guard lock(mutex_);
    std::vector<json> seen;
    for (const json &r : requests_) {
      if (withKeeps || r.at("method") != "keep") seen.push_back(r);
    }
    return seen;
  }
  // The data goes in as raw JSON text, so it must be valid already. A client must be connected
  // first: until then connection_ is -1, send fails and SendLine aborts.
  void Notify(const std::string &event, const std::string &data) {
    SendLine("{\"event\":\"" + event + "\",\"data\":" + data + "}");
  }
  void Frame(int axis, const std::string &frame) {
    // The frame is pasted in unparsed, which keeps its key order for the byte comparisons.
    Notify("frame", "{\"axis\":" + std::to_string(axis) + ",\"t\":1.5,\"frame\":" + frame + "}");
  }

 private:
  // Takes one client and returns when it is gone, so a test needs a new StandIn for each
  // ServeTransport.
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      connection_ = fd;
    }
    std::string received;
    char buffer[4096];
    while (true) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
      // One recv may bring several requests or part of one; whole lines are taken off the front
      // and the rest waits in received for more bytes.
      for (std::size_t end; (end = received.find('\n')) != std::string::npos;) {
        const json request = json::parse(received.substr(0, end));
        received.erase(0, end + 1);
        {
          // Held only for the push: SendLine below takes the same mutex, which is not recursive.
          std::lock_guard lock(mutex_);
          requests_.push_back({{"method", request.at("method")}, {"params", request.at("params")}});
        }
        const json result = answer_(request.at("method"), request.at("params"));
        json reply{{"id", request.at("id")}};
        // ErrorAnswer's {"error": {...}} is moved up beside the id; a result without that key is
        // sent under "result".
        if (result.is_object() && result.contains("error")) {
          reply["error"] = result.at("error");
        } else {
          reply["result"] = result;
        }
        SendLine(reply.dump());
      }
    }
  }
  void SendLine(const std::string &line) {
    // Replies come from the server thread and notices from the test's, so the lock keeps two lines
    // from mixing on the stream.
    std::lock_guard lock(mutex_);
    const std::string whole = line + "\n";
    if (send(connection_, whole.data(), whole.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(whole.size()))
      std::abort();
  }

  Answerer answer_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  int connection_ = -1;
  std::vector<json> requests_;
};

json ErrorAnswer(const std::string &code, const std::string &message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Answers as serve does when it numbers lines from serveId on.
StandIn::Answerer Numbering(std::int64_t serveId) {
  // Mutable, because the closure holds the counter: Numbering(9) answers its first command with id
  // 9 and the next with 10. The methods handled before the last return use up no number.
  return [serveId](const std::string &method, const json &) mutable -> json {
    if (method == "identify") return {{"you", "program 4"}, {"holders", {nullptr, "page 1"}}};
    if (method == "hello") return json::parse(kHello);
    if (method == "keep" || method == "subscribe" || method == "take") return {{"ok", true}};
    return {{"accepted", true}, {"reason", "STARTED"}, {"id", serveId++}};
  };
}

// Gives back what has come after 2000 ms even without a line feed, so a missing frame fails the
// comparison instead of hanging. The clock has to advance by itself for that. Callers that expect
// two frames in turn rely on a Read not handing over more than one line.
std::string ReadLine(ServeTransport &line, fqclient::Clock &clock) {
  std::string got;
  const std::int64_t deadline = clock.NowMs() + 2000;
  while (got.find('\n') == std::string::npos && clock.NowMs() < deadline)
    line.Read(got, deadline);
  return got;
}

TEST(ServeTransport, EachCommandLineIsItsMethodWithTheLinesNumbers) {
  struct Case {
    std::string line;
    json method; // null: nothing goes out
  };
  // The client's id does not appear in the params: "RUN 5 -1 800 400 5000" becomes direction -1,
  // rate 800, steps 400 and ms 5000, and the axis comes from the record. STOP, RELEASE and ZERO
  // carry the axis alone.
  const std::vector<Case> cases{
      {"RUN 5 -1 800 400 5000",
       {{"method", "run"},
        {"params", {{"axis", 1}, {"direction", -1}, {"rate", 800}, {"steps", 400}, {"ms", 5000}}}}},
      {"LOAD 6 1 40 100 30000",
       {{"method", "load"},
        {"params", {{"axis", 1}, {"direction", 1}, {"rate", 40}, {"steps", 100}, {"ms", 30000}}}}},
      {"STOP 7", {{"method", "stop"}, {"params", {{"axis", 1}}}}},
      {"RELEASE 8", {{"method", "release"}, {"params", {{"axis", 1}}}}},
      {"ZERO 9", {{"method", "zero"}, {"params", {{"axis", 1}}}}},
      {"LIMIT 10 3000", {{"method", "limit"}, {"params", {{"axis", 1}, {"steps", 3000}}}}},
      {"STATUS", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    StandIn serve(Numbering(1));
    fqclient::SteadyClock clock;
    ServeTransport line(serve.Record(), clock, "quill test");
    line.Write(c.line + "\n");
    std::vector<json> sent = serve.Requests();
    // Connecting sends these two before any command; at() throws if one is missing, so the erase
    // below has two elements to remove.
    ASSERT_EQ(sent.at(0), json({{"method", "identify"}, {"params", {{"label", "quill test"}}}}));
    ASSERT_EQ(sent.at(1), json({{"method", "subscribe"}, {"params", {{"frames", true}}}}));
    sent.erase(sent.begin(), sent.begin() + 2);
    EXPECT_EQ(sent, c.method.is_null() ? std::vector<json>{} : std::vector<json>{c.method});
  }
}

TEST(ServeTransport, AStartGoesOutAfterAKeepAndAKeepLineIsAKeep) {
  StandIn serve(Numbering(1));
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  line.Write("RUN 1 1 800 400 5000\n");
  line.Write("KEEP 1\n");
  std::vector<std::string> methods;
  for (const json &r : serve.Requests(true))
    methods.push_back(r.at("method"));
  const std::vector<std::string> expected{"identify", "subscribe", "keep", "run", "keep"};
  EXPECT_EQ(methods, expected);
}

TEST(ServeTransport, ALineTheControllerWouldRefuseWholeSendsNothing) {
  for (const std::string bad :
       {"RUN 1 2", "FLY 3", "run 1 1 800 400 5000", "RUN 1 1 800 400 5000 7"}) {
    SCOPED_TRACE(bad);
    StandIn serve(Numbering(1));
    fqclient::SteadyClock clock;
    ServeTransport line(serve.Record(), clock, "quill test");
    EXPECT_THROW(line.Write(bad + "\n"), fqclient::ArgumentError);
    EXPECT_EQ(serve.Requests().size(), 2u); // identify and subscribe only
  }
}

TEST(ServeTransport, AStaleIdIsRefusedAsTheControllerWouldAndSendsNothing) {
  StandIn serve(Numbering(10));
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  serve.Frame(1, kRunning9); // "last" 9
  // Reading the frame first lets the transport learn "last" 9, the number the ids below are judged
  // against.
  ReadLine(line, clock);
  for (const std::string stale : {"RUN 9 1 800 400 5000", "ZERO 3", "LIMIT 9 100", "RELEASE 1"}) {
    SCOPED_TRACE(stale);
    EXPECT_THROW(line.Write(stale + "\n"), fqclient::ArgumentError);
  }
  EXPECT_EQ(serve.Requests().size(), 2u); // identify and subscribe only
  line.Write("STOP 9\n");                 // obeyed whatever its id
  line.Write("ZERO 10\n");
  // Identify, subscribe, stop and zero: 10 is the first id above 9 and goes through.
  EXPECT_EQ(serve.Requests().size(), 4u);
}

TEST(ServeTransport, FramesComeByteForByteOnlyThisAxisAndHelloFromItsAnswer) {
  StandIn serve(Numbering(1));
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  serve.Frame(0, kRunning9); // another axis's
  serve.Notify("motion", "{\"axis\":1,\"id\":3,\"state\":\"started\"}");
  serve.Frame(1, kBoot);
  EXPECT_EQ(ReadLine(line, clock), std::string(kBoot) + "\n");
  line.Write("HELLO\n");
  EXPECT_EQ(ReadLine(line, clock), std::string(kHello) + "\n");
}

// A caller's own event loop polls the descriptor, then reads without waiting.
TEST(ServeTransport, WhatHasComeIsReadWithoutWaiting) {
  StandIn serve(Numbering(1));
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  serve.Frame(1, kBoot);
  pollfd ready{line.PollFd(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  std::string got;
  // The deadline is already past, so Read may only hand over what the poll has shown to be there.
  EXPECT_TRUE(line.Read(got, clock.NowMs() - 1));
  EXPECT_EQ(got, std::string(kBoot) + "\n");
}

TEST(ServeTransport, ServesIdsAreToldAsTheClientsOwn) {
  StandIn serve(Numbering(9)); // serve numbers its lines from 9, the client from 5
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  line.Write("RUN 5 -1 800 400 5000\n");
  serve.Frame(1, kBoot); // formatted before the RUN arrived: as it came
  serve.Frame(1, kRunning9);
  EXPECT_EQ(ReadLine(line, clock), std::string(kBoot) + "\n");
  EXPECT_EQ(ReadLine(line, clock), std::string(kRunning5) + "\n");
  // A client's id above serve's (a typed line's own): "motion" 0 stays 0, none runs.
  line.Write("RUN 50 1 800 400 5000\n"); // serve's 10
  // An idle frame after RUN 50: "last" is serve's 10 and "motion" is 0, so only "last" may change,
  // to 50.
  std::string idle = kBoot;
  idle.replace(idle.find("\"last\":0"), 8, "\"last\":10");
  serve.Frame(1, kRunning9); // before it: still told as 5
  serve.Frame(1, idle);
  EXPECT_EQ(ReadLine(line, clock), std::string(kRunning5) + "\n");
  idle.replace(idle.find("\"last\":10"), 9, "\"last\":50");
  EXPECT_EQ(ReadLine(line, clock), idle + "\n");
}

TEST(ServeTransport, ErrorAnswersAreThePortsErrors) {
  struct Case {
    std::string code;
    const char *kind;
  };
  // The first four codes map to the port's own errors; busy and no_control come as a ServeError
  // that keeps the code.
  const std::vector<Case> cases{{"gone", "transport"},      {"silent", "timeout"},
                                {"not_started", "timeout"}, {"bad_params", "argument"},
                                {"busy", "serve"},          {"no_control", "serve"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Only run is refused; identify, subscribe and the keep before the run succeed, so the error
    // comes from the RUN line and not from connecting.
    StandIn serve([&c](const std::string &method, const json &) -> json {
      if (method == "run") return ErrorAnswer(c.code, "words for " + c.code);
      return {{"ok", true}};
    });
    fqclient::SteadyClock clock;
    ServeTransport line(serve.Record(), clock, "quill test");
    std::string kind;
    try {
      line.Write("RUN 1 1 800 400 5000\n");
    } catch (const fqclient::TransportError &e) {
      kind = "transport";
      EXPECT_STREQ(e.what(), ("words for " + c.code).c_str());
    } catch (const fqclient::TimeoutError &) {
      kind = "timeout";
    } catch (const fqclient::ArgumentError &) {
      kind = "argument";
    } catch (const fqclient::ServeError &e) {
      kind = "serve";
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(ServeTransport, TakingControlFromAnotherHolderIsRefusedNamingIt) {
  bool forced = false;
  StandIn serve([&forced](const std::string &method, const json &params) -> json {
    if (method == "take" && !params.value("force", false))
      return ErrorAnswer("no_control", "sim 2 is held by page 1: take it with force");
    if (method == "take") forced = true;
    return Numbering(1)(method, params);
  });
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill run");
  try {
    line.TakeControl(false);
    ADD_FAILURE() << "taken";
  } catch (const fqclient::ServeError &e) {
    // The advice in serve's message is replaced by the command line's own --force wording.
    EXPECT_STREQ(e.what(),
                 "refused: sim 2 is held by page 1; --force takes control, stopping "
                 "its motion; nothing was sent");
  }
  line.TakeControl(true);
  EXPECT_TRUE(forced);
}

TEST(ServeTransport, TheControllersLossIsTheLinesLoss) {
  StandIn serve(Numbering(1));
  fqclient::SteadyClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  serve.Notify("axis", "{\"axis\":0,\"state\":\"gone\",\"why\":\"not this one\"}");
  serve.Notify("axis", "{\"axis\":1,\"state\":\"gone\",\"why\":\"port gone: unplugged\"}");
  std::string got;
  // Read may return before the notice has come, so it is called again until it throws.
  EXPECT_THROW(while (true) line.Read(got, clock.NowMs() + 2000), fqclient::TransportError);
  EXPECT_EQ(got, "");
}

// Virtual time: the keep cadence is judged on the clock the transport reads.
class ManualClock : public fqclient::Clock {
 public:
  std::int64_t NowMs() override { return now; }
  std::int64_t now = 0;
};

TEST(ServeTransport, KeepsEvery100MsWhileTheClientKeepsAndStopsWhenItStops) {
  StandIn serve(Numbering(1));
  ManualClock clock;
  ServeTransport line(serve.Record(), clock, "quill test");
  const auto keeps = [&serve] {
    std::size_t n = 0;
    for (const json &r : serve.Requests(true))
      n += r.at("method") == "keep" ? 1u : 0u;
    return n;
  };
  std::string got;
  line.Write("RUN 1 1 800 400 5000\n"); // a keep at 0
  clock.now = 99;
  // The deadline equals the present, so Read sends a keep if one is due and returns without
  // waiting on a clock that does not move.
  line.Read(got, clock.now);
  EXPECT_EQ(keeps(), 1u);
  clock.now = 100;
  line.Read(got, clock.now);
  EXPECT_EQ(keeps(), 2u);
  clock.now = 250;
  line.Write("KEEP 1\n"); // the client's own, at 250
  EXPECT_EQ(keeps(), 3u);
  // The 500 ms run from 250 to 750, so the reads at 750, 850 and 950 add nothing: 3 keeps so far
  // plus 4 gives 7.
  for (clock.now = 350; clock.now < 1000; clock.now += 100)
    line.Read(got, clock.now);
  // At 350, 450, 550, 650: the client's KEEP vouches for 500 ms, then nothing more goes out.
  EXPECT_EQ(keeps(), 7u);
}

} // namespace
