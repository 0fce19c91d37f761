// HAL subset, power control: regulator voltage range.
#include "hal_pwr.h"

#include "hal_internal.h"
#include "registers.h"

// Range 1 is also the reset range, in which case nothing is written. After a change the
// regulator reports VOSF until the new level has settled.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(std::uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
      VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  reg::Pwr &pwr = reg::PWR();
  if ((pwr.CR1 & reg::PWR_CR1_VOS_MASK) == VoltageScaling) return HAL_OK;
  pwr.CR1 = (pwr.CR1 & ~reg::PWR_CR1_VOS_MASK) | VoltageScaling;
  return Hal_WaitFor(pwr.SR2, reg::PWR_SR2_VOSF, 0U, HAL_REGULATOR_TIMEOUT_MS) ? HAL_OK
                                                                               : HAL_TIMEOUT;
}
