// Pictures of a motion: position and current rate over time, with its stop reason marked.
//
// Drawn by gnuplot (the gnuplot binary must be on PATH) through gnuplot-iostream. Position is
// drawn in the upper panel, the current rate in the lower one, both over the same time axis;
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

enum class PlotFormat { Svg, Png };

// One motion: the samples up to and including the one that reported its end, endReason
// marked at the time of the last sample. False with *error set if nothing could be drawn.
bool Plot_WriteSvg(const std::string &path, const std::vector<MotionSample> &samples,
                   const std::string &endReason, const std::string &title, std::string *error);

// Any run: marks at their own times (none is fine), as SVG or PNG.
bool Plot_Write(const std::string &path, PlotFormat format,
                const std::vector<MotionSample> &samples, const std::vector<PlotMark> &marks,
                const std::string &title, std::string *error);
