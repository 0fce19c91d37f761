// The controller's line as seen through quill serve: a Transport whose frames are the ones
// serve passes on, and whose command lines become serve's API methods.
//
// A Client on top runs exactly as it does on a port: the same waits, ids, lease keeping and
// results, so a program's output is the same either way. The mapping:
//   HELLO            "hello", answered with the hello frame serve last received
//   STATUS           nothing: serve passes a status frame on at least every 100 ms
//   KEEP             "keep" (and one every 100 ms while the client keeps a motion, so serve's
//                    300 ms rule holds however the client's 250 ms fall)
//   RUN, LOAD        "run", "load" with the line's numbers, after a "keep"
//   STOP             "stop" (anyone may)
//   RELEASE, ZERO,   "release", "zero", "limit"
//   LIMIT
// A line the controller would refuse whole (BAD_COMMAND), and a start, RELEASE, ZERO or
// LIMIT whose id is not above the newest "last" (STALE_ID), are refused here with
// ArgumentError and nothing is sent: serve takes only whole commands, and numbers them itself.
//
// Ids: serve numbers the lines it sends itself. Each answer names the id serve used; frames
// are handed on with "motion" and "last" moved by the difference, so the client above sees
// its own ids answered. With one sender the two agree and frames pass as they came.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_grammar.h"
#include "serve_api.h"
#include "serve_records.h"
#include "transport.h"

namespace fqclient {

// Every 100 ms while a motion is kept: well inside serve's 300 ms.
inline constexpr std::int64_t kServeKeepEveryMs = 100;

class ServeTransport : public Transport {
 public:
  // Connects to the server of record and subscribes to its frames; label names this client to
  // the others ("quill run"). Throws TransportError when nothing listens there.
  ServeTransport(const ServeRecord &record, Clock &clock, const std::string &label);
  // The same over another link to a server's API (a broker's), for the axis of that index,
  // named so in messages.
  ServeTransport(std::unique_ptr<ApiLink> api, int axis, std::string name, Clock &clock,
                 const std::string &label);

  // Takes control of the axis. force: from another client, whose motion serve stops first.
  // Throws ServeError (naming the holder) when another client holds it and force is not given.
  void TakeControl(bool force);

  void Write(std::string_view bytes) override;
  bool Read(std::string &into, std::int64_t deadlineMs) override;
  int PollFd() const override { return api_->Fd(); }

 private:
  void Send(std::string_view line);
  nlohmann::json Call(const std::string &method, nlohmann::json params);
  void Keep();
  void KeepIfDue();
  void Learn(std::int64_t ourId, const nlohmann::json &answer);
  void RefuseStale(const CommandRule &rule, const std::vector<std::int32_t> &numbers);
  bool Take(const Notification &notification, std::string &into);
  void TakeInUntilIdle();
  void TellIds(nlohmann::json &status);

  Clock &clock_;
  std::unique_ptr<ApiLink> api_;
  const int axis_;
  const std::string name_; // the axis as serve shows it
  std::string pending_;    // frames made from answers (a hello), not yet read
  struct Shift {
    std::int64_t serveId; // from the frame that shows this id consumed on
    std::int64_t shift;
  };
  std::deque<Shift> shifts_;         // learnt from answers, not yet in force
  std::int64_t shift_ = 0;           // serve's ids minus the client's, in force
  std::int64_t lastSeen_ = 0;        // the newest "last" handed to the client
  std::int64_t keepingUntilMs_ = -1; // a motion is being kept until then
  std::int64_t keptMs_ = -1;
};

// A frame's line as the controller writes it: its keys in the controller's order.
std::string FrameLine(const nlohmann::json &frame);

} // namespace fqclient
