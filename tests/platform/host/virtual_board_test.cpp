// Self-tests of the virtual board, driven by a scripted firmware instead of the controller.
//
// Each test hands the firmware thread a script of seam accesses and checks what the board
// made of them. Expected times follow from the documented costs: with the default cost of 20
// core cycles, an access takes 400 cycles of 12.5 ns at 4 MHz and 20 at 80 MHz; a character
// on the line takes 6940 cycles; SysTick fires every 80000 cycles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "seam.h"
#include "virtual_board.h"

namespace {

using vb::kCyclesPerMs;

constexpr std::uint64_t kChar = 6940;                      // one 10-bit character at 115200 baud
constexpr std::uint64_t kSlow = 400;                       // one access at 4 MHz
constexpr std::uint64_t kFast = 20;                        // one access at 80 MHz
constexpr std::uint64_t kSetupEnd = kSlow * 2 + kFast * 2; // after the four set-up calls

std::function<void()> script;

void Start(std::function<void()> body, const vb::Options &options = {}) {
  script = std::move(body);
  vb::Boot(options);
}

// The four set-up calls, as the controller's main makes them.
void SetUp4() {
  static_cast<void>(HAL_Init());
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART2_UART_Init();
}

std::uint32_t Isr() {
  return huart2.Instance->ISR;
}

[[noreturn]] void Idle() {
  for (;;)
    static_cast<void>(HAL_GetTick());
}

} // namespace

int Firmware_Main() {
  script();
  Idle();
}

// ---------------------------------------------------------------------------------------
// Clocks

TEST(Clock, TickAndAccessCostAtResetAndFullClock) {
  std::uint32_t polls4 = 0;
  std::uint32_t polls80 = 0;
  std::uint32_t clockBefore = 0;
  Start([&] {
    clockBefore = SystemCoreClock;
    static_cast<void>(HAL_Init()); // at 400: SysTick from here, first tick at 80400
    while (HAL_GetTick() < 10U)
      ++polls4;
    SystemClock_Config(); // restarts SysTick at the new clock
    while (HAL_GetTick() < 20U)
      ++polls80;
    Idle();
  });
  vb::RunForMs(30);
  EXPECT_EQ(clockBefore, 4000000U);
  EXPECT_EQ(SystemCoreClock, 80000000U);
  EXPECT_EQ(vb::CyclesPerMs(), 80000U);
  // 10 ms at 4 MHz is 2000 polls of 400 cycles; the 2000th sees 10.
  EXPECT_EQ(polls4, 1999U);
  // The switch is charged at the old cost; then 10 ms at 80 MHz is 40000 polls of 20 cycles.
  EXPECT_EQ(polls80, 39999U);
  EXPECT_GE(vb::TickMs(), 29U);
  EXPECT_LE(vb::TickMs(), 30U);
}

TEST(Clock, TickStartsAnywhereAndWrapsAndCanBeSet) {
  std::vector<std::uint32_t> ticks;
  Start(
      [&] {
        SetUp4();
        for (;;)
          ticks.push_back(HAL_GetTick());
      },
      {.startTickMs = 0xFFFFFFFEU});
  vb::RunForCycles(kSetupEnd + kFast + 1); // one read done, the next one parked
  ASSERT_EQ(ticks.size(), 1U);
  EXPECT_EQ(ticks.back(), 0xFFFFFFFEU);
  vb::RunForMs(3);
  EXPECT_EQ(vb::TickMs(), 1U); // three ticks on: ...FE, ...FF, 0, 1
  vb::SetTick(500);
  ticks.clear();
  vb::RunForCycles(kFast * 3);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), 500U);
}

