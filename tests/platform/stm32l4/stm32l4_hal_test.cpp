// Our STM32L4 HAL subset on the host: register memory at the chip's addresses, a minimal
// model of the hardware's answers, and a tick that advances on every read.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "case_name.h"
#include "hal_gpio.h"
#include "hal_internal.h" // the wait bounds, Tick_Start
#include "hal_pwr.h"
#include "hal_rcc.h"
#include "hal_uart.h"
#include "registers.h"

namespace {

using testsupport::PrintTo;

// The pages of peripheral registers the subset touches (the core's SysTick is not: the
// tick start is replaced below).
constexpr std::array<std::uintptr_t, 6> kPages = {0x40004000U, 0x40007000U, 0x40010000U,
                                                  0x40021000U, 0x40022000U, 0x48000000U};
// One 4 KiB page covers several register blocks: the page at 0x48000000 holds GPIOA, GPIOB and
// GPIOC, which sit 0x400 apart.
constexpr std::size_t kPageBytes = 0x1000U;

// Which of its answers the modelled hardware gives; a false field is a part that never
// answers, so the HAL's bounded wait must give up.
struct ChipModel {
  bool hsiReady = true;
  bool pllLocks = true;
  bool pllStops = true;
  bool clockSwitches = true;
  bool usartTransmitterAcks = true;
  bool usartReceiverAcks = true;
};

// Global because HAL_GetTick takes no context argument; SetUp restores it and the records below,
// so no test inherits another's faults.
ChipModel model;
// Counts the tick reads since SetUp, so after a call it also tells how long that call waited.
std::uint32_t fakeMs = 0U;
// Stays at 0xFF until the model confirms a switch, so a test can tell "never switched" from a real
// latency.
std::uint32_t latencyAtSwitch = 0xFFU;
// One entry per Tick_Start call, which shows both how often the tick was started and which clock
// was in force each time.
std::vector<std::uint32_t> tickStartClocks;
int uartMspCalls = 0;

void Set(volatile std::uint32_t &reg, std::uint32_t bits, bool on) {
  reg = on ? (reg | bits) : (reg & ~bits);
}

// One step of the modelled hardware: ready flags follow their enables, the switch status
// follows the switch.
void Chip_Step() {
  reg::Rcc &rcc = reg::RCC();
  // With a false model field the flag is left as it is, not cleared, so a test can preset it and
  // have it stick.
  if (model.hsiReady) Set(rcc.CR, reg::RCC_CR_HSIRDY, (rcc.CR & reg::RCC_CR_HSION) != 0U);
  const bool pllOn = (rcc.CR & reg::RCC_CR_PLLON) != 0U;
  // Starting and stopping fail separately: with pllStops false, clearing PLLON leaves PLLRDY at
  // its old value, and a wait for it to drop runs to its bound.
  if ((pllOn && model.pllLocks) || (!pllOn && model.pllStops)) {
    Set(rcc.CR, reg::RCC_CR_PLLRDY, pllOn);
  }
  const std::uint32_t sw = rcc.CFGR & reg::RCC_CFGR_SW_MASK;
  // SW is bits 0-1 and SWS bits 2-3, so selecting source 3 ends with 0xF in the low bits. The body
  // runs only while the two differ, once per switch.
  if (model.clockSwitches && sw != (rcc.CFGR & reg::RCC_CFGR_SWS_MASK) >> 2U) {
    // Sampled before the switch is confirmed, at the first tick read that sees the new selection,
    // so the wait states must be programmed by then.
    latencyAtSwitch = reg::FLASH().ACR & reg::FLASH_ACR_LATENCY_MASK;
    rcc.CFGR = (rcc.CFGR & ~reg::RCC_CFGR_SWS_MASK) | (sw << 2U);
  }
  USART_TypeDef &usart = *USART2;
  // Each acknowledge needs UE as well as its own TE or RE bit, and drops again when the USART is
  // disabled.
  const bool enabled = (usart.CR1 & reg::USART_CR1_UE) != 0U;
  if (model.usartTransmitterAcks) {
    Set(usart.ISR, reg::USART_ISR_TEACK, enabled && (usart.CR1 & reg::USART_CR1_TE) != 0U);
  }
  if (model.usartReceiverAcks) {
    Set(usart.ISR, reg::USART_ISR_REACK, enabled && (usart.CR1 & reg::USART_CR1_RE) != 0U);
  }
}

} // namespace

