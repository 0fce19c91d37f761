// Reading distances with units and showing steps in them, in exact decimals.
#include "units.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "numbers.h"

namespace fqclient {

namespace {

// Products of two 19-digit decimals, and powers of ten up to 10^37.
__extension__ typedef __int128 Wide;

constexpr std::int64_t kMostSteps = 2147483647; // a position the controller can report
constexpr std::size_t kMostFractionDigits = 9;
constexpr int kMostDigits = 18;

// What a typed amount is read as, for its messages.
constexpr const char kDistance[] = "a position or distance";
constexpr const char kRate[] = "a rate";

[[noreturn]] void Refuse(std::string_view text, const std::string &why,
                         const char *what = kDistance) {
  throw ArgumentError("'" + std::string(text) + "' is not " + what + ": " + why);
}

Wide PowerOfTen(int n) {
  Wide p = 1;
  for (int i = 0; i < n; ++i)
    p *= 10;
  return p;
}

// numerator / denominator (denominator > 0) to the nearest whole number, halves away from 0.
Wide RoundedQuotient(Wide numerator, Wide denominator) {
  const bool negative = numerator < 0;
  const Wide magnitude = negative ? -numerator : numerator;
  const Wide rounded = (2 * magnitude + denominator) / (2 * denominator);
  return negative ? -rounded : rounded;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits appended to a decimal; false past kMostDigits significant digits.
bool AppendDigits(std::string_view digits, Decimal &d, int &significant) {
  for (const char c : digits) {
    if (!IsDigit(c)) return false;
    if (significant > 0 || c != '0') ++significant;
    if (significant > kMostDigits) return false;
    d.digits = d.digits * 10 + (c - '0');
  }
  return true;
}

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
  Decimal d{*integer < 0 ? -static_cast<std::int64_t>(*integer) : *integer, 0};
  if (point != std::string_view::npos) {
    const std::string_view fraction = number.substr(point + 1);
    if (fraction.empty() || fraction.size() > kMostFractionDigits) return std::nullopt;
    for (const char c : fraction) {
      if (!IsDigit(c)) return std::nullopt;
      d.digits = d.digits * 10 + (c - '0');
      ++d.scale;
    }
  }
  if (negative) d.digits = -d.digits;
  return d;
}

// What makes a number with a unit unreadable, where a person is likely to have meant one.
std::string WhyNotANumber(std::string_view text) {
  if (text.find(',') != std::string_view::npos) {
    return "a decimal comma is not accepted: write a point (12.5mm)";
  }
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos && e > 0 && IsDigit(text[e - 1])) {
    return "exponents are not accepted: write the number out (1000, 0.001mm)";
  }
  return "";
}

// digits / 10^scale with as few fraction digits as it needs.
std::string DecimalText(Wide digits, int scale) {
  const bool negative = digits < 0;
  Wide magnitude = negative ? -digits : digits;
  std::string shown;
  do {
    shown.insert(shown.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude > 0);
  if (scale > 0) {
    if (shown.size() <= static_cast<std::size_t>(scale)) {
      shown.insert(0, static_cast<std::size_t>(scale) + 1 - shown.size(), '0');
    }
    shown.insert(shown.size() - static_cast<std::size_t>(scale), ".");
    while (shown.back() == '0')
      shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
  }
  return (negative && shown != "0" ? "-" : "") + shown;
}

std::int64_t Checked(std::string_view text, Wide steps, const char *what) {
  if (steps > kMostSteps || steps < -kMostSteps) {
    Refuse(text, "beyond " + std::to_string(kMostSteps) + " steps", what);
  }
  return static_cast<std::int64_t>(steps);
}

// A number with a unit name right after it (the "/s" of a rate already taken off): steps by
// the controller's number rule, or the unit's decimal times its steps per unit, rounded to
// the nearest step with halves away from zero. `typed` is the text as given, for messages.
std::int64_t ReadAmount(std::string_view typed, std::string_view text,
                        const std::optional<Units> &units, const char *what) {
  const std::size_t end = std::min(text.find_first_not_of("+-0123456789."), text.size());
  const std::string_view number = text.substr(0, end);
  const std::string_view unit = text.substr(end);
  const bool ownUnit = units && unit == units->name;
  if (const std::string why = WhyNotANumber(text); !why.empty() && !ownUnit) {
    Refuse(typed, why, what);
  }
  if (unit.empty() || unit == "steps" || unit == "step") {
    const std::optional<std::int32_t> steps = ParseNumber(number);
    if (!steps) Refuse(typed, "steps are whole decimal numbers (1000, -40)", what);
    return *steps;
  }
  if (!IsUnitName(unit)) {
    Refuse(typed,
           "unknown unit '" + std::string(unit) + "'" + (units ? " (" + units->name + ")" : ""),
           what);
  }
  const std::optional<Decimal> value = UnitNumber(number);
  if (!value) Refuse(typed, "expected a decimal number before the unit (12.5mm)", what);
  if (!units) {
    Refuse(typed, "no unit is set for this controller (steps_per_unit in quill.toml)", what);
  }
  if (!ownUnit) {
    Refuse(typed, "this controller is measured in " + units->name + ", not " + std::string(unit),
           what);
  }
  const Wide product = static_cast<Wide>(value->digits) * units->stepsPerUnit.digits;
  return Checked(
      typed, RoundedQuotient(product, PowerOfTen(value->scale + units->stepsPerUnit.scale)), what);
}

// steps (or Hz) in thousandths of the unit (or of the unit per second).
std::string Thousandths(std::int64_t steps, const Units &units) {
  const Decimal &per = units.stepsPerUnit;
  // steps / (digits / 10^scale), in thousandths of the unit
  const Wide thousandths = RoundedQuotient(static_cast<Wide>(steps) * PowerOfTen(per.scale + 3),
                                           static_cast<Wide>(per.digits));
  return DecimalText(thousandths, 3);
}

} // namespace

std::string Decimal::Text() const {
  return DecimalText(digits, scale);
}

std::optional<Decimal> ReadDecimal(std::string_view text) {
  std::string plain;
  for (const char c : text) {
    if (c != '_') plain.push_back(c);
  }
  std::string_view rest = plain;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int exponent = 0;
  if (const std::size_t e = rest.find_first_of("eE"); e != std::string_view::npos) {
    const std::optional<std::int32_t> power = ParseNumber(rest.substr(e + 1));
    if (!power || *power > kMostDigits || *power < -kMostDigits) return std::nullopt;
    exponent = *power;
    rest = rest.substr(0, e);
  }
  const std::size_t point = rest.find('.');
  const std::string_view whole = rest.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  Decimal d;
  int significant = 0;
  if (!AppendDigits(whole, d, significant) || !AppendDigits(fraction, d, significant)) {
    return std::nullopt;
  }
  d.scale = static_cast<int>(fraction.size()) - exponent;
  for (; d.scale < 0; ++d.scale) {
    if (++significant > kMostDigits) return std::nullopt;
    d.digits *= 10;
  }
  if (d.scale > kMostDigits) return std::nullopt;
  if (negative) d.digits = -d.digits;
  return d;
}

void to_json(nlohmann::json &j, const Decimal &d) {
  j = std::stod(d.Text());
}

bool IsUnitName(std::string_view name) {
  constexpr std::size_t kLongestName = 12;
  if (name.empty() || name.size() > kLongestName) return false;
  if (name == "step" || name == "steps" || name == "Hz" || name == "hz") return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::int64_t ReadDistance(std::string_view text, const std::optional<Units> &units) {
  return ReadAmount(text, text, units, kDistance);
}

std::int64_t ReadRate(std::string_view text, const std::optional<Units> &units) {
  constexpr std::string_view kPerSecond = "/s";
  constexpr std::string_view kHz = "Hz";
  if (text.ends_with(kPerSecond)) {
    const std::string_view amount = text.substr(0, text.size() - kPerSecond.size());
    if (amount.find_first_not_of("+-0123456789.") == std::string_view::npos) {
      Refuse(text, "a rate per second needs its unit: 10mm/s, 400steps/s (or Hz: 400)", kRate);
    }
    return ReadAmount(text, amount, units, kRate);
  }
  const std::string_view number =
      text.ends_with(kHz) ? text.substr(0, text.size() - kHz.size()) : text;
  const std::optional<std::int32_t> hz = ParseNumber(number);
  if (!hz) {
    const std::string unit = units ? units->name : "mm";
    Refuse(text, "a rate is whole Hz (800, 800Hz) or the unit per second (10" + unit + "/s)",
           kRate);
  }
  return *hz;
}

std::string InUnitsValue(std::int64_t steps, const Units &units) {
  return Thousandths(steps, units);
}

std::string InUnits(std::int64_t steps, const Units &units) {
  return Thousandths(steps, units) + " " + units.name;
}

std::string RateInUnits(std::int64_t hz, const Units &units) {
  return Thousandths(hz, units) + " " + units.name + "/s";
}

std::string RateText(std::int64_t hz, const std::optional<Units> &units) {
  const std::string text = std::to_string(hz) + " Hz";
  return units ? text + " (" + RateInUnits(hz, *units) + ")" : text;
}

std::string PositionText(std::int64_t steps, const std::optional<Units> &units) {
  const std::string text = std::to_string(steps) + (steps == 1 || steps == -1 ? " step" : " steps");
  return units ? text + " (" + InUnits(steps, *units) + ")" : text;
}

} // namespace fqclient
