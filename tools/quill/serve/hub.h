// The events every client receives (frames, motions, walks, control, notices), each formatted
// once for each kind of connection and queued for every client's. A client whose queue is
// full (it does not read) is dropped; the server never waits for one.
//
// The hub lives on the event loop: Publish may be called from any thread and hands the event
// to the loop; everything else runs on the loop.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

namespace quilltool::serve {

struct Event {
  std::string name;                        // "frame", "motion", ...
  std::shared_ptr<const std::string> sse;  // for an event stream: "event: NAME\ndata: ...\n\n"
  std::shared_ptr<const std::string> line; // for a program: {"event":NAME,"data":...} and \n
  bool IsFrame() const { return name == "frame"; }
};

// A client's outgoing queue, on the loop.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues the event (or leaves it, for a client that did not ask for it); false if the
  // queue is full.
  virtual bool Queue(const Event &event) = 0;
  // Ends the client's connection, with the reason for the server's log.
  virtual void Drop(const std::string &why) = 0;
};

class Hub {
 public:
  explicit Hub(boost::asio::io_context &loop) : loop_(loop) {}

  void Add(const std::shared_ptr<Sink> &sink) { sinks_.insert(sink); }
  void Remove(const std::shared_ptr<Sink> &sink) { sinks_.erase(sink); }
  // Any thread: the event goes to every client, in the order of the calls from one thread.
  void Publish(const std::string &event, const std::string &data);
  static Event Make(const std::string &event, const std::string &data);
  void CloseAll();

 private:
  void Deliver(const Event &event);

  boost::asio::io_context &loop_;
  std::set<std::shared_ptr<Sink>> sinks_;
};

} // namespace quilltool::serve
