// An axis's plotted window, bounded by time and by count.
#include "history.h"

namespace quilltool::serve {

// The new point's time serves as the clock, so old points leave only when another is added.
void History::Add(double epochMs, std::int64_t position, std::int64_t current) {
  points_.push_back({epochMs, position, current});
  // Strictly older: at 40000 a point from 10000 stays, one from 9999 goes. The 1201st point pushes
  // out the oldest.
  while (!points_.empty() && (points_.front().epochMs < epochMs - kHistoryWindowMs ||
                              points_.size() > kHistoryMostPoints))
    points_.pop_front();
}

// Index i in all three arrays is the same point.
nlohmann::json History::Json() const {
  nlohmann::json t = nlohmann::json::array();
  nlohmann::json position = nlohmann::json::array();
  nlohmann::json current = nlohmann::json::array();
  for (const Point &point : points_) {
    t.push_back(point.epochMs);
    position.push_back(point.position);
    current.push_back(point.current);
  }
  return {{"t", t}, {"position", position}, {"current", current}};
}

} // namespace quilltool::serve