// The platform pieces this test stands in for: the tick (one millisecond per read, with a
// hardware step) and the SysTick start.
std::uint32_t HAL_GetTick() {
  // The hardware moves only here, so a wait loop in the HAL must read the tick on each pass or its
  // flag would never change.
  Chip_Step();
  return fakeMs++;
}
HAL_StatusTypeDef Tick_Start(std::uint32_t priority) {
  static_cast<void>(priority);
  // Records the clock at the moment of the call, so the HAL must update SystemCoreClock before it
  // restarts the tick.
  tickStartClocks.push_back(SystemCoreClock);
  return HAL_OK;
}
std::uint32_t Tick_Priority() {
  return 0U;
}
void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  static_cast<void>(huart);
  ++uartMspCalls;
}

namespace {

// HSI16 gives 16 MHz / 1 x 10 / 2 = 80 MHz on the R output, which the bus settings below select as
// the system clock.
RCC_OscInitTypeDef BoardOscillators() {
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 1U, 10U, RCC_PLLP_DIV7, RCC_PLLQ_DIV2, RCC_PLLR_DIV2};
  return osc;
}

RCC_ClkInitTypeDef BoardBuses() {
  // With every divider 1, HCLK, PCLK1 and PCLK2 all run at the system clock.
  return {RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2,
          RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV1};
}

UART_HandleTypeDef BoardUart(std::uint32_t baud) {
  // The zeroed handle counts as not yet initialised, so the first HAL_UART_Init on it runs the MSP
  // hook.
  UART_HandleTypeDef huart = {};
  huart.Instance = USART2;
  huart.Init = {baud,
                UART_WORDLENGTH_8B,
                UART_STOPBITS_1,
                UART_PARITY_NONE,
                UART_MODE_TX_RX,
                UART_HWCONTROL_NONE,
                UART_OVERSAMPLING_16,
                UART_ONE_BIT_SAMPLE_DISABLE};
  huart.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  return huart;
}

