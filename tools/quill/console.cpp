// quill console: libedit line editing with the controller's state kept in view.
//
// libedit (BSD licence, readline-compatible) is used through its callback interface: the
// console polls the keyboard and the port together, hands each key to libedit and each
// frame to the client, so the lease is kept and the state redrawn while the user types.
// On a terminal the top row is the status line: the rows below it are a scroll region that
// libedit and the messages use, and the status line is rewritten in place (cursor saved and
// restored around it). Without a terminal the same session runs on plain lines.
#include "console.h"

#include <editline/readline.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "actions.h"
#include "batch_file.h"
#include "command_table.h"
#include "errors.h"
#include "interrupt.h"
#include "line_grammar.h"
#include "moves.h"
#include "numbers.h"
#include "plan_walk.h"
#include "planning.h"
#include "report.h"
#include "text.h"

namespace quilltool {

namespace {

constexpr const char kPrompt[] = "quill> ";
constexpr std::int64_t kLongestWaitMs = 100; // the stale-status check runs at least this often

// What `help` says before and after the shortcuts' own lines.
constexpr const char *kHelpBefore[] = {
    "Lines in capitals go to the controller as typed (e.g. RUN 5 1 800 400 5000, STATUS);",
    "any other word that is no shortcut is answered here and nothing is sent. # starts a comment.",
    "A RUN or LOAD line, typed or by shortcut, is kept alive by quill until it ends.",
    "Shortcuts (quill picks fresh ids; Tab completes them):",
};
constexpr const char *kHelpAfter[] = {
    "Ctrl-D ends the console as quit does; Ctrl-C stops a running motion, otherwise it clears "
    "the line.",
};

volatile sig_atomic_t resized = 0;

void OnResize(int) {
  resized = 1;
}

// What of a status frame is worth a line of its own when it changes.
std::string EventKey(const fqclient::Status &s) {
  return std::string(fqclient::ModeName(s.mode)) + s.reason + std::to_string(s.last) + "/" +
         std::to_string(s.limit) + "/" + std::to_string(s.origin);
}

// A first word of capitals only: the line goes to the controller as typed.
bool IsControllerWord(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Why a start was refused, where the frame before it tells.
std::string RefusalCause(const fqclient::MotionResult &r) {
  if (r.reason == "TRAVEL_LIMIT") {
    return "the controller's position " + std::to_string(r.status.position) +
           " stands on the travel limit " + std::to_string(r.status.limit) +
           "; a start towards it is refused";
  }
  if (r.reason == "STALE_ID")
    return "the stop button raised \"last\" while the line was on its way";
  return "";
}

// Where the console keeps its history: $XDG_STATE_HOME/fen-quill, by default under
// ~/.local/state; the folders are made as needed. Empty when there is no home.
std::string HistoryPath() {
  const char *state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
    mkdir((std::string(home) + "/.local").c_str(), 0700);
  } else {
    return "";
  }
  mkdir(base.c_str(), 0700);
  mkdir((base + "/fen-quill").c_str(), 0700);
  return base + "/fen-quill/console_history";
}

constexpr int kHistoryLines = 1000;

// Tab completion: the words that begin with what is typed. libedit calls NextMatch with
// state 0 first, then again for each further match; each match is a copy libedit frees.
std::vector<std::string> completions; // what Tab offers where the cursor is
std::size_t nextCompletion = 0;

char *NextMatch(const char *typed, int state) {
  if (state == 0) nextCompletion = 0;
  const std::string_view prefix(typed);
  while (nextCompletion < completions.size()) {
    const std::string &word = completions[nextCompletion++];
    if (word.starts_with(prefix)) return strdup(word.c_str());
  }
  return nullptr;
}

// At the start of the line the console commands and the controller's words; after a
// command, the words its row offers for its first argument.
char **CompleteShortcut(const char *typed, int start, int) {
  rl_attempted_completion_over = 1; // no file names in their place
  completions.clear();
  const std::vector<std::string> before =
      fqclient::Words(std::string(rl_line_buffer, static_cast<std::size_t>(start)));
  if (before.empty()) {
    for (const CommandRow &row : Commands()) {
      if (row.console != nullptr) completions.push_back(row.word);
    }
    for (const std::string_view word : fqclient::ControllerWords())
      completions.emplace_back(word);
  } else if (const CommandRow *row = FindConsoleCommand(before[0]);
             row != nullptr && before.size() == 1 && !row->params.empty()) {
    completions = row->params.front().choices;
    std::istringstream offered{row->offers};
    for (std::string word; offered >> word;)
      completions.push_back(word);
  }
  return rl_completion_matches(typed, NextMatch);
}

std::string JoinWords(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words)
    line += (line.empty() ? "" : " ") + word;
  return line;
}

Console *active = nullptr;

void LineHandler(char *line) {
  active->OnLine(line);
}

} // namespace

