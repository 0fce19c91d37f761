// One program's conversation with quill serve, whichever transport carries its messages: the
// Unix socket's lines, or a broker's messages. The transport hands each whole message in and
// sends what comes back; this reads the message, carries it out through the Service, answers
// it with the request's id, and passes the events on once the program has subscribed.
//
// The program is a client of the registry from its first message to the end of its
// connection: while the connection is open and its keeps are fresh it vouches for the motions
// it started; when the transport ends it, any request not yet taken up is dropped unsent and
// its hold on the axes goes (a motion of its own stops at once).
//
// Everything here runs on the event loop (Service::loop: a transport on a thread of its own
// posts each call there); no Asio type appears, so any transport may use it. A broker bridge,
// say, makes one session per broker client, labelled with its identity there:
//   auto session = std::make_shared<ApiSession>(service, peer, "mqtt", "lab/rig-2");
//   session->Handle(message);   // each whole message; answers and events go to peer.Send
//   session->End();             // the broker client has gone (its motion stops at once)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub.h"
#include "registry.h"

namespace quilltool::serve {

class Service;
class ApiError;

// What a transport gives its session.
class ApiPeer {
 public:
  virtual ~ApiPeer() = default;
  // Queues one whole message (a JSON text and its line feed); false, queueing nothing, if the
  // connection's queue is full.
  virtual bool Send(const std::shared_ptr<const std::string> &message) = 0;
  // Ends the connection, with the reason for the server's log (empty: an orderly end). The
  // transport then calls End.
  virtual void Close(const std::string &why) = 0;
};

class ApiSession : public Sink, public std::enable_shared_from_this<ApiSession> {
 public:
  // kind names the client to others ("program 3"); label, if given, is shown beside it
  // ("program 3 (lab/rig-2)"): a broker's user and client id, say.
  ApiSession(Service &service, ApiPeer &peer, std::string_view kind, const std::string &label = "");
  ~ApiSession() override;
  ApiSession(const ApiSession &) = delete;
  ApiSession &operator=(const ApiSession &) = delete;

  const Registry::Joined &joined() const { return joined_; }
  // One message; its answer goes to the peer (now, or once an axis has carried it out).
  void Handle(std::string_view message);
  // A message the transport could not take whole (longer than any request may be).
  void Refuse(const ApiError &error, const nlohmann::json &id = nullptr);
  // The connection has ended: requests not yet taken up are dropped (a STOP still goes out)
  // and the client leaves. Nothing is sent after this.
  void End();

  bool Queue(const Event &event) override;
  void Drop(const std::string &why) override;

 private:
  void Answer(const nlohmann::json &message);

  Service &service_;
  ApiPeer &peer_;
  const Registry::Joined joined_;
  bool ended_ = false;
  bool subscribed_ = false;
  bool frames_ = true;
  std::uint64_t nextCall_ = 0;
  std::map<std::uint64_t, std::function<void()>> pending_; // each call's drop, until answered
};

} // namespace quilltool::serve
