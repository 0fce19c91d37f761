// The dashboard's unit conversion against the table every front end converts by
// (tests/scenarios/unit_conversions.json): the page's own functions, taken from its script
// and run here without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const table = JSON.parse(readFileSync(here('../../scenarios/unit_conversions.json'), 'utf8'));
const script = readFileSync(here('../../../tools/quill/dashboard/dashboard.js'), 'utf8');

// Cases the page's conversion gets wrong today (it multiplies binary fractions); each must
// still be wrong, so that this list is emptied when the page is mended.
const PAGE_KNOWN_WRONG = new Set([
  'read/half_a_product_puts_below',
  'read/negative_half_a_product_puts_below',
  'read/half_with_two_fraction_digits',
  'shown/half_a_thousandth',
]);

// One top-level function of the page's script, by its name, as the page defines it.
function pageFunction(name) {
  const start = script.indexOf(`\nfunction ${name}(`);
  assert.notEqual(start, -1, `dashboard.js has no function ${name}`);
  let depth = 0;
  for (let at = script.indexOf('{', start); at < script.length; at += 1) {
    if (script[at] === '{') depth += 1;
    if (script[at] === '}' && --depth === 0) {
      return vm.runInNewContext(`(${script.slice(start + 1, at + 1)})`);
    }
  }
  throw new Error(`function ${name} does not end`);
}

const readInUnits = pageFunction('readInUnits');
const inUnits = pageFunction('inUnits');

function axisOf(c) {
  return { units: { name: c.unit, stepsPerUnit: Number(c.steps_per_unit) } };
}

function check(name, matches) {
  if (PAGE_KNOWN_WRONG.has(name)) {
    assert.ok(!matches, `${name} is right now: take it off PAGE_KNOWN_WRONG`);
  } else {
    assert.ok(matches);
  }
}

for (const c of table.read) {
  test(`read/${c.name}`, () => {
    const problems = [];
    const steps = readInUnits(axisOf(c), { elements: { target: { value: c.value } } }, problems);
    if (c.refused) {
      assert.notDeepEqual(problems, [], `${c.value} ${c.unit} read as ${steps}`);
      return;
    }
    assert.deepEqual(problems, []);
    check(`read/${c.name}`, Object.is(steps + 0, c.steps));
  });
}

for (const c of table.shown) {
  test(`shown/${c.name}`, () => {
    check(`shown/${c.name}`, inUnits(axisOf(c), c.steps) === c.text);
  });
}
