// The dashboard's lab comforts in chromium against quill serve: step jogs of exactly their
// steps, macros from quill.toml (progress, STOP, the dead-man rule, a bad line refused before
// anything moves), the plots' window kept by the server across a reload, and both themes
// readable (with screenshots of each at desktop width and at 390 px).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  eachLook, launch, openPage, startServe, takeControl, TIMEOUT_MS, waitFrame, withConfigured,
} from './serve_support.mjs';

const SHOTS = process.env.FQ_SCREENSHOTS || '';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Collects the page's events of these kinds (walk, macro, ...) as they arrive.
function recordEvents(page, types) {
  return page.evaluate((kinds) => {
    window.fqEvents = [];
    for (const type of kinds) {
      window.fqDashboard.api.source.addEventListener(type, (event) => {
        window.fqEvents.push({ type, ...JSON.parse(event.data) });
      });
    }
  }, types);
}

// Waits until an event recorded since recordEvents matches the fields given; returns it.
async function waitEvent(page, fields, timeout = TIMEOUT_MS) {
  await page.waitForFunction((want) => window.fqEvents.some((e) => Object.entries(want).every(([k, v]) => e[k] === v)),
    fields, { timeout, polling: 10 });
  return page.evaluate((want) => window.fqEvents.find((e) => Object.entries(want).every(([k, v]) => e[k] === v)), fields);
}

// WCAG's contrast of text against what it is drawn on (the first opaque background up).
function contrasts(page, selectors) {
  return page.evaluate((list) => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const background = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c.slice(0, 3);
      }
      return rgb(getComputedStyle(document.documentElement).backgroundColor);
    };
    return list.map((s) => {
      const element = document.querySelector(s);
      const [a, b] = [lum(rgb(getComputedStyle(element).color)), lum(background(element))];
      return { s, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), paper: lum(background(document.body)) };
    });
  }, selectors);
}

const recorded = (page, type) => page.evaluate((t) => window.fqEvents.filter((e) => e.type === t), type);

// Clicks a step button and waits for its walk's end: the walk and the frame after it.
async function step(page, label) {
  const before = (await page.evaluate(() => window.fqEvents.length));
  await page.click(`[data-axis="0"] .step:text-is("${label}")`);
  await page.waitForFunction((n) => window.fqEvents.slice(n).some((e) => e.type === 'walk'), before,
    { timeout: TIMEOUT_MS });
  const walk = await page.evaluate((n) => window.fqEvents.slice(n).find((e) => e.type === 'walk'), before);
  return { walk, frame: await waitFrame(page, 0, { moving: false, position: walk.position }) };
}

describe('step jog', () => {
  const held = {};
  before(async () => { held.served = await startServe(['--sim', '1']); });
  after(async () => { await held.served.stop(); });

  test('each step button moves exactly its steps, either way', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const labels = await page.locator('[data-axis="0"] .step').allTextContents();
    assert.deepEqual(labels, ['−100', '−10', '−1', '+1', '+10', '+100']);
    await recordEvents(page, ['walk']);
    let at = (await waitFrame(page, 0)).position;
    for (const [label, steps] of [['+1', 1], ['+10', 10], ['+100', 100], ['−100', -100], ['−1', -1]]) {
      const { walk, frame } = await step(page, label);
      assert.equal(walk.outcome, 'arrived', label);
      assert.equal(frame.position, at + steps, label);
      assert.equal(frame.reason, 'PULSE_LIMIT', label);
      at = frame.position;
    }
    await page.context().close();
  });

  test('a step past the travel limit is refused with nothing sent', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    await page.click('[data-axis="0"] .set-limit'); // the box's 2000 is already the limit
    await page.fill('[data-axis="0"] .limit-value', '50');
    await page.click('[data-axis="0"] .set-limit');
    const set = await waitFrame(page, 0, { limit: 50 });
    // +100 would leave -50..50 from anywhere inside it.
    await page.click('[data-axis="0"] .step:text-is("+100")');
    await page.waitForFunction(() => /MOVE: .*travel limit/.test(document.querySelector('[data-axis="0"] .notice').textContent),
      null, { timeout: TIMEOUT_MS });
    const after = await waitFrame(page, 0, { reason: 'CONFIGURED' });
    assert.equal(after.position, set.position);
    assert.equal(after.last, set.last, 'no id used: nothing went to the controller');
    await page.fill('[data-axis="0"] .limit-value', '2000');
    await page.click('[data-axis="0"] .set-limit');
    await waitFrame(page, 0, { limit: 2000 });
    await page.context().close();
  });
});