// Fresh register memory with the reset values that matter, for every test.
class Hal : public ::testing::Test {
 protected:
  // Maps the pages first, since the register writes further down would fault without them.
  // Anonymous pages start as zeros, so a register not set here reads 0.
  void SetUp() override {
    for (std::uintptr_t page : kPages) {
      void *want = reinterpret_cast<void *>(page);
      void *got = mmap(want, kPageBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      // MAP_FIXED_NOREPLACE refuses to replace an existing mapping, but kernels that don't know
      // the flag take the address as a hint and may map elsewhere; such a page is given back.
      if (got != want) {
        if (got != MAP_FAILED) munmap(got, kPageBytes);
        // Skipping returns from SetUp and the test body does not run, but TearDown still does and
        // releases the pages mapped so far.
        GTEST_SKIP() << "cannot map register memory at 0x" << std::hex << page;
      }
      mapped_.push_back(page);
    }
    model = ChipModel{};
    fakeMs = 0U;
    latencyAtSwitch = 0xFFU;
    tickStartClocks.clear();
    uartMspCalls = 0;
    SystemCoreClock = 4000000U;
    reg::RCC().CR = 0x63U; // MSI on and ready, 4 MHz range
    // The same range number, 6, in the CSR field that sets the MSI range while bit 3 of CR is
    // clear.
    reg::RCC().CSR = 6U << 8U;
    // N = 16 with the outputs off: different from the board's N = 10, so a running PLL with this
    // value does not match the board's settings.
    reg::RCC().PLLCFGR = 0x00001000U;
    reg::PWR().CR1 = PWR_REGULATOR_VOLTAGE_SCALE1;
    GPIOC->MODER = 0xFFFFFFFFU; // analog
  }
  // Unmapping lets the next SetUp claim the same addresses again, with zeroed contents.
  void TearDown() override {
    for (std::uintptr_t page : mapped_)
      munmap(reinterpret_cast<void *>(page), kPageBytes);
  }
  // Runs the board's clock set-up: regulator, oscillators, buses.
  static void ClockTo80MHz() {
    const RCC_OscInitTypeDef osc = BoardOscillators();
    const RCC_ClkInitTypeDef clk = BoardBuses();
    // Oscillators come first because the bus set-up refuses the PLL as source until it is ready. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4), HAL_OK);
  }

 private:
  std::vector<std::uintptr_t> mapped_;
};

TEST_F(Hal, BoardClockTreeRunsAt80MHzFromThePll) {
  ClockTo80MHz();
  const reg::Rcc &rcc = reg::RCC();
  // PLLSRC HSI16 (2), M - 1 = 0, N = 10, P = 7, Q = 2, R = 2, only the R output enabled.
  EXPECT_EQ(rcc.PLLCFGR, 2U | (10U << 8U) | (1U << 24U));
  EXPECT_EQ((rcc.ICSCR >> 24U) & 0x1FU, 16U);
  EXPECT_EQ(rcc.CFGR & 0xFFFFU, 3U | (3U << 2U)); // SW = SWS = PLL, every divider 1
  EXPECT_EQ(latencyAtSwitch, 4U) << "four wait states before the switch to 80 MHz";
  EXPECT_EQ(reg::FLASH().ACR & 7U, 4U);
  EXPECT_EQ(SystemCoreClock, 80000000U);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 80000000U);
  // Compares the whole list, so a second tick start, or one made before SystemCoreClock was
  // updated, fails too.
  EXPECT_EQ(tickStartClocks, std::vector<std::uint32_t>{80000000U}) << "tick re-timed at 80 MHz";
  EXPECT_NE(rcc.CR & 1U, 0U) << "MSI left running";
}

TEST_F(Hal, RunningPllIsKeptOnlyForTheSameSettings) {
  ClockTo80MHz();
  RCC_OscInitTypeDef osc = BoardOscillators();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  EXPECT_NE(reg::RCC().CR & reg::RCC_CR_PLLON, 0U);
  // 20 lies between the refused values 7 and 87 further down, so the error comes from the PLL
  // being in use, not from the range check.
  osc.PLL.PLLN = 20U;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
  EXPECT_EQ((reg::RCC().PLLCFGR >> 8U) & 0x7FU, 10U);
}

TEST_F(Hal, Usart2At115200Baud) {
  UART_HandleTypeDef huart = BoardUart(115200U);
  // CFGR is still 0, meaning no bus division, so setting this variable alone makes PCLK1 80 MHz
  // without the clock set-up.
  SystemCoreClock = 80000000U;
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  EXPECT_EQ(USART2->BRR, 694U); // (80000000 + 57600) / 115200
  EXPECT_EQ(USART2->CR1, reg::USART_CR1_UE | reg::USART_CR1_RE | reg::USART_CR1_TE);
  EXPECT_EQ(USART2->CR2, 0U);
  EXPECT_EQ(USART2->CR3, 0U);
  EXPECT_EQ(huart.gState, HAL_UART_STATE_READY);
  // The handle is now READY, so this call sets the USART up again without the hook.
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  EXPECT_EQ(uartMspCalls, 1) << "the MSP hook runs on the first initialisation only";
}

struct DivisorCase {
  std::uint32_t baud;
  HAL_StatusTypeDef status;
  std::uint32_t brr; // when accepted
};

// Found by googletest through the argument's namespace, so a failing case prints its baud rate
// instead of raw bytes.
void PrintTo(const DivisorCase &c, std::ostream *os) {
  *os << c.baud << " baud";
}