Console::Console(Connection &connection, const Source &source)
    : connection_(connection),
      client_(&connection.client()),
      source_(source),
      tty_(source.kind == Source::Stdin && isatty(STDIN_FILENO) != 0 &&
           isatty(STDOUT_FILENO) != 0) {}

void Console::SetUpRegion() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 2) {
    rows_ = size.ws_row;
    columns_ = size.ws_col;
  }
  std::printf("\033[2;%dr\033[%d;1H", rows_, rows_);
  shownStatus_.clear();
  DrawStatusLine();
}

void Console::InstallEvents() {
  client_->SetCancelFlag(&Interrupt_Flag());
  client_->events().frame = [this](std::string_view, const fqclient::Frame &f) { OnFrame(f); };
  client_->events().motionStarted = [this](std::uint32_t id) {
    Say("motion " + std::to_string(id) + " runs; quill keeps its lease (stop or Ctrl-C stops it)");
  };
  client_->events().staleRetry = [this](std::uint32_t stale, std::uint32_t fresh) {
    Say("id " + std::to_string(stale) + " was stale (the stop button raised \"last\"); sent " +
        "again as id " + std::to_string(fresh));
  };
  client_->events().motionEnded = [this](const fqclient::MotionResult &r) { ended_ = r; };
}

void Console::Start() {
  InstallEvents();
  if (tty_) {
    signal(SIGWINCH, OnResize);
    std::printf("\n");
    SetUpRegion();
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = CompleteShortcut;
    rl_callback_handler_install(kPrompt, LineHandler);
    history_ = HistoryPath();
    stifle_history(kHistoryLines);
    if (!history_.empty()) read_history(history_.c_str());
  }
  if (source_.kind == Source::Stdin) Say("type help for the shortcuts; Ctrl-D ends");
}

void Console::Finish() {
  if (tty_) {
    rl_callback_handler_remove();
    std::printf("\033[r\033[%d;1H\n", rows_);
    if (!history_.empty()) write_history(history_.c_str());
  }
  std::fflush(stdout);
}

