// The board image as a loader sees it: the bytes of its loadable segments and its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ib {

struct Segment {
  std::uint32_t address; // load address (in flash for the initialised-data image too)
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::uint32_t address;
  std::uint32_t size;
};

class ElfImage {
 public:
  // Reads a 32-bit little-endian Arm executable; on failure says why in *error.
  static std::optional<ElfImage> Read(const std::string &path, std::string *error);

  const std::vector<Segment> &Segments() const { return segments_; }
  // A symbol by its demangled name without parameters, namespace "(anonymous namespace)::"
  // left out: "main", "motorMode".
  std::optional<Symbol> Find(std::string_view name) const;

 private:
  std::vector<Segment> segments_;
  std::map<std::string, Symbol, std::less<>> symbols_;
};

} // namespace ib
