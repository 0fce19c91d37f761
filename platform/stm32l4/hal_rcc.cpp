// HAL subset, reset and clock control: HSI16, the main PLL, SYSCLK and bus dividers.
#include "hal_rcc.h"

#include <array>

#include "hal_core.h"
#include "hal_internal.h"
#include "registers.h"

// Sets up and reports the clock tree: HSI16, the main PLL, the SYSCLK source, the bus dividers and
// the peripheral clock gates. Set-up runs in two stages: HAL_RCC_OscConfig gets the oscillators
// running, then HAL_RCC_ClockConfig switches SYSCLK, which it refuses for a source that is not
// ready. Requests are checked in full before a register is written, and the waits are bounded.
// Frequencies are worked out from the registers; SystemCoreClock caches the result after the AHB
// divider, and the tick and HAL_RCC_GetPCLK1Freq depend on it.
std::uint32_t SystemCoreClock = 4000000U; // MSI at 4 MHz from reset

namespace {

constexpr std::uint32_t HSI16_HZ = 16000000U;
// Hsi_Config shifts the trim into ICSCR without masking it, so the check against this limit is
// what keeps it to five bits.
constexpr std::uint32_t HSI_TRIM_MAX = 31U;
// SWS reports the source in the same codes that SW takes, so one constant serves for both.
constexpr std::uint32_t SWS_PLL = RCC_SYSCLKSOURCE_PLLCLK;

// MSI frequencies by range code.
constexpr std::array<std::uint32_t, 12> MSI_RANGE_HZ = {100000U,   200000U,   400000U,   800000U,
                                                        1000000U,  2000000U,  4000000U,  8000000U,
                                                        16000000U, 24000000U, 32000000U, 48000000U};
// Right shifts of the HPRE and PPRE divider codes.
constexpr std::array<std::uint8_t, 16> AHB_SHIFT = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Codes below 4 do not divide; code 5 shifts by 2, so 80 MHz becomes 20 MHz. The AHB table above
// jumps from 4 to 6 because there is no divide-by-32.
constexpr std::array<std::uint8_t, 8> APB_SHIFT = {0, 0, 0, 0, 1, 2, 3, 4};

// Reads SWS, the source in use, not SW, the one requested, so a switch still under way shows the
// old source.
std::uint32_t Rcc_SysclkSource() {
  return (reg::RCC().CFGR & reg::RCC_CFGR_SWS_MASK) >> reg::RCC_CFGR_SWS_POS;
}

// The range comes from CR once MSIRGSEL is set, and from CSR until then. Code 6 gives 4 MHz; codes
// 12 to 15 have no entry and give 0.
std::uint32_t Rcc_MsiHz() {
  const reg::Rcc &rcc = reg::RCC();
  const std::uint32_t range = (rcc.CR & reg::RCC_CR_MSIRGSEL) != 0U
                                  ? (rcc.CR >> reg::RCC_CR_MSIRANGE_POS) & 0xFU
                                  : (rcc.CSR >> reg::RCC_CSR_MSISRANGE_POS) & 0xFU;
  return range < MSI_RANGE_HZ.size() ? MSI_RANGE_HZ[range] : 0U;
}

// Undoes the encoding of Pll_ConfigWord. With HSI16, M field 0, N field 20 and R field 1, the
// dividers are 1 and 4: 16 MHz / 1 x 20 / 4 = 80 MHz. An unknown source counts as 0 Hz.
std::uint32_t Rcc_PllHz() {
  const std::uint32_t cfgr = reg::RCC().PLLCFGR;
  const std::uint32_t source = cfgr & reg::RCC_PLLCFGR_PLLSRC_MASK;
  const std::uint32_t inputHz = source == RCC_PLLSOURCE_HSI   ? HSI16_HZ
                                : source == RCC_PLLSOURCE_MSI ? Rcc_MsiHz()
                                                              : 0U;
  const std::uint32_t m = ((cfgr >> reg::RCC_PLLCFGR_PLLM_POS) & 7U) + 1U;
  const std::uint32_t n = (cfgr >> reg::RCC_PLLCFGR_PLLN_POS) & 0x7FU;
  const std::uint32_t r = (((cfgr >> reg::RCC_PLLCFGR_PLLR_POS) & 3U) + 1U) * 2U;
  // The field can hold up to 127, and 48 MHz x 127 would overflow 32 bits, so the product below
  // relies on this bound.
  if (n < 8U || n > 86U) return 0U; // never programmed by HAL_RCC_OscConfig
  return inputHz / m * n / r;       // at most 48 MHz x 86: fits in 32 bits
}

// PLLQ is checked although its output stays off, because Pll_ConfigWord encodes it anyway: a 0
// would wrap to all ones and spill over other fields, and a 3 would pass as 2.
bool Pll_IsValid(const RCC_PLLInitTypeDef &pll) {
  const bool sourceOk = pll.PLLSource == RCC_PLLSOURCE_HSI || pll.PLLSource == RCC_PLLSOURCE_MSI;
  const bool pOk = pll.PLLP == RCC_PLLP_DIV7 || pll.PLLP == RCC_PLLP_DIV17;
  const auto evenDivider = [](std::uint32_t d) { return d >= 2U && d <= 8U && d % 2U == 0U; };
  return sourceOk && pll.PLLM >= 1U && pll.PLLM <= 8U && pll.PLLN >= 8U && pll.PLLN <= 86U && pOk &&
         evenDivider(pll.PLLQ) && evenDivider(pll.PLLR);
}

// PLLCFGR fields for a record; of the three outputs only R is enabled, later, by Pll_Start.
std::uint32_t Pll_ConfigWord(const RCC_PLLInitTypeDef &pll) {
  // M is stored less one, Q and R as half less one: M = 1, N = 20, R = 4 become 0, 20 and 1.
  return pll.PLLSource | ((pll.PLLM - 1U) << reg::RCC_PLLCFGR_PLLM_POS) |
         (pll.PLLN << reg::RCC_PLLCFGR_PLLN_POS) |
         (pll.PLLP == RCC_PLLP_DIV17 ? reg::RCC_PLLCFGR_PLLP : 0U) |
         ((pll.PLLQ / 2U - 1U) << reg::RCC_PLLCFGR_PLLQ_POS) |
         ((pll.PLLR / 2U - 1U) << reg::RCC_PLLCFGR_PLLR_POS);
}

// HSI fields count only when HSI is selected, and PLL factors only when the PLL is to be on. The
// PLL state itself must be valid even in an HSI-only request.
bool Osc_IsValid(const RCC_OscInitTypeDef &osc) {
  if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0U) return false;
  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U &&
      ((osc.HSIState != RCC_HSI_ON && osc.HSIState != RCC_HSI_OFF) ||
       osc.HSICalibrationValue > HSI_TRIM_MAX)) {
    return false;
  }
  if (osc.PLL.PLLState == RCC_PLL_ON) return Pll_IsValid(osc.PLL);
  return osc.PLL.PLLState == RCC_PLL_NONE || osc.PLL.PLLState == RCC_PLL_OFF;
}