class UartDivisor : public Hal, public ::testing::WithParamInterface<DivisorCase> {};

// From PCLK1 = 80 MHz the divisor must lie in 16..65535.
TEST_P(UartDivisor, AcceptsOnlyTheUsartRange) {
  SystemCoreClock = 80000000U;
  UART_HandleTypeDef huart = BoardUart(GetParam().baud);
  EXPECT_EQ(HAL_UART_Init(&huart), GetParam().status);
  if (GetParam().status == HAL_OK) {
    EXPECT_EQ(USART2->BRR, GetParam().brr);
  } else {
    EXPECT_EQ(USART2->CR1 & reg::USART_CR1_UE, 0U) << "the USART stays disabled";
  }
}

// The divisor is (80000000 + baud / 2) / baud, rounded down. 5000000 gives 16 and 5200000 gives
// 15, one too low; 1221 gives 65520 and 1220 gives 65574, too high for 16 bits. Zero must be
// refused before the division.
INSTANTIATE_TEST_SUITE_P(Hal, UartDivisor,
                         ::testing::Values(DivisorCase{5000000U, HAL_OK, 16U},
                                           DivisorCase{5200000U, HAL_ERROR, 0U},
                                           DivisorCase{1221U, HAL_OK, 65520U},
                                           DivisorCase{1220U, HAL_ERROR, 0U},
                                           DivisorCase{0U, HAL_ERROR, 0U}));

TEST_F(Hal, ButtonPinArmsItsEdgeLine) {
  reg::EXTI().RTSR1 = 1U << 13U; // stale settings the HAL must clear
  reg::EXTI().EMR1 = 1U << 13U;
  GPIO_InitTypeDef init = {GPIO_PIN_13, GPIO_MODE_IT_FALLING, GPIO_NOPULL, 0U, 0U};
  HAL_GPIO_Init(GPIOC, &init);
  // Pin 13 owns bits 26-27; clearing them turns the top byte from 0xFF into 0xF3.
  EXPECT_EQ(GPIOC->MODER, 0xF3FFFFFFU) << "PC13 input, other pins untouched";
  EXPECT_EQ((reg::SYSCFG().EXTICR[3] >> 4U) & 0xFU, 2U) << "EXTI13 from port C";
  EXPECT_EQ(reg::EXTI().FTSR1, 1U << 13U);
  EXPECT_EQ(reg::EXTI().RTSR1, 0U);
  EXPECT_EQ(reg::EXTI().EMR1, 0U);
  EXPECT_EQ(reg::EXTI().IMR1, 1U << 13U);
  // On the chip, SYSCFG ignores writes while its clock is off; plain memory would not show that,
  // so the enable bit is checked.
  EXPECT_NE(reg::RCC().APB2ENR & RCC_APB2ENR_SYSCFGEN, 0U);
}

TEST_F(Hal, OutputAndAlternateFunctionPins) {
  GPIOA->MODER = 0xABFFFFFFU;
  // Pins 0, 1 and 7 start with nonzero functions, which show whether setting pins 2 and 3 disturbs
  // their neighbours.
  GPIOA->AFR[0] = 0xF00000FFU;
  GPIO_InitTypeDef uart = {GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_NOPULL,
                           GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART2};
  HAL_GPIO_Init(GPIOA, &uart);
  GPIO_InitTypeDef led = {GPIO_PIN_5, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0U};
  HAL_GPIO_Init(GPIOA, &led);
  EXPECT_EQ(GPIOA->MODER, 0xABFFF7AFU); // PA2/PA3 alternate (10), PA5 output (01)
  EXPECT_EQ(GPIOA->AFR[0], 0xF00077FFU);
  EXPECT_EQ(GPIOA->OSPEEDR, 0x000000F0U);
  EXPECT_EQ(GPIOA->OTYPER, 0U);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_4 | GPIO_PIN_6, GPIO_PIN_SET);
  EXPECT_EQ(GPIOB->BSRR, 0x0050U);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_5, GPIO_PIN_RESET);
  // The upper half of BSRR resets pins. Memory keeps the last value written, so the exact match
  // also shows a plain write: OR-ing into the register would have kept 0x0050.
  EXPECT_EQ(GPIOB->BSRR, 0x0020U << 16U);
  GPIOC->IDR = 1U << 13U;
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_13), GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_2), GPIO_PIN_RESET);
}