TEST(Clock, CycleCounterCountsOnlyOnceBothEnablesAreSet) {
  std::vector<std::uint32_t> seen;
  std::uint32_t last = 0;
  Start([&] {
    SetUp4();
    seen.push_back(DWT_CYCCNT); // neither enable: 0
    DEMCR = DEMCR | DEMCR_TRCENA;
    seen.push_back(DWT_CYCCNT); // trace on, counter off: still 0
    DWT_CYCCNT = 0U;
    DWT_CTRL = DWT_CTRL | DWT_CTRL_CYCCNTENA; // counting from the write access on
    seen.push_back(DWT_CYCCNT);
    seen.push_back(DWT_CYCCNT);
    for (;;)
      last = DWT_CYCCNT;
  });
  vb::RunForMs(1);
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[0], 0U);
  EXPECT_EQ(seen[1], 0U);
  EXPECT_EQ(seen[2], kFast);
  EXPECT_EQ(seen[3], 2 * kFast);
  // A debugger write just before the wrap: the counter runs on through it.
  vb::SetCycleCounter(0xFFFFFFF0U);
  vb::RunForMs(1);
  // The parked read sees the written value; the last read before the next park is 79980
  // cycles later.
  EXPECT_EQ(last, static_cast<std::uint32_t>(0xFFFFFFF0ULL + kCyclesPerMs - kFast));
}

TEST(Clock, AccessCostSetsThePaceOfTime) {
  std::uint64_t polls = 0;
  Start([&] {
    SetUp4();
    for (;;) {
      static_cast<void>(HAL_GetTick());
      ++polls;
    }
  });
  vb::RunForMs(1);
  const std::uint64_t at20 = polls;
  vb::SetAccessCost(80);
  vb::RunForMs(1);
  EXPECT_EQ(polls - at20, kCyclesPerMs / 80);
}

// ---------------------------------------------------------------------------------------
// USART2 receive side

namespace {

struct Arrival {
  std::uint64_t cycle;
  std::uint8_t byte;
  std::uint32_t isr;
};

// Polls ISR and reads RDR whenever RXNE is set, recording when each byte was seen.
void PollReceiver(std::vector<Arrival> &arrivals) {
  SetUp4();
  for (;;) {
    const std::uint32_t isr = Isr();
    const std::uint64_t at = vb::Cycles();
    if ((isr & USART_ISR_RXNE) != 0U) {
      arrivals.push_back({at, static_cast<std::uint8_t>(huart2.Instance->RDR & 0xFFU), isr});
    }
  }
}

} // namespace

TEST(UsartRx, BytesArriveOneCharacterTimeApartAndReadingClearsRxne) {
  std::vector<Arrival> arrivals;
  Start([&] { PollReceiver(arrivals); });
  vb::RunForMs(1);
  const std::uint64_t sentAt = vb::Cycles();
  vb::Send("AB");
  EXPECT_EQ(vb::PendingRx(), 2U);
  vb::RunForCycles(kChar - kFast);
  EXPECT_TRUE(arrivals.empty()) << "a byte arrived before its stop bit ended";
  vb::RunForMs(1);
  ASSERT_EQ(arrivals.size(), 2U) << "each byte is seen once: reading RDR clears RXNE";
  EXPECT_EQ(arrivals[0].byte, 'A');
  EXPECT_EQ(arrivals[0].cycle, sentAt + kChar);
  EXPECT_EQ(arrivals[1].byte, 'B');
  EXPECT_EQ(arrivals[1].cycle, sentAt + 2 * kChar);
  EXPECT_EQ(arrivals[1].isr & (USART_ISR_ORE | USART_ISR_FE | USART_ISR_NE), 0U);
  EXPECT_EQ(vb::PendingRx(), 0U);
}

TEST(UsartRx, BytesQueuedLaterFollowThoseStillOnTheLine) {
  std::vector<Arrival> arrivals;
  Start([&] { PollReceiver(arrivals); });
  vb::RunForMs(1);
  const std::uint64_t sentAt = vb::Cycles();
  vb::Send("A");
  vb::RunForCycles(kChar / 2);
  vb::Send("B"); // waits for A's stop bit, then takes its own character time
  vb::RunForMs(1);
  ASSERT_EQ(arrivals.size(), 2U);
  EXPECT_EQ(arrivals[1].cycle, sentAt + 2 * kChar);
}

