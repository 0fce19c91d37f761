// Table-driven tests whose cases carry a `name`: the name of each test (CaseName, for
// INSTANTIATE_TEST_SUITE_P) and how GoogleTest shows a case in a failure message (PrintTo,
// instead of the case's bytes). PrintTo is found through the case type's namespace, so a test
// file brings it in there with `using testsupport::PrintTo;`.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testsupport {

template <typename Case>
concept NamedCase = requires(const Case &c) {
  std::string(c.name);
};

template <NamedCase Case>
std::string CaseName(const testing::TestParamInfo<Case> &param) {
  return std::string(param.param.name);
}

template <NamedCase Case>
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

} // namespace testsupport