// A line above the prompt: the input line is cleared, the text printed, the prompt and
// what the user has typed so far drawn again below it.
void Console::Say(const std::string &text) {
  if (jog_) {
    std::printf("\r\033[K%s\n%s", text.c_str(), JogPrompt().c_str());
  } else if (tty_) {
    std::printf("\r\033[K%s\n", text.c_str());
    rl_forced_update_display();
  } else {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
}

void Console::DrawStatusLine() {
  if (!tty_ || !client_->LastStatus()) return;
  std::string before;
  const std::int64_t silentMs = connection_.clock().NowMs() - client_->LastStatusMs();
  if (silentMs > fqclient::kStatusBoundMs) {
    before = "[no frame for " + std::to_string(silentMs / 1000) + "." +
             std::to_string(silentMs % 1000 / 100) + " s]  ";
  }
  const std::string after = client_->MotionActive() ? "  [lease kept]" : "";
  const auto width = static_cast<std::size_t>(std::max(columns_ - 1, 1));
  const std::size_t room =
      width > before.size() + after.size() + 20 ? width - before.size() - after.size() : width;
  std::string line = CutAtWord(
      before + StatusLine(*client_->LastStatus(), connection_.units(), room) + after, width);
  if (line == shownStatus_) return;
  shownStatus_ = line;
  std::printf("\0337\033[1;1H\033[2K\033[7m%s\033[0m\0338", line.c_str());
  std::fflush(stdout);
}

void Console::OnFrame(const fqclient::Frame &frame) {
  if (const fqclient::Hello *hello = std::get_if<fqclient::Hello>(&frame)) {
    Say("hello: " + HelloText(*hello));
    return;
  }
  const fqclient::Status &s = std::get<fqclient::Status>(frame);
  if (source_.recorder != nullptr) source_.recorder->Frame(s, connection_.clock().NowMs());
  const std::string key = EventKey(s);
  if (key != lastEvent_) {
    lastEvent_ = key;
    Say(std::string(fqclient::ModeName(s.mode)) + "  " + ReasonText(s.reason) + "  (position " +
        StepsText(fqclient::FromOrigin(s), connection_.units()) + ", last " +
        std::to_string(s.last) + ")");
  }
  CheckTypedAnswer(s);
  DrawStatusLine();
}

// Ctrl-C: stops a motion if one runs, else clears the line being typed (without a terminal
// it ends the session).
void Console::OnInterrupt() {
  Interrupt_Clear();
  walk_.reset();
  if (jog_) { // a stop, and the hold forgotten: jog mode goes on with nothing held
    JogDo(jog_->hold.Key(JogKey::Other, connection_.clock().NowMs()));
    return;
  }
  if (client_->MotionActive()) {
    Guarded([this] { client_->Stop(); });
    if (tty_) return;
  }
  if (!tty_) { // no line to clear: the session ends, saying where it was
    if (current_) Say("interrupted at " + Where() + ": " + current_->text);
    status_ = kExitInterrupted;
    done_ = true;
    return;
  }
  // Dropping the typed text: a new handler starts on an empty buffer (libedit has no call
  // that clears it), below the abandoned line as a shell leaves it.
  rl_callback_handler_remove();
  std::printf("^C\n");
  rl_callback_handler_install(kPrompt, LineHandler);
  Say("(Ctrl-D or quit ends the console)");
}

// libedit leaves its line buffer and the terminal as they were at Enter until the handler
// is installed again, so the line is only taken here and handled once a fresh prompt is up.
void Console::OnLine(char *line) {
  if (line == nullptr) {
    done_ = true;
    return;
  }
  entered_ = line;
  std::free(line);
}

void Console::ReadKey() {
  entered_.reset();
  rl_callback_read_char();
  if (!entered_) return;
  rl_callback_handler_install(kPrompt, LineHandler);
  if (!entered_->empty()) add_history(entered_->c_str());
  Handle(*entered_);
}

// Lines from a pipe or file, handled as they complete; the end of input ends the session.
// Lines from a pipe, queued as they complete; they run one after the other (NextLine).
void Console::ReadPiped() {
  char buffer[512];
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    inputEnded_ = true;
    if (!piped_.empty()) queue_.push_back({++pipedLines_, piped_, ""});
    piped_.clear();
    return;
  }
  piped_.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t end = piped_.find('\n'); end != std::string::npos; end = piped_.find('\n')) {
    queue_.push_back({++pipedLines_, piped_.substr(0, end), ""});
    piped_.erase(0, end + 1);
  }
}

// A batch file's pause: the terminal's line discipline hands over a line at Enter; what was
// typed on it is dropped. The end of input (Ctrl-D) ends the pause as a failure of its line.
void Console::ReadEnter() {
  char buffer[256];
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(got)) == nullptr) return;
  paused_ = false;
  if (got <= 0) Fail("pause: the input ended before Enter");
}

// "moves.txt:4" (with its pass through the repeats around it), or "line 4" of a pipe.
std::string Console::Where() const {
  const std::string line = std::to_string(current_ ? current_->number : lineNumber_);
  const std::string pass = current_ && !current_->pass.empty() ? " (" + current_->pass + ")" : "";
  return (source_.kind == Source::File ? source_.path + ":" : "line ") + line + pass;
}

bool Console::ReadBatch() {
  try {
    for (BatchLine &line : BatchFile_Read(source_.path))
      queue_.push_back(std::move(line));
  } catch (const BatchFileError &e) {
    std::fprintf(stderr, "quill: %s (nothing was run)\n", e.what());
    return false;
  }
  inputEnded_ = true;
  return true;
}

// Without a terminal a line waits for everything before it: a motion to its end, a goto to
// its target, a typed line to its answer, a wait to its time.
bool Console::Busy() {
  return client_->MotionActive() || walk_ || ended_ || typed_ || paused_ ||
         connection_.clock().NowMs() < waitUntilMs_;
}