TEST(UsartRx, ByteLandingWhileRxneIsSetIsLostWithOverrun) {
  bool go = false;
  std::vector<std::uint32_t> isr;
  std::vector<std::uint8_t> rdr;
  Start([&] {
    SetUp4();
    while (!go)
      static_cast<void>(HAL_GetTick());
    isr.push_back(Isr());
    rdr.push_back(static_cast<std::uint8_t>(huart2.Instance->RDR & 0xFFU));
    isr.push_back(Isr());
    huart2.Instance->ICR = USART_ICR_ERRORS;
    isr.push_back(Isr());
    while ((Isr() & USART_ISR_RXNE) == 0U) {
    }
    rdr.push_back(static_cast<std::uint8_t>(huart2.Instance->RDR & 0xFFU));
    Idle();
  });
  vb::RunForMs(1);
  vb::Send("AB");
  vb::RunForMs(1);
  EXPECT_EQ(vb::RxLost(), 1U);
  go = true;
  vb::RunForMs(1);
  vb::Send("C");
  vb::RunForMs(1);
  ASSERT_EQ(isr.size(), 3U);
  ASSERT_EQ(rdr.size(), 2U);
  EXPECT_EQ(isr[0] & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
  EXPECT_EQ(rdr[0], 'A') << "RDR keeps the first byte; the second is lost";
  EXPECT_EQ(isr[1] & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_ORE);
  EXPECT_EQ(isr[2] & USART_ISR_ORE, 0U);
  EXPECT_EQ(rdr[1], 'C') << "after the clear the line receives normally";
}

namespace {

struct FaultCase {
  const char *name;
  vb::LineFault fault;
  std::uint32_t flag;
  std::uint32_t otherFlag;
};

using testsupport::PrintTo;

class UsartRxFault : public testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(UsartRxFault, FlagComesWithItsByteAndIcrClearsOnlyTheBitsWritten) {
  const FaultCase c = GetParam();
  std::vector<std::uint32_t> isr;
  std::vector<std::uint8_t> rdr;
  Start([&] {
    SetUp4();
    for (int n = 0; n < 2; ++n) {
      while ((Isr() & USART_ISR_RXNE) == 0U) {
      }
      isr.push_back(Isr());
      rdr.push_back(static_cast<std::uint8_t>(huart2.Instance->RDR & 0xFFU));
      huart2.Instance->ICR = c.otherFlag; // names another flag: this one stays
      isr.push_back(Isr());
      huart2.Instance->ICR = c.flag;
      isr.push_back(Isr());
    }
    Idle();
  });
  vb::RunForMs(1);
  vb::SendByte('x', c.fault);
  vb::SendByte('y');
  vb::RunForMs(2);
  ASSERT_EQ(isr.size(), 6U);
  ASSERT_EQ(rdr.size(), 2U);
  EXPECT_EQ(rdr[0], 'x') << "a faulty byte is still delivered";
  EXPECT_EQ(isr[0] & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE), c.flag);
  EXPECT_EQ(isr[1] & c.flag, c.flag);
  EXPECT_EQ(isr[2] & c.flag, 0U);
  EXPECT_EQ(rdr[1], 'y');
  EXPECT_EQ(isr[3] & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE), 0U)
      << "the fault marks only its own byte";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsartRxFault,
    testing::Values(FaultCase{"Framing", vb::LineFault::Framing, USART_ISR_FE, USART_ISR_NE},
                    FaultCase{"Noise", vb::LineFault::Noise, USART_ISR_NE, USART_ISR_FE}),
    testsupport::CaseName<FaultCase>);

