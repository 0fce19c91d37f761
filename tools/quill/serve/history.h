// The last 30 s of an axis's frames (time, position, current rate), kept by the server so
// that a page opened or reloaded draws its plots from the start of the window at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

inline constexpr double kHistoryWindowMs = 30000;
// Frames come every 100 ms, and sooner when one is owed (a start, a stop, a refusal): the
// bound holds a window of frames at four times the period, and never more.
inline constexpr std::size_t kHistoryMostPoints = 1200;

class History {
 public:
  // A frame read at epochMs (the time the page plots it at).
  void Add(double epochMs, std::int64_t position, std::int64_t current);
  // {"t": [...], "position": [...], "current": [...]}, oldest first, t in epoch ms.
  nlohmann::json Json() const;
  std::size_t size() const { return points_.size(); }

 private:
  struct Point {
    double epochMs;
    std::int64_t position;
    std::int64_t current;
  };
  std::deque<Point> points_;
};

} // namespace quilltool::serve