void Console::NextLine() {
  if (Busy()) return;
  if (queue_.empty()) {
    if (inputEnded_) done_ = true;
    return;
  }
  current_ = queue_.front();
  queue_.pop_front();
  lineNumber_ = current_->number;
  Say(std::string(kPrompt) + current_->text +
      (current_->pass.empty() ? "" : "   (" + current_->pass + ")"));
  Handle(current_->text);
}

// A line that cannot run, a refusal or a motion that ended short: said, counted, and in a
// batch file (without --keep-going) the end of the run. In a batch file the file and line
// number are the one prefix.
void Console::Fail(const std::string &text) {
  ++failures_;
  const bool batch = source_.kind == Source::File;
  Say(batch ? source_.path + ":" + std::to_string(lineNumber_) + ": " + text : text);
  if (batch && current_ && !current_->pass.empty()) Say("  (in " + current_->pass + ")");
  if (batch && !source_.keepGoing) {
    Say("stopped at line " + std::to_string(lineNumber_) + " of " + source_.path +
        " (--keep-going runs on)");
    queue_.clear();
    done_ = true;
  }
}

// An error of quill's own (a client error, a value out of range), said as quill's.
void Console::FailError(const std::string &error) {
  Fail(source_.kind == Source::File ? error : "quill: " + error);
}

void Console::Handle(const std::string &typed) {
  const std::string line = WithoutComment(typed);
  const std::vector<std::string> words = fqclient::Words(line);
  if (words.empty()) return;
  if (RunCommand(words)) return;
  if (!IsControllerWord(words[0])) {
    Fail("unknown command '" + words[0] + "'; help lists them");
    return;
  }
  Guarded([this, &line] { SendTyped(line); });
}

// Goes out as typed. A RUN or LOAD the client tracks reports its own end; for any other
// line a refusal the controller will answer with is foreseen here and said with its cause
// when the frame shows the word, even if the word is the one shown before.
void Console::SendTyped(const std::string &line) {
  const bool wasActive = client_->MotionActive();
  const std::optional<fqclient::Status> &before = client_->LastStatus();
  fqclient::LineVerdict verdict =
      before ? fqclient::JudgeLine(line, *before) : fqclient::LineVerdict{};
  client_->SendTyped(line);
  if (!wasActive && client_->MotionActive()) return; // the client reports how it ends
  if (!verdict.refusal) return;                      // no refusal foreseen: nothing to wait for
  typed_ =
      TypedAnswer{line, std::move(verdict), connection_.clock().NowMs() + fqclient::kStatusBoundMs};
}

void Console::CheckTypedAnswer(const fqclient::Status &status) {
  if (!typed_) return;
  const TypedAnswer answer = *typed_;
  const bool shown = answer.verdict.refusal && status.reason == answer.verdict.word;
  if (!shown && connection_.clock().NowMs() < answer.untilMs) return;
  typed_.reset();
  if (shown) {
    Fail("refused: " + answer.line + ": " + ReasonText(answer.verdict.word) + " (" +
         answer.verdict.cause + ")");
  }
}

// A console command of the table: its arguments read by the row, then its handler. A line
// whose arguments do not fit is a line that cannot run: nothing is sent.
bool Console::RunCommand(const std::vector<std::string> &words) {
  const CommandRow *row = FindConsoleCommand(words[0]);
  if (row == nullptr) return false;
  Invocation args;
  try {
    args = ReadArgs(*row, {words.begin() + 1, words.end()}, connection_.units());
  } catch (const UsageError &e) {
    if (e.synopsisOnly()) {
      Fail("usage: " + Synopsis(*row));
    } else {
      Fail("refused: " + JoinWords(words) + ": " + e.what() + " (nothing sent)");
    }
    return true;
  }
  if (!(this->*row->console)(args)) Fail("usage: " + Synopsis(*row));
  return true;
}

bool Console::Help(const Invocation &) {
  for (const char *text : kHelpBefore)
    Say(text);
  // Two columns; a synopsis too wide for the first has its help line below it.
  constexpr std::size_t kHelpColumn = 26;
  for (const CommandRow &row : Commands()) {
    if (row.console == nullptr) continue;
    std::string line = "  " + Synopsis(row);
    if (line.size() + 2 > kHelpColumn) {
      Say(line);
      line.clear();
    }
    line.resize(kHelpColumn, ' ');
    Say(line.append(row.help));
  }
  for (const char *text : kHelpAfter)
    Say(text);
  return true;
}

