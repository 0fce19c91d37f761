// quill's one-shot commands: hello, status, watch, run/load, stop, release, zero, limit.
#include "actions.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "errors.h"
#include "interrupt.h"
#include "plan_walk.h"
#include "planning.h"
#include "report.h"
#include "text.h"
#include "usb_ports.h"

namespace quilltool {

namespace {

// Only the terminal form of the progress line uses this width; line-by-line output passes 0 to
// ProgressText instead.
constexpr int kBarWidth = 30;

// PrintInPlace sets this when it leaves text on the line; Print and EndInPlace clear it, since
// both end the line with a newline.
bool lineInPlace = false; // the terminal's last line was written in place and not ended

// The raw text of every frame, kept for --json output.
struct FrameTap {
  // Overwritten by each frame event, so it holds the newest frame's text; a command reads it right
  // after its client call returns.
  std::string lastLine;
  explicit FrameTap(fqclient::Client &client, bool print) {
    client.events().frame = [this, print](std::string_view line, const fqclient::Frame &) {
      lastLine = fqclient::Printable(line);
      if (print) Print(lastLine);
    };
  }
};

// Frames shown as they come until Ctrl-C: in place on a terminal, a line per change otherwise.
void WatchFrames(Connection &connection, const OutputStyle &style, std::string &shown,
                 Recorder &recorder) {
  fqclient::Client &client = connection.client();
  client.SetCancelFlag(&Interrupt_Flag());
  FrameTap tap(client, style.json);
  while (!Interrupt_Flag().load()) {
    const std::optional<fqclient::Frame> frame =
        client.ReadFrame(connection.clock().NowMs() + fqclient::kStatusBoundMs);
    // An empty result has two causes: after Ctrl-C the loop ends quietly, while silence up to the
    // deadline is raised as a timeout.
    if (!frame) {
      if (Interrupt_Flag().load()) break;
      throw fqclient::TimeoutError(fqclient::TimeoutError::Kind::Status, fqclient::kStatusBoundMs,
                                   "no status frame within 500 ms");
    }
    // Recording comes before the JSON check below, so statuses reach the recorder in both output
    // styles.
    if (const fqclient::Status *s = std::get_if<fqclient::Status>(&*frame)) {
      recorder.Frame(*s, connection.clock().NowMs());
    }
    // The tap has already printed this frame's raw line.
    if (style.json) continue;
    if (const fqclient::Hello *hello = std::get_if<fqclient::Hello>(&*frame)) {
      if (style.tty) PrintInPlace("");
      Print("hello: " + HelloText(*hello));
      continue;
    }
    const std::string line = StatusLine(std::get<fqclient::Status>(*frame), connection.units(),
                                        style.tty ? LineWidth() : 0);
    // On a terminal each status redraws the line, even when unchanged; elsewhere a status whose
    // text equals the last one shown is dropped, so a resting controller doesn't fill a log.
    if (style.tty) {
      PrintInPlace(line);
    } else if (line != shown) {
      Print(line);
    }
    shown = line;
  }
}

} // namespace

// Adds its newline after whatever is on the current line, so callers that have drawn in place
// erase that first with PrintInPlace(""). The flush makes each line reach a pipe at once.
void Print(const std::string &line) {
  lineInPlace = false;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Usable columns of the terminal, or 0 when stdout is not a terminal or reports fewer than 2
// columns; PrintInPlace takes 0 as "don't cut". An 80-column terminal gives 79.
std::size_t LineWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 0;
  return size.ws_col - 1U; // the last column would wrap on some terminals
}

// Rewrites the current terminal line, cut at a word to the terminal's width so it never wraps.
void PrintInPlace(std::string line) {
  if (const std::size_t width = LineWidth(); width > 0) line = CutAtWord(line, width);
  // The carriage return goes back to the first column and ESC[K erases to the end of the line, so
  // a shorter text leaves no tail of a longer one. An empty line therefore just erases, and leaves
  // nothing for EndInPlace to end.
  std::fputs(("\r\033[K" + line).c_str(), stdout);
  std::fflush(stdout);
  lineInPlace = !line.empty();
}

// Does nothing unless text is still standing in place, so a repeated call adds no blank line.
void EndInPlace() {
  if (!lineInPlace) return;
  lineInPlace = false;
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

std::string ResultText(const fqclient::MotionResult &r) {
  // Id 0 means no motion was sent, so there is no motion number or position to report.
  if (r.id == 0) return "interrupted before the motion was sent";
  const std::string where = "motion " + std::to_string(r.id) + ", position " +
                            std::to_string(fqclient::FromOrigin(r.status));
  switch (r.outcome) {
    case fqclient::MotionOutcome::Refused:
      return "refused: " + ReasonText(r.reason) + " (" + where + ")";
    case fqclient::MotionOutcome::Cancelled:
      return "interrupted: " + ReasonText(r.reason) + " (" + where + ")";
    default:
      return ReasonText(r.reason) + " (" + where + ")";
  }
}

// The budget test comes first and decides alone: a result that ended on its budget exits with
// success whatever its outcome. Of the rest, a cancelled motion gets the interrupted code, and
// others, refusals included, count as not done.
int MotionExit(const fqclient::MotionResult &r) {
  if (fqclient::EndedOnBudget(r)) return kExitOk;
  return r.outcome == fqclient::MotionOutcome::Cancelled ? kExitInterrupted : kExitNotDone;
}

// Progress, retries and starts as they come: a bar in place on a terminal, lines otherwise.
void ShowMotion(fqclient::Client &client, const OutputStyle &style,
                const std::optional<fqclient::Units> &units) {
  // JSON output needs just the retry event here, because Action_Move's frame handler already
  // prints the raw frames.
  if (style.json) {
    client.events().staleRetry = [](std::uint32_t stale, std::uint32_t fresh) {
      Print(RetryJson(stale, fresh));
    };
    return;
  }
  client.events().staleRetry = [&style](std::uint32_t stale, std::uint32_t fresh) {
    // Erases the bar so the message starts on a clean line; the next progress event draws it
    // again.
    if (style.tty) PrintInPlace("");
    Print("id " + std::to_string(stale) + " was stale (the stop button raised \"last\"); sent " +
          "again as id " + std::to_string(fresh));
  };
  client.events().motionStarted = [&style](std::uint32_t id) {
    if (style.tty) PrintInPlace("");
    Print("motion " + std::to_string(id) + " started; quill keeps its lease");
  };
  client.events().progress = [&client, &style, &units](const fqclient::Progress &p) {
    // Until a first status has arrived there is no origin to subtract, so 0 is used.
    const std::int64_t origin = client.LastStatus() ? client.LastStatus()->origin : 0;
    if (style.tty) {
      PrintInPlace(ProgressText(p, kBarWidth, origin, units));
    } else {
      Print(ProgressText(p, 0, origin, units));
    }
  };
}

int Action_List(const OutputStyle &style) {
  const std::vector<fqclient::PortInfo> ports = fqclient::ListPorts();
  for (const fqclient::PortInfo &port : ports)
    Print(style.json ? PortJson(port) : fqclient::PortLine(port));
  // Finding no ports is not a failure: the exit code stays kExitOk, and JSON output is simply
  // empty.
  if (ports.empty() && !style.json) {
    Print(
        "no serial ports found (is the board plugged in? the pseudo-terminals of fq-sim "
        "--pty and fq-emu are not listed)");
  }
  return kExitOk;
}

// A status frame first: it shows the controller listening. A board that has only just
// started (fq-emu starts the emulator when the port is opened) drops bytes until its UART is
// set up, and a HELLO lost that way would look like a controller that never answers.
int Action_Hello(Connection &connection, const OutputStyle &style) {
  // Set up before the exchange, because lastLine is filled only by frame events; the HELLO's text
  // replaces that of the status waited for first.
  FrameTap tap(connection.client(), false);
  connection.client().WaitStatus();
  const fqclient::Hello hello = connection.client().SayHello();
  Print(style.json ? tap.lastLine : HelloText(hello));
  return kExitOk;
}

int Action_Status(Connection &connection, const OutputStyle &style) {
  FrameTap tap(connection.client(), false);
  const fqclient::Status status = connection.client().RequestStatus();
  if (style.json) {
    Print(tap.lastLine);
  } else {
    std::fputs(StatusBlock(status, connection.units()).c_str(), stdout);
  }
  return kExitOk;
}

// The outer loop survives a lost port: WatchFrames runs until Ctrl-C or an exception, and a
// transport error leads to a reopen and another round if the connection allows it, otherwise it is
// passed on.
int Action_Watch(Connection &connection, const OutputStyle &style, Recorder &recorder) {
  std::string shown;
  while (!Interrupt_Flag().load()) {
    try {
      WatchFrames(connection, style, shown, recorder);
    } catch (const fqclient::TransportError &e) {
      if (!connection.CanReopen()) throw;
      if (style.tty && !style.json) PrintInPlace("");
      Print(style.json ? PortJson("port_gone", connection.path(), e.what())
                       : std::string(e.what()) + "; waiting for " + connection.path() +
                             " to come back (Ctrl-C ends)");
      // A failed reopen ends the watch normally, with kExitOk.
      if (!connection.Reopen(Interrupt_Flag())) break;
      Print(style.json ? PortJson("reconnected", connection.path(), "")
                       : "reconnected to " + connection.path());
      // Forgetting the last line makes the first status after a reconnect print even if it reads
      // the same as before.
      shown.clear();
    }
  }
  if (style.tty && !style.json) Print("");
  return kExitOk;
}

int Action_Move(Connection &connection, const OutputStyle &style,
                const fqclient::MotionRequest &request, Recorder &recorder) {
  fqclient::Client &client = connection.client();
  client.SetCancelFlag(&Interrupt_Flag());
  // Handlers are installed before Move, which reports through them while it runs. This one takes
  // the place of a FrameTap because statuses must also reach the recorder.
  client.events().frame = [&](std::string_view line, const fqclient::Frame &frame) {
    if (style.json) Print(fqclient::Printable(line));
    if (const fqclient::Status *s = std::get_if<fqclient::Status>(&frame)) {
      recorder.Frame(*s, connection.clock().NowMs());
    }
  };
  ShowMotion(client, style, connection.units());
  if (Interrupt_Flag().load()) return kExitInterrupted; // Ctrl-C while connecting: no start
  const fqclient::MotionResult result = client.Move(request);
  // Without a motion sent there is no end to mark and no title to give; the note below is still
  // made.
  if (result.id != 0) {
    recorder.Mark(result.reason, connection.clock().NowMs());
    recorder.SetTitle(fqclient::MotionLine(result.id, request) + " -> " + result.reason);
  }
  connection.Note(OutcomeNote(fqclient::KindWord(request.kind), result));
  if (style.tty && !style.json) PrintInPlace("");
  Print(style.json ? MotionResultJson(result) : ResultText(result));
  return MotionExit(result);
}

// The caller's send picks the command; the rest is shared. JSON output is two lines, the last raw
// frame and then the result, and a refusal shows in the exit code in either style.
int Action_Command(Connection &connection, const OutputStyle &style, const std::string &name,
                   const std::function<fqclient::CommandResult(fqclient::Client &)> &send) {
  FrameTap tap(connection.client(), false);
  const fqclient::CommandResult result = send(connection.client());
  if (style.json) {
    Print(tap.lastLine);
    Print(CommandResultJson(name, result));
  } else {
    Print((result.accepted ? "" : "refused: ") + ReasonText(result.reason) + " (id " +
          std::to_string(result.id) + ")");
  }
  return result.accepted ? kExitOk : kExitNotDone;
}

} // namespace quilltool
