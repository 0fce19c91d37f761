// Pages, their streams and heartbeats, control and counts.
#include "pages.h"

#include <array>
#include <random>

namespace quilltool::serve {

namespace {

// Keeps one record per page under a single mutex and passes events from the threads that produce
// them to the one writing each page's stream. Open makes the record, Next sleeps on changed_ until
// there is text or the stream must end, and Close removes the record and frees its controllers. A
// change that could end that sleep is made under the lock and followed by a notify. The same
// record holds the heartbeat that Vouches judges and the sequence numbers that Count sifts.
constexpr std::size_t kMostQueued = 4096; // events; a page that falls this far behind is dropped
constexpr std::uint64_t kSeqWindow = 4096;
constexpr std::size_t kClosedKept = 2000;

} // namespace

std::string Pages::Open() {
  std::random_device random;
  std::string id;
  constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  while (id.size() < 32) {
    const unsigned bits = random();
    // Each draw gives up to eight digits, lowest four bits first: 0x1234abcd becomes dcba4321.
    for (int i = 0; i < 8 && id.size() < 32; ++i)
      id.push_back(kHex[(bits >> (4 * i)) & 15U]);
  }
  std::lock_guard lock(mutex_);
  pages_[id] = Page{};
  return id;
}

void Pages::Close(const std::string &page) {
  std::lock_guard lock(mutex_);
  const auto found = pages_.find(page);
  if (found == pages_.end()) return;
  const Page &p = found->second;
  // Saved before the erase below, since p refers into the map.
  closedStats_.push_back(
      {{"page", page}, {"received", p.received}, {"repeated", p.repeated}, {"highest", p.highest}});
  if (closedStats_.size() > kClosedKept) closedStats_.erase(closedStats_.begin());
  // Erased before control is given up, so the control events go only to the pages that remain.
  pages_.erase(found);
  for (std::size_t axis = 0; axis < controller_.size(); ++axis) {
    if (controller_[axis] == page) {
      controller_[axis].clear();
      ControlChanged(static_cast<int>(axis));
    }
  }
  changed_.notify_all();
}

bool Pages::StreamOpen(const std::string &page) const {
  std::lock_guard lock(mutex_);
  const auto found = pages_.find(page);
  return found != pages_.end() && found->second.open;
}

void Pages::Heartbeat(const std::string &page, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (const auto found = pages_.find(page); found != pages_.end())
    found->second.heartbeatMs = nowMs;
}

bool Pages::Vouches(const std::string &page, std::int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  const auto found = pages_.find(page);
  // heartbeatMs is -1 until the first heartbeat, so a newly opened page vouches for nothing yet.
  if (found == pages_.end() || !found->second.open || found->second.heartbeatMs < 0) return false;
  // With a heartbeat at 1000 the page vouches at 1299 and no longer at 1300.
  return nowMs - found->second.heartbeatMs < kHeartbeatFreshMs;
}

bool Pages::Controls(int axis, const std::string &page) const {
  std::lock_guard lock(mutex_);
  // A free controller is held as an empty string, which an empty page id would otherwise match.
  return !page.empty() && controller_.at(static_cast<std::size_t>(axis)) == page;
}

void Pages::Take(int axis, const std::string &page) {
  std::lock_guard lock(mutex_);
  // An unknown page changes nothing; a known one replaces the present holder at once.
  if (pages_.count(page) == 0) return;
  controller_.at(static_cast<std::size_t>(axis)) = page;
  ControlChanged(axis);
}

std::string Pages::Controller(int axis) const {
  std::lock_guard lock(mutex_);
  return controller_.at(static_cast<std::size_t>(axis));
}

// Called with the lock held.
void Pages::ControlChanged(int axis) {
  const std::string &page = controller_[static_cast<std::size_t>(axis)];
  const nlohmann::json data = {{"axis", axis},
                               {"page", page.empty() ? nlohmann::json() : nlohmann::json(page)}};
  const std::string text = EventText("control", data.dump());
  for (auto &[id, p] : pages_)
    p.events.push_back(text);
  changed_.notify_all();
}

std::string Pages::EventText(const std::string &event, const std::string &data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

void Pages::Broadcast(const std::string &event, const std::string &data) {
  const std::string text = EventText(event, data);
  std::lock_guard lock(mutex_);
  for (auto &[id, p] : pages_) {
    // Nothing sets open back to true. The page's next call to Next returns false, and Vouches
    // fails from now on, so its motions are no longer kept either.
    if (p.events.size() >= kMostQueued) p.open = false;
    if (p.open) p.events.push_back(text);
  }
  changed_.notify_all();
}

void Pages::SendFirst(const std::string &page, const std::string &event, const std::string &data) {
  std::lock_guard lock(mutex_);
  if (const auto found = pages_.find(page); found != pages_.end())
    found->second.events.push_front(EventText(event, data));
  changed_.notify_all();
}

bool Pages::Next(const std::string &page, std::string &chunk, int waitMs) {
  std::unique_lock lock(mutex_);
  // Looks the page up afresh each time, because the wait releases the lock and Close may erase the
  // record meanwhile.
  const auto ready = [&] {
    const auto found = pages_.find(page);
    return shutdown_ || found == pages_.end() || !found->second.open ||
           !found->second.events.empty();
  };
  changed_.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
  const auto found = pages_.find(page);
  if (shutdown_ || found == pages_.end() || !found->second.open) return false;
  // After a timeout with nothing queued the chunk is empty and the result still true: the stream
  // goes on.
  chunk.clear();
  for (const std::string &text : found->second.events)
    chunk += text;
  found->second.events.clear();
  return true;
}

void Pages::Shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  changed_.notify_all();
}

bool Pages::Count(const std::string &page, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  const auto found = pages_.find(page);
  if (found == pages_.end()) return false;
  Page &p = found->second;
  // With highest at 5000, 904 and below count as repeats unseen, while 905 is looked up. The first
  // test keeps the unsigned subtraction from wrapping while highest is under 4096.
  const bool old = p.highest >= kSeqWindow && seq <= p.highest - kSeqWindow;
  if (old || !p.recent.insert(seq).second) {
    ++p.repeated;
    return false;
  }
  ++p.received;
  p.highest = std::max(p.highest, seq);
  // Drops what the window has passed, smallest first, so recent holds at most 4096 numbers.
  // Numbers arriving out of order within the window still count once.
  while (!p.recent.empty() && p.highest >= kSeqWindow &&
         *p.recent.begin() <= p.highest - kSeqWindow)
    p.recent.erase(p.recent.begin());
  return true;
}

nlohmann::json Pages::Stats() const {
  std::lock_guard lock(mutex_);
  nlohmann::json open = nlohmann::json::array();
  for (const auto &[id, p] : pages_) {
    open.push_back(
        {{"page", id}, {"received", p.received}, {"repeated", p.repeated}, {"highest", p.highest}});
  }
  return {{"open", open}, {"closed", closedStats_}};
}

} // namespace quilltool::serve