bool Console::Quit(const Invocation &) {
  done_ = true;
  return true;
}

bool Console::StartRun(const Invocation &args) {
  return Move(fqclient::MotionKind::Run, args);
}

bool Console::StartLoad(const Invocation &args) {
  return Move(fqclient::MotionKind::Load, args);
}

// A command of the controller that answers with a word (its row's call): a refusal is said.
bool Console::Command(const Invocation &args) {
  std::string what = args.word;
  for (const std::string &word : args.words)
    what += " " + word;
  Guarded([this, &args, &what] { Show(what, args.row->send(*client_, args)); });
  return true;
}

bool Console::Stop(const Invocation &args) {
  walk_.reset(); // a stop ends a goto too
  return Command(args);
}

bool Console::Release(const Invocation &args) {
  walk_.reset();
  return Command(args);
}

// ZERO, LIMIT and a start while a motion runs: refused here, since the controller's answer
// (BAD_COMMAND) would end the motion, or (BUSY_OR_BUTTON) use up an id for nothing.
bool Console::RefusedWhileMoving(const std::string &what) {
  const std::optional<fqclient::Status> &s = client_->LastStatus();
  const bool moving = client_->MotionActive() || walk_ || (s && s->Moving());
  if (!moving) return false;
  Fail("refused: " + what + ": a motion runs; wait for its end or stop it (nothing sent)");
  return true;
}

bool Console::Zero(const Invocation &args) {
  if (RefusedWhileMoving("zero")) return true;
  return Command(args);
}

bool Console::Limit(const Invocation &args) {
  const std::int64_t n = args.numbers[0];
  const std::string what = "limit " + args.words[0];
  if (RefusedWhileMoving(what)) return true;
  const std::optional<fqclient::Status> &s = client_->LastStatus();
  if (s && fqclient::kLimitSteps.Contains(n) && (s->position > n || s->position < -n)) {
    Fail("refused: " + what + ": the controller's position " + std::to_string(s->position) +
         " lies outside the travel limit -" + std::to_string(n) + ".." + std::to_string(n) +
         " (nothing sent)");
    return true;
  }
  return Command(args);
}

bool Console::Hello(const Invocation &) {
  Guarded([this] { client_->SayHello(); });
  return true;
}

bool Console::Status(const Invocation &) {
  Guarded([this] {
    std::istringstream block(StatusBlock(client_->RequestStatus(), connection_.units()));
    for (std::string l; std::getline(block, l);)
      Say(l);
  });
  return true;
}

// fq-sim's and fq-emu's button, when quill started them; a controller on a port has its own.
bool Console::Button(const Invocation &args) {
  if (connection_.program() == nullptr) {
    Fail("button " + args.text +
         ": the button is driven from the program that serves the controller: quill started "
         "none here (--sim, --emulator do); fq-sim --pty takes press, release and bounce in its "
         "own terminal (nothing sent)");
    return true;
  }
  Guarded([this, &args] { connection_.program()->SendWord(args.text); });
  return true;
}

bool Console::Move(fqclient::MotionKind kind, const Invocation &args) {
  const fqclient::MotionRequest r{kind, args.numbers[0], args.numbers[1], args.numbers[2],
                                  args.numbers[3]};
  if (RefusedWhileMoving(args.word)) return true;
  Guarded([this, &r] { client_->StartMotion(r); });
  return true;
}

bool Console::Goto(const Invocation &args) {
  return StartGoal(args, false);
}

bool Console::MoveBy(const Invocation &args) {
  return StartGoal(args, true);
}

