// Tables of named cases in the JSON files every client's tests read (tests/scenarios/).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "case_name.h"

namespace clienttest {

using testsupport::PrintTo; // a case shown by its name in failure messages

// One case of a table: shown by its name alone.
struct NamedCase {
  std::string name;
  nlohmann::json data;
};

inline nlohmann::json ReadJson(const char *path) {
  std::ifstream file(path);
  return nlohmann::json::parse(file);
}

// The cases of one array of the file, each with its "name".
inline std::vector<NamedCase> NamedCases(const char *path, const char *key) {
  std::vector<NamedCase> cases;
  const nlohmann::json table = ReadJson(path);
  for (const nlohmann::json &c : table.at(key))
    cases.push_back({c.at("name").get<std::string>(), c});
  return cases;
}

} // namespace clienttest