describe('step jog in a unit', () => {
  const held = withConfigured('unit = "mm"\nsteps_per_unit = 80\n');

  test('0.1, 1 and 10 mm are 8, 80 and 800 steps', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const labels = await page.locator('[data-axis="0"] .step').allTextContents();
    assert.deepEqual(labels, ['−10 mm', '−1 mm', '−0.1 mm', '+0.1 mm', '+1 mm', '+10 mm']);
    await recordEvents(page, ['walk']);
    let at = (await waitFrame(page, 0)).position;
    for (const [label, steps] of [['+0.1 mm', 8], ['+1 mm', 80], ['+10 mm', 800], ['−10 mm', -800]]) {
      const { frame } = await step(page, label);
      assert.equal(frame.position, at + steps, label);
      at = frame.position;
    }
    await page.context().close();
  });
});

const MACROS = `unit = "mm"
steps_per_unit = 80
[controllers.rig.macros]
wells = """
repeat 3        # three wells
  move 1mm      # to the next one
end
wait 200
move -3mm
"""
long = """
run 1 100 1000 30000
goto 0
"""
waits = """
wait 30000
move 1mm
"""
bad = """
move 1mm
goto 30mm       # 2400 steps: past the travel limit
"""
`;

describe('macros', () => {
  const held = withConfigured(MACROS);

  // Starts the macro by its button; resolves with the answer's error text, if any.
  async function runMacro(page, name) {
    await page.click(`[data-axis="0"] .macro:text-is("${name}")`);
  }

  test('a macro runs its lines in order, its progress shown, and ends where it should', async () => {
    const page = await openPage(browser, held.served);
    const names = await page.locator('[data-axis="0"] .macro').allTextContents();
    assert.deepEqual(names, ['wells', 'long', 'waits', 'bad'], 'in the order of the file');
    await takeControl(page, 0);
    await recordEvents(page, ['macro']);
    const start = await waitFrame(page, 0);
    await runMacro(page, 'wells');
    await page.waitForFunction(() => /^macro wells: line \d of 5: /.test(
      document.querySelector('[data-axis="0"] .macro-progress').textContent), null, { timeout: TIMEOUT_MS });
    const done = await waitEvent(page, { type: 'macro', state: 'done' });
    assert.equal(done.lines, 5);
    const lines = (await recorded(page, 'macro')).filter((e) => e.state === 'running');
    assert.deepEqual(lines.map((e) => [e.line, e.text, e.pass]), [
      [1, '  move 1mm', 'pass 1 of 3'], [2, '  move 1mm', 'pass 2 of 3'], [3, '  move 1mm', 'pass 3 of 3'],
      [4, 'wait 200', ''], [5, 'move -3mm', '']]);
    const end = await waitFrame(page, 0, { moving: false });
    assert.equal(end.position, start.position);
    assert.equal(end.last, start.last + 4, 'four motions, one id each');
    assert.equal(await page.locator('[data-axis="0"] .macro-progress').textContent(), 'macro wells done');
    // The panel with its macros, as a person sees it in either theme.
    await eachLook(page, 'macros', async (scheme, name) => {
      for (const { s: selector, ratio } of await contrasts(page, ['.macro', '.macro-progress', '.step'].map((c) => `[data-axis="0"] ${c}`)))
        assert.ok(ratio >= 4.5, `${scheme} ${name}: ${selector} contrast ${ratio.toFixed(2)}`);
    });
    await page.context().close();
  });

  test('a macro with a bad line is refused, naming it, before anything moves', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const start = await waitFrame(page, 0);
    await runMacro(page, 'bad');
    await page.waitForFunction(() => /^MACRO: macro bad line 2: refused: target 2400 steps lies outside the travel limit -2000\.\.2000: nothing was sent$/.test(
      document.querySelector('[data-axis="0"] .notice').textContent), null, { timeout: TIMEOUT_MS });
    // Frames go on; none moved, and no id was used.
    await page.evaluate(() => { window.fqSeen = window.fqDashboard.axes[0].frame; });
    await page.waitForFunction(() => window.fqDashboard.axes[0].frame !== window.fqSeen, null, { timeout: TIMEOUT_MS });
    const after = await waitFrame(page, 0);
    assert.equal(after.position, start.position);
    assert.equal(after.last, start.last);
    await page.context().close();
  });

  test('STOP ends a macro at once, and no later line runs', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    await recordEvents(page, ['macro']);
    await runMacro(page, 'long');
    await waitEvent(page, { type: 'macro', state: 'running', line: 1 });
    await waitFrame(page, 0, { mode: 'JOG' });
    await page.click('[data-axis="0"] .stop-axis');
    const end = await waitFrame(page, 0, { moving: false });
    assert.equal(end.reason, 'STOPPED');
    const cancelled = await waitEvent(page, { type: 'macro', state: 'cancelled' });
    assert.equal(cancelled.line, 1);
    // Had line 2 (goto 0) run, a motion would start: the controller's id count shows none.
    await page.evaluate(() => { window.fqSeen = window.fqDashboard.axes[0].frame; });
    await page.waitForFunction(() => window.fqDashboard.axes[0].frame !== window.fqSeen, null, { timeout: TIMEOUT_MS });
    assert.equal((await waitFrame(page, 0)).last, end.last);
    assert.ok((await recorded(page, 'macro')).every((e) => e.line === 1));
    // Back to 0 for the next case.
    await page.fill('[data-axis="0"] .goto-form [name=target]', '0');
    await page.click('[data-axis="0"] .goto-form .go');
    await waitFrame(page, 0, { position: 0, moving: false });
    await page.context().close();
  });

  for (const [name, line, how] of [['long', 1, 'failed'], ['waits', 1, 'cancelled']]) {
    test(`a page whose heartbeats stop ends its macro (${name}: ${how} at line ${line})`, async () => {
      const page = await openPage(browser, held.served);
      await takeControl(page, 0);
      await recordEvents(page, ['macro']);
      const start = await waitFrame(page, 0);
      await runMacro(page, name);
      await waitEvent(page, { type: 'macro', state: 'running', line: 1 });
      if (name === 'long') await waitFrame(page, 0, { mode: 'JOG' });
      await page.route('**/api/heartbeat', (route) => route.abort());
      const end = await waitEvent(page, { type: 'macro', state: how });
      assert.equal(end.line, line);
      const frame = await waitFrame(page, 0, { moving: false });
      if (name === 'long') assert.equal(frame.reason, 'LEASE_EXPIRED', 'the lease ended it, as a form motion');
      else assert.equal(frame.last, start.last, 'the move after the wait never went out');
      await page.unroute('**/api/heartbeat');
      await page.fill('[data-axis="0"] .goto-form [name=target]', '0');
      await page.click('[data-axis="0"] .goto-form .go');
      await waitFrame(page, 0, { position: 0, moving: false });
      await page.context().close();
    });
  }
});