TEST_F(Hal, RegulatorAlreadyInRangeOneIsLeftAlone) {
  reg::PWR().SR2 = reg::PWR_SR2_VOSF; // would never settle, but nothing is changed
  EXPECT_EQ(HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1), HAL_OK);
  EXPECT_EQ(reg::PWR().CR1, PWR_REGULATOR_VOLTAGE_SCALE1);
  EXPECT_EQ(HAL_PWREx_ControlVoltageScaling(0U), HAL_ERROR);
}

// A part that never answers: the call gives up with HAL_TIMEOUT after its bound, not before.
struct TimeoutCase {
  const char *name;
  // Runs in the test body, after SetUp has mapped the registers and reset the model; the cases
  // themselves are built before that, when a register access would fault.
  std::function<void()> arrange;
  std::function<HAL_StatusTypeDef()> act;
  std::uint32_t boundMs;
};
HAL_StatusTypeDef ConfigureOscillators() {
  const RCC_OscInitTypeDef osc = BoardOscillators();
  return HAL_RCC_OscConfig(&osc);
}
HAL_StatusTypeDef ConfigureBuses() {
  const RCC_ClkInitTypeDef clk = BoardBuses();
  return HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4);
}
HAL_StatusTypeDef InitUart() {
  SystemCoreClock = 80000000U;
  UART_HandleTypeDef huart = BoardUart(115200U);
  return HAL_UART_Init(&huart);
}

class HalTimeout : public Hal, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(HalTimeout, GivesUpAfterItsBound) {
  GetParam().arrange();
  EXPECT_EQ(GetParam().act(), HAL_TIMEOUT);
  // The tick starts at 0 and each read adds one: a call that gives up at tick value boundMs has
  // already left fakeMs at boundMs + 1.
  EXPECT_GT(fakeMs, GetParam().boundMs);
  EXPECT_LE(fakeMs, GetParam().boundMs + 5U); // plus the waits that passed before it
}

INSTANTIATE_TEST_SUITE_P(
    Hal, HalTimeout,
    ::testing::Values(
        TimeoutCase{"HsiNeverReady", [] { model.hsiReady = false; }, ConfigureOscillators,
                    HAL_OSCILLATOR_TIMEOUT_MS},
        TimeoutCase{"PllNeverLocks", [] { model.pllLocks = false; }, ConfigureOscillators,
                    HAL_OSCILLATOR_TIMEOUT_MS},
        TimeoutCase{"PllNeverStops",
                    [] {
                      model.pllStops = false;
                      // A PLL already running with other settings, and not the system clock, so
                      // the HAL must stop it before reprogramming and then waits for PLLRDY to
                      // clear.
                      reg::RCC().CR = reg::RCC().CR | reg::RCC_CR_PLLON | reg::RCC_CR_PLLRDY;
                    },
                    ConfigureOscillators, HAL_OSCILLATOR_TIMEOUT_MS},
        TimeoutCase{"ClockSwitchNeverConfirmed",
                    [] {
                      model.clockSwitches = false;
                      // Presents a ready PLL, so the bus set-up gets past its readiness check and
                      // reaches the wait for the switch status.
                      reg::RCC().CR = reg::RCC().CR | reg::RCC_CR_PLLON | reg::RCC_CR_PLLRDY;
                    },
                    ConfigureBuses, HAL_CLOCKSWITCH_TIMEOUT_MS},
        TimeoutCase{"RegulatorNeverSettles",
                    [] {
                      // Starting from the other range makes the call a real change that has to
                      // wait for VOSF, which the model never clears.
                      reg::PWR().CR1 = PWR_REGULATOR_VOLTAGE_SCALE2;
                      reg::PWR().SR2 = reg::PWR_SR2_VOSF;
                    },
                    [] { return HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1); },
                    HAL_REGULATOR_TIMEOUT_MS},
        TimeoutCase{"UsartTransmitterNeverAcknowledges", [] { model.usartTransmitterAcks = false; },
                    InitUart, HAL_UART_ACK_TIMEOUT_MS},
        TimeoutCase{"UsartReceiverNeverAcknowledges", [] { model.usartReceiverAcks = false; },
                    InitUart, HAL_UART_ACK_TIMEOUT_MS}),
    testsupport::CaseName<TimeoutCase>);

