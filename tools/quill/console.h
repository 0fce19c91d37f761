// quill console: an interactive session with the controller, and piped lines and batch files
// run one after the other. Its lines are the console commands of quill's command table
// (command_table.h), lines in capitals sent as typed, and # comments.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch_file.h"
#include "client.h"
#include "device.h"
#include "exit_status.h"
#include "jog.h"
#include "line_grammar.h"
#include "plan_walk.h"
#include "records.h"

namespace quilltool {

struct Invocation;

// Where the lines come from: the keyboard, a pipe, or a batch file.
struct Source {
  enum Kind { Stdin, File } kind = Stdin;
  std::string path;
  bool keepGoing = true;        // on with the next line after a line that failed
  Recorder *recorder = nullptr; // --csv and --plot of a batch file
};

class Console {
 public:
  Console(Connection &connection, const Source &source);

  // Runs until Ctrl-D, quit or the last line (stopping a running motion first); returns the
  // exit status. Without a terminal, lines run in order, each after the motion (or goto)
  // before it has ended; the status is non-zero if a line could not run, was refused, or a
  // motion ended other than on its budgets. A batch file stops at the first such line unless
  // keepGoing.
  int Run();
  void OnLine(char *line);

  // The console commands' handlers (rows of command_table.cpp), each given its arguments
  // read by the row's kinds; false when they are not usable (a usage error, nothing sent).
  bool Command(const Invocation &args); // any command of the controller with a row's call
  bool Help(const Invocation &args);
  bool Quit(const Invocation &args);
  bool StartRun(const Invocation &args);
  bool StartLoad(const Invocation &args);
  bool Stop(const Invocation &args);
  bool Release(const Invocation &args);
  bool Zero(const Invocation &args);
  bool Limit(const Invocation &args);
  bool Hello(const Invocation &args);
  bool Status(const Invocation &args);
  bool Button(const Invocation &args);
  bool Goto(const Invocation &args);
  bool MoveBy(const Invocation &args);
  bool Wait(const Invocation &args);
  bool Pause(const Invocation &args);
  bool Repeat(const Invocation &args);
  bool Jog(const Invocation &args);

 private:
  void ReadKey();
  void ReadPiped();
  void Start();
  void Finish();
  void Say(const std::string &text);
  void DrawStatusLine();
  void SetUpRegion();
  void OnFrame(const fqclient::Frame &frame);
  void OnInterrupt();
  void Handle(const std::string &line);
  bool RunCommand(const std::vector<std::string> &words);
  bool Move(fqclient::MotionKind kind, const Invocation &args);
  void Show(const std::string &what, const fqclient::CommandResult &result);
  bool Guarded(const std::function<void()> &step);
  void InstallEvents();
  void Reconnect(const fqclient::TransportError &error);
  void Fail(const std::string &text);
  void FailError(const std::string &error);
  bool Busy();
  void NextLine();
  bool ReadBatch();
  void ReadEnter();
  std::string Where() const;
  void ReadJogKeys();
  void JogTick();
  void JogDo(const JogStep &step);
  void JogStart(int direction);
  void JogStop();
  void LeaveJog();
  std::string JogPrompt() const;
  void SendTyped(const std::string &line);
  void CheckTypedAnswer(const fqclient::Status &status);
  void OnMotionEnded();
  bool StartGoal(const Invocation &args, bool relative);
  void StepWalk();
  void FinishWalk(const fqclient::WalkResult &walk, std::int64_t origin);
  void FailRefused(const fqclient::MotionResult &r);
  void FailEnded(const fqclient::MotionResult &r);
  bool RefusedWhileMoving(const std::string &what);

  // A typed line whose refusal is foreseen: said when the frame shows the word.
  struct TypedAnswer {
    std::string line;
    fqclient::LineVerdict verdict;
    std::int64_t untilMs = 0;
  };

  Connection &connection_;
  fqclient::Client *client_;
  Source source_;
  bool tty_;
  std::deque<BatchLine> queue_;      // lines of a pipe or a batch file not yet run
  std::optional<BatchLine> current_; // the line running (or last run) from a pipe or a file
  bool paused_ = false;              // a batch file's pause waits for Enter
  bool inputEnded_ = false;
  int lineNumber_ = 0;
  int failures_ = 0;
  std::int64_t waitUntilMs_ = 0;
  std::optional<TypedAnswer> typed_;
  std::optional<fqclient::PlanWalker> walk_;    // a goto or move on its way
  std::optional<fqclient::MotionResult> ended_; // a motion's end, handled in the loop
  std::string history_;
  bool done_ = false;
  int status_ = kExitOk;
  std::string shownStatus_;
  std::string lastEvent_;
  std::optional<std::string> entered_; // a line completed by the last key
  std::string piped_;                  // input without a terminal, not yet a whole line
  int pipedLines_ = 0;                 // lines of it so far
  // Jog mode: the keys go to the hold rule instead of libedit, the terminal in its own mode.
  struct JogMode {
    JogKeyReader keys;
    JogHold hold;
    std::int64_t rateHz = 0;
    termios saved{}; // the terminal as libedit left it, given back on leaving
  };
  std::optional<JogMode> jog_;
  int rows_ = 24;
  int columns_ = 80;
};

// The interactive console (or piped lines) on an open connection.
int Console_Run(Connection &connection);
// The lines of a file as the console runs piped lines, stopping at the first line that
// fails unless keepGoing.
int Console_RunBatch(Connection &connection, const std::string &path, bool keepGoing,
                     Recorder &recorder);
// quill batch --check: every line read and checked, the position followed through the file
// against the travel limit from the controller's reported state, the plan printed with each
// line's estimate and the total. Sends nothing but STATUS. Exit 1 if any line would fail.
int Console_CheckBatch(Connection &connection, const std::string &path);

} // namespace quilltool
