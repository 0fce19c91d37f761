// A batch file read into the lines it runs: comments left in place (the console drops them
// as it reads a line), `repeat N` ... `end` blocks unrolled, nested and bounded, each line
// with its number in the file and its pass through the blocks around it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quilltool {

inline constexpr long kMostRepeats = 10000;            // N of one repeat
inline constexpr std::size_t kMostNesting = 8;         // repeats inside repeats
inline constexpr std::size_t kMostBatchLines = 100000; // lines a file runs, repeats unrolled

struct BatchLine {
  int number = 0;   // in the file, from 1
  std::string text; // as written
  std::string pass; // "" outside repeats; "pass 2 of 5" (inner ones after: "2 of 5, 1 of 3")
};

// A file that cannot be read, or whose repeats do not fit together or run too long: the
// message starts with the file and line ("moves.txt:4: end without repeat").
class BatchFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line's words without its comment: from a word that starts with # to the end.
std::string WithoutComment(const std::string &line);

// Every line the file runs, in order. Throws BatchFileError.
std::vector<BatchLine> BatchFile_Read(const std::string &path);

} // namespace quilltool
