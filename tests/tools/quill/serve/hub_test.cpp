// The hub of events: each event formatted once for each kind of client, delivered to every
// client in order, and a client whose queue is full dropped with the reason while the others
// go on.
#include "hub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quilltool::serve {
namespace {

// A sink with a fixed number of places. It keeps the line form of each event it takes, and as
// nothing empties the queue, a sink with room for 2 takes two events and refuses from the third
// on.
class FakeSink : public Sink {
 public:
  explicit FakeSink(std::size_t room) : room_(room) {}
  bool Queue(const Event &event) override {
    if (queued.size() == room_) return false;
    queued.push_back(*event.line);
    return true;
  }
  // Only records the reason, so a test sees how often the hub dropped this sink as well as why.
  void Drop(const std::string &why) override { dropped.push_back(why); }

  std::vector<std::string> queued;
  std::vector<std::string> dropped;

 private:
  std::size_t room_;
};

TEST(HubTest, AnEventIsFormattedForAStreamAndForAProgram) {
  // The data is JSON text already and goes into both forms unquoted. An empty line ends the event
  // in the stream form, a single line feed in the line form.
  const Event event = Hub::Make("motion", R"({"axis":0,"id":3})");
  EXPECT_EQ(event.name, "motion");
  EXPECT_EQ(*event.sse, "event: motion\ndata: {\"axis\":0,\"id\":3}\n\n");
  EXPECT_EQ(*event.line, "{\"event\":\"motion\",\"data\":{\"axis\":0,\"id\":3}}\n");
  EXPECT_FALSE(event.IsFrame());
  EXPECT_TRUE(Hub::Make("frame", "{}").IsFrame());
}

TEST(HubTest, AClientWhoseQueueIsFullIsDroppedAndTheOthersGoOn) {
  boost::asio::io_context loop;
  Hub hub(loop);
  auto reader = std::make_shared<FakeSink>(100);
  auto stuck = std::make_shared<FakeSink>(2);
  hub.Add(reader);
  hub.Add(stuck);
  for (const char *data : {"1", "2", "3", "4"})
    hub.Publish("notice", data);
  // The queues are read only after the loop has run out of work, so the checks hold even where
  // delivery waits for the loop.
  loop.run();
  const std::vector<std::string> all = {
      "{\"event\":\"notice\",\"data\":1}\n", "{\"event\":\"notice\",\"data\":2}\n",
      "{\"event\":\"notice\",\"data\":3}\n", "{\"event\":\"notice\",\"data\":4}\n"};
  EXPECT_EQ(reader->queued, all);
  EXPECT_EQ(stuck->queued, std::vector<std::string>(all.begin(), all.begin() + 2));
  // One entry only: the refused third event drops the sink, and the fourth does not drop it again.
  EXPECT_EQ(stuck->dropped,
            std::vector<std::string>{"it did not read its events (its queue is full)"});
  EXPECT_TRUE(reader->dropped.empty());
}

TEST(HubTest, ClosingDropsEveryClientWithoutAReason) {
  boost::asio::io_context loop;
  Hub hub(loop);
  auto first = std::make_shared<FakeSink>(1);
  auto second = std::make_shared<FakeSink>(1);
  hub.Add(first);
  hub.Add(second);
  hub.CloseAll();
  // Each sink still has its one place free, so an empty queue afterwards means the event was not
  // offered, not that it was refused.
  hub.Publish("notice", "1");
  loop.run();
  for (const auto &sink : {first, second}) {
    EXPECT_EQ(sink->dropped, std::vector<std::string>{""});
    EXPECT_TRUE(sink->queued.empty());
  }
}

} // namespace
} // namespace quilltool::serve