// Planned from the last reported position; the walker starts each motion after the one
// before used up its steps (StepWalk).
bool Console::StartGoal(const Invocation &args, bool relative) {
  const std::string what = args.word + " " + args.words[0];
  if (RefusedWhileMoving(what)) return true;
  const std::optional<fqclient::Status> &s = client_->LastStatus();
  fqclient::MovePlan plan;
  try {
    if (!s) throw fqclient::Error("no status frame yet");
    plan = fqclient::PlanFrom(*s, args.steps, relative, connection_.moves());
  } catch (const fqclient::Error &e) {
    Fail("refused: " + what + ": " + e.what() + " (nothing sent)");
    return true;
  }
  Say(PlanText(plan, connection_.moves(), connection_.units()));
  connection_.Note(nlohmann::ordered_json::parse(PlanJson(plan)));
  walk_.emplace(*client_, plan);
  const std::size_t count = plan.motions.size();
  walk_->events().motionStarting = [this, count](std::size_t i, const fqclient::MotionRequest &m) {
    if (count > 1) Say(PlanStepText(i, count, m));
  };
  walk_->events().motionEnded = [this](std::size_t, const fqclient::MotionResult &r) {
    if (source_.recorder != nullptr && r.id != 0) {
      source_.recorder->Mark(r.reason, connection_.clock().NowMs());
    }
  };
  Guarded([this] { walk_->Start(); });
  StepWalk();
  return true;
}

// The walk goes on once the client has seen its motion end; its end is said once.
void Console::StepWalk() {
  ended_.reset(); // the walk's own motion: the walker reads its end from the client
  Guarded([this] { walk_->Continue(); });
  if (walk_->Active()) return;
  const fqclient::WalkResult walk = *walk_->Result();
  const std::int64_t origin = walk_->plan().origin;
  walk_.reset();
  connection_.Note(OutcomeNote(walk, origin));
  FinishWalk(walk, origin);
}

// Arrived is said; every other end but a stop by the user (and an error already shown) is a
// failure of the line.
void Console::FinishWalk(const fqclient::WalkResult &walk, std::int64_t origin) {
  const std::string at = fqclient::PositionText(walk.position - origin, connection_.units());
  switch (walk.outcome) {
    case fqclient::WalkOutcome::Arrived:
      Say("at " + at);
      return;
    case fqclient::WalkOutcome::Missed:
      Fail("not at the target: at " + at);
      return;
    case fqclient::WalkOutcome::Refused:
      FailRefused(*walk.last);
      return;
    case fqclient::WalkOutcome::Short:
      FailEnded(*walk.last);
      return;
    default:
      return;
  }
}

void Console::FailRefused(const fqclient::MotionResult &r) {
  const std::string cause = RefusalCause(r);
  Fail("refused: motion " + std::to_string(r.id) + ": " + ReasonText(r.reason) +
       (cause.empty() ? "" : " (" + cause + ")"));
}

void Console::FailEnded(const fqclient::MotionResult &r) {
  Fail("motion " + std::to_string(r.id) + " ended: " + ReasonText(r.reason) + " at " +
       fqclient::PositionText(fqclient::FromOrigin(r.status), connection_.units()));
}

// A motion's end, after the client's call that saw it: a refusal or an end short of its
// budgets is a failure. (A goto's motions end through its walker.)
void Console::OnMotionEnded() {
  const fqclient::MotionResult r = *ended_;
  ended_.reset();
  if (source_.recorder != nullptr && r.id != 0) {
    source_.recorder->Mark(r.reason, connection_.clock().NowMs());
  }
  connection_.Note(OutcomeNote(jog_ ? "jog" : "motion", r));
  if (r.outcome == fqclient::MotionOutcome::Refused) {
    FailRefused(r);
  } else if (r.outcome != fqclient::MotionOutcome::Cancelled && !fqclient::EndedOnBudget(r)) {
    FailEnded(r);
  }
}

// A batch file's pause: waits for Enter on the terminal quill runs in; a pipe has no one to
// press it, so there the line fails.
bool Console::Pause(const Invocation &args) {
  if (source_.kind == Source::Stdin && tty_) {
    Say("pause is for batch files; here the next line runs when you enter it");
    return true;
  }
  if (isatty(STDIN_FILENO) == 0) {
    Fail(
        "refused: pause: it waits for Enter on a terminal, and the input is not one (nothing "
        "to wait for)");
    return true;
  }
  Say((args.text.empty() ? std::string("paused") : args.text) + "  [Enter goes on, Ctrl-C ends]");
  tcflush(STDIN_FILENO, TCIFLUSH); // an Enter typed before the pause was shown does not end it
  paused_ = true;
  return true;
}

bool Console::Repeat(const Invocation &args) {
  Fail("refused: " + args.word + ": repeat N ... end is for batch files (quill batch FILE)");
  return true;
}

