// Test names for parameterised client tests, from each case's own name.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace clienttest {

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case> &param) {
  return param.param.name;
}

} // namespace clienttest
