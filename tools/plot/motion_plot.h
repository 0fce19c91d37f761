// Pictures of a motion: position and current rate over time, with its stop reason marked.
//
// Drawn by gnuplot (the gnuplot binary must be on PATH) through gnuplot-iostream. Position is
// drawn in the upper panel, the current rate in the lower one as steps (each sample's rate
// held to the next, so an abrupt stop shows as a vertical drop, not as a slope that would look
// like a deceleration), both over the same time axis, which always shows time 0;
// each mark is a dashed vertical line across both panels, labelled with its word. Text is
// taken literally (no gnuplot markup), so reason words such as PULSE_LIMIT print as they are.
#pragma once

#include <string>
#include <vector>

struct MotionSample {
  double timeMs;           // when the sample was taken (e.g. a status frame's arrival)
  long position;           // steps
  unsigned long currentHz; // rate in use
};

struct PlotMark {
  double timeMs;
  std::string label;
};

enum class PlotFormat { Svg, Png, Pdf };

// The format a path's extension names (.svg, .png, .pdf, in any case); false with *error
// naming the extension and the known ones otherwise.
bool Plot_FormatOf(const std::string &path, PlotFormat *format, std::string *error);

// Whether a picture can be written at path (its folder exists and takes a new file, or the
// file exists and may be overwritten), checked before a run so that a run is never lost to
// a path that was wrong from the start. Nothing is left behind. False with *error set.
bool Plot_CheckWritable(const std::string &path, std::string *error);

// One motion: the samples up to and including the one that reported its end, endReason
// marked at the time of the last sample. False with *error set if nothing could be drawn.
bool Plot_WriteSvg(const std::string &path, const std::vector<MotionSample> &samples,
                   const std::string &endReason, const std::string &title, std::string *error);

// Any run: marks at their own times (none is fine), in the given format.
bool Plot_Write(const std::string &path, PlotFormat format,
                const std::vector<MotionSample> &samples, const std::vector<PlotMark> &marks,
                const std::string &title, std::string *error);