bool Console::Wait(const Invocation &args) {
  if (source_.kind == Source::Stdin && tty_) {
    Say("wait is for batch files and piped input; here the next line runs when you enter it");
    return true;
  }
  waitUntilMs_ = connection_.clock().NowMs() + args.numbers[0];
  return true;
}

// A refusal, named every time: the frames show no change when the word is the same.
void Console::Show(const std::string &what, const fqclient::CommandResult &result) {
  if (!result.accepted) Fail("refused: " + what + ": " + ReasonText(result.reason));
}

// Runs one step; a client error is shown and the session goes on, unless the port is gone.
// Runs one step; a client error is shown and the session goes on. A port that went away is
// waited for on a terminal; without one the session ends.
bool Console::Guarded(const std::function<void()> &step) {
  try {
    step();
    return true;
  } catch (const fqclient::TransportError &e) {
    Reconnect(e);
  } catch (const std::exception &e) {
    FailError(e.what());
  }
  return false;
}

void Console::Reconnect(const fqclient::TransportError &error) {
  Say(std::string("quill: ") + error.what());
  if (!tty_ || !connection_.CanReopen()) {
    status_ = kExitConnection;
    done_ = true;
    return;
  }
  const std::optional<fqclient::Status> &last = client_->LastStatus();
  if (client_->MotionActive() || walk_ || (last && last->Moving())) {
    Say("the motion under way is not resumed: without KEEPs the controller ends it within 750 ms");
  }
  walk_.reset();
  ended_.reset();
  typed_.reset();
  Say("waiting for " + connection_.path() + " to come back (Ctrl-C ends the console)");
  if (!connection_.Reopen(Interrupt_Flag())) {
    Interrupt_Clear();
    status_ = kExitConnection;
    done_ = true;
    return;
  }
  client_ = &connection_.client();
  InstallEvents();
  Say("reconnected to " + connection_.path());
}

int Console::Run() {
  active = this;
  if (source_.kind == Source::File && !ReadBatch()) return kExitUsage;
  Start();
  Guarded([this] { client_->WaitStatus(); });
  while (!done_) {
    if (Interrupt_Terminated()) {
      status_ = kExitInterrupted;
      break;
    }
    if (Interrupt_Flag().load()) OnInterrupt();
    if (resized != 0 && tty_) {
      resized = 0;
      SetUpRegion();
      if (jog_) {
        std::printf("\r\033[K%s", JogPrompt().c_str());
      } else {
        rl_resize_terminal();
        rl_forced_update_display();
      }
    }
    if (walk_) {
      StepWalk();
    } else if (ended_) {
      OnMotionEnded();
    }
    if (typed_ && connection_.clock().NowMs() >= typed_->untilMs) typed_.reset();
    if (!tty_ && !done_) NextLine();
    if (done_) break;
    const std::int64_t now = connection_.clock().NowMs();
    std::int64_t due = client_->NextDueMs();
    if (jog_) {
      due = std::min(due, jog_->hold.DueMs().value_or(due));
      due = std::min(due, jog_->keys.DueMs().value_or(due));
    }
    const std::int64_t wait = std::clamp<std::int64_t>(due - now, 0, kLongestWaitMs);
    const bool keys = (source_.kind == Source::Stdin && !inputEnded_) || paused_;
    pollfd fds[2] = {{keys ? STDIN_FILENO : -1, POLLIN, 0}, {client_->PollFd(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait)) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      if (paused_) {
        ReadEnter();
      } else if (jog_) {
        ReadJogKeys();
      } else {
        tty_ ? ReadKey() : ReadPiped();
      }
    }
    if (!done_) Guarded([this] { client_->Poll(); });
    if (jog_ && !done_) JogTick();
    DrawStatusLine();
  }
  if (jog_) LeaveJog();
  if (client_->MotionActive()) {
    Guarded([this] { client_->Stop(); });
  } else if (!tty_ && status_ == kExitOk) {
    Guarded([this] { client_->WaitStatus(); }); // the answer to the last line, if any
  }
  if (source_.kind == Source::File && source_.keepGoing && failures_ > 0) {
    Say(source_.path + ": " + std::to_string(failures_) +
        (failures_ == 1 ? " line failed" : " lines failed"));
  }
  Finish();
  active = nullptr;
  if (status_ == kExitOk && !tty_ && failures_ > 0) return kExitNotDone;
  return status_;
}