describe('the plots across a reload, and both themes', () => {
  const held = {};
  before(async () => { held.served = await startServe(['--sim', '1']); });
  after(async () => { await held.served.stop(); });

  test('a page opened after a motion plots the same last 30 s', async () => {
    const first = await openPage(browser, held.served);
    await takeControl(first, 0);
    const start = await waitFrame(first, 0);
    await first.click('[data-axis="0"] .motion-form .start'); // the form's 400 steps at 800 Hz, +1
    await waitFrame(first, 0, { reason: 'PULSE_LIMIT' });
    // A ZERO within the window: every point keeps the origin of its own time, on both pages.
    await first.click('[data-axis="0"] .zero');
    await waitFrame(first, 0, { reason: 'REFERENCE_SET' });
    await first.waitForFunction(() => window.fqDashboard.axes[0].series.position.at(-1) === 0);
    const seen = await first.evaluate(() => {
      const { t, position } = window.fqDashboard.axes[0].series;
      return { t: [...t], position: [...position] };
    });
    const second = await openPage(browser, held.served);
    const kept = await second.evaluate(() => {
      const { t, position } = window.fqDashboard.axes[0].series;
      return { t: [...t], position: [...position], drawn: window.fqDashboard.axes[0].plotPosition.data[1].length };
    });
    // Every point the first page drew is there, at the same time with the same position.
    const at = new Map(kept.t.map((t, i) => [t, kept.position[i]]));
    for (let i = 0; i < seen.t.length; i += 1) assert.equal(at.get(seen.t[i]), seen.position[i], `point ${i}`);
    assert.ok(seen.position.includes(start.position + 400) && seen.position.includes(start.position));
    assert.ok(seen.position.includes(0), 'the ZERO shown as 0');
    assert.ok(kept.drawn >= seen.t.length, 'drawn on the new page');
    await first.context().close();
    await second.context().close();
  });

  const TEXT = ['.mode', '.reason', '.meaning', '.facts dt', '.facts dd', '.control-state', '.stop-axis',
    '.jog-plus', '.step', 'legend', '.motion-form label', '.motion-form input', '.goto-form .go', '.hint', '.bar h1'];

  for (const scheme of ['light', 'dark']) {
    test(`the ${scheme} theme follows the system and every text is readable`, async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: scheme });
      const page = await context.newPage();
      await page.goto(held.served.url);
      await page.waitForFunction(() => window.fqDashboard?.axes?.[0]?.frame);
      await takeControl(page, 0);
      const shots = SHOTS || mkdtempSync(join(tmpdir(), 'quill-serve-shots-'));
      mkdirSync(shots, { recursive: true });
      for (const [width, height, name] of [[1280, 900, 'desktop'], [390, 844, '390px']]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
        const found = await contrasts(page, TEXT.map((s) => `[data-axis="0"] ${s}, ${s}`));
        for (const { s, ratio } of found) assert.ok(ratio >= 4.5, `${scheme} ${name}: ${s} contrast ${ratio.toFixed(2)}`);
        const paper = found[0].paper;
        assert.ok(scheme === 'dark' ? paper < 0.05 : paper > 0.8, `${scheme}: the page's background (luminance ${paper})`);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'nothing sticks out');
        await page.screenshot({ path: `${shots}/theme-${scheme}-${name}.png`, fullPage: true });
      }
      if (!SHOTS) rmSync(shots, { recursive: true });
      await context.close();
    });
  }
});

describe('a macro that does not read', () => {
  test('is refused when quill serve starts, with the file, the line and why', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quill-serve-lab-'));
    const config = join(dir, 'quill.toml');
    writeFileSync(config, '[controllers.rig]\nport = "/dev/null"\n[controllers.rig.macros]\n'
      + 'fine = "move 10"\nbroken = """\nmove 10\nrepeat 2\n  move 10\n"""\n');
    await assert.rejects(startServe(['--config', config, '--controller', 'rig']),
      (error) => {
        assert.match(error.message, /^quill serve ended \(2\): /);
        assert.ok(error.message.includes(`${config}:5: macro broken:2: repeat without end`), error.message);
        return true;
      });
    rmSync(dir, { recursive: true });
  });
});
