// Positions in an axis's unit, converted exactly, as every front end converts them: the value
// typed and steps_per_unit (as written in quill.toml; the server sends its decimal text) are
// decimals, never binary fractions, and a half rounds away from zero.

const DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;

// A decimal as digits and scale (its value is digits / 10^scale), or null for other text.
export function decimal(text) {
  const found = DECIMAL.exec(String(text).trim());
  if (!found || (found[2] + (found[3] || '')) === '') return null;
  const [, sign, whole, fraction = '', exponent = '0'] = found;
  const shift = Number(exponent);
  if (!Number.isSafeInteger(shift) || Math.abs(shift) > 400) return null;
  let digits = BigInt(whole + fraction || '0');
  let scale = fraction.length - shift;
  if (scale < 0) {
    digits *= 10n ** BigInt(-scale);
    scale = 0;
  }
  return { digits: sign === '-' ? -digits : digits, scale };
}

// numerator / denominator (denominator above 0), the nearest whole number, halves away
// from zero.
function rounded(numerator, denominator) {
  const size = numerator < 0n ? -numerator : numerator;
  let whole = size / denominator;
  if (2n * (size % denominator) >= denominator) whole += 1n;
  return numerator < 0n ? -whole : whole;
}

// Steps for a value typed in the axis's unit: { steps } or { problem } (not a number, or
// farther than farthestSteps either way).
export function readInUnits(units, text, farthestSteps) {
  const value = decimal(text);
  const scale = decimal(units.stepsPerUnitText);
  const problem = `target must be a number of ${units.name} within ±${farthestSteps / Number(units.stepsPerUnitText)}`;
  if (value === null || scale === null) return { problem };
  const steps = rounded(value.digits * scale.digits, 10n ** BigInt(value.scale + scale.scale));
  const farthest = BigInt(farthestSteps);
  if (steps > farthest || steps < -farthest) return { problem };
  return { steps: Number(steps) };
}

// Steps as a number of the axis's unit: three decimals at most, halves away from zero,
// trailing zeros dropped ("12.5", "0").
export function inUnitsValue(units, steps) {
  const scale = decimal(units.stepsPerUnitText);
  const thousandths = rounded(BigInt(steps) * 1000n * 10n ** BigInt(scale.scale), scale.digits);
  const size = thousandths < 0n ? -thousandths : thousandths;
  const fraction = String(size % 1000n).padStart(3, '0').replace(/0+$/, '');
  const sign = thousandths < 0n ? '-' : '';
  return `${sign}${size / 1000n}${fraction ? `.${fraction}` : ''}`;
}

// Steps shown in the axis's unit ("12.5 mm", "0 rev").
export function inUnits(units, steps) {
  return `${inUnitsValue(units, steps)} ${units.name}`;
}
