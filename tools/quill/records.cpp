// --csv and --plot: the frames of a command kept as a table and as a picture.
#include "records.h"

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "line_log.h"
#include "planning.h"

namespace quilltool {

// For example, a field holding a"b comes out as "a""b", while plain text is returned untouched.
std::string CsvField(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

namespace {

// The comma depends on the row already holding text, so the first field must not be empty, or the
// separator after it would be lost. Both callers begin with a field that has text: the column name
// host_time, or the wall-clock time.
std::string Row(const std::vector<std::string> &fields) {
  std::string row;
  for (const std::string &field : fields)
    row += (row.empty() ? "" : ",") + CsvField(field);
  return row + "\r\n";
}

} // namespace

// The column order here and the field order in CsvRow must change together, including the unit
// column, which both add on the same condition.
std::string CsvHeader(const std::optional<fqclient::Units> &units) {
  std::vector<std::string> names{"host_time", "mode", "position"};
  if (units) names.push_back("position_" + units->name);
  for (const char *name : {"rate", "current", "remaining", "motion", "last", "reason"})
    names.emplace_back(name);
  return Row(names);
}

std::string CsvRow(const std::string &hostTime, const fqclient::Status &s,
                   const std::optional<fqclient::Units> &units) {
  const std::int64_t position = fqclient::FromOrigin(s);
  std::vector<std::string> fields{hostTime, std::string(fqclient::ModeName(s.mode)),
                                  std::to_string(position)};
  if (units) fields.push_back(fqclient::InUnitsValue(position, *units));
  // Same order as the names in CsvHeader; a swap here would put values under the wrong heading
  // without any error.
  for (const std::uint32_t value : {s.rate, s.current, s.remaining, s.motion, s.last})
    fields.push_back(std::to_string(value));
  fields.push_back(s.reason);
  return Row(fields);
}

Recorder::Recorder(const RecordOptions &options, const std::optional<fqclient::Units> &units)
    : options_(options), units_(units) {
  if (!options_.plot.empty()) {
    PlotFormat format = PlotFormat::Svg;
    std::string error;
    // The plot's checks come before the CSV is opened, because opening it empties an existing
    // file: a wrong plot path leaves an older CSV as it was.
    if (!Plot_FormatOf(options_.plot, &format, &error)) {
      throw fqclient::ArgumentError("--plot " + error);
    }
    if (!Plot_CheckWritable(options_.plot, &error)) throw fqclient::FileError("--plot: " + error);
  }
  if (options_.csv.empty()) return;
  // Binary mode keeps the CRLF written by Row unchanged, and "e" closes the file in any program
  // this process goes on to execute.
  csv_ = std::fopen(options_.csv.c_str(), "wbe");
  if (csv_ == nullptr) {
    throw fqclient::FileError("--csv: cannot write " + options_.csv + ": " + std::strerror(errno));
  }
  const std::string header = CsvHeader(units_);
  // Without the flush the header could sit in the buffer and a full disk would show only later.
  if (std::fputs(header.c_str(), csv_) < 0 || std::fflush(csv_) != 0) {
    throw fqclient::FileError("--csv: cannot write " + options_.csv + ": " + std::strerror(errno));
  }
}

// Closes the file when a command ends without Finish, for instance by an exception; Finish clears
// the pointer, so it is not closed twice.
Recorder::~Recorder() {
  if (csv_ != nullptr) std::fclose(csv_);
}

// Frames and marks share one start, set by whichever comes first: after a first call at 5000, a
// call at 5250 gives 250. Callers must therefore use the same clock for both.
double Recorder::Since(std::int64_t nowMs) {
  if (!startMs_) startMs_ = nowMs;
  return static_cast<double>(nowMs - *startMs_);
}

// Each row is flushed as it is written: a run cut short (Ctrl-C, a lost port) keeps its rows.
void Recorder::Frame(const fqclient::Status &status, std::int64_t nowMs) {
  const double timeMs = Since(nowMs);
  // Sampled before the CSV checks, so a failed CSV write does not cut the plot short.
  if (Plotting()) samples_.push_back({timeMs, fqclient::FromOrigin(status), status.current});
  if (csv_ == nullptr || !failure_.empty()) return;
  const std::string row = CsvRow(fqclient::WallClockText(), status, units_);
  if (std::fputs(row.c_str(), csv_) < 0 || std::fflush(csv_) != 0) {
    // Kept rather than thrown, so that a running motion is not abandoned for a file error; Finish
    // hands it back.
    failure_ = "--csv: cannot write " + options_.csv + ": " + std::strerror(errno);
  }
}

void Recorder::Mark(const std::string &label, std::int64_t nowMs) {
  if (Plotting()) marks_.push_back({Since(nowMs), label});
}

std::string Recorder::Finish(const std::string &title) {
  // The close runs whatever happened before, and its own error is kept only if no earlier one
  // explains the loss.
  if (csv_ != nullptr && std::fclose(csv_) != 0 && failure_.empty()) {
    failure_ = "--csv: cannot write " + options_.csv + ": " + std::strerror(errno);
  }
  csv_ = nullptr;
  // With no status frame received there is nothing to draw, and no plot file is written.
  if (!Plotting() || samples_.empty()) return failure_;
  PlotFormat format = PlotFormat::Svg;
  std::string error;
  if (!Plot_FormatOf(options_.plot, &format, &error) ||
      !Plot_Write(options_.plot, format, samples_, marks_, title_.empty() ? title : title_,
                  &error)) {
    return (failure_.empty() ? "" : failure_ + "; ") + "cannot draw " + options_.plot + ": " +
           error;
  }
  return failure_;
}

} // namespace quilltool
