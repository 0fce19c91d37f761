// Tests of the motion plot module: the picture gnuplot draws, text taken literally, and
// failures reported instead of ending the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "motion_plot.h"

namespace {

namespace fs = std::filesystem;

class PlotTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("fq_plot_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // A 400-step motion as status frames would show it: 100 ms apart, ramping up.
  static std::vector<MotionSample> Motion() {
    std::vector<MotionSample> samples;
    for (int i = 0; i <= 10; ++i)
      samples.push_back({100.0 * i, 4L * i * i, 25UL + 80UL * static_cast<unsigned long>(i)});
    return samples;
  }

  fs::path dir_;
};

TEST_F(PlotTest, SvgShowsBothPanelsAndTheEndReasonOnce) {
  std::string error;
  ASSERT_TRUE(Plot_WriteSvg(Path("run.svg"), Motion(), "PULSE_LIMIT", "quill run", &error))
      << error;
  const std::string svg = Read(Path("run.svg"));
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_NE(svg.find(">quill run<"), std::string::npos);
  EXPECT_NE(svg.find(">position (steps)<"), std::string::npos);
  EXPECT_NE(svg.find(">current rate (Hz)<"), std::string::npos);
  // Underscores are not taken as subscripts: the word is there whole, once.
  const std::size_t at = svg.find(">PULSE_LIMIT<");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(svg.find(">PULSE_LIMIT<", at + 1), std::string::npos);
}

// Quotes and line ends in the text could end gnuplot's string and start a command of the
// caller's choosing; they are shown instead, and the picture is still drawn.
TEST_F(PlotTest, TextCannotBecomeAGnuplotCommand) {
  const std::string marker = Path("touched");
  const std::string title = "a'b\nsystem 'touch " + marker + "'\n";
  std::string error;
  ASSERT_TRUE(Plot_WriteSvg(Path("odd name's.svg"), Motion(), "it's\nsystem 'touch " + marker + "'",
                            title, &error))
      << error;
  EXPECT_FALSE(fs::exists(marker));
  const std::string svg = Read(Path("odd name's.svg"));
  EXPECT_NE(svg.find("<text>a'b?system 'touch " + marker + "'?</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text>it's?system 'touch " + marker + "'</text>"), std::string::npos);
}

TEST_F(PlotTest, PngByFormat) {
  std::string error;
  ASSERT_TRUE(Plot_Write(Path("run.png"), PlotFormat::Png, Motion(),
                         {{300.0, "BUTTON_STOP"}, {900.0, "STOPPED"}}, "two marks", &error))
      << error;
  EXPECT_EQ(Read(Path("run.png")).rfind("\x89PNG\r\n\x1a\n", 0), 0U);
}

TEST_F(PlotTest, FailuresAreReported) {
  std::string error;
  EXPECT_FALSE(Plot_WriteSvg(Path("none.svg"), {}, "STOPPED", "empty", &error));
  EXPECT_EQ(error, "no samples to draw");
  EXPECT_FALSE(Plot_WriteSvg(Path("no/such/dir/run.svg"), Motion(), "STOPPED", "t", &error));
  EXPECT_EQ(error.rfind("cannot write " + Path("no/such/dir/run.svg"), 0), 0U) << error;
}

// The format comes from the extension alone; anything else is refused by name.
TEST_F(PlotTest, FormatByExtension) {
  const std::pair<const char *, PlotFormat> known[] = {
      {"a.svg", PlotFormat::Svg}, {"dir.png/a.PNG", PlotFormat::Png}, {"a.b.pdf", PlotFormat::Pdf}};
  for (const auto &[path, want] : known) {
    PlotFormat format = PlotFormat::Svg;
    std::string error;
    EXPECT_TRUE(Plot_FormatOf(path, &format, &error)) << path << ": " << error;
    EXPECT_EQ(format, want) << path;
  }
  for (const char *path : {"a.jpg", "a", "a.svg/", "png", "a.svgz"}) {
    PlotFormat format = PlotFormat::Svg;
    std::string error;
    EXPECT_FALSE(Plot_FormatOf(path, &format, &error)) << path;
    EXPECT_NE(error.find(".svg, .png or .pdf"), std::string::npos) << error;
  }
}

// Checked before a run; the check leaves nothing behind and keeps an existing file.
TEST_F(PlotTest, WritableCheckedWithoutATrace) {
  std::string error;
  EXPECT_TRUE(Plot_CheckWritable(Path("new.svg"), &error)) << error;
  EXPECT_FALSE(fs::exists(Path("new.svg")));
  std::ofstream(Path("old.svg")) << "kept";
  EXPECT_TRUE(Plot_CheckWritable(Path("old.svg"), &error)) << error;
  EXPECT_EQ(Read(Path("old.svg")), "kept");
  EXPECT_FALSE(Plot_CheckWritable(Path("no/such/dir/a.svg"), &error));
  EXPECT_EQ(error, "cannot write " + Path("no/such/dir/a.svg") + ": No such file or directory");
  EXPECT_FALSE(Plot_CheckWritable(dir_.string(), &error));
}

// The rate is held from one sample to the next (an abrupt stop is a vertical drop) and the
// time axis starts at 0 with its label, however late the first sample came.
TEST_F(PlotTest, RateAsStepsAndTimeZeroLabelled) {
  std::vector<MotionSample> late;
  for (const MotionSample &s : Motion())
    late.push_back({s.timeMs + 250.0, s.position, s.currentHz});
  late.push_back({late.back().timeMs + 100.0, late.back().position, 0});
  std::string error;
  ASSERT_TRUE(Plot_Write(Path("steps.svg"), PlotFormat::Svg, late, {}, "t", &error)) << error;
  const std::string svg = Read(Path("steps.svg"));
  // Tick labels: " 0" on the value axes (right-aligned), "0" then "0.1" on the time axis.
  EXPECT_NE(svg.find(">0</tspan></text>"), std::string::npos) << "no label at time 0";
  // The rate's line: every segment along an axis, the last one the drop to 0.
  const std::size_t line = svg.find("<path stroke='rgb( 46, 139,  87)'  d='M");
  ASSERT_NE(line, std::string::npos);
  std::istringstream path(svg.substr(line + 40, svg.find('\'', line + 40) - line - 40));
  std::vector<std::pair<std::string, std::string>> points; // as written: "M12.5,600.0"
  for (std::string point; path >> point && point.size() > 1;) {
    const std::size_t comma = point.find(',');
    points.emplace_back(point.substr(1, comma - 1), point.substr(comma + 1));
  }
  ASSERT_GE(points.size(), 2 * late.size() - 1);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const bool alongAnAxis =
        points[i].first == points[i - 1].first || points[i].second == points[i - 1].second;
    EXPECT_TRUE(alongAnAxis) << "a sloped segment at point " << i;
  }
  const auto &[lastX, lastY] = points.back();
  const auto &[beforeX, beforeY] = points[points.size() - 2];
  EXPECT_EQ(lastX, beforeX);
  EXPECT_GT(std::stod(lastY), std::stod(beforeY))
      << "the last segment is not the drop to 0"; // SVG y grows down
}

// With no gnuplot to run, writing to its pipe raises SIGPIPE; a caller that keeps the default
// action must get an error, not be ended.
TEST_F(PlotTest, MissingGnuplotIsAnErrorNotASignal) {
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(setenv("PATH", dir_.c_str(), 1), 0);
  std::vector<MotionSample> many = Motion();
  for (int i = 0; i < 20000; ++i) // more than a pipe holds
    many.push_back({1000.0 + i, 400, 0});
  std::string error;
  EXPECT_FALSE(Plot_WriteSvg(Path("run.svg"), many, "PULSE_LIMIT", "t", &error));
  EXPECT_EQ(error.rfind("gnuplot failed", 0), 0U) << error;
  EXPECT_FALSE(fs::exists(Path("run.svg")));
}

} // namespace
