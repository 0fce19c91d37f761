// Events to every client's queue.
#include "hub.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace quilltool::serve {

// Formats each event once and hands the same two texts to every client by shared pointer. Publish
// formats on the calling thread and posts to the loop, where Deliver runs, so sinks_ needs no
// lock. data goes in unescaped, so it must already be JSON.
Event Hub::Make(const std::string &event, const std::string &data) {
  return {
      event, std::make_shared<const std::string>("event: " + event + "\ndata: " + data + "\n\n"),
      std::make_shared<const std::string>("{\"event\":\"" + event + "\",\"data\":" + data + "}\n")};
}

void Hub::Publish(const std::string &event, const std::string &data) {
  boost::asio::post(loop_, [this, made = Make(event, data)] { Deliver(made); });
}

void Hub::Deliver(const Event &event) {
  std::vector<std::shared_ptr<Sink>> full;
  for (const std::shared_ptr<Sink> &sink : sinks_) {
    if (!sink->Queue(event)) full.push_back(sink);
  }
  // Erasing inside the loop above would invalidate its iterator.
  for (const std::shared_ptr<Sink> &sink : full) {
    sinks_.erase(sink);
    sink->Drop("it did not read its events (its queue is full)");
  }
}

void Hub::CloseAll() {
  // Moved out first, so a Remove during Drop cannot disturb this walk.
  const std::set<std::shared_ptr<Sink>> all = std::move(sinks_);
  sinks_.clear();
  for (const std::shared_ptr<Sink> &sink : all)
    sink->Drop("");
}

} // namespace quilltool::serve
