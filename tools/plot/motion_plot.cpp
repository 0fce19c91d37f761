// Position and rate over time, drawn by gnuplot into a private directory, then moved in place.
#include "motion_plot.h"

#include <fcntl.h>
#include <gnuplot-iostream.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h> // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <utility>

namespace {

namespace fs = std::filesystem;

using Series = std::vector<std::pair<double, double>>;

constexpr const char *kMarkColour = "#c0392b";

// A directory of our own for gnuplot's picture and messages, removed afterwards. gnuplot only
// ever writes here, so the caller's path never appears in a gnuplot command.
class WorkDir {
 public:
  WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "fq-plot-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// A gnuplot that dies early must not take the caller with it: SIGPIPE is held back on this
// thread while we write to it, and one raised meanwhile is taken off the pending set.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeHold() {
    if (!wasPending_) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool wasPending_ = false;
};

// A gnuplot string literal of any text: single quotes doubled, control characters (which
// would end the command) shown as '?'.
std::string Quoted(const std::string &text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'') {
      out += "''";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out + "'";
}

const char *TerminalOf(PlotFormat format) {
  switch (format) {
    case PlotFormat::Png:
      return "set terminal pngcairo size 1000,680 font 'Sans,11' background rgb 'white'";
    case PlotFormat::Pdf:
      return "set terminal pdfcairo size 10in,6.8in font 'Sans,11' background rgb 'white'";
    default:
      return "set terminal svg size 1000,680 dynamic font 'Sans,12' background rgb 'white'";
  }
}

struct Range {
  double from;
  double to;
};

// The time axis in seconds, from 0 (or earlier) over every sample and mark and a little
// beyond, never of zero width.
Range TimeRange(const std::vector<MotionSample> &samples, const std::vector<PlotMark> &marks) {
  Range r{0.0, 0.0};
  for (const MotionSample &s : samples) {
    r.from = std::min(r.from, s.timeMs);
    r.to = std::max(r.to, s.timeMs);
  }
  for (const PlotMark &m : marks) {
    r.from = std::min(r.from, m.timeMs);
    r.to = std::max(r.to, m.timeMs);
  }
  r.to = std::max(r.to, r.from + 1.0);
  r.to += (r.to - r.from) * 0.03; // room after the last mark, which often ends the run
  return {r.from / 1000.0, r.to / 1000.0};
}

// Dashed lines across both panels; labels (upper panel only) staggered so that close marks
// stay readable, and kept inside the plot on the side of the mark with more room.
void SetMarks(Gnuplot &gp, const std::vector<PlotMark> &marks, Range range) {
  int tag = 1;
  for (const PlotMark &m : marks) {
    const double t = m.timeMs / 1000.0;
    const bool rightHalf = t > (range.from + range.to) / 2.0;
    const double height = 0.92 - 0.1 * static_cast<double>((tag - 1) % 4);
    gp << "set arrow " << tag << " from " << t << ", graph 0 to " << t
       << ", graph 1 nohead dashtype 2 linewidth 1.5 linecolor rgb '" << kMarkColour << "' front\n";
    gp << "set label " << tag << ' ' << Quoted(m.label) << " at " << t << ", graph " << height
       << (rightHalf ? " right offset -0.8,0" : " left offset 0.8,0") << " textcolor rgb '"
       << kMarkColour << "' noenhanced front\n";
    ++tag;
  }
}

void DrawPanels(Gnuplot &gp, const std::vector<MotionSample> &samples,
                const std::vector<PlotMark> &marks, Range range) {
  Series position;
  Series rate;
  for (const MotionSample &s : samples) {
    position.emplace_back(s.timeMs / 1000.0, static_cast<double>(s.position));
    rate.emplace_back(s.timeMs / 1000.0, static_cast<double>(s.currentHz));
  }
  gp << "set grid\nunset key\nset lmargin 12\nset rmargin 4\n";
  gp << "set xrange [" << range.from << ':' << range.to << "]\n";
  gp << "set format x ''\nset ylabel 'position (steps)'\n";
  SetMarks(gp, marks, range);
  gp << "plot '-' using 1:2 with linespoints pointtype 7 pointsize 0.4 linewidth 2 "
        "linecolor rgb '#1f5fa8'\n";
  gp.send1d(position);
  gp << "unset label\nset format x '%g'\nset xlabel 'time (s)'\nset xtics add ('0' 0)\n";
  gp << "set ylabel 'current rate (Hz)'\nset yrange [0:*]\n";
  gp << "plot '-' using 1:2 with steps linewidth 2 linecolor rgb '#2e8b57', "
        "'-' using 1:2 with points pointtype 7 pointsize 0.4 linecolor rgb '#2e8b57'\n";
  gp.send1d(rate);
  gp.send1d(rate);
  gp << "unset multiplot\nset output\n";
}

std::string FirstLineOf(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t^") != std::string::npos) return line;
  }
  return "no message from gnuplot";
}