// HSI16 on and ready, then the trim; or off, unless it feeds SYSCLK.
HAL_StatusTypeDef Hsi_Config(const RCC_OscInitTypeDef &osc) {
  reg::Rcc &rcc = reg::RCC();
  if (osc.HSIState == RCC_HSI_OFF) {
    if (Rcc_SysclkSource() == RCC_SYSCLKSOURCE_HSI) return HAL_ERROR;
    rcc.CR = rcc.CR & ~reg::RCC_CR_HSION;
    return Hal_WaitFor(rcc.CR, reg::RCC_CR_HSIRDY, 0U, HAL_OSCILLATOR_TIMEOUT_MS) ? HAL_OK
                                                                                  : HAL_TIMEOUT;
  }
  // If HSI16 already runs, this changes nothing and the wait is already met, so the call only
  // updates the trim.
  rcc.CR = rcc.CR | reg::RCC_CR_HSION;
  if (!Hal_WaitFor(rcc.CR, reg::RCC_CR_HSIRDY, reg::RCC_CR_HSIRDY, HAL_OSCILLATOR_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  rcc.ICSCR = (rcc.ICSCR & ~reg::RCC_ICSCR_HSITRIM_MASK) |
              (osc.HSICalibrationValue << reg::RCC_ICSCR_HSITRIM_POS);
  return HAL_OK;
}

// Waits for PLLRDY to clear because the PLL's factors may be changed only once it has really
// stopped.
HAL_StatusTypeDef Pll_Stop() {
  reg::Rcc &rcc = reg::RCC();
  rcc.CR = rcc.CR & ~reg::RCC_CR_PLLON;
  return Hal_WaitFor(rcc.CR, reg::RCC_CR_PLLRDY, 0U, HAL_OSCILLATOR_TIMEOUT_MS) ? HAL_OK
                                                                                : HAL_TIMEOUT;
}

// Stop, program, start with only the R output, wait for lock.
HAL_StatusTypeDef Pll_Start(const RCC_PLLInitTypeDef &pll) {
  reg::Rcc &rcc = reg::RCC();
  if (Pll_Stop() != HAL_OK) return HAL_TIMEOUT;
  rcc.PLLCFGR = (rcc.PLLCFGR & ~reg::RCC_PLLCFGR_FIELDS) | Pll_ConfigWord(pll);
  rcc.CR = rcc.CR | reg::RCC_CR_PLLON;
  rcc.PLLCFGR = rcc.PLLCFGR | reg::RCC_PLLCFGR_PLLREN;
  return Hal_WaitFor(rcc.CR, reg::RCC_CR_PLLRDY, reg::RCC_CR_PLLRDY, HAL_OSCILLATOR_TIMEOUT_MS)
             ? HAL_OK
             : HAL_TIMEOUT;
}

// The PLL that drives SYSCLK cannot be stopped; asking for what it already runs is fine.
HAL_StatusTypeDef Pll_Config(const RCC_PLLInitTypeDef &pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (Rcc_SysclkSource() == SWS_PLL) {
    // The output enable bits are left out because Pll_ConfigWord never sets them, while the
    // running PLL has R enabled. P and Q must match too, even though only R is used.
    const bool same =
        pll.PLLState == RCC_PLL_ON &&
        (reg::RCC().PLLCFGR &
         ~(reg::RCC_PLLCFGR_PLLPEN | reg::RCC_PLLCFGR_PLLQEN | reg::RCC_PLLCFGR_PLLREN) &
         reg::RCC_PLLCFGR_FIELDS) == Pll_ConfigWord(pll);
    return same ? HAL_OK : HAL_ERROR;
  }
  if (pll.PLLState == RCC_PLL_OFF) return Pll_Stop();
  return Pll_Start(pll);
}

// Dividers and source are register codes, not factors: AHB code 8 means divide by 2. They are
// checked even for clocks not selected in ClockType, and the bounds keep later table lookups in
// range.
bool Clk_IsValid(const RCC_ClkInitTypeDef &clk, std::uint32_t latency) {
  constexpr std::uint32_t allTypes =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  return latency <= FLASH_LATENCY_4 && (clk.ClockType & ~allTypes) == 0U &&
         clk.SYSCLKSource <= RCC_SYSCLKSOURCE_PLLCLK && clk.AHBCLKDivider < AHB_SHIFT.size() &&
         clk.APB1CLKDivider < APB_SHIFT.size() && clk.APB2CLKDivider < APB_SHIFT.size();
}

// The ready flag of each SYSCLK source, by SW code: MSI, HSI16, HSE, PLL.
bool Sysclk_SourceReady(std::uint32_t source) {
  // Indexed without a check; Clk_IsValid has already limited the source to the four codes.
  constexpr std::array<std::uint32_t, 4> readyBits = {reg::RCC_CR_MSIRDY, reg::RCC_CR_HSIRDY,
                                                      reg::RCC_CR_HSERDY, reg::RCC_CR_PLLRDY};
  return (reg::RCC().CR & readyBits[source]) != 0U;
}

HAL_StatusTypeDef Sysclk_Switch(std::uint32_t source) {
  reg::Rcc &rcc = reg::RCC();
  // Refusing here leaves CFGR untouched, so the core stays on its present clock.
  if (!Sysclk_SourceReady(source)) return HAL_ERROR;
  rcc.CFGR = (rcc.CFGR & ~reg::RCC_CFGR_SW_MASK) | source;
  return Hal_WaitFor(rcc.CFGR, reg::RCC_CFGR_SWS_MASK, source << reg::RCC_CFGR_SWS_POS,
                     HAL_CLOCKSWITCH_TIMEOUT_MS)
             ? HAL_OK
             : HAL_TIMEOUT;
}

// A bus not named in ClockType keeps its divider.
void Bus_SetDividers(const RCC_ClkInitTypeDef &clk) {
  reg::Rcc &rcc = reg::RCC();
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    rcc.CFGR =
        (rcc.CFGR & ~reg::RCC_CFGR_HPRE_MASK) | (clk.AHBCLKDivider << reg::RCC_CFGR_HPRE_POS);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    rcc.CFGR =
        (rcc.CFGR & ~reg::RCC_CFGR_PPRE1_MASK) | (clk.APB1CLKDivider << reg::RCC_CFGR_PPRE1_POS);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    rcc.CFGR =
        (rcc.CFGR & ~reg::RCC_CFGR_PPRE2_MASK) | (clk.APB2CLKDivider << reg::RCC_CFGR_PPRE2_POS);
  }
}

// The flash latency is not read back for confirmation: the one read after the write orders
// it before the clock switch (and the emulator does not model the register at all).
void Flash_SetLatency(std::uint32_t latency) {
  reg::Flash &flash = reg::FLASH();
  flash.ACR = (flash.ACR & ~reg::FLASH_ACR_LATENCY_MASK) | latency;
  Hal_ReadBack(flash.ACR);
}

std::uint32_t Flash_Latency() {
  return reg::FLASH().ACR & reg::FLASH_ACR_LATENCY_MASK;
}

} // namespace