TEST(UsartRx, BytesSentBeforeTheUsartIsOnWaitForIt) {
  std::vector<Arrival> arrivals;
  vb::Send("Z"); // before power-on
  Start([&] { PollReceiver(arrivals); });
  vb::RunForMs(1);
  ASSERT_EQ(arrivals.size(), 1U);
  EXPECT_EQ(arrivals[0].byte, 'Z');
  EXPECT_EQ(arrivals[0].cycle, kSetupEnd + kChar);
}

// ---------------------------------------------------------------------------------------
// USART2 transmit side

TEST(UsartTx, TwoBytesInFlightAndStopBitTimes) {
  std::uint64_t firstWrite = 0;
  std::uint32_t isrAfterFirst = 0;
  std::uint32_t isrAfterSecond = 0;
  std::uint64_t txeBack = 0;
  Start([&] {
    SetUp4();
    huart2.Instance->TDR = 'a';
    firstWrite = vb::Cycles();
    isrAfterFirst = Isr();
    huart2.Instance->TDR = 'b';
    isrAfterSecond = Isr();
    while ((Isr() & USART_ISR_TXE) == 0U) {
    }
    txeBack = vb::Cycles();
    Idle();
  });
  vb::RunForMs(1);
  EXPECT_NE(isrAfterFirst & USART_ISR_TXE, 0U) << "the first byte went straight to the shifter";
  EXPECT_EQ(isrAfterSecond & USART_ISR_TXE, 0U) << "the second waits in TDR";
  EXPECT_EQ(txeBack, firstWrite + kChar) << "TDR empties when the first stop bit ends";
  ASSERT_EQ(vb::TxLog().size(), 2U);
  EXPECT_EQ(vb::TxLog()[0].value, 'a');
  EXPECT_EQ(vb::TxLog()[0].cycle, firstWrite + kChar);
  EXPECT_EQ(vb::TxLog()[1].value, 'b');
  EXPECT_EQ(vb::TxLog()[1].cycle, firstWrite + 2 * kChar);
  EXPECT_EQ(vb::TxText(), "ab");
  EXPECT_EQ(vb::TdrWrites(), 2U);
  EXPECT_EQ(vb::TdrOverwrites(), 0U);
}

TEST(UsartTx, WriteWhileTdrIsFullReplacesTheWaitingByte) {
  Start([&] {
    SetUp4();
    huart2.Instance->TDR = 'a';
    huart2.Instance->TDR = 'b';
    huart2.Instance->TDR = 'c';
    Idle();
  });
  vb::RunForMs(1);
  EXPECT_EQ(vb::TxText(), "ac");
  EXPECT_EQ(vb::TdrOverwrites(), 1U);
}

TEST(UsartTx, RunUntilTxByteStopsRightAfterThatStopBit) {
  Start([&] {
    SetUp4();
    for (const char c : std::string("ok\nmore")) {
      while ((Isr() & USART_ISR_TXE) == 0U) {
      }
      huart2.Instance->TDR = static_cast<std::uint8_t>(c);
    }
    Idle();
  });
  ASSERT_TRUE(vb::RunUntilTxByte('\n', 10 * kCyclesPerMs));
  EXPECT_EQ(vb::TxText(), "ok\n");
  EXPECT_LT(vb::Cycles() - vb::TxLog().back().cycle, kFast + 1);
  EXPECT_FALSE(vb::RunUntilTxByte('\n', 10 * kCyclesPerMs));
  EXPECT_EQ(vb::TxText(), "ok\nmore");
}

// A long run that passes the bytes on drops them; what is sent later is logged as before.
TEST(UsartTx, ClearedLogTakesLaterBytes) {
  Start([&] {
    SetUp4();
    for (const char c : std::string("ab\ncd")) {
      while ((Isr() & USART_ISR_TXE) == 0U) {
      }
      huart2.Instance->TDR = static_cast<std::uint8_t>(c);
    }
    Idle();
  });
  ASSERT_TRUE(vb::RunUntilTxByte('\n', 10 * kCyclesPerMs));
  EXPECT_EQ(vb::TxText(), "ab\n");
  vb::ClearTxLog();
  EXPECT_TRUE(vb::TxLog().empty());
  vb::RunForMs(1);
  EXPECT_EQ(vb::TxText(), "cd");
  EXPECT_EQ(vb::TdrWrites(), 5U);
}

