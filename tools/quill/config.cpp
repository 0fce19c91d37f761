// Reading quill.toml with toml++. Every key is checked: a misspelt key or a value of the
// wrong kind is refused with its line, never skipped, since a unit or a rate read wrongly
// moves the axis by the wrong amount.
#include "config.h"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "errors.h"

namespace quilltool {

namespace {

// Every refusal of a key or value goes through here, so its message starts with the path and line,
// as in "quill.toml:7: ". It never returns, and the readers below count on that: they dereference
// their optionals and table pointers right after the check.
[[noreturn]] void Refuse(const Config &config, const toml::node &node, const std::string &what) {
  throw ConfigError(config.path + ":" + std::to_string(node.source().begin.line) + ": " + what);
}

// value_exact takes a TOML string only and converts nothing, so an unquoted number is refused.
// Since an empty string is refused too, an empty field later means that the key was absent; the
// checks in ReadController and ReadTop rest on this.
std::string Text(const Config &config, const toml::node &node, const std::string &key) {
  const std::optional<std::string> text = node.value_exact<std::string>();
  if (!text || text->empty()) Refuse(config, node, key + " must be a non-empty string");
  return *text;
}

std::int64_t Whole(const Config &config, const toml::node &node, const std::string &key,
                   const fqclient::Range &range) {
  // No conversion here either: 5000.0 and "5000" are both refused where 5000 is meant.
  const std::optional<std::int64_t> value = node.value_exact<std::int64_t>();
  if (!value || !range.Contains(*value)) {
    Refuse(config, node,
           key + " must be a whole number " + std::to_string(range.low) + ".." +
               std::to_string(range.high));
  }
  return *value;
}

// Exactly as written: the value's text in the file read as a decimal, never through a binary
// fraction (0.3 steps per mm must make 5mm 1.5 steps, and so 2).
fqclient::Decimal StepsPerUnit(const Config &config, const toml::node &node) {
  // TOML positions count from 1. For "steps_per_unit = 80 # steps" the value begins at column 18,
  // so from is 17 and the text runs to the next space: "80".
  const std::size_t line = node.source().begin.line;
  const std::size_t column = node.source().begin.column;
  std::string text;
  if (node.is_number() && line >= 1 && line <= config.lines.size()) {
    const std::string &source = config.lines[line - 1];
    const std::size_t from = std::min(column - 1, source.size());
    // The comma and the closing brackets end a value inside an inline table. With no delimiter
    // left on the line the search gives npos, and substr then stops at the end of the line.
    text = source.substr(from, source.find_first_of(" \t#,]}\r", from) - from);
  }
  const std::optional<fqclient::Decimal> value = fqclient::ReadDecimal(text);
  if (!value || value->digits <= 0) {
    Refuse(config, node, "steps_per_unit must be a decimal number above 0 (80, 0.3)");
  }
  return *value;
}

// A rate as a whole number of Hz, or as text read as quill reads --rate ("800Hz", "10mm/s"),
// in the controller's unit, once every key of the controller is known.
std::int64_t Rate(const Config &config, const toml::node &node,
                  const std::optional<fqclient::Units> &units) {
  // An integer is taken as Hz as it stands; a string replaces it by what ReadRate makes of it.
  // With 80 steps per mm, "10mm/s" is 800 Hz. Any other type leaves hz empty and is refused below.
  std::optional<std::int64_t> hz = node.value_exact<std::int64_t>();
  if (const std::optional<std::string> text = node.value_exact<std::string>()) {
    try {
      hz = fqclient::ReadRate(*text, units);
    } catch (const fqclient::ArgumentError &e) {
      // Rethrown as a ConfigError, so that the message carries the file and line, which ReadRate
      // does not know.
      Refuse(config, node, std::string("rate: ") + e.what());
    }
  }
  if (!hz || !fqclient::kRunRateHz.Contains(*hz)) {
    Refuse(config, node,
           "rate must be whole Hz " + fqclient::kRunRateHz.Text() +
               " or the unit per second (\"10mm/s\")" +
               (hz ? ": this one is " + fqclient::RateText(*hz, units) : ""));
  }
  return *hz;
}

// Each a name and its lines as one string; read into lines by whoever runs them.
std::vector<MacroText> Macros(const Config &config, const std::string &controller,
                              const toml::node &node) {
  const toml::table *table = node.as_table();
  if (table == nullptr)
    Refuse(config, node, "controllers." + controller + ".macros must be a table");
  std::vector<MacroText> macros;
  for (const auto &[name, value] : *table) {
    const std::string key = "macro " + std::string(name.str());
    macros.push_back({std::string(name.str()), Text(config, value, key),
                      static_cast<int>(value.source().begin.line)});
  }
  // A toml++ table iterates by key name, not in file order; sorting by line brings back the order
  // in which the macros were written.
  std::ranges::sort(macros, {}, &MacroText::line);
  return macros;
}

// Stores in c what stands alone. The unit, the steps per unit and the rate depend on one another,
// so they go back to ReadController, which combines them after the last key.
void ReadKey(const Config &config, ControllerSettings &c, const std::string &key,
             const toml::node &node, std::string &unit, std::optional<fqclient::Decimal> &perUnit,
             const toml::node *&rate) {
  if (key == "port") {
    c.port = Text(config, node, key);
  } else if (key == "serial") {
    c.serialNumber = Text(config, node, key);
  } else if (key == "unit") {
    unit = Text(config, node, key);
    if (!fqclient::IsUnitName(unit)) {
      Refuse(config, node,
             "unit must be a name of 1 to 12 letters (mm, ml, ul, deg, rev, in), not "
             "steps or Hz");
    }
  } else if (key == "steps_per_unit") {
    perUnit = StepsPerUnit(config, node);
  } else if (key == "rate") {
    // Only remembered: keys arrive sorted by name, so "rate" comes before "steps_per_unit" and
    // "unit", and "10mm/s" could not be read yet. The node stays valid as long as the parsed table
    // does.
    rate = &node;
  } else if (key == "time_budget_ms") {
    c.budgetMs = Whole(config, node, key, fqclient::kDurationMs);
  } else if (key == "macros") {
    c.macros = Macros(config, c.name, node);
  } else {
    Refuse(config, node, "unknown key '" + key + "' in controller " + c.name);
  }
}

ControllerSettings ReadController(const Config &config, const std::string &name,
                                  const toml::node &node) {
  const toml::table *table = node.as_table();
  if (table == nullptr) Refuse(config, node, "controllers." + name + " must be a table");
  ControllerSettings c;
  c.name = name;
  std::string unit;
  std::optional<fqclient::Decimal> perUnit;
  const toml::node *rate = nullptr;
  for (const auto &[key, value] : *table)
    ReadKey(config, c, std::string(key.str()), value, unit, perUnit, rate);
  // Having neither is accepted here; only both together are refused.
  if (!c.port.empty() && !c.serialNumber.empty()) {
    Refuse(config, node, "controller " + name + " has both port and serial; give one");
  }
  // True when exactly one of the two was given: a unit without its scale, or a scale without its
  // name.
  if (unit.empty() != !perUnit) {
    Refuse(config, node, "controller " + name + ": unit and steps_per_unit go together");
  }
  if (perUnit) c.units = fqclient::Units{unit, *perUnit};
  // Must follow the line that sets c.units, which a rate given per unit is read with.
  if (rate != nullptr) c.rateHz = Rate(config, *rate, c.units);
  return c;
}

void ReadTop(Config &config, const toml::table &top) {
  for (const auto &[key, value] : top) {
    if (key.str() == "default") {
      config.defaultName = Text(config, value, "default");
    } else if (key.str() == "controllers") {
      const toml::table *all = value.as_table();
      if (all == nullptr) Refuse(config, value, "controllers must be a table");
      for (const auto &[name, entry] : *all)
        config.controllers.push_back(ReadController(config, std::string(name.str()), entry));
    } else {
      Refuse(config, value, "unknown key '" + std::string(key.str()) + "'");
    }
  }
  // Checked after the loop, when every controller has been read, so the place of "default" in the
  // file does not matter.
  if (!config.defaultName.empty() && config.Find(config.defaultName) == nullptr) {
    throw ConfigError(config.path + ": default names no controller: " + config.defaultName);
  }
}

} // namespace

// The match is exact, case included. The pointer leads into controllers, so it is good only while
// the Config lives and that vector is unchanged.
const ControllerSettings *Config::Find(const std::string &name) const {
  for (const ControllerSettings &c : controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// With two or more controllers and no default name the answer is nullptr, not the first of them.
// The same holds with no controllers at all.
const ControllerSettings *Config::Default() const {
  if (!defaultName.empty()) return Find(defaultName);
  return controllers.size() == 1 ? &controllers.front() : nullptr;
}

std::string Config_DefaultPath() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/fen-quill/quill.toml";
  const char *home = std::getenv("HOME");
  // An empty path tells Config_Load that there is no default place to look.
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/fen-quill/quill.toml";
}

Config Config_Load(const std::string &givenPath) {
  Config config;
  config.path = givenPath.empty() ? Config_DefaultPath() : givenPath;
  struct stat info {};
  // Only the default path may be missing. A given path skips this test and fails at the open
  // below, as does a default file that exists but cannot be opened.
  if (givenPath.empty() && (config.path.empty() || stat(config.path.c_str(), &info) != 0)) {
    config.path.clear();
    return config; // no file where quill looks by default: no named controllers
  }
  std::ifstream file(config.path);
  if (!file) throw ConfigError(config.path + ": cannot read it");
  std::stringstream whole;
  whole << file.rdbuf();
  // The lines must be in place before ReadTop runs, because StepsPerUnit cuts its text out of
  // them. Reading them uses up the stream but not its buffer, so whole.str() still gives the full
  // text to the parser.
  for (std::string line; std::getline(whole, line);)
    config.lines.push_back(line);
  try {
    // The parsed table is a temporary that lives until ReadTop returns, so no node may be kept in
    // config. A ConfigError from ReadTop passes the catch below untouched, its line already in it.
    ReadTop(config, toml::parse(whole.str(), config.path));
  } catch (const toml::parse_error &e) {
    const auto line = e.source().begin.line;
    throw ConfigError(config.path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                      std::string(e.description()));
  }
  return config;
}

} // namespace quilltool
