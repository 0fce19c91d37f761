// Macros: named sequences of batch lines from quill.toml, run by quill serve on their axis's
// thread with the same dead-man rule as a motion from the page's form.
//
// A macro is read as quill batch reads a file (comments, repeat ... end) when the server
// starts, checked in full from the controller's reported state before its first line (as
// batch --check checks a file: one line that would fail refuses the whole macro, named), and
// then walked line by line: goto and move through the plan walker, run and load as one
// motion each, wait, and the controller's commands (stop, release, zero, limit). Before each
// line, and all through a wait, the holder must still vouch for it (its heartbeats come);
// a motion in between is kept by the same rule through the client's keep gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch_file.h"
#include "config.h"
#include "device.h"
#include "plan_walk.h"

namespace quilltool::serve {

struct Macro {
  std::string name;
  std::vector<BatchLine> lines; // the lines it runs, repeats unrolled, blank ones left out
};

// Reads a macro of the config; throws ConfigError naming the file and line.
Macro Macro_Read(const std::string &configPath, const MacroText &text);

// Why the macro cannot run from the reported state ("line 3: ..."); none if every line would.
std::optional<std::string> Macro_Refusal(Connection &connection, const fqclient::Status &start,
                                         const Macro &macro);

enum class MacroOutcome { Running, Done, Failed, Cancelled };
std::string_view MacroOutcomeName(MacroOutcome outcome);

class MacroRun {
 public:
  // gate: whether the holder still vouches for it. onLine: line index (from 0) now running.
  MacroRun(Connection &connection, const Macro &macro, std::function<bool()> gate,
           std::function<void(std::size_t)> onLine);

  // Runs lines until one waits (a motion, a wait) or the macro ends. Client errors other
  // than a lost line end the macro as failed; a lost line is thrown on.
  void Continue();
  // Stops a running motion and ends the macro, cancelled.
  void Stop();

  bool Active() const { return outcome_ == MacroOutcome::Running; }
  MacroOutcome outcome() const { return outcome_; }
  std::size_t line() const { return index_; } // the line running, or the one it ended on
  const std::string &why() const { return why_; }

 private:
  bool Waiting();
  void StartLine();
  void EndLine(const fqclient::WalkResult &result);
  void End(MacroOutcome outcome, const std::string &why);

  Connection &connection_;
  const Macro &macro_;
  std::function<bool()> gate_;
  std::function<void(std::size_t)> onLine_;
  std::size_t index_ = 0;
  bool started_ = false;          // line index_ has begun
  bool budgetEnds_ = false;       // a run or load line: its time budget may end it too
  std::int64_t waitUntilMs_ = -1; // a wait line's end
  std::optional<fqclient::PlanWalker> walk_;
  MacroOutcome outcome_ = MacroOutcome::Running;
  std::string why_;
};

} // namespace quilltool::serve