// ---------------------------------------------------------------------------------------
// Pins and the value change dump

namespace {

struct VcdDump {
  std::map<char, std::string> names; // identifier -> signal name
  std::map<std::string, int> initial;
  std::vector<std::pair<std::uint64_t, std::string>> changes; // (time, "NAME=level")
  std::string timescale;                                      // e.g. "1 ps"
  std::uint64_t end = 0;                                      // the last timestamp
  std::string error;
};

// A strict reader of the subset of IEEE 1364 dumps that one-bit signals use.
VcdDump ReadVcd(const std::string &path) {
  VcdDump d;
  std::ifstream in(path);
  std::string word;
  bool inDefinitions = true;
  bool inDumpvars = false;
  std::uint64_t time = 0;
  bool timeSeen = false;
  while (in >> word) {
    if (inDefinitions) {
      if (word == "$var") {
        std::string type, width, id, name, end;
        in >> type >> width >> id >> name >> end;
        if (type != "wire" || width != "1" || id.size() != 1 || end != "$end") d.error = "bad $var";
        if (d.names.count(id[0]) != 0U) d.error = "duplicate identifier";
        d.names[id[0]] = name;
      } else if (word == "$enddefinitions") {
        in >> word;
        inDefinitions = false;
      } else if (word == "$timescale") {
        std::string a, b;
        in >> a >> b;
        d.timescale = a + " " + b;
      }
      continue;
    }
    if (word == "$dumpvars") {
      inDumpvars = true;
    } else if (word == "$end") {
      inDumpvars = false;
    } else if (word[0] == '#') {
      const std::uint64_t t = std::stoull(word.substr(1));
      if (timeSeen && t <= time) d.error = "time not increasing at " + word;
      time = t;
      timeSeen = true;
      d.end = t;
    } else if (word.size() == 2 && (word[0] == '0' || word[0] == '1')) {
      if (d.names.count(word[1]) == 0U) d.error = "undeclared identifier " + word;
      const std::string &name = d.names[word[1]];
      if (inDumpvars) {
        d.initial[name] = word[0] - '0';
      } else {
        d.changes.emplace_back(time, name + "=" + word[0]);
      }
    } else {
      d.error = "unexpected token " + word;
    }
  }
  if (inDefinitions) d.error = "no $enddefinitions";
  return d;
}

} // namespace

TEST(Pins, EdgesAreLoggedAndDumpedAtTheirCycles) {
  Start([&] {
    SetUp4();                                                                         // ends at 840
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_SET);                        // 860
    HAL_GPIO_WritePin(DIR_GPIO_Port, DIR_Pin, GPIO_PIN_SET);                          // 880
    HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_SET);                          // 900
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin | DIR_Pin | ENABLE_Pin, GPIO_PIN_SET); // 920
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin | DIR_Pin, GPIO_PIN_RESET);            // 940
    HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_SET); // already high: no edge
    Idle();
  });
  vb::RunForMs(1); // parks at the access at 80000
  vb::SetButton(0);
  vb::RunForMs(1);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Enable), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Led), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Step), 0U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Button), 0U);

  const std::string path = testing::TempDir() + "fq_pins_" + std::to_string(getpid()) + ".vcd";
  ASSERT_TRUE(vb::WriteVcd(path));
  const VcdDump d = ReadVcd(path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.timescale, "1 ps");
  EXPECT_EQ(d.names.size(), 5U);
  const std::map<std::string, int> initial = {
      {"STEP", 0}, {"DIR", 0}, {"ENABLE", 0}, {"LED", 0}, {"BUTTON", 1}};
  EXPECT_EQ(d.initial, initial);
  constexpr std::uint64_t ps = 12500;
  // At 920 only ENABLE changes (STEP and DIR are already high); the repeated LED write at
  // 960 changes nothing.
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {860 * ps, "STEP=1"},           {880 * ps, "DIR=1"},  {900 * ps, "LED=1"},
      {920 * ps, "ENABLE=1"},         {940 * ps, "STEP=0"}, {940 * ps, "DIR=0"},
      {kCyclesPerMs * ps, "BUTTON=0"}};
  EXPECT_EQ(d.changes, want);
  ASSERT_EQ(vb::Edges().size(), want.size());
  EXPECT_EQ(vb::Edges().back().cycle, kCyclesPerMs);
  EXPECT_EQ(vb::Edges().back().pin, vb::Pin::Button);
  std::remove(path.c_str());
}

