// Reading quill.toml with toml++. Every key is checked: a misspelt key or a value of the
// wrong kind is refused with its line, never skipped, since a unit or a rate read wrongly
// moves the axis by the wrong amount.
#include "config.h"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <cmath>
#include <cstdlib>

#include "commands.h"

namespace quilltool {

namespace {

[[noreturn]] void Refuse(const Config &config, const toml::node &node, const std::string &what) {
  throw ConfigError(config.path + ":" + std::to_string(node.source().begin.line) + ": " + what);
}

std::string Text(const Config &config, const toml::node &node, const std::string &key) {
  const std::optional<std::string> text = node.value_exact<std::string>();
  if (!text || text->empty()) Refuse(config, node, key + " must be a non-empty string");
  return *text;
}

std::int64_t Whole(const Config &config, const toml::node &node, const std::string &key,
                   const fqclient::Range &range) {
  const std::optional<std::int64_t> value = node.value_exact<std::int64_t>();
  if (!value || !range.Contains(*value)) {
    Refuse(config, node,
           key + " must be a whole number " + std::to_string(range.low) + ".." +
               std::to_string(range.high));
  }
  return *value;
}

double StepsPerUnit(const Config &config, const toml::node &node) {
  const std::optional<double> value = node.value<double>();
  if (!node.is_number() || !value || !std::isfinite(*value) || *value <= 0) {
    Refuse(config, node, "steps_per_unit must be a number above 0");
  }
  return *value;
}

void ReadKey(const Config &config, ControllerSettings &c, const std::string &key,
             const toml::node &node, std::string &unit, std::optional<double> &perUnit) {
  if (key == "port") {
    c.port = Text(config, node, key);
  } else if (key == "serial") {
    c.serialNumber = Text(config, node, key);
  } else if (key == "unit") {
    unit = Text(config, node, key);
    if (!fqclient::IsUnitName(unit)) Refuse(config, node, "unit must be mm, deg or rev");
  } else if (key == "steps_per_unit") {
    perUnit = StepsPerUnit(config, node);
  } else if (key == "rate") {
    c.rateHz = Whole(config, node, key, fqclient::kRunRateHz);
  } else if (key == "time_budget_ms") {
    c.budgetMs = Whole(config, node, key, fqclient::kDurationMs);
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
  std::optional<double> perUnit;
  for (const auto &[key, value] : *table)
    ReadKey(config, c, std::string(key.str()), value, unit, perUnit);
  if (!c.port.empty() && !c.serialNumber.empty()) {
    Refuse(config, node, "controller " + name + " has both port and serial; give one");
  }
  if (unit.empty() != !perUnit) {
    Refuse(config, node, "controller " + name + ": unit and steps_per_unit go together");
  }
  if (perUnit) c.units = fqclient::Units{unit, *perUnit};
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
  if (!config.defaultName.empty() && config.Find(config.defaultName) == nullptr) {
    throw ConfigError(config.path + ": default names no controller: " + config.defaultName);
  }
}

} // namespace

const ControllerSettings *Config::Find(const std::string &name) const {
  for (const ControllerSettings &c : controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const ControllerSettings *Config::Default() const {
  if (!defaultName.empty()) return Find(defaultName);
  return controllers.size() == 1 ? &controllers.front() : nullptr;
}

std::string Config_DefaultPath() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/fen-quill/quill.toml";
  const char *home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/fen-quill/quill.toml";
}

Config Config_Load(const std::string &givenPath) {
  Config config;
  config.path = givenPath.empty() ? Config_DefaultPath() : givenPath;
  struct stat info {};
  if (givenPath.empty() && (config.path.empty() || stat(config.path.c_str(), &info) != 0)) {
    config.path.clear();
    return config; // no file where quill looks by default: no named controllers
  }
  try {
    ReadTop(config, toml::parse_file(config.path));
  } catch (const toml::parse_error &e) {
    const auto line = e.source().begin.line;
    throw ConfigError(config.path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                      std::string(e.description()));
  }
  return config;
}

} // namespace quilltool