// A picture gnuplot finished: an SVG with its closing tag, or a PNG with its signature.
bool LooksComplete(const std::string &path, PlotFormat format) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  std::string content(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(content.data(), static_cast<std::streamsize>(size));
  if (format == PlotFormat::Png) return content.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  if (format == PlotFormat::Pdf) {
    return content.rfind("%PDF-", 0) == 0 && content.find("%%EOF") != std::string::npos;
  }
  return content.find("</svg>") != std::string::npos;
}

bool Draw(const std::string &path, PlotFormat format, const std::vector<MotionSample> &samples,
          const std::vector<PlotMark> &marks, const std::string &title, std::string *error) {
  const WorkDir dir;
  if (dir.Path().empty() || dir.Path().find('\'') != std::string::npos) {
    *error = "cannot make a private directory for gnuplot";
    return false;
  }
  const std::string picture = dir.Path() + "/picture";
  const std::string messages = dir.Path() + "/gnuplot.err";
  {
    const SigpipeHold hold;
    Gnuplot gp("exec gnuplot >/dev/null 2>'" + messages + "'");
    gp << TerminalOf(format) << "\nset output " << Quoted(picture) << '\n';
    gp << "set multiplot layout 2,1 title " << Quoted(title) << " noenhanced\n";
    DrawPanels(gp, samples, marks, TimeRange(samples, marks));
  } // gnuplot has exited once its pipe is closed
  if (!LooksComplete(picture, format)) {
    *error = "gnuplot failed: " + FirstLineOf(messages);
    return false;
  }
  std::error_code ec;
  fs::copy_file(picture, path, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    return false;
  }
  return true;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

} // namespace

bool Plot_FormatOf(const std::string &path, PlotFormat *format, std::string *error) {
  const std::string extension = Lower(fs::path(path).extension().string());
  const std::pair<const char *, PlotFormat> known[] = {
      {".svg", PlotFormat::Svg}, {".png", PlotFormat::Png}, {".pdf", PlotFormat::Pdf}};
  for (const auto &[name, value] : known) {
    if (extension == name) {
      *format = value;
      return true;
    }
  }
  *error = path + ": " +
           (extension.empty() ? std::string("no extension") : "\"" + extension + "\" unknown") +
           "; the picture's format is chosen by .svg, .png or .pdf";
  return false;
}

bool Plot_CheckWritable(const std::string &path, std::string *error) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      *error = "cannot write " + path + ": not a plain file";
      return false;
    }
    if (access(path.c_str(), W_OK) == 0) return true;
  } else {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
      return true;
    }
  }
  *error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

bool Plot_Write(const std::string &path, PlotFormat format,
                const std::vector<MotionSample> &samples, const std::vector<PlotMark> &marks,
                const std::string &title, std::string *error) {
  if (samples.empty()) {
    *error = "no samples to draw";
    return false;
  }
  try {
    return Draw(path, format, samples, marks, title, error);
  } catch (const std::exception &e) {
    *error = std::string("cannot run gnuplot: ") + e.what();
    return false;
  }
}

bool Plot_WriteSvg(const std::string &path, const std::vector<MotionSample> &samples,
                   const std::string &endReason, const std::string &title, std::string *error) {
  if (samples.empty()) {
    *error = "no samples to draw";
    return false;
  }
  return Plot_Write(path, PlotFormat::Svg, samples, {{samples.back().timeMs, endReason}}, title,
                    error);
}
