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

[[noreturn]] void Refuse(std::string_view text, const std::string &why) {
  throw ArgumentError("'" + std::string(text) + "' is not a position or distance: " + why);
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

std::int64_t Checked(std::string_view text, Wide steps) {
  if (steps > kMostSteps || steps < -kMostSteps) {
    Refuse(text, "beyond " + std::to_string(kMostSteps) + " steps");
  }
  return static_cast<std::int64_t>(steps);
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
  return name == "mm" || name == "deg" || name == "rev";
}

std::int64_t ReadDistance(std::string_view text, const std::optional<Units> &units) {
  const std::size_t end = std::min(text.find_first_not_of("+-0123456789."), text.size());
  const std::string_view number = text.substr(0, end);
  const std::string_view unit = text.substr(end);
  if (const std::string why = WhyNotANumber(text); !why.empty()) Refuse(text, why);
  if (unit.empty() || unit == "steps" || unit == "step") {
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
  const Wide product = static_cast<Wide>(value->digits) * units->stepsPerUnit.digits;
  return Checked(text,
                 RoundedQuotient(product, PowerOfTen(value->scale + units->stepsPerUnit.scale)));
}

std::string InUnits(std::int64_t steps, const Units &units) {
  const Decimal &per = units.stepsPerUnit;
  // steps / (digits / 10^scale), in thousandths of the unit
  const Wide thousandths = RoundedQuotient(static_cast<Wide>(steps) * PowerOfTen(per.scale + 3),
                                           static_cast<Wide>(per.digits));
  return DecimalText(thousandths, 3) + " " + units.name;
}

std::string PositionText(std::int64_t steps, const std::optional<Units> &units) {
  const std::string text = std::to_string(steps) + (steps == 1 || steps == -1 ? " step" : " steps");
  return units ? text + " (" + InUnits(steps, *units) + ")" : text;
}

} // namespace fqclient
