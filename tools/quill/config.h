// quill.toml: named controllers, each with its port, its unit and its default motion values.
//
//   default = "bench"                # used when no --controller is given (or the only one)
//   [controllers.bench]
//   port = "/dev/ttyACM0"            # a port path, or
//   # serial = "0671FF485550755187121723"   # the USB serial number of the board's port
//   unit = "mm"                      # any name of letters (mm, ml, deg, rev, in), with
//   steps_per_unit = 80              # steps per mm (or per degree, per revolution)
//   rate = 800                       # Hz, or "10mm/s", for goto and move
//   time_budget_ms = 5000            # each motion's; absent: computed from the ramp
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "units.h"

namespace quilltool {

struct ControllerSettings {
  std::string name;
  std::string port;         // a port path, or empty
  std::string serialNumber; // a USB serial number, or empty
  std::optional<fqclient::Units> units;
  std::optional<std::int64_t> rateHz;
  std::optional<std::int64_t> budgetMs;
};

struct Config {
  std::string path;               // where it was read from; empty when there was no file
  std::vector<std::string> lines; // its text, for values read exactly as written
  std::string defaultName;
  std::vector<ControllerSettings> controllers;

  const ControllerSettings *Find(const std::string &name) const;
  // The one named by `default`, or the only one; none otherwise.
  const ControllerSettings *Default() const;
};

// A file that cannot be read or holds something quill does not know; quill answers with its
// usage status. The message names the file, the line where it can, and the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_CONFIG_HOME/fen-quill/quill.toml, with $HOME/.config when XDG_CONFIG_HOME is unset.
std::string Config_DefaultPath();
// The given file (it must exist), or the default path when none is given (it may not).
Config Config_Load(const std::string &givenPath);

} // namespace quilltool
