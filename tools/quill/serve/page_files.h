// The page's files, built into the binary (embed.cmake writes the table).
#pragma once

#include <string_view>
#include <vector>

namespace quilltool::serve {

struct PageFile {
  std::string_view path; // as requested: "/index.html", "/vendor/uPlot/uPlot.iife.min.js"
  std::string_view type; // Content-Type
  std::string_view bytes;
  bool instrument; // served only with --instrument (the soak's and the benchmark's measures)
};

const std::vector<PageFile> &PageFiles();

} // namespace quilltool::serve
