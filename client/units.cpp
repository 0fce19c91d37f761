// Reading distances with units and showing steps in them.
#include "units.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "errors.h"
#include "numbers.h"

namespace fqclient {

namespace {

constexpr std::int64_t kMostSteps = 2147483647; // a position the controller can report
constexpr std::size_t kMostFractionDigits = 9;

[[noreturn]] void Refuse(std::string_view text, const std::string &why) {
  throw ArgumentError("'" + std::string(text) + "' is not a position or distance: " + why);
}

// A decimal as an integer and a power of ten: 12.5 is 125 / 10. Kept exact so that a half
// step stays a half and rounds away from zero, whatever binary fractions would make of it.
struct Decimal {
  std::int64_t digits = 0;
  std::int64_t scale = 1;
};

// A number with a unit: the whole part by the controller's rule (so "010" is ten here too),
// then an optional point and 1 to 9 fraction digits; ".5" and "-.5" have a whole part of 0.
std::optional<Decimal> UnitNumber(std::string_view number) {
  if (number.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  const std::size_t point = number.find('.');
  std::string whole(number.substr(0, point));
  const bool negative = !whole.empty() && whole.front() == '-';
  if (whole.empty() || whole == "+" || whole == "-") whole += "0";
  const std::optional<std::int32_t> integer = ParseNumber(whole);
  if (!integer) return std::nullopt;
  Decimal d{*integer < 0 ? -static_cast<std::int64_t>(*integer) : *integer, 1};
  if (point != std::string_view::npos) {
    const std::string_view fraction = number.substr(point + 1);
    if (fraction.empty() || fraction.size() > kMostFractionDigits) return std::nullopt;
    for (const char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      d.digits = d.digits * 10 + (c - '0');
      d.scale *= 10;
    }
  }
  if (negative) d.digits = -d.digits;
  return d;
}

std::int64_t Checked(std::string_view text, long double steps) {
  const long double rounded = std::round(steps);
  if (std::fabs(rounded) > static_cast<long double>(kMostSteps)) {
    Refuse(text, "beyond " + std::to_string(kMostSteps) + " steps");
  }
  return static_cast<std::int64_t>(rounded);
}

} // namespace

bool IsUnitName(std::string_view name) {
  return name == "mm" || name == "deg" || name == "rev";
}

std::int64_t ReadDistance(std::string_view text, const std::optional<Units> &units) {
  const std::size_t end = std::min(text.find_first_not_of("+-0123456789."), text.size());
  const std::string_view number = text.substr(0, end);
  const std::string_view unit = text.substr(end);
  if (unit.empty() || unit == "steps") {
    const std::optional<std::int32_t> steps = ParseNumber(number);
    if (!steps) Refuse(text, "steps are whole decimal numbers (1000, -40)");
    return *steps;
  }
  if (!IsUnitName(unit)) Refuse(text, "unknown unit '" + std::string(unit) + "' (mm, deg, rev)");
  const std::optional<Decimal> value = UnitNumber(number);
  if (!value) Refuse(text, "expected a decimal number before the unit (12.5mm)");
  if (!units) Refuse(text, "no unit is set for this controller (steps_per_unit in quill.toml)");
  if (unit != units->name) {
    Refuse(text, "this controller is measured in " + units->name + ", not " + std::string(unit));
  }
  const long double product =
      static_cast<long double>(value->digits) * static_cast<long double>(units->stepsPerUnit);
  return Checked(text, product / static_cast<long double>(value->scale));
}

std::string InUnits(std::int64_t steps, const Units &units) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(steps) / units.stepsPerUnit);
  std::string shown = text;
  while (shown.back() == '0')
    shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  if (shown == "-0") shown = "0";
  return shown + " " + units.name;
}

std::string PositionText(std::int64_t steps, const std::optional<Units> &units) {
  const std::string text = std::to_string(steps) + (steps == 1 || steps == -1 ? " step" : " steps");
  return units ? text + " (" + InUnits(steps, *units) + ")" : text;
}

} // namespace fqclient