// ---- Jog mode ----

std::string Console::JogPrompt() const {
  return "jog " + fqclient::RateText(jog_->rateHz, connection_.units()) +
         " (arrows move while held, +/- rate, Esc or q leaves)> ";
}

// The keyboard's bytes go to the hold rule: libedit's handler is removed (it gives the
// terminal back as it found it), and the terminal hands over each key as it comes, without
// echo; Ctrl-C still interrupts.
bool Console::Jog(const Invocation &) {
  if (!tty_) {
    Fail("refused: jog: it reads the arrow keys of a terminal, and the input is not one");
    return true;
  }
  if (RefusedWhileMoving("jog")) return true;
  if (!client_->LastStatus()) {
    Fail("refused: jog: no status frame yet");
    return true;
  }
  rl_callback_handler_remove();
  JogMode mode;
  mode.rateHz = connection_.moves().rateHz;
  tcgetattr(STDIN_FILENO, &mode.saved);
  termios raw = mode.saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  jog_ = std::move(mode);
  std::printf("\r\033[K");
  Say("jog mode: a motion runs while its arrow key is held (right and up +, left and down -) "
      "and stops when it is let go; + and - double and halve the rate; any other key stops; "
      "Esc or q leaves");
  return true;
}

void Console::LeaveJog() {
  JogStop();
  tcsetattr(STDIN_FILENO, TCSANOW, &jog_->saved);
  jog_.reset();
  std::printf("\r\033[K");
  if (done_) return;
  rl_callback_handler_install(kPrompt, LineHandler);
  Say("jog mode left");
}

void Console::ReadJogKeys() {
  char buffer[256];
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    LeaveJog();
    done_ = true;
    return;
  }
  const std::int64_t now = connection_.clock().NowMs();
  for (const JogKey key :
       jog_->keys.Feed(std::string_view(buffer, static_cast<std::size_t>(got)), now)) {
    JogDo(jog_->hold.Key(key, now));
    if (!jog_) return;
  }
}

// The clock's turn: a lone Escape, a hold that lapsed.
void Console::JogTick() {
  const std::int64_t now = connection_.clock().NowMs();
  if (const std::optional<JogKey> key = jog_->keys.Tick(now)) {
    JogDo(jog_->hold.Key(*key, now));
    if (!jog_) return;
  }
  JogDo(jog_->hold.Tick(now));
}

void Console::JogDo(const JogStep &step) {
  if (step.kind == JogStep::Nothing) return;
  JogStop();
  switch (step.kind) {
    case JogStep::Start:
      JogStart(step.direction);
      break;
    case JogStep::Faster:
    case JogStep::Slower:
      jog_->rateHz = step.kind == JogStep::Faster
                         ? std::min(jog_->rateHz * 2, fqclient::kRunRateHz.high)
                         : std::max(jog_->rateHz / 2, fqclient::kRunRateHz.low);
      Say("jog rate " + fqclient::RateText(jog_->rateHz, connection_.units()));
      break;
    case JogStep::Leave:
      LeaveJog();
      break;
    default:
      break;
  }
}

void Console::JogStop() {
  if (client_->MotionActive()) Guarded([this] { client_->Stop(); });
}

// Towards the travel limit at most: the motion's step budget ends it there ("PULSE_LIMIT")
// before the controller's limit would; 30 s at most, as any motion.
void Console::JogStart(int direction) {
  const fqclient::Status &s = *client_->LastStatus();
  const std::int64_t room = direction > 0 ? s.limit - s.position : s.position + s.limit;
  if (room <= 0) {
    Say("at the travel limit: nothing sent");
    return;
  }
  const fqclient::MotionRequest request{fqclient::MotionKind::Run, direction, jog_->rateHz,
                                        std::min(room, fqclient::kSteps.high),
                                        fqclient::kDurationMs.high};
  Guarded([this, &request] { client_->StartMotion(request); });
}

int Console_Run(Connection &connection) {
  Console console(connection, Source{});
  return console.Run();
}

int Console_RunBatch(Connection &connection, const std::string &path, bool keepGoing,
                     Recorder &recorder) {
  Console console(connection, Source{Source::File, path, keepGoing, &recorder});
  return console.Run();
}

} // namespace quilltool
