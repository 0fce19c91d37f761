// What a command keeps beside its output: --csv, a row for each status frame, and --plot,
// the position and the rate over time with the end word of each motion marked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "motion_plot.h"
#include "units.h"

namespace quilltool {

struct RecordOptions {
  std::string csv;  // --csv FILE
  std::string plot; // --plot FILE (.svg, .png, .pdf)
};

// One CSV field as RFC 4180 writes it: in double quotes, with each quote doubled, when it
// holds a comma, a quote, a carriage return or a line feed; as it is otherwise.
std::string CsvField(const std::string &text);

// The header row: host_time,mode,position,position_<unit>,rate,current,remaining,motion,last,
// reason (no unit column without a unit), ended by CRLF as RFC 4180 ends records.
std::string CsvHeader(const std::optional<fqclient::Units> &units);
// One status frame: the host's wall clock (UTC, ISO 8601 to the millisecond), the frame's
// values, the position counted from the origin (as quill shows it) and in the unit.
std::string CsvRow(const std::string &hostTime, const fqclient::Status &status,
                   const std::optional<fqclient::Units> &units);

class Recorder {
 public:
  // Records nothing.
  Recorder() = default;
  // Before anything is sent: the plot's format and folder are checked (ArgumentError,
  // FileError) and the CSV file is created with its header (FileError), so that a run is
  // never lost to a path that was wrong from the start.
  Recorder(const RecordOptions &options, const std::optional<fqclient::Units> &units);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  bool Plotting() const { return !options_.plot.empty(); }
  // A status frame received at nowMs (any clock: the plot's time axis starts at the first).
  void Frame(const fqclient::Status &status, std::int64_t nowMs);
  // A word marked on the plot at nowMs (a motion's end).
  void Mark(const std::string &label, std::int64_t nowMs);
  // The plot's title, in place of the one Finish is given ("RUN 1 1 800 400 5000 ->
  // PULSE_LIMIT": what was sent, known only once it was).
  void SetTitle(const std::string &title) { title_ = title; }
  // Draws the plot, if one was asked for, and closes the CSV file. Empty when all went well,
  // else what went wrong (the CSV stops at the first write that fails).
  std::string Finish(const std::string &title);

 private:
  double Since(std::int64_t nowMs);

  RecordOptions options_;
  std::optional<fqclient::Units> units_;
  std::FILE *csv_ = nullptr;
  std::string failure_;
  std::string title_;
  std::optional<std::int64_t> startMs_;
  std::vector<MotionSample> samples_;
  std::vector<PlotMark> marks_;
};

} // namespace quilltool