// A coarse trace rounds each edge to the nearest step, but an edge never moves before one
// that came earlier, and a signal's edges never share a step: a 250 ns pulse at 1 us steps
// still shows as a pulse.
TEST(Pins, CoarseTraceKeepsEveryPulseAndTheOrderOfEdges) {
  Start([&] {
    SetUp4();                                                    // ends at 840
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_SET);   // 860 = 10.75 us
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_RESET); // 880 = 11.0 us
    HAL_GPIO_WritePin(DIR_GPIO_Port, DIR_Pin, GPIO_PIN_SET);     // 900 = 11.25 us
    HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_SET);   // 920 = 11.5 us
    Idle();
  });
  vb::RunForCycles(4000); // to 50 us
  const std::string path = testing::TempDir() + "fq_coarse_" + std::to_string(getpid()) + ".vcd";
  ASSERT_TRUE(vb::WriteVcd(path, 1000000));
  const VcdDump d = ReadVcd(path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.timescale, "1 us");
  // Rounded: 11, 11, 11, 12. STEP's fall moves to 12 so the pulse keeps its width; DIR may
  // not go before it; STEP's second rise moves past its fall.
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {11, "STEP=1"}, {12, "STEP=0"}, {12, "DIR=1"}, {13, "STEP=1"}};
  EXPECT_EQ(d.changes, want);
  EXPECT_EQ(d.end, 50U);
  for (const std::uint64_t unsupported : {0ULL, 2ULL, 5000ULL, 1000000000000ULL})
    EXPECT_FALSE(vb::WriteVcd(path, unsupported)) << unsupported;
  std::remove(path.c_str());
}

// Without a record the pins still change; nothing is kept for a trace.
TEST(Pins, LevelsWithoutARecordOfEdges) {
  vb::Options options;
  options.recordEdges = false;
  Start(
      [&] {
        SetUp4();
        HAL_GPIO_WritePin(STEP_GPIO_Port, STEP_Pin, GPIO_PIN_SET);
        Idle();
      },
      options);
  vb::RunForMs(1);
  vb::SetButton(0);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Step), 1U);
  EXPECT_EQ(vb::PinLevel(vb::Pin::Button), 0U);
  EXPECT_TRUE(vb::Edges().empty());
}

TEST(Pins, ButtonReadsSeeTheLevelSetWhileParkedAndAreCounted) {
  std::vector<GPIO_PinState> reads;
  Start(
      [&] {
        SetUp4();
        for (;;)
          reads.push_back(HAL_GPIO_ReadPin(BUTTON_GPIO_Port, BUTTON_Pin));
      },
      {.buttonLevel = 0});
  vb::RunForMs(1);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), GPIO_PIN_RESET);
  const std::size_t before = reads.size();
  vb::SetButton(1);
  vb::RunForCycles(kFast);
  EXPECT_EQ(reads.size(), before + 1);
  EXPECT_EQ(reads.back(), GPIO_PIN_SET) << "the parked read sees the new level";
  EXPECT_EQ(vb::ButtonReads(), reads.size());
}