// Gives the frequency before the AHB divider. A 0 makes SystemCoreClock 0 in HAL_RCC_ClockConfig,
// and Tick_Start then returns HAL_ERROR.
std::uint32_t Rcc_SysclkHz() {
  switch (Rcc_SysclkSource()) {
    case RCC_SYSCLKSOURCE_MSI:
      return Rcc_MsiHz();
    case RCC_SYSCLKSOURCE_HSI:
      return HSI16_HZ;
    case SWS_PLL:
      return Rcc_PllHz();
    default:
      return 0U; // HSE: not fitted on this board
  }
}

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr || !Osc_IsValid(*RCC_OscInitStruct)) return HAL_ERROR;
  // HSI16 goes first because it may be the PLL's input; if it fails, the PLL is not touched.
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    const HAL_StatusTypeDef status = Hsi_Config(*RCC_OscInitStruct);
    if (status != HAL_OK) return status;
  }
  return Pll_Config(RCC_OscInitStruct->PLL);
}

// Order: more wait states first, switch, dividers, fewer wait states last, then the new
// core clock and the re-timed tick.
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                      std::uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || !Clk_IsValid(*RCC_ClkInitStruct, FLatency)) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;
  // Flash needs enough wait states before the core speeds up, and may drop them only after it has
  // slowed. Going from 0 to 4, this line writes 4 and the later test, 4 < 4, does nothing.
  if (FLatency > Flash_Latency()) Flash_SetLatency(FLatency);
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const HAL_StatusTypeDef status = Sysclk_Switch(clk.SYSCLKSource);
    // Leaving here keeps any raised latency, but the dividers, SystemCoreClock and the tick are as
    // before.
    if (status != HAL_OK) return status;
  }
  Bus_SetDividers(clk);
  if (FLatency < Flash_Latency()) Flash_SetLatency(FLatency);
  // Read from the register, not from clk, since the request may not have selected HCLK. At 80 MHz,
  // code 8 shifts by 1 and gives 40 MHz.
  const std::uint32_t hpre = (reg::RCC().CFGR & reg::RCC_CFGR_HPRE_MASK) >> reg::RCC_CFGR_HPRE_POS;
  SystemCoreClock = Rcc_SysclkHz() >> AHB_SHIFT[hpre];
  // Must follow the SystemCoreClock update, from which the reload is computed. An error from here
  // comes after the clocks have already changed.
  return Tick_Start(Tick_Priority());
}

