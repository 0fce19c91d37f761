// Motion planning: the time estimate pulse by pulse (checked by hand on short motions, by the
// documented pulse rates on long ones, and against the firmware on the virtual board), the
// computed budget, the most steps one motion may take, and goto/move plans, long ones split.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "client.h"
#include "client_links.h"
#include "errors.h"
#include "planning.h"
#include "units.h"
#include "virtual_board.h"

namespace {

using fqclient::MotionKind;
using fqclient::MotionRequest;
using fqclient::MoveSettings;
using testsupport::CaseName;

// Every case table below: shown by its name rather than as bytes.
template <typename Case>
requires requires(const Case &c) {
  c.name;
}
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

struct TimeCase {
  const char *name;
  std::int64_t rateHz;
  std::int64_t steps;
  std::int64_t us; // worked out by hand: 10 ms to the first pulse, 12 us high, 1e6/rate after
};

class MotionTime : public testing::TestWithParam<TimeCase> {};

TEST_P(MotionTime, FollowsTheRampPulseByPulse) {
  EXPECT_EQ(fqclient::MotionTimeUs(GetParam().rateHz, GetParam().steps), GetParam().us);
}

INSTANTIATE_TEST_SUITE_P(
    Short, MotionTime,
    testing::Values(TimeCase{"NoSteps", 800, 0, 0}, TimeCase{"OnePulse", 800, 1, 10012},
                    // 25 Hz does not ramp: 40000 us between a falling and the next rising edge
                    TimeCase{"ThreeAt25Hz", 25, 3, 10012 + 2 * 40012},
                    // below 25 Hz the motion starts and stays at its own rate
                    TimeCase{"TwoAt10Hz", 10, 2, 10012 + 100012},
                    // 10 ms after acceptance the rate has gained 10 Hz: 35 Hz, not yet 2000
                    TimeCase{"SecondPulseRamping", 2000, 2, 10012 + 1000000 / 35 + 12},
                    // 26 Hz is reached within the first millisecond and held
                    TimeCase{"RampCappedAtTheRate", 26, 2, 10012 + 1000000 / 26 + 12}),
    CaseName<TimeCase>);

// Once the ramp is done, a pulse takes the interval plus its high time: about 792 pulses a
// second at 800 Hz and 1953 at 2000 Hz, as the controller's documentation says.
TEST(MotionTime, PulseRateAfterTheRampIsBelowTheRate) {
  for (const auto &[rateHz, perSecond] : {std::pair{800, 792}, std::pair{2000, 1953}}) {
    const std::int64_t thousandUs =
        fqclient::MotionTimeUs(rateHz, 12000) - fqclient::MotionTimeUs(rateHz, 11000);
    EXPECT_EQ(1000LL * 1000000 / thousandUs, perSecond) << rateHz << " Hz";
  }
}

// The computed budget: the estimate, a quarter more, 100 ms more, at most 30 s.
TEST(TimeBudget, EstimatePlusTheMarginWithinOneMotionsBudget) {
  EXPECT_EQ(fqclient::TimeBudgetMs(800, 1), 113);                   // 10.012 ms -> 12.515 ms
  EXPECT_EQ(fqclient::TimeBudgetMs(25, 3), 213);                    // 90.036 ms -> 112.545 ms
  EXPECT_EQ(fqclient::TimeBudgetMs(1, 20000), 30000);               // hours at 1 Hz: capped
  EXPECT_GT(fqclient::TimeBudgetMs(800, 2000), 1250 * 2000 / 1000); // above the bare interval
}

struct MostCase {
  const char *name;
  std::int64_t rateHz;
  std::optional<std::int64_t> budgetMs;
  std::int64_t steps;
};

class MostSteps : public testing::TestWithParam<MostCase> {};

TEST_P(MostSteps, OneMotionTakesNoMore) {
  EXPECT_EQ(fqclient::MaxStepsPerMotion(GetParam().rateHz, GetParam().budgetMs), GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, MostSteps,
    testing::Values(
        // 2000 Hz does 20000 steps in about 11 s: the step budget is what limits
        MostCase{"StepBudgetAt2000Hz", 2000, std::nullopt, 20000},
        // 4 pulses at 25 Hz end at 130.048 ms: 163 + 100 ms fits 300; a 5th (313 ms) does not
        MostCase{"GivenBudgetAt25Hz", 25, 300, 4},
        // not even one pulse fits 100 ms with the margin, but a motion takes at least one
        MostCase{"AtLeastOne", 25, 100, 1},
        // 30 s less the margin is 23.92 s: 10.012 ms, then 40.012 ms a pulse: 598 pulses
        MostCase{"TimeBudgetAt25Hz", 25, std::nullopt, 598}),
    CaseName<MostCase>);

// At 800 Hz 20000 steps take about 25.5 s, over 30 s with the margin: the most steps is the
// last count whose budget still fits.
TEST(MostSteps, TimeBudgetDecidesAt800Hz) {
  const std::int64_t most = fqclient::MaxStepsPerMotion(800, std::nullopt);
  EXPECT_LT(most, 20000);
  const auto budgetMs = [](std::int64_t steps) {
    return (fqclient::MotionTimeUs(800, steps) * 5 + 3999) / 4000 + 100;
  };
  EXPECT_LE(budgetMs(most), 30000);
  EXPECT_GT(budgetMs(most + 1), 30000);
}

struct PlanCase {
  const char *name;
  std::int64_t position;
  std::int64_t limit;
  std::int64_t target;
  MoveSettings settings;
  std::vector<std::int64_t> steps; // signed: the direction of each motion
  std::optional<std::int64_t> budgetMs;
};

class Plan : public testing::TestWithParam<PlanCase> {};

// Each plan: the motions asked for, each valid on the wire, ending exactly at the target.
TEST_P(Plan, ReachesTheTargetWithinEachMotionsBudgets) {
  const PlanCase &c = GetParam();
  const fqclient::MovePlan plan = fqclient::PlanGoto(c.position, c.limit, c.target, c.settings);
  EXPECT_EQ(plan.from, c.position);
  EXPECT_EQ(plan.to, c.target);
  std::vector<std::int64_t> steps;
  std::int64_t at = c.position;
  for (const MotionRequest &m : plan.motions) {
    EXPECT_NO_THROW(fqclient::ValidateMotion(m));
    EXPECT_EQ(m.kind, MotionKind::Run);
    EXPECT_EQ(m.rateHz, c.settings.rateHz);
    EXPECT_EQ(m.durationMs, c.budgetMs.value_or(fqclient::TimeBudgetMs(m.rateHz, m.steps)));
    steps.push_back(m.direction * m.steps);
    at += m.direction * m.steps;
  }
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(at, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, Plan,
    testing::Values(PlanCase{"Forward", 0, 2000, 500, {800, {}}, {500}, {}},
                    PlanCase{"Backward", 500, 2000, -100, {800, {}}, {-600}, {}},
                    PlanCase{"AlreadyThere", 37, 2000, 37, {800, {}}, {}, {}},
                    PlanCase{"OntoTheLimit", 0, 2000, -2000, {2000, {}}, {-2000}, {}},
                    // 40000 steps: two motions at the step budget
                    PlanCase{
                        "TwoFullMotions", -20000, 20000, 20000, {2000, {}}, {20000, 20000}, {}},
                    // 39999: as even as whole steps go, the first one longer
                    PlanCase{"EvenSplit", 20000, 20000, -19999, {2000, {}}, {-20000, -19999}, {}},
                    // at 800 Hz the 30 s budget splits 20000 steps in two
                    PlanCase{"SplitByTime", 0, 20000, 20000, {800, {}}, {10000, 10000}, {}},
                    // a given budget is each motion's, and 4 pulses at 25 Hz fit 300 ms
                    PlanCase{"GivenBudget", 0, 2000, 10, {25, 300}, {4, 3, 3}, 300}),
    CaseName<PlanCase>);

TEST(Plan, TargetOutsideTheTravelLimitIsRefused) {
  for (const std::int64_t target : {2001LL, -2001LL, 2147483647LL, -2147483648LL}) {
    try {
      fqclient::PlanGoto(0, 2000, target, {800, {}});
      ADD_FAILURE() << target << " planned";
    } catch (const fqclient::PlanRefused &e) {
      EXPECT_EQ(std::string(e.what()), "target " + std::to_string(target) +
                                           " steps lies outside the travel limit -2000..2000");
    }
  }
  // A distance is measured from the reported position.
  EXPECT_THROW(fqclient::PlanMove(1500, 2000, 501, {800, {}}), fqclient::PlanRefused);
  EXPECT_EQ(fqclient::PlanMove(1500, 2000, -3500, {800, {}}).to, -2000);
}

TEST(Plan, RateOrBudgetOutOfRangeIsAnArgumentError) {
  for (const MoveSettings &s : {MoveSettings{0, {}}, MoveSettings{2001, {}}, MoveSettings{800, 99},
                                MoveSettings{800, 30001}}) {
    EXPECT_THROW(fqclient::PlanGoto(0, 2000, 10, s), fqclient::ArgumentError);
  }
}

// The estimate against the firmware on the virtual board: from acceptance (10 ms before
// the first rising edge) to the last falling edge, within half a percent, and the motion
// ends on its step budget within the computed time budget.
struct BoardCase {
  const char *name;
  std::int64_t rateHz;
  std::int64_t steps;
};

class MotionTimeOnBoard : public testing::TestWithParam<BoardCase> {};

TEST_P(MotionTimeOnBoard, EstimateMatchesTheFirmware) {
  const auto [name, rateHz, steps] = GetParam();
  vb::Boot();
  clienttest::BoardLink link;
  fqclient::Client client(link, link.clock);
  const fqclient::MotionResult result =
      client.Move({MotionKind::Run, 1, rateHz, steps, fqclient::TimeBudgetMs(rateHz, steps)});
  ASSERT_EQ(result.reason, "PULSE_LIMIT");
  std::vector<std::uint64_t> rising;
  std::uint64_t lastFall = 0;
  for (const vb::Edge &e : vb::Edges()) {
    if (e.pin != vb::Pin::Step) continue;
    if (e.level == 1) rising.push_back(e.cycle);
    if (e.level == 0) lastFall = e.cycle;
  }
  ASSERT_EQ(rising.size(), static_cast<std::size_t>(steps));
  const std::uint64_t cyclesPerUs = vb::CyclesPerMs() / 1000;
  const auto actualUs =
      static_cast<std::int64_t>((lastFall - rising.front()) / cyclesPerUs) + 10000;
  const std::int64_t estimateUs = fqclient::MotionTimeUs(rateHz, steps);
  EXPECT_NEAR(static_cast<double>(actualUs), static_cast<double>(estimateUs),
              static_cast<double>(estimateUs) * 0.005);
}

INSTANTIATE_TEST_SUITE_P(Rates, MotionTimeOnBoard,
                         testing::Values(BoardCase{"Ramp800Hz", 800, 400},
                                         BoardCase{"Long2000Hz", 2000, 2000},
                                         BoardCase{"Flat25Hz", 25, 12}, BoardCase{"Slow7Hz", 7, 3}),
                         CaseName<BoardCase>);

struct DistanceCase {
  const char *name;
  const char *text;
  std::optional<fqclient::Units> units;
  std::optional<std::int64_t> steps; // none: refused
  const char *why = "";              // part of the refusal
};

const fqclient::Units kMm{"mm", {80, 0}};
const fqclient::Units kDeg{"deg", {88889, 4}}; // 200 steps x 16 microsteps per 360 degrees

class Distance : public testing::TestWithParam<DistanceCase> {};

TEST_P(Distance, ReadInStepsOrTheControllersUnit) {
  const DistanceCase &c = GetParam();
  if (c.steps) {
    EXPECT_EQ(fqclient::ReadDistance(c.text, c.units), *c.steps);
    return;
  }
  try {
    const std::int64_t steps = fqclient::ReadDistance(c.text, c.units);
    ADD_FAILURE() << c.text << " read as " << steps;
  } catch (const fqclient::ArgumentError &e) {
    EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind(std::string("'") + c.text + "'", 0), 0U) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Typed, Distance,
    testing::Values(
        DistanceCase{"Steps", "1000", {}, 1000}, DistanceCase{"LeadingZeros", "-0040", kMm, -40},
        DistanceCase{"OctalLooking", "010", {}, 10}, DistanceCase{"Plus", "+5", {}, 5},
        DistanceCase{"MinusZero", "-0", {}, 0}, DistanceCase{"StepsNamed", "1000steps", {}, 1000},
        DistanceCase{"Millimetres", "12.5mm", kMm, 1000},
        DistanceCase{"NegativeMm", "-3mm", kMm, -240}, DistanceCase{"NoWholePart", ".5mm", kMm, 40},
        DistanceCase{"NoWholeNegative", "-.5mm", kMm, -40},
        DistanceCase{"WholeWithZeros", "010.5mm", kMm, 840},
        DistanceCase{"ExactStep", "0.0125mm", kMm, 1},
        DistanceCase{"HalfAwayFromZero", "0.00625mm", kMm, 1},
        DistanceCase{"HalfAwayNegative", "-0.00625mm", kMm, -1},
        DistanceCase{"DegreesRounded", "90deg", kDeg, 800},
        DistanceCase{"Hex", "0x10", {}, {}, "unknown unit 'x10'"},
        DistanceCase{"Exponent", "1e3", {}, {}, "exponents are not accepted"},
        DistanceCase{"FractionOfAStep", "1.5", kMm, {}, "steps are whole"},
        DistanceCase{"PastTheWire", "2147483648", {}, {}, "steps are whole"},
        DistanceCase{"OtherUnit", "3mm", kDeg, {}, "measured in deg, not mm"},
        DistanceCase{"NoUnitSet", "3mm", {}, {}, "no unit is set"},
        DistanceCase{"AnotherUnit", "3in", kMm, {}, "measured in mm, not in"},
        DistanceCase{"NotAUnitName", "3mm2", kMm, {}, "unknown unit 'mm2' (mm)"},
        DistanceCase{"AUnitOfAnyName", "0.25ml", fqclient::Units{"ml", {3200, 0}}, 800},
        // a unit whose name starts with e is no exponent
        DistanceCase{"UnitLikeAnExponent", "2em", fqclient::Units{"em", {10, 0}}, 20},
        DistanceCase{"UnitAlone", "mm", kMm, {}, "expected a decimal number"},
        DistanceCase{"PointAlone", "5.mm", kMm, {}, "expected a decimal number"},
        DistanceCase{"TwoPoints", "1.2.3mm", kMm, {}, "expected a decimal number"},
        DistanceCase{"TwoSigns", "--5mm", kMm, {}, "expected a decimal number"},
        DistanceCase{"Empty", "", {}, {}, "steps are whole"},
        DistanceCase{"TooFar", "30000000mm", kMm, {}, "beyond 2147483647 steps"}),
    CaseName<DistanceCase>);

// The table every front end converts by (tests/scenarios/unit_conversions.json).
nlohmann::json UnitTable() {
  std::ifstream file(FQ_UNIT_CONVERSIONS);
  return nlohmann::json::parse(file);
}

fqclient::Units UnitsOf(const nlohmann::json &c) {
  const std::optional<fqclient::Decimal> perUnit =
      fqclient::ReadDecimal(c.at("steps_per_unit").get<std::string>());
  EXPECT_TRUE(perUnit.has_value()) << c.dump();
  return {c.at("unit").get<std::string>(), perUnit.value_or(fqclient::Decimal{1, 0})};
}

TEST(UnitConversions, ReadExactlyWithHalvesAwayFromZero) {
  const nlohmann::json table = UnitTable();
  for (const nlohmann::json &c : table.at("read")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string text = c.at("value").get<std::string>() + c.at("unit").get<std::string>();
    if (c.value("refused", false)) {
      EXPECT_THROW(fqclient::ReadDistance(text, UnitsOf(c)), fqclient::ArgumentError);
    } else {
      EXPECT_EQ(fqclient::ReadDistance(text, UnitsOf(c)), c.at("steps").get<std::int64_t>());
    }
  }
}

TEST(UnitConversions, ShownToThreeDecimalsWithHalvesAwayFromZero) {
  const nlohmann::json table = UnitTable();
  for (const nlohmann::json &c : table.at("shown")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(fqclient::InUnits(c.at("steps").get<std::int64_t>(), UnitsOf(c)),
              c.at("text").get<std::string>());
  }
}

struct DecimalCase {
  const char *name;
  const char *text;
  std::optional<fqclient::Decimal> value; // none: not a decimal
};

class DecimalText : public testing::TestWithParam<DecimalCase> {};

// A config's numbers as TOML writes them, kept exact; what needs more than 18 digits is none.
TEST_P(DecimalText, ReadAsWritten) {
  EXPECT_EQ(fqclient::ReadDecimal(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Config, DecimalText,
    testing::Values(DecimalCase{"Whole", "80", fqclient::Decimal{80, 0}},
                    DecimalCase{"Fraction", "0.3", fqclient::Decimal{3, 1}},
                    DecimalCase{"Signed", "+8.8889", fqclient::Decimal{88889, 4}},
                    DecimalCase{"Negative", "-1.5", fqclient::Decimal{-15, 1}},
                    DecimalCase{"Underscores", "1_000.5", fqclient::Decimal{10005, 1}},
                    DecimalCase{"Exponent", "8e1", fqclient::Decimal{80, 0}},
                    DecimalCase{"NegativeExponent", "1.25E-2", fqclient::Decimal{125, 4}},
                    DecimalCase{"EighteenDigits", "0.123456789012345678",
                                fqclient::Decimal{123456789012345678, 18}},
                    DecimalCase{"NineteenDigits", "1.123456789012345678", std::nullopt},
                    DecimalCase{"Infinity", "inf", std::nullopt},
                    DecimalCase{"NoWholePart", ".5", std::nullopt},
                    DecimalCase{"PointAlone", "5.", std::nullopt},
                    DecimalCase{"Empty", "", std::nullopt}),
    CaseName<DecimalCase>);

struct RateCase {
  const char *name;
  const char *text;
  std::optional<fqclient::Units> units;
  std::optional<std::int64_t> hz; // none: refused
  const char *why = "";
};

class RateText : public testing::TestWithParam<RateCase> {};

// Hz stays as it was (the controller's number rule); the unit per second is rounded to
// whole Hz as a distance is to whole steps.
TEST_P(RateText, ReadInHzOrTheUnitPerSecond) {
  const RateCase &c = GetParam();
  if (c.hz) {
    EXPECT_EQ(fqclient::ReadRate(c.text, c.units), *c.hz);
    return;
  }
  try {
    fqclient::ReadRate(c.text, c.units);
    ADD_FAILURE() << c.text << " read";
  } catch (const fqclient::ArgumentError &e) {
    EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Typed, RateText,
    testing::Values(RateCase{"Hz", "800", {}, 800}, RateCase{"HzNamed", "800Hz", kMm, 800},
                    RateCase{"LeadingZeros", "0800", {}, 800},
                    RateCase{"PerSecond", "10mm/s", kMm, 800},
                    RateCase{"StepsPerSecond", "400steps/s", {}, 400},
                    RateCase{"RoundedToWholeHz", "0.00625mm/s", kMm, 1},
                    RateCase{"PerSecondWithoutUnit", "10/s", kMm, {}, "needs its unit"},
                    RateCase{"UnitWithoutPerSecond", "10mm", kMm, {}, "a rate is whole Hz"},
                    RateCase{"NoUnitSet", "10mm/s", {}, {}, "no unit is set"},
                    RateCase{"OtherUnit", "10deg/s", kMm, {}, "measured in mm, not deg"},
                    RateCase{"FractionOfAHz", "1.5", kMm, {}, "a rate is whole Hz"}),
    CaseName<RateCase>);

TEST(Units, AnyNameOfLetters) {
  for (const char *name : {"mm", "ml", "ul", "deg", "rev", "in", "Turns", "abcdefghijkl"})
    EXPECT_TRUE(fqclient::IsUnitName(name)) << name;
  for (const char *name : {"", "steps", "step", "Hz", "hz", "mm2", "m/s", "µl", "abcdefghijklm"})
    EXPECT_FALSE(fqclient::IsUnitName(name)) << name;
}

TEST(UnitConversions, RatesToWholeHzWithinARunsRange) {
  const nlohmann::json table = UnitTable();
  for (const nlohmann::json &c : table.at("rates")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string text =
        c.at("value").get<std::string>() + c.at("unit").get<std::string>() + "/s";
    const std::int64_t hz = fqclient::ReadRate(text, UnitsOf(c));
    if (c.value("refused", false)) {
      EXPECT_FALSE(fqclient::kRunRateHz.Contains(hz)) << hz;
    } else {
      EXPECT_EQ(hz, c.at("hz").get<std::int64_t>());
    }
  }
  for (const nlohmann::json &c : table.at("rates_shown")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(fqclient::RateInUnits(c.at("hz").get<std::int64_t>(), UnitsOf(c)),
              c.at("text").get<std::string>());
  }
}

TEST(UnitConversions, LimitsToStepsWithinTheControllersRange) {
  const nlohmann::json table = UnitTable();
  for (const nlohmann::json &c : table.at("limits")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::int64_t steps = fqclient::ReadDistance(
        c.at("value").get<std::string>() + c.at("unit").get<std::string>(), UnitsOf(c));
    if (c.value("refused", false)) {
      EXPECT_FALSE(fqclient::kLimitSteps.Contains(steps)) << steps;
    } else {
      EXPECT_EQ(steps, c.at("steps").get<std::int64_t>());
    }
  }
}

fqclient::Status StateAt(std::int32_t position, std::int32_t origin, std::int32_t limit) {
  fqclient::Status s;
  s.mode = fqclient::Mode::Hold;
  s.position = position;
  s.origin = origin;
  s.limit = limit;
  return s;
}

// What is shown is what goto takes: positions from the origin, the travel limit still
// around the controller's 0.
TEST(Origin, GotoTakesPositionsFromTheOrigin) {
  const fqclient::Status s = StateAt(300, 300, 2000);
  EXPECT_EQ(fqclient::FromOrigin(s), 0);
  const fqclient::MovePlan back = fqclient::PlanFrom(StateAt(450, 300, 2000), 0, false, {800, {}});
  EXPECT_EQ(back.to, 300);
  EXPECT_EQ(back.origin, 300);
  ASSERT_EQ(back.motions.size(), 1U);
  EXPECT_EQ(back.motions[0].direction * back.motions[0].steps, -150);
  EXPECT_EQ(fqclient::PlanFrom(s, -100, false, {800, {}}).to, 200);
  // a distance is the same from any origin
  EXPECT_EQ(fqclient::PlanFrom(s, -100, true, {800, {}}).to, 200);
  // from the origin at 300 the axis may go -2300..1700
  EXPECT_EQ(fqclient::PlanFrom(s, 1700, false, {800, {}}).to, 2000);
  try {
    fqclient::PlanFrom(s, 1701, false, {800, {}});
    ADD_FAILURE() << "planned past the limit";
  } catch (const fqclient::PlanRefused &e) {
    EXPECT_EQ(std::string(e.what()),
              "target 1701 steps from the origin lies outside the travel limit -2000..2000 "
              "around the controller's 0: from the origin at 300 the axis may go -2300..1700");
  }
  EXPECT_EQ(fqclient::PlanFrom(s, -2300, false, {800, {}}).to, -2000);
}

// The estimate of a plan is its motions' own, added up; the split a short budget makes is
// weighed against the fewest motions the move needs.
TEST(Estimate, PlanTimeAndNeedlessSplits) {
  const fqclient::MovePlan plan = fqclient::PlanGoto(0, 2000, 1205, {800, 300});
  ASSERT_EQ(plan.motions.size(), 76U); // 76 motions of 15 or 16 steps
  std::int64_t us = 0;
  for (const MotionRequest &m : plan.motions) {
    EXPECT_LE(m.steps, 16);
    us += fqclient::MotionTimeUs(800, m.steps);
  }
  EXPECT_EQ(fqclient::PlanTimeUs(plan), us);
  const fqclient::BudgetSplit split = fqclient::SplitByBudget(plan, {800, 300});
  EXPECT_TRUE(split.Needless());
  EXPECT_EQ(split.motions, 76U);
  EXPECT_EQ(split.fewest, 1U);
  EXPECT_EQ(split.budgetMs, fqclient::TimeBudgetMs(800, 1205));
  // that budget does it in one
  EXPECT_EQ(fqclient::PlanGoto(0, 2000, 1205, {800, split.budgetMs}).motions.size(), 1U);
  // 40000 steps need two motions at any budget: two are no needless split
  const MoveSettings full{2000, 30000};
  const fqclient::MovePlan two = fqclient::PlanGoto(-20000, 20000, 20000, full);
  EXPECT_FALSE(fqclient::SplitByBudget(two, full).Needless());
  EXPECT_EQ(fqclient::SplitByBudget(two, full).budgetMs, 30000);
}

// Worked by hand at 25 Hz: falling edges at 10.012, 50.024 and 90.036 ms.
TEST(Estimate, StepsMadeWithinATimeBudget) {
  EXPECT_EQ(fqclient::StepsWithin(25, 10, 100), 3);
  EXPECT_EQ(fqclient::StepsWithin(25, 10, 90), 2);
  EXPECT_EQ(fqclient::StepsWithin(25, 2, 1000), 2);
  EXPECT_EQ(fqclient::StepsWithin(25, 10, 10), 0);
}

TEST(Distance, ShownInUnits) {
  EXPECT_EQ(fqclient::RateText(800, kMm), "800 Hz (10 mm/s)");
  EXPECT_EQ(fqclient::RateText(800, std::nullopt), "800 Hz");
  EXPECT_EQ(fqclient::InUnitsValue(999, kMm), "12.488");
  EXPECT_EQ(fqclient::InUnits(1000, kMm), "12.5 mm");
  EXPECT_EQ(fqclient::InUnits(999, kMm), "12.488 mm");
  EXPECT_EQ(fqclient::InUnits(0, kMm), "0 mm");
  EXPECT_EQ(fqclient::InUnits(-1, kMm), "-0.013 mm");
  EXPECT_EQ(fqclient::InUnits(-1, {"rev", {3200, 0}}), "0 rev");
  EXPECT_EQ(fqclient::PositionText(1, kMm), "1 step (0.013 mm)");
  EXPECT_EQ(fqclient::PositionText(-40, std::nullopt), "-40 steps");
}

} // namespace
