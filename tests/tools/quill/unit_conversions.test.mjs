// The dashboard's unit conversion against the table every front end converts by
// (tests/scenarios/unit_conversions.json): the page's own module, run here without a browser,
// with steps_per_unit as the decimal text the server sends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { inUnits, readInUnits } from '../../../tools/quill/dashboard/units.js';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const table = JSON.parse(readFileSync(here('../../scenarios/unit_conversions.json'), 'utf8'));
const facts = JSON.parse(readFileSync(here('../../scenarios/protocol_facts.json'), 'utf8'));
// The page takes a target within the widest travel limit either way.
const farthest = facts.ranges.limit_steps[1];

function unitsOf(c) {
  return { name: c.unit, stepsPerUnitText: c.steps_per_unit };
}

for (const c of table.read) {
  test(`read/${c.name}`, () => {
    const read = readInUnits(unitsOf(c), c.value, farthest);
    if (c.refused) {
      assert.ok(read.problem, `${c.value} ${c.unit} read as ${read.steps}`);
      return;
    }
    assert.equal(read.problem, undefined);
    assert.ok(Object.is(read.steps + 0, c.steps), `${c.value} ${c.unit} read as ${read.steps}`);
  });
}

for (const c of table.shown) {
  test(`shown/${c.name}`, () => {
    assert.equal(inUnits(unitsOf(c), c.steps), c.text);
  });
}
