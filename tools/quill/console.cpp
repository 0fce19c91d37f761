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

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "actions.h"
#include "errors.h"
#include "interrupt.h"
#include "numbers.h"
#include "report.h"
#include "text.h"

namespace quilltool {

namespace {

constexpr const char kPrompt[] = "quill> ";
constexpr std::int64_t kLongestWaitMs = 100; // the stale-status check runs at least this often

// What `help` says before and after the shortcuts' own lines.
constexpr const char *kHelpBefore[] = {
    "Lines in capitals go to the controller as typed (e.g. RUN 5 1 800 400 5000, STATUS).",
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

bool ParseInt(const std::string &text, std::int64_t &value) {
  const std::optional<std::int32_t> number = fqclient::ParseNumber(text);
  if (number) value = *number;
  return number.has_value();
}

// What of a status frame is worth a line of its own when it changes.
std::string EventKey(const fqclient::Status &s) {
  return std::string(fqclient::ModeName(s.mode)) + s.reason + std::to_string(s.last) + "/" +
         std::to_string(s.limit) + "/" + std::to_string(s.origin);
}

class Console {
 public:
  explicit Console(Connection &connection)
      : connection_(connection),
        client_(connection.client()),
        tty_(isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {}

  int Run();
  void OnLine(char *line);

  // The shortcuts' handlers (kShortcuts below). Each gets the words of the line, the
  // shortcut first, and returns false when they are not usable (a usage error, nothing sent).
  bool Help(const std::vector<std::string> &words);
  bool Quit(const std::vector<std::string> &words);
  bool StartRun(const std::vector<std::string> &words);
  bool StartLoad(const std::vector<std::string> &words);
  bool Stop(const std::vector<std::string> &words);
  bool Release(const std::vector<std::string> &words);
  bool Zero(const std::vector<std::string> &words);
  bool Limit(const std::vector<std::string> &words);
  bool Hello(const std::vector<std::string> &words);
  bool Status(const std::vector<std::string> &words);
  bool Button(const std::vector<std::string> &words);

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
  bool Shortcut(const std::vector<std::string> &words);
  bool Move(fqclient::MotionKind kind, const std::vector<std::string> &words);
  void Show(const fqclient::CommandResult &result);
  bool Guarded(const std::function<void()> &step);

  Connection &connection_;
  fqclient::Client &client_;
  bool tty_;
  bool done_ = false;
  int status_ = kExitOk;
  std::string shownStatus_;
  std::string lastEvent_;
  std::optional<std::string> entered_; // a line completed by the last key
  std::string piped_;                  // input without a terminal, not yet a whole line
  int rows_ = 24;
  int columns_ = 80;
};

// One console shortcut. The table of them alone drives dispatch, usage errors, `help` and Tab
// completion: a new shortcut is one row and its handler.
struct ShortcutRow {
  std::string_view word;  // as typed
  std::size_t arguments;  // words that must follow it; with 0, any that follow are ignored
  std::string_view usage; // the arguments as `help` and a usage error show them
  std::string_view help;  // its line in `help`
  bool (Console::*handler)(const std::vector<std::string> &words);
};

constexpr std::array kShortcuts{
    ShortcutRow{"run", 4, "DIR RATE STEPS MS", "RUN with a fresh id (DIR 1 or -1), kept alive",
                &Console::StartRun},
    ShortcutRow{"load", 4, "DIR RATE STEPS MS", "LOAD with a fresh id, kept alive",
                &Console::StartLoad},
    ShortcutRow{"stop", 0, "", "STOP: stop and hold", &Console::Stop},
    ShortcutRow{"release", 0, "", "RELEASE: de-energise the driver", &Console::Release},
    ShortcutRow{"zero", 0, "", "ZERO: the present position becomes the origin", &Console::Zero},
    ShortcutRow{"limit", 1, "N", "LIMIT: the travel limit, N steps either side of 0",
                &Console::Limit},
    ShortcutRow{"hello", 0, "", "HELLO: the controller's hello frame", &Console::Hello},
    ShortcutRow{"status", 0, "", "the controller's state, field by field", &Console::Status},
    ShortcutRow{"button", 1, "press|release|bounce (with --sim or --emulator)",
                "the stop button of fq-sim or fq-emu", &Console::Button},
    ShortcutRow{"help", 0, "", "this list", &Console::Help},
    ShortcutRow{"quit", 0, "", "end the console (a running motion is stopped first)",
                &Console::Quit},
    ShortcutRow{"exit", 0, "", "the same as quit", &Console::Quit},
};

// The row of a shortcut word, or nullptr when the word is no shortcut.
const ShortcutRow *FindShortcut(std::string_view word) {
  const auto row = std::ranges::find(kShortcuts, word, &ShortcutRow::word);
  return row == kShortcuts.end() ? nullptr : &*row;
}

// "word arguments", as `help` and a usage error show a shortcut.
std::string Synopsis(const ShortcutRow &row) {
  std::string text(row.word);
  if (!row.usage.empty()) text.append(" ").append(row.usage);
  return text;
}

// Tab completion: the shortcut words that begin with what is typed, at the start of the
// line only. libedit calls this with state 0 first, then again for each further match; each
// match is a copy libedit frees.
char *NextShortcutMatch(const char *typed, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  const std::string_view prefix(typed);
  while (next < kShortcuts.size()) {
    const std::string_view word = kShortcuts[next++].word;
    if (word.starts_with(prefix)) return strdup(std::string(word).c_str());
  }
  return nullptr;
}

char **CompleteShortcut(const char *typed, int start, int) {
  rl_attempted_completion_over = 1; // no file names in their place
  return start == 0 ? rl_completion_matches(typed, NextShortcutMatch) : nullptr;
}

Console *active = nullptr;

void LineHandler(char *line) {
  active->OnLine(line);
}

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

void Console::Start() {
  client_.SetCancelFlag(&Interrupt_Flag());
  client_.events().frame = [this](std::string_view, const fqclient::Frame &f) { OnFrame(f); };
  client_.events().motionStarted = [this](std::uint32_t id) {
    Say("motion " + std::to_string(id) + " runs; quill keeps its lease (stop or Ctrl-C stops it)");
  };
  client_.events().staleRetry = [this](std::uint32_t stale, std::uint32_t fresh) {
    Say("id " + std::to_string(stale) + " was stale (the stop button raised \"last\"); sent " +
        "again as id " + std::to_string(fresh));
  };
  if (tty_) {
    signal(SIGWINCH, OnResize);
    std::printf("\n");
    SetUpRegion();
  }
  if (tty_) {
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = CompleteShortcut;
    rl_callback_handler_install(kPrompt, LineHandler);
  }
  Say("type help for the shortcuts; Ctrl-D ends");
}

void Console::Finish() {
  if (tty_) {
    rl_callback_handler_remove();
    std::printf("\033[r\033[%d;1H\n", rows_);
  }
  std::fflush(stdout);
}

// A line above the prompt: the input line is cleared, the text printed, the prompt and
// what the user has typed so far drawn again below it.
void Console::Say(const std::string &text) {
  if (tty_) {
    std::printf("\r\033[K%s\n", text.c_str());
    rl_forced_update_display();
  } else {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
}

void Console::DrawStatusLine() {
  if (!tty_ || !client_.LastStatus()) return;
  std::string line = StatusLine(*client_.LastStatus(), connection_.units());
  if (client_.MotionActive()) line += "  [lease kept]";
  const std::int64_t silentMs = connection_.clock().NowMs() - client_.LastStatusMs();
  if (silentMs > fqclient::kStatusBoundMs) {
    line = "[no frame for " + std::to_string(silentMs / 1000) + "." +
           std::to_string(silentMs % 1000 / 100) + " s]  " + line;
  }
  if (line == shownStatus_) return;
  shownStatus_ = line;
  if (static_cast<int>(line.size()) >= columns_)
    line.resize(static_cast<std::size_t>(columns_ - 1));
  std::printf("\0337\033[1;1H\033[2K\033[7m%s\033[0m\0338", line.c_str());
  std::fflush(stdout);
}

void Console::OnFrame(const fqclient::Frame &frame) {
  if (const fqclient::Hello *hello = std::get_if<fqclient::Hello>(&frame)) {
    Say("hello: " + HelloText(*hello));
    return;
  }
  const fqclient::Status &s = std::get<fqclient::Status>(frame);
  const std::string key = EventKey(s);
  if (key != lastEvent_) {
    lastEvent_ = key;
    Say(std::string(fqclient::ModeName(s.mode)) + "  " + ReasonText(s.reason) + "  (position " +
        std::to_string(s.position) + ", last " + std::to_string(s.last) + ")");
  }
  DrawStatusLine();
}

// Ctrl-C: stops a motion if one runs, else clears the line being typed (without a terminal
// it ends the session).
void Console::OnInterrupt() {
  Interrupt_Clear();
  if (client_.MotionActive()) {
    Guarded([this] { client_.Stop(); });
    if (tty_) return;
  }
  if (!tty_) { // no line to clear: the session ends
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
void Console::ReadPiped() {
  char buffer[512];
  const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    done_ = true;
    return;
  }
  piped_.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t end = piped_.find('\n'); end != std::string::npos && !done_;
       end = piped_.find('\n')) {
    const std::string line = piped_.substr(0, end);
    piped_.erase(0, end + 1);
    Say(std::string(kPrompt) + line);
    Handle(line);
  }
}

void Console::Handle(const std::string &line) {
  const std::vector<std::string> words = fqclient::Words(line);
  if (words.empty()) return;
  if (Shortcut(words)) return;
  Guarded([this, &line] { client_.SendTyped(line); });
}

bool Console::Shortcut(const std::vector<std::string> &words) {
  const ShortcutRow *row = FindShortcut(words[0]);
  if (row == nullptr) return false;
  const bool arityFits = row->arguments == 0 || words.size() == row->arguments + 1;
  if (!arityFits || !(this->*row->handler)(words)) Say("usage: " + Synopsis(*row));
  return true;
}

bool Console::Help(const std::vector<std::string> &) {
  for (const char *text : kHelpBefore)
    Say(text);
  // Two columns; a synopsis too wide for the first has its help line below it.
  constexpr std::size_t kHelpColumn = 26;
  for (const ShortcutRow &row : kShortcuts) {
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

bool Console::Quit(const std::vector<std::string> &) {
  done_ = true;
  return true;
}

bool Console::StartRun(const std::vector<std::string> &words) {
  return Move(fqclient::MotionKind::Run, words);
}

bool Console::StartLoad(const std::vector<std::string> &words) {
  return Move(fqclient::MotionKind::Load, words);
}

bool Console::Stop(const std::vector<std::string> &) {
  Guarded([this] { Show(client_.Stop()); });
  return true;
}

bool Console::Release(const std::vector<std::string> &) {
  Guarded([this] { Show(client_.Release()); });
  return true;
}

bool Console::Zero(const std::vector<std::string> &) {
  Guarded([this] { Show(client_.Zero()); });
  return true;
}

bool Console::Limit(const std::vector<std::string> &words) {
  std::int64_t n = 0;
  if (!ParseInt(words[1], n)) return false;
  Guarded([this, n] { Show(client_.Limit(n)); });
  return true;
}

bool Console::Hello(const std::vector<std::string> &) {
  Guarded([this] { client_.SayHello(); });
  return true;
}

bool Console::Status(const std::vector<std::string> &) {
  Guarded([this] {
    std::istringstream block(StatusBlock(client_.RequestStatus(), connection_.units()));
    for (std::string l; std::getline(block, l);)
      Say(l);
  });
  return true;
}

bool Console::Button(const std::vector<std::string> &words) {
  if (connection_.program() == nullptr) return false;
  Guarded([this, &words] { connection_.program()->SendWord(words[1]); });
  return true;
}

bool Console::Move(fqclient::MotionKind kind, const std::vector<std::string> &words) {
  fqclient::MotionRequest r;
  r.kind = kind;
  if (!ParseInt(words[1], r.direction) || !ParseInt(words[2], r.rateHz) ||
      !ParseInt(words[3], r.steps) || !ParseInt(words[4], r.durationMs)) {
    return false;
  }
  Guarded([this, &r] { client_.StartMotion(r); });
  return true;
}

// Results the frames have not already shown as a change.
void Console::Show(const fqclient::CommandResult &result) {
  if (!result.accepted) Say("refused: " + ReasonText(result.reason));
}

// Runs one step; a client error is shown and the session goes on, unless the port is gone.
bool Console::Guarded(const std::function<void()> &step) {
  try {
    step();
    return true;
  } catch (const fqclient::TransportError &e) {
    Say(std::string("quill: ") + e.what());
    status_ = kExitConnection;
    done_ = true;
  } catch (const std::exception &e) {
    Say(std::string("quill: ") + e.what());
  }
  return false;
}

int Console::Run() {
  active = this;
  Start();
  Guarded([this] { client_.WaitStatus(); });
  while (!done_) {
    if (Interrupt_Terminated()) {
      status_ = kExitInterrupted;
      break;
    }
    if (Interrupt_Flag().load()) OnInterrupt();
    if (resized != 0 && tty_) {
      resized = 0;
      rl_resize_terminal();
      SetUpRegion();
      rl_forced_update_display();
    }
    const std::int64_t now = connection_.clock().NowMs();
    const std::int64_t wait =
        std::clamp<std::int64_t>(client_.NextDueMs() - now, 0, kLongestWaitMs);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {client_.PollFd(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait)) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      tty_ ? ReadKey() : ReadPiped();
    }
    if (!done_) Guarded([this] { client_.Poll(); });
    DrawStatusLine();
  }
  if (client_.MotionActive()) {
    Guarded([this] { client_.Stop(); });
  } else if (!tty_ && status_ == kExitOk) {
    Guarded([this] { client_.WaitStatus(); }); // the answer to the last line, if any
  }
  Finish();
  active = nullptr;
  return status_;
}

} // namespace

int Console_Run(Connection &connection) {
  Console console(connection);
  return console.Run();
}

} // namespace quilltool
