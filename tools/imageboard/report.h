// The image board's measurements as JSON.
#pragma once

#include <string>

#include "board.h"

namespace ib {

bool WriteReport(const std::string &path, const std::string &image, const Board &board,
                 std::string *error);

} // namespace ib
