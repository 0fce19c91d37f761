// Reading distances with units and showing steps in them.
#include "units.h"

#include <cmath>
#include <cstdio>

#include "errors.h"

namespace fqclient {

namespace {

constexpr std::int64_t kMostSteps = 2147483647; // a position the controller can report
constexpr std::size_t kMostDigits = 18;         // whole and fraction digits together

struct Decimal {
  bool negative = false;
  std::int64_t digits = 0; // the number's digits as one integer
  int scale = 0;           // how many of them follow the point
  bool point = false;
};

[[noreturn]] void Refuse(std::string_view text, const std::string &why) {
  throw ArgumentError("'" + std::string(text) + "' is not a position or distance: " + why);
}

// Optional sign, decimal digits with at most one point, at least one digit; the rest of the
// text (a unit name) is left in `rest`.
std::optional<Decimal> ReadDecimal(std::string_view text, std::string_view &rest) {
  Decimal d;
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) d.negative = text[at++] == '-';
  std::size_t count = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !d.point) {
      d.point = true;
    } else if (c >= '0' && c <= '9') {
      if (d.digits == 0 && c == '0' && !d.point) continue; // leading zeros are fine
      if (++count > kMostDigits) return std::nullopt;
      d.digits = d.digits * 10 + (c - '0');
      if (d.point) ++d.scale;
    } else {
      break;
    }
  }
  const std::string_view number = text.substr(0, at);
  if (number.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  rest = text.substr(at);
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
  std::string_view unit;
  const std::optional<Decimal> d = ReadDecimal(text, unit);
  if (!d) Refuse(text, "expected steps (1000) or a number with a unit (12.5mm)");
  const long double value = (d->negative ? -1.0L : 1.0L) * static_cast<long double>(d->digits) /
                            std::pow(10.0L, d->scale);
  if (unit.empty() || unit == "steps") {
    if (d->point) Refuse(text, "steps are whole numbers");
    return Checked(text, value);
  }
  if (!IsUnitName(unit)) Refuse(text, "unknown unit '" + std::string(unit) + "'");
  if (!units) Refuse(text, "no unit is set for this controller (steps_per_unit in quill.toml)");
  if (unit != units->name) {
    Refuse(text, "this controller is measured in " + units->name + ", not " + std::string(unit));
  }
  return Checked(text, value * static_cast<long double>(units->stepsPerUnit));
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
