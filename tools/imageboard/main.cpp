// fq-imageboard: a scenario script played on the board image, run instruction by instruction
// on Unicorn's Cortex-M4 with the chip's registers it touches modelled, in virtual time.
//
// The script is fq-sim's (fq-sim --script FILE --schedule checks it and hands over its
// inputs); the output is fq-sim's: one line per frame, the virtual time at which its line
// feed left the transmitter in milliseconds with three decimals, a space and the frame.
// --report FILE writes what the board measured as JSON: every pin change with its time and
// cycle, the frames, the longest passes of the super-loop (all, while a motion runs, raising
// STEP, lowering STEP) and the totals. Exit status 0 when the script ran to its end, 1 when
// it could not (the script, the image, an access the board does not model), 2 for a
// command line it cannot use. docs/performance.md explains it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "cli.h"
#include "report.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 2; // exit status of a command line it cannot use; 1 for a failed run

struct Options {
  std::string script, image, report;
  bool buttonHeld = false;
};

fs::path ProgramDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

// FQ_IMAGE, else build/board/fen-quill.elf beside this program's build/host/bin.
std::string DefaultImage() {
  const char *env = std::getenv("FQ_IMAGE");
  if (env != nullptr && *env != '\0') return env;
  return (ProgramDir() / ".." / ".." / "board" / "fen-quill.elf").lexically_normal().string();
}

std::string FqSim() {
  const char *env = std::getenv("FQ_SIM");
  if (env != nullptr && *env != '\0') return env;
  return (ProgramDir() / "fq-sim").string();
}

// stdout of a program run to its end; its stderr passes through. False unless it exited 0.
bool Capture(const std::vector<std::string> &argv, std::string *out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
    out->append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The schedule's strings hold one byte per code point U+0000 to U+00FF.
std::string Latin1(const std::string &utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == utf8.size()) {
      bytes += static_cast<char>(c);
    } else {
      bytes +=
          static_cast<char>(((c & 0x1FU) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3FU));
    }
  }
  return bytes;
}

bool ReadSchedule(const std::string &text, std::vector<ib::Input> *inputs) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("us")) return false;
    const std::uint64_t time = j["us"].get<std::uint64_t>() * ib::kUnitsPerUs;
    if (j.contains("send")) {
      inputs->push_back({time, ib::Input::Kind::Send, Latin1(j["send"].get<std::string>())});
    } else if (j.contains("button")) {
      inputs->push_back({time, ib::Input::Kind::Button, {}, j["button"] == "release"});
    } else if (j.value("end", false)) {
      inputs->push_back({time, ib::Input::Kind::End, {}});
    }
  }
  return !inputs->empty() && inputs->back().kind == ib::Input::Kind::End;
}

bool PrintFrames(const std::vector<ib::TxByte> &log) {
  for (const ib::Frame &f : ib::Frames(log)) {
    const std::uint64_t us = f.time / ib::kUnitsPerUs;
    std::printf("%llu.%03llu %s\n", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000), f.text.c_str());
  }
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

int Run(const Options &options) {
  std::string schedule;
  if (access(FqSim().c_str(), X_OK) != 0) {
    std::fprintf(stderr, "fq-imageboard: no fq-sim at %s (FQ_SIM, else beside fq-imageboard)\n",
                 FqSim().c_str());
    return 1;
  }
  if (!Capture({FqSim(), "--script", options.script, "--schedule"}, &schedule)) {
    std::fprintf(stderr, "fq-imageboard: %s could not read the script (see above)\n",
                 FqSim().c_str());
    return 1;
  }
  std::vector<ib::Input> inputs;
  if (!ReadSchedule(schedule, &inputs)) {
    std::fprintf(stderr, "fq-imageboard: %s --schedule printed no schedule\n", FqSim().c_str());
    return 1;
  }
  std::string error;
  const auto image = ib::ElfImage::Read(options.image, &error);
  std::unique_ptr<ib::Board> board;
  if (image) board = ib::Board::Create(*image, {options.buttonHeld}, &error);
  if (!board) {
    std::fprintf(stderr, "fq-imageboard: %s: %s\n", options.image.c_str(), error.c_str());
    return 1;
  }
  const bool ran = board->Run(inputs);
  if (!PrintFrames(board->TxLog())) return 1;
  if (!options.report.empty() && !ib::WriteReport(options.report, options.image, *board, &error)) {
    std::fprintf(stderr, "fq-imageboard: %s\n", error.c_str());
    return 1;
  }
  if (!ran) {
    std::fprintf(stderr, "fq-imageboard: the run stopped: %s\n", board->Fault().c_str());
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Plays a scenario script on the board image, run instruction by instruction on "
      "a Cortex-M4 model in virtual time; prints each frame as fq-sim --script does.",
      "fq-imageboard"};
  Options options;
  options.image = DefaultImage();
  app.add_option("--script", options.script, "the scenario script (fq-sim's language)")->required();
  app.add_option("--image", options.image,
                 "the board image (default: FQ_IMAGE, else "
                 "build/board/fen-quill.elf)");
  app.add_flag("--button-held", options.buttonHeld, "the button is held through reset");
  app.add_option("--report", options.report,
                 "write pins, frames, passes and totals as JSON to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return Run(options);
}
