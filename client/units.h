// Positions and distances in a unit of the axis (mm, deg, rev) beside steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fqclient {

struct Units {
  std::string name;        // "mm", "deg" or "rev"
  double stepsPerUnit = 0; // positive

  bool operator==(const Units &) const = default;
};

// The unit names an axis may be measured in.
bool IsUnitName(std::string_view name);

// A position or distance as typed: plain steps by the controller's number rule ("1000",
// "-0040"), or a decimal with the unit's name right after it ("12.5mm", "-3mm", "+.5rev"),
// its whole part by the same rule and at most 9 fraction digits, rounded to the nearest
// step (halves away from zero). Throws ArgumentError naming the text
// when it is neither, names another unit, or lies beyond -2147483647..2147483647 steps.
std::int64_t ReadDistance(std::string_view text, const std::optional<Units> &units);

// "12.5 mm": steps in the unit, up to three decimals, trailing zeros dropped.
std::string InUnits(std::int64_t steps, const Units &units);
// "1000 steps (12.5 mm)", or "1000 steps" without units.
std::string PositionText(std::int64_t steps, const std::optional<Units> &units);

} // namespace fqclient
