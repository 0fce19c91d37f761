// Numbers typed by a person, read by the controller's own rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fqclient {

// The largest magnitude the controller reads; -2147483648 is not a number on the wire.
inline constexpr std::int32_t kNumberMax = 2147483647;

// An optional sign ("+" or "-") and one or more decimal digits, nothing else, with a value
// from -kNumberMax to kNumberMax. Leading zeros are fine ("010" is ten, not eight); "0x10",
// "1e3", "1.5", " 5" and "" are not numbers. Every front end reads its numbers with this, so
// a value means the same whether it is typed in a shell, the console or on the wire.
std::optional<std::int32_t> ParseNumber(std::string_view text);

} // namespace fqclient