// PCLK1 is divided down from the core clock, so at 80 MHz code 4 gives 40 MHz.
std::uint32_t HAL_RCC_GetPCLK1Freq() {
  const std::uint32_t ppre1 =
      (reg::RCC().CFGR & reg::RCC_CFGR_PPRE1_MASK) >> reg::RCC_CFGR_PPRE1_POS;
  return SystemCoreClock >> APB_SHIFT[ppre1];
}

// The selection must be exactly USART2; a mask that adds another peripheral is refused.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  if (PeriphClkInit == nullptr || PeriphClkInit->PeriphClockSelection != RCC_PERIPHCLK_USART2 ||
      PeriphClkInit->Usart2ClockSelection > RCC_USART2CLKSOURCE_HSI) {
    return HAL_ERROR;
  }
  reg::Rcc &rcc = reg::RCC();
  rcc.CCIPR = (rcc.CCIPR & ~reg::RCC_CCIPR_USART2SEL_MASK) |
              (PeriphClkInit->Usart2ClockSelection << reg::RCC_CCIPR_USART2SEL_POS);
  return HAL_OK;
}

namespace {

// Bits are only added, so clocks enabled earlier stay on and repeating a call is harmless.
void Rcc_Enable(volatile std::uint32_t &enableRegister, std::uint32_t enableBits) {
  enableRegister = enableRegister | enableBits;
  Hal_ReadBack(enableRegister); // the peripheral is clocked from here on
}

} // namespace

void RCC_EnableAhb2Clock(std::uint32_t enableBits) {
  Rcc_Enable(reg::RCC().AHB2ENR, enableBits);
}
void RCC_EnableApb1Clock(std::uint32_t enableBits) {
  Rcc_Enable(reg::RCC().APB1ENR1, enableBits);
}
// Exti_Config calls this before it writes EXTICR, as SYSCFG takes no writes while unclocked.
void RCC_EnableApb2Clock(std::uint32_t enableBits) {
  Rcc_Enable(reg::RCC().APB2ENR, enableBits);
}