// Out-of-range settings are refused before any register changes.
struct RefusedOscillator {
  const char *name;
  // Changes one setting of an otherwise valid configuration, so the refusal can only come from
  // that setting.
  std::function<void(RCC_OscInitTypeDef &)> spoil;
};
class OscillatorRefusal : public Hal, public ::testing::WithParamInterface<RefusedOscillator> {};

TEST_P(OscillatorRefusal, TouchesNothing) {
  RCC_OscInitTypeDef osc = BoardOscillators();
  GetParam().spoil(osc);
  const std::uint32_t cr = reg::RCC().CR, pll = reg::RCC().PLLCFGR, trim = reg::RCC().ICSCR;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
  EXPECT_EQ(reg::RCC().CR, cr);
  EXPECT_EQ(reg::RCC().PLLCFGR, pll);
  EXPECT_EQ(reg::RCC().ICSCR, trim);
}

INSTANTIATE_TEST_SUITE_P(
    Hal, OscillatorRefusal,
    ::testing::Values(
        RefusedOscillator{"TrimAbove31", [](auto &o) { o.HSICalibrationValue = 32U; }},
        RefusedOscillator{"UnsupportedOscillator", [](auto &o) { o.OscillatorType |= 1U; }},
        RefusedOscillator{"PllM0", [](auto &o) { o.PLL.PLLM = 0U; }},
        RefusedOscillator{"PllM9", [](auto &o) { o.PLL.PLLM = 9U; }},
        RefusedOscillator{"PllN7", [](auto &o) { o.PLL.PLLN = 7U; }},
        RefusedOscillator{"PllN87", [](auto &o) { o.PLL.PLLN = 87U; }},
        RefusedOscillator{"PllP8", [](auto &o) { o.PLL.PLLP = 8U; }},
        RefusedOscillator{"PllR3", [](auto &o) { o.PLL.PLLR = 3U; }},
        RefusedOscillator{"PllQ10", [](auto &o) { o.PLL.PLLQ = 10U; }},
        RefusedOscillator{"PllWithoutSource", [](auto &o) { o.PLL.PLLSource = 0U; }}),
    testsupport::CaseName<RefusedOscillator>);

TEST_F(Hal, OtherRefusals) {
  const RCC_ClkInitTypeDef clk = BoardBuses();
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, 5U), HAL_ERROR) << "more than four wait states";
  // No oscillator set-up has run, so PLLRDY is still clear and the PLL cannot be selected.
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4), HAL_ERROR) << "PLL not ready";
  EXPECT_EQ(reg::RCC().CFGR, 0U);
  RCC_PeriphCLKInitTypeDef periph = {RCC_PERIPHCLK_USART2 | 1U, RCC_USART2CLKSOURCE_PCLK1};
  EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_ERROR) << "only USART2 is supported";
  periph = {RCC_PERIPHCLK_USART2, 3U};
  EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_ERROR) << "LSE is not supported";
  UART_HandleTypeDef huart = BoardUart(115200U);
  // A valid baud rate with a nonzero feature mask; the hook count below shows the refusal comes
  // before the MSP hook.
  huart.AdvancedInit.AdvFeatureInit = 1U;
  EXPECT_EQ(HAL_UART_Init(&huart), HAL_ERROR);
  EXPECT_EQ(uartMspCalls, 0);
}

} // namespace
