// Batch files: lines as written, repeat blocks unrolled.
#include "batch_file.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "numbers.h"
#include "text.h"

namespace quilltool {

namespace {

// Turns a batch file into the flat list of lines it runs. BatchFile_ReadFrom does the work for
// both a file and a text, keeping a stack of open Blocks: a plain line goes into the innermost
// one, or into the result when none is open. At an end the block is popped and Unroll copies its
// body into the one around it, so inner repeats are already flat when the outer one is multiplied.
// What does not fit is thrown as a BatchFileError with its line.
struct Block {
  int line = 0;                // the repeat's line
  long count = 0;              // N
  std::vector<BatchLine> body; // its lines, inner blocks unrolled
};

[[noreturn]] void Refuse(const std::string &path, int line, const std::string &what) {
  throw BatchFileError(path + ":" + std::to_string(line) + ": " + what);
}

// The block's body N times over into the block around it (or the file), each line told its
// pass.
void Unroll(const std::string &path, const Block &block, std::vector<BatchLine> &into) {
  // Counted before anything is copied, so nested repeats cannot fill the memory first: a body of
  // 50 lines repeated 3000 times would make 150000 and is refused.
  if (into.size() + block.body.size() * static_cast<std::size_t>(block.count) > kMostBatchLines) {
    Refuse(path, block.line,
           "the repeats would run more than " + std::to_string(kMostBatchLines) + " lines");
  }
  for (long n = 1; n <= block.count; ++n) {
    for (BatchLine line : block.body) {
      const std::string here = std::to_string(n) + " of " + std::to_string(block.count);
      // substr(5) drops the inner "pass ", so that a line marked "pass 1 of 3" becomes "pass 2 of
      // 5, 1 of 3" in the outer block's second pass.
      line.pass = line.pass.empty() ? "pass " + here : "pass " + here + ", " + line.pass.substr(5);
      into.push_back(std::move(line));
    }
  }
}

} // namespace

std::string WithoutComment(const std::string &line) {
  std::size_t at = 0;
  // A # inside a word does not start a comment: "a#b" stays whole, "goto 5 # home" becomes "goto
  // 5". With no comment, at ends as npos and substr keeps the whole line.
  while ((at = line.find('#', at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') break;
    ++at;
  }
  std::string kept = line.substr(0, at);
  kept.erase(kept.find_last_not_of(" \t") + 1);
  return kept;
}

std::vector<BatchLine> BatchFile_Read(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw BatchFileError("cannot read " + path);
  return BatchFile_ReadFrom(path, file);
}

std::vector<BatchLine> BatchFile_ReadText(const std::string &name, const std::string &text) {
  std::istringstream lines(text);
  return BatchFile_ReadFrom(name, lines);
}

std::vector<BatchLine> BatchFile_ReadFrom(const std::string &path, std::istream &file) {
  std::vector<BatchLine> lines;
  std::vector<Block> open; // the repeats not yet ended, innermost last
  int number = 0;
  for (std::string text; std::getline(file, text);) {
    ++number;
    // Files with CRLF line ends leave a carriage return that getline keeps.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::vector<std::string> words = fqclient::Words(WithoutComment(text));
    std::vector<BatchLine> &into = open.empty() ? lines : open.back().body;
    if (!words.empty() && words[0] == "repeat") {
      const std::optional<std::int32_t> n =
          words.size() == 2 ? fqclient::ParseNumber(words[1]) : std::nullopt;
      if (!n || *n < 1 || *n > kMostRepeats) {
        Refuse(path, number,
               "usage: repeat N (N 1.." + std::to_string(kMostRepeats) +
                   "), then the lines, then end");
      }
      if (open.size() == kMostNesting) {
        Refuse(path, number, "repeats nest at most " + std::to_string(kMostNesting) + " deep");
      }
      open.push_back({number, *n, {}});
    } else if (!words.empty() && words[0] == "end") {
      if (words.size() != 1) Refuse(path, number, "usage: end (it closes the repeat above)");
      if (open.empty()) Refuse(path, number, "end without repeat");
      const Block block = std::move(open.back());
      open.pop_back();
      // The target is looked up again instead of using into, which referred to the body of the
      // block just popped.
      Unroll(path, block, open.empty() ? lines : open.back().body);
    } else {
      // Blank and comment lines are kept too, and count towards the limit.
      into.push_back({number, text, ""});
      if (into.size() > kMostBatchLines) {
        Refuse(path, number, "more than " + std::to_string(kMostBatchLines) + " lines");
      }
    }
  }
  if (!open.empty()) Refuse(path, open.back().line, "repeat without end");
  return lines;
}

} // namespace quilltool