// The pass hook runs at each button read, before the read, after its access is charged: it
// sees the count with this read in it, the level the read returns, and the time of the read.
// Other accesses do not call it, and removing it stops the calls.
namespace {

struct HookCall {
  std::uint64_t reads;
  std::uint8_t level;
  std::uint64_t cycle;
};
std::vector<HookCall> hookCalls;

void RecordHook(void *context) {
  ++*static_cast<int *>(context);
  hookCalls.push_back({vb::ButtonReads(), vb::PinLevel(vb::Pin::Button), vb::Cycles()});
}

} // namespace

TEST(Pins, PassHookRunsAtEveryButtonReadBeforeTheRead) {
  std::vector<std::pair<GPIO_PinState, std::uint64_t>> reads; // level and time of each read
  Start([&] {
    SetUp4();
    for (;;) {
      static_cast<void>(HAL_GetTick());
      const GPIO_PinState level = HAL_GPIO_ReadPin(BUTTON_GPIO_Port, BUTTON_Pin);
      reads.emplace_back(level, vb::Cycles());
    }
  });
  int calls = 0;
  vb::SetPassHook(RecordHook, &calls);
  vb::RunForCycles(kSetupEnd + 4 * kFast); // one read done, the second parked before its hook
  vb::SetButton(0);
  vb::RunForCycles(4 * kFast); // the parked read and one more
  ASSERT_EQ(reads.size(), 3U);
  ASSERT_EQ(hookCalls.size(), 3U);
  EXPECT_EQ(calls, 3);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(hookCalls[i].reads, i + 1);
    EXPECT_EQ(hookCalls[i].level, reads[i].first);
    EXPECT_EQ(hookCalls[i].cycle, reads[i].second);
  }
  EXPECT_EQ(reads[0].first, GPIO_PIN_SET);
  EXPECT_EQ(reads[1].first, GPIO_PIN_RESET); // the parked read, hook included, sees the change
  vb::SetPassHook(nullptr, nullptr);
  vb::RunForCycles(4 * kFast);
  EXPECT_EQ(hookCalls.size(), 3U);
  EXPECT_GT(vb::ButtonReads(), 3U);
}

// RdrCleanReads counts an RDR read as data when the ISR read before it showed no error flag,
// even if an overrun landed between the two: what the firmware decided on is that ISR read.
TEST(UsartRx, CleanReadsFollowTheIsrReadBeforeThem) {
  bool sawByte = false;
  Start([&] {
    SetUp4();
    for (;;) {
      const std::uint32_t isr = Isr();
      if ((isr & USART_ISR_RXNE) == 0U) continue;
      sawByte = true;
      static_cast<void>(HAL_GetTick()); // the access a test parks on to slow the next one
      static_cast<void>(static_cast<std::uint32_t>(huart2.Instance->RDR));
      if ((isr & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE)) != 0U) {
        huart2.Instance->ICR = USART_ICR_ERRORS;
      }
    }
  });
  vb::RunForMs(1);
  vb::Send("A");
  vb::RunForMs(1);
  EXPECT_EQ(vb::RdrReads(), 1U);
  EXPECT_EQ(vb::RdrCleanReads(), 1U);
  vb::SendByte('F', vb::LineFault::Framing);
  vb::RunForMs(1);
  EXPECT_EQ(vb::RdrReads(), 2U);
  EXPECT_EQ(vb::RdrCleanReads(), 1U) << "read after an ISR read that showed FE";
  sawByte = false;
  vb::Send("AB");
  ASSERT_TRUE(vb::RunUntil([&] { return sawByte; }, 2)); // parked right after the ISR read
  vb::SetAccessCost(8000); // the RDR read now comes after B's stop bit: B overruns
  vb::RunForMs(1);
  EXPECT_EQ(vb::RxLost(), 1U);
  EXPECT_EQ(vb::RdrReads(), 3U);
  EXPECT_EQ(vb::RdrCleanReads(), 2U) << "the ISR read before it showed A, and no error yet";
}
