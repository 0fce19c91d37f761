// Positions, distances and rates in a unit of the axis (mm, ml, deg, rev, ...) beside steps.
//
// Every conversion is exact decimal arithmetic: the typed value and the steps per unit are
// kept as the decimals they were written as, never as binary fractions, so that a half step
// is a half and rounds away from zero (0.3 steps per mm: 5mm is 1.5 steps, so 2).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fqclient {

// A decimal number kept exact: digits / 10^scale (12.5 is 125 with scale 1).
struct Decimal {
  std::int64_t digits = 0;
  int scale = 0; // 0..18

  bool operator==(const Decimal &) const = default;
  // "12.5", "-0.3", "80": as few fraction digits as the value needs.
  std::string Text() const;
};

// A decimal as written in a config: an optional sign, digits with an optional point and
// fraction, and an optional exponent (TOML's forms: "80", "0.3", "+1_000.5", "8e1",
// "1.25E-2"). Nothing when the text is not one, or needs more than 18 digits.
std::optional<Decimal> ReadDecimal(std::string_view text);
// As a JSON number, for a page that shows the value.
void to_json(nlohmann::json &j, const Decimal &d);

struct Units {
  std::string name;     // "mm", "ml", "deg", "rev": any name IsUnitName takes
  Decimal stepsPerUnit; // positive

  bool operator==(const Units &) const = default;
};

// A name an axis may be measured in: 1 to 12 ASCII letters, other than the words kept for
// steps and rates ("step", "steps", "Hz", "hz"). Not a fixed list: ml, ul, deg, rev, mm, in.
bool IsUnitName(std::string_view name);

// A position or distance as typed: plain steps by the controller's number rule ("1000",
// "-0040", "1000steps", "1step"), or a decimal with the unit's name right after it ("12.5mm",
// "-3mm", "+.5rev"), its whole part by the same rule and at most 9 fraction digits, times
// the steps per unit, rounded to the nearest step (halves away from zero). Throws
// ArgumentError naming the text when it is neither (a decimal comma, an exponent and a
// space before the unit are said as such), names another unit, or lies beyond
// -2147483647..2147483647 steps.
std::int64_t ReadDistance(std::string_view text, const std::optional<Units> &units);

// A rate as typed: Hz by the controller's number rule ("800", "800Hz"), or the unit per
// second ("10mm/s", "0.5rev/s", "400steps/s"), times the steps per unit, rounded to the
// nearest whole Hz (steps a second) by the same rule as a distance. Throws ArgumentError
// naming the text as ReadDistance does; the rate's range is the caller's to check.
std::int64_t ReadRate(std::string_view text, const std::optional<Units> &units);

// "12.5": steps in the unit, rounded to three decimals (halves away from zero), trailing
// zeros dropped, without the unit's name (a column of a table).
std::string InUnitsValue(std::int64_t steps, const Units &units);
// "12.5 mm": steps in the unit, rounded to three decimals (halves away from zero), trailing
// zeros dropped.
std::string InUnits(std::int64_t steps, const Units &units);
// "1000 steps (12.5 mm)", "1 step", or without units "1000 steps".
std::string PositionText(std::int64_t steps, const std::optional<Units> &units);
// "10 mm/s": a rate in Hz in the unit per second, rounded as InUnits rounds.
std::string RateInUnits(std::int64_t hz, const Units &units);
// "800 Hz (10 mm/s)", or without units "800 Hz".
std::string RateText(std::int64_t hz, const std::optional<Units> &units);

} // namespace fqclient
