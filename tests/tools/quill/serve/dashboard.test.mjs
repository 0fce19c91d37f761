// The dashboard in chromium against quill serve --sim: what the page shows, the dead-man
// chain (release, close, freeze, Escape), control between pages, several sims, and a sim that
// ends. Times are measured on the page's clock from the page's own action to the frame that
// shows its effect; the bounds are the dashboard's promises (STOPPED within 100 ms of a
// release, the lease's end within 1.1 s of a freeze).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  api, childPids, closePage, firstRecorded, holdJog, inView, launch, observe, openPage, recordFrames, startFromForm,
  startServe, startSim, takeControl, TIMEOUT_MS, towardZero, waitFrame,
} from './serve_support.mjs';

const moving = (f) => f.mode === 'JOG' || f.mode === 'LOAD';
const SHOTS = process.env.FQ_SCREENSHOTS || '';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A server with its sims for one group of cases, ended after them.
function withServe(args) {
  const held = {};
  before(async () => { held.served = await startServe(args); });
  after(async () => { await held.served.stop(); });
  return held;
}

// Takes control and starts a motion far longer than any test (towards 0, so that the
// travel limit never ends it); resolves once a frame shows it running.
async function startLongMotion(page, axis) {
  await takeControl(page, axis);
  const first = await waitFrame(page, axis);
  await startFromForm(page, axis, { direction: towardZero(first), rate: 800, steps: 20000, ms: 30000 });
  return waitFrame(page, axis, { mode: 'JOG' });
}

describe('one sim', () => {
  const held = withServe(['--sim', '1']);

  test('the page shows the boot frame values', async () => {
    const page = await openPage(browser, held.served);
    const axis = page.locator('[data-axis="0"]');
    assert.equal(await axis.locator('.mode').textContent(), 'RELEASED');
    assert.equal(await axis.locator('.reason').textContent(), 'BOOT');
    for (const [field, value] of [['position', '0'], ['origin', '0'], ['limit', '2000'],
      ['motion', '0'], ['last', '0'], ['remaining', '0'], ['current', '0'], ['rate', '0']]) {
      assert.equal(await axis.locator(`.${field}`).textContent(), value, field);
    }
    assert.equal(await axis.locator('.name').textContent(), 'sim 1');
    // HELLO goes out once frames have shown no motion for a while: its answer, then.
    const deadline = Date.now() + TIMEOUT_MS;
    let firmware = '';
    while (!firmware && Date.now() < deadline) {
      firmware = (await api(held.served, '/api/state')).axes[0].firmware;
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    assert.equal(firmware, 'fen-quill-3');
    await closePage(page);
  });

  test('RUN of 400 steps at 800 Hz ends PULSE_LIMIT at +400, the plot ending there', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const first = await waitFrame(page, 0);
    const direction = towardZero(first);
    await startFromForm(page, 0, { direction, rate: 800, steps: 400, ms: 5000 });
    await waitFrame(page, 0, { mode: 'JOG' });
    const end = await waitFrame(page, 0, { reason: 'PULSE_LIMIT' });
    assert.equal(end.mode, 'HOLD');
    assert.equal(end.position, first.position + 400 * direction);
    const plotted = await page.evaluate(() => {
      const data = window.fqDashboard.axes[0].plotPosition.data;
      return data[1][data[1].length - 1];
    });
    assert.equal(plotted, first.position + 400 * direction);
    assert.match(await page.locator('[data-axis="0"] .notice').textContent(), /PULSE_LIMIT/);
    // The form is there again for the next motion, back to where it started.
    await startFromForm(page, 0, { direction: -direction, rate: 800, steps: 400, ms: 5000 });
    const back = await waitFrame(page, 0, { position: first.position, moving: false });
    assert.equal(back.reason, 'PULSE_LIMIT');
    await closePage(page);
  });

  test('screenshots during a motion, at desktop width and at 390 px', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const first = await waitFrame(page, 0);
    await startFromForm(page, 0, { direction: towardZero(first), rate: 800, steps: 3000, ms: 10000 });
    await waitFrame(page, 0, { mode: 'JOG', current: 800 });
    const shots = SHOTS || mkdtempSync(join(tmpdir(), 'quill-serve-shots-'));
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/motion-desktop.png`, fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(150); // the plots follow the new width
    await page.screenshot({ path: `${shots}/motion-390px.png`, fullPage: true });
    assert.equal((await waitFrame(page, 0)).mode, 'JOG', 'both taken during the motion');
    // Nothing sticks out sideways at a phone's width.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await page.click('[data-axis="0"] .stop-axis');
    assert.equal((await waitFrame(page, 0, { moving: false })).reason, 'STOPPED');
    if (!SHOTS) rmSync(shots, { recursive: true });
    await closePage(page);
  });

  // A phone has no Escape key: pressing Start or Go low on the page must leave STOP in reach.
  for (const [name, start] of [
    ['Start', (page, from) => startFromForm(page, 0, { direction: towardZero(from), rate: 400, steps: 20000, ms: 30000 })],
    ['Go', async (page, from) => {
      await page.fill('[data-axis="0"] .goto-form [name=target]', String(from.position + 1000 * towardZero(from)));
      await page.fill('[data-axis="0"] .goto-form [name=rate]', '400');
      await page.click('[data-axis="0"] .goto-form .go');
    }],
  ]) {
    test(`at 390 px STOP stays in view after ${name}, however far the page scrolls`, async () => {
      const page = await openPage(browser, held.served, { width: 390, height: 844 });
      await takeControl(page, 0);
      await page.locator('[data-axis="0"] .set-limit').scrollIntoViewIfNeeded();
      await start(page, await waitFrame(page, 0));
      await waitFrame(page, 0, { mode: 'JOG' });
      for (const at of ['.goto-form .go', '.set-limit', '.plot-rate', '.name']) {
        await page.locator(`[data-axis="0"] ${at}`).scrollIntoViewIfNeeded();
        assert.ok(await inView(page, '[data-axis="0"] .stop-axis'), `STOP in view with ${at} in view`);
      }
      await page.click('[data-axis="0"] .stop-axis');
      assert.equal((await waitFrame(page, 0, { moving: false })).reason, 'STOPPED');
      await closePage(page);
    });
  }

  test('out-of-range form values are refused in the page and nothing is sent', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const before = await page.evaluate(() => window.fqDashboard.api.sent);
    const lastBefore = (await api(held.served, '/api/state')).axes[0].frame.last;
    await startFromForm(page, 0, { kind: 'load', rate: 51, steps: 10, ms: 1000 });
    assert.match(await page.locator('[data-axis="0"] .notice').textContent(), /rate must be .* 1\.\.50/);
    assert.equal(await page.evaluate(() => window.fqDashboard.api.sent), before);
    await page.waitForTimeout(200);
    assert.equal((await api(held.served, '/api/state')).axes[0].frame.last, lastBefore);
    await closePage(page);
  });

  test('holding a jog button moves; releasing it gives STOPPED within 100 ms', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const first = await waitFrame(page, 0);
    await recordFrames(page, 0);
    await holdJog(page, 0, towardZero(first));
    await waitFrame(page, 0, { mode: 'JOG' });
    await page.waitForTimeout(900); // longer than the 750 ms lease: the heartbeat keeps it
    const running = await waitFrame(page, 0);
    assert.equal(running.mode, 'JOG', 'the held jog lasted past one lease');
    assert.ok(Math.abs(running.position - first.position) > 100, 'it moved');
    await page.mouse.up();
    const stopped = await firstRecorded(page, { moving: false }, TIMEOUT_MS);
    assert.deepEqual([stopped.frame.mode, stopped.frame.reason], ['HOLD', 'STOPPED'],
      'a STOP ended it, not the lease');
    await closePage(page);
  });

  // The other ways a hold ends: the system taking the pointer over, the window losing focus,
  // the tab hidden; each gives STOPPED at once, not the lease's end.
  const releases = {
    pointercancel: (page) => page.dispatchEvent('[data-axis="0"] .jog.held', 'pointercancel'),
    'window blur': (page) => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
    'tab hidden': (page) => page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: true, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }),
  };
  for (const [name, release] of Object.entries(releases)) {
    test(`a held jog ended by ${name} gives STOPPED`, async () => {
      const page = await openPage(browser, held.served);
      await takeControl(page, 0);
      const first = await waitFrame(page, 0);
      await holdJog(page, 0, towardZero(first));
      await waitFrame(page, 0, { mode: 'JOG' });
      await recordFrames(page, 0);
      await release(page);
      const stopped = await firstRecorded(page, { moving: false }, TIMEOUT_MS);
      assert.equal(stopped.frame.reason, 'STOPPED', 'a STOP ended it, not the lease');
      await page.mouse.up();
      await closePage(page);
    });
  }

  test('keyboard jog only when chosen, only while the jog box has focus', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const key = towardZero(await waitFrame(page, 0)) > 0 ? 'ArrowRight' : 'ArrowLeft';
    const sentBefore = await page.evaluate(() => window.fqDashboard.api.sent);
    await page.focus('[data-axis="0"] .jog-area');
    await page.keyboard.down(key);
    await page.waitForTimeout(300);
    await page.keyboard.up(key);
    assert.equal(await page.evaluate(() => window.fqDashboard.api.sent), sentBefore, 'not chosen: nothing sent');
    await page.check('[data-axis="0"] .keyboard');
    await page.focus('[data-axis="0"] .jog-area');
    await page.keyboard.down(key);
    await waitFrame(page, 0, { mode: 'JOG' });
    await page.focus('[data-axis="0"] .stop-axis'); // focus leaves the jog box
    assert.equal((await waitFrame(page, 0, { moving: false })).reason, 'STOPPED');
    await page.keyboard.up(key);
    await closePage(page);
  });

  test('Escape gives STOPPED', async () => {
    const page = await openPage(browser, held.served);
    await startLongMotion(page, 0);
    await page.keyboard.press('Escape');
    const end = await waitFrame(page, 0, { moving: false });
    assert.equal(end.reason, 'STOPPED');
    await closePage(page);
  });

  test('a frozen page (heartbeats blocked, stream open) lets the lease end the motion', async () => {
    const page = await openPage(browser, held.served);
    await startLongMotion(page, 0);
    await page.waitForTimeout(1000); // kept past one lease by the heartbeat
    assert.equal((await waitFrame(page, 0)).mode, 'JOG');
    await recordFrames(page, 0);
    await page.route('**/api/heartbeat', (route) => route.abort());
    // The KEEPs stop with the keeps: the controller's lease ends the motion (had they gone
    // on, the motion would run for its 30 s budget and this wait would fail).
    const end = await firstRecorded(page, { mode: { not: 'JOG' } }, 10000);
    assert.equal(end.frame.reason, 'LEASE_EXPIRED', 'ended by the lease, not by a STOP');
    await closePage(page);
  });

  test('a second page cannot move the axis until it takes control; the first says it lost it', async () => {
    const first = await openPage(browser, held.served);
    const second = await openPage(browser, held.served);
    await takeControl(first, 0);
    const other = '[data-axis="0"]';
    await second.waitForFunction(() => window.fqDashboard.axes[0].controller !== null);
    assert.match(await second.locator(`${other} .control-state`).textContent(),
      /^watching: page \d+ controls it$/);
    // Every control of a watching panel alike, the jog rate box too; STOP aside.
    const enabled = await second.$$eval(`${other} .controls :is(input, select, button)`,
      (all) => all.filter((e) => !e.disabled).map((e) => e.outerHTML));
    assert.deepEqual(enabled, []);
    assert.ok(await second.locator(`${other} .stop-axis`).isEnabled(), 'STOP stays enabled');
    const refused = await second.evaluate(() => fetch('/api/command', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ client: window.fqDashboard.api.secret, command: 'run', axis: 0,
        direction: 1, rate: 800, steps: 100, ms: 5000 }),
    }).then((r) => r.status));
    assert.equal(refused, 403);
    assert.ok(!moving(await waitFrame(second, 0)));

    await takeControl(second, 0);
    await first.waitForFunction(() => /took control/.test(
      document.querySelector('[data-axis="0"] .notice').textContent), null, { timeout: TIMEOUT_MS });
    assert.ok(await first.locator(`${other} .jog-plus`).isDisabled());
    const before = await waitFrame(second, 0);
    const lastBefore = before.last;
    await startFromForm(second, 0, { direction: towardZero(before), rate: 800, steps: 100, ms: 5000 });
    const end = await second.evaluate((last) => new Promise((resolve) => {
      const check = setInterval(() => {
        const f = window.fqDashboard.axes[0].frame;
        if (f.last > last && f.mode !== 'JOG') { clearInterval(check); resolve(f); }
      }, 10);
    }), lastBefore);
    assert.equal(end.reason, 'PULSE_LIMIT');
    await closePage(first);
    await closePage(second);
  });

  test('no frame for 500 ms: a banner and disabled controls, until frames come again', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const [sim] = childPids(held.served.proc.pid);
    const stale = '[data-axis="0"] .stale';
    assert.ok(await page.locator(stale).isHidden());
    process.kill(sim, 'SIGSTOP');
    try {
      await page.waitForSelector(stale, { state: 'visible', timeout: TIMEOUT_MS });
      const silentMs = await page.evaluate(() => performance.now() - window.fqDashboard.axes[0].lastFrameAt);
      assert.ok(silentMs >= 500, `banner after ${silentMs.toFixed(0)} ms without a frame`);
      assert.match(await page.locator(stale).textContent(), /No frame from the controller for 500 ms/);
      assert.ok(await page.locator('[data-axis="0"] .jog-plus').isDisabled());
      assert.ok(await page.locator('[data-axis="0"] .motion-form .start').isDisabled());
      assert.ok(await page.locator('[data-axis="0"] .stop-axis').isEnabled(), 'STOP stays');
    } finally {
      process.kill(sim, 'SIGCONT');
    }
    await page.waitForSelector(stale, { state: 'hidden', timeout: TIMEOUT_MS });
    assert.ok(await page.locator('[data-axis="0"] .jog-plus').isEnabled());
    await closePage(page);
  });

  test('a sim that ends shows gone and disabled controls', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const [sim] = childPids(held.served.proc.pid);
    process.kill(sim, 'SIGKILL');
    await page.waitForFunction(() => window.fqDashboard.axes[0].state === 'gone', null, { timeout: TIMEOUT_MS });
    const axis = page.locator('[data-axis="0"]');
    assert.equal(await axis.locator('.mode').textContent(), 'GONE');
    for (const control of ['.jog-plus', '.jog-minus', '.motion-form .start', '.goto-form .go',
      '.zero', '.release', '.set-limit']) {
      assert.ok(await axis.locator(control).isDisabled(), control);
    }
    await closePage(page);
  });
});

// Pages that go away mid-motion, each on a server of its own: the STOP such a page may still
// send as it goes reaches the server when it will, and a STOP is obeyed from anyone. Closing
// with the page's own STOP (pagehide), and with the page unable to send anything, when only
// the server's view of the closed stream stops it.
for (const silent of [false, true]) {
  describe(`a page that goes away${silent ? ' unable to send anything' : ''}`, () => {
    const held = withServe(['--sim', '1']);

    test(`closing the page mid-motion stops it${silent ? ' (the page sends nothing)' : ''}`, async () => {
      const page = await openPage(browser, held.served);
      await startLongMotion(page, 0);
      if (silent) await page.route('**/api/**', (route) => route.abort());
      await page.context().close();
      // The server sees the stream close at once and sends STOP; the lease (LEASE_EXPIRED)
      // would end it only if it did not.
      const ends = [];
      const stopObserving = await observe(held.served, (type, data) => {
        if (type === 'frame' && !moving(data.frame)) ends.push(data.frame);
        if (type === 'welcome' && data.axes[0].frame && !moving(data.axes[0].frame)) ends.push(data.axes[0].frame);
      });
      const deadline = Date.now() + TIMEOUT_MS;
      while (!ends.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      stopObserving();
      assert.ok(ends.length, 'the motion ended');
      assert.deepEqual([ends[0].mode, ends[0].reason], ['HOLD', 'STOPPED']);
    });
  });
}

describe('two sims', () => {
  const held = withServe(['--sim', '2']);

  test('are driven independently, and stop all stops both', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    await takeControl(page, 1);
    assert.ok(await page.locator('#stop-all').isVisible());
    await startFromForm(page, 0, { rate: 800, steps: 20000, ms: 30000 });
    await waitFrame(page, 0, { mode: 'JOG' });
    await page.waitForTimeout(300);
    assert.equal((await waitFrame(page, 1)).mode, 'RELEASED', 'the other stayed');
    await startFromForm(page, 1, { direction: -1, rate: 600, steps: 20000, ms: 30000 });
    await waitFrame(page, 1, { mode: 'JOG' });
    assert.ok((await waitFrame(page, 1, { position: { lt: 0 } })).position < 0);
    // At a phone's width, STOP ALL stays in view with the last panel's form in view.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.locator('[data-axis="1"] .set-limit').scrollIntoViewIfNeeded();
    assert.ok(await inView(page, '#stop-all'), 'STOP ALL in view');
    assert.ok(await inView(page, '[data-axis="1"] .stop-axis'), 'the moving panel\'s STOP in view');
    await page.click('#stop-all');
    for (const axis of [0, 1]) {
      const end = await waitFrame(page, axis, { moving: false });
      assert.equal(end.reason, 'STOPPED', `axis ${axis}`);
    }
    await closePage(page);
  });
});

// Ends what a group started for itself: its server, its sim and its folder.
async function endAll(held) {
  await held.served.stop();
  await held.sim.stop();
  rmSync(held.dir, { recursive: true });
}

// fq-sim on a pty of its own, named in a config with a unit: the page shows positions in the
// unit beside steps and takes goto's target in it.
describe('a configured controller with a unit', () => {
  const held = {};
  before(async () => {
    held.sim = await startSim();
    const { path } = held.sim;
    held.dir = mkdtempSync(join(tmpdir(), 'quill-serve-'));
    const config = join(held.dir, 'quill.toml');
    writeFileSync(config, `[controllers.bench]\nport = "${path}"\nunit = "mm"\nsteps_per_unit = 80\nrate = 1200\n`);
    held.served = await startServe(['--config', config, '--controller', 'bench']);
  });
  after(() => endAll(held));

  test('goto 2.5 mm moves to 200 steps and the page shows 2.5 mm', async () => {
    const page = await openPage(browser, held.served);
    const axis = page.locator('[data-axis="0"]');
    assert.equal(await axis.locator('.name').textContent(), 'bench');
    assert.equal(await axis.locator('.goto-unit').textContent(), 'mm');
    assert.equal(await axis.locator('.goto-form [name=rate]').inputValue(), '1200');
    await takeControl(page, 0);
    await page.fill('[data-axis="0"] .goto-form [name=target]', '2.5');
    await page.click('[data-axis="0"] .goto-form .go');
    const end = await waitFrame(page, 0, { position: 200, moving: false });
    assert.equal(end.reason, 'PULSE_LIMIT');
    assert.equal(await axis.locator('.units').textContent(), '(2.5 mm)');
    await page.waitForFunction(() => /^goto arrived at 200 \(2\.5 mm\)$/.test(
      document.querySelector('[data-axis="0"] .notice').textContent), null, { timeout: TIMEOUT_MS });
    // After ZERO positions count from there: the page shows 0, and goto 2.5 mm goes on from it.
    await page.click('[data-axis="0"] .zero');
    await waitFrame(page, 0, { reason: 'REFERENCE_SET' });
    assert.deepEqual([await axis.locator('.position').textContent(),
      await axis.locator('.units').textContent()], ['0', '(0 mm)']);
    await page.click('[data-axis="0"] .goto-form .go');
    await waitFrame(page, 0, { position: 400, moving: false });
    assert.deepEqual([await axis.locator('.position').textContent(),
      await axis.locator('.units').textContent()], ['200', '(2.5 mm)']);
    await closePage(page);
  });
});

// A port another program holds: the panel says who holds it, and the page takes the
// controller up once the port is free.
describe('a port another program holds', () => {
  const held = {};
  before(async () => {
    held.dir = mkdtempSync(join(tmpdir(), 'quill-serve-'));
    held.sim = await startSim();
    held.holder = spawn('/usr/bin/python3', ['-c', 'import fcntl, os, sys\n'
      + `fd = os.open(${JSON.stringify(held.sim.path)}, os.O_RDWR | os.O_NOCTTY)\n`
      + "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()"],
    { stdio: ['pipe', 'pipe', 'inherit'] });
    await new Promise((resolve) => { held.holder.stdout.once('data', resolve); });
    held.name = readFileSync(`/proc/${held.holder.pid}/comm`, 'utf8').trim();
    held.served = await startServe(['--port', held.sim.path]);
  });
  after(async () => {
    held.holder.kill();
    await endAll(held);
  });

  test('says the holder on the panel, and connects once it is gone', async () => {
    const page = await openPage(browser, held.served, undefined, false);
    const axis = page.locator('[data-axis="0"]');
    assert.equal(await axis.locator('.mode').textContent(), 'GONE');
    assert.match(await axis.locator('.meaning').textContent(),
      new RegExp(`^port busy: ${held.sim.path} is in use by pid ${held.holder.pid} \\(${held.name}\\)`));
    held.holder.kill();
    await page.waitForFunction(() => window.fqDashboard.axes[0].frame, null, { timeout: TIMEOUT_MS });
    assert.equal(await axis.locator('.mode').textContent(), 'RELEASED');
    await closePage(page);
  });
});

// A port path (a link to a sim's pty) whose controller ends and another takes its place: the
// page shows it gone, then picks the new one up without a reload.
describe('a port that goes away and comes back', () => {
  const held = {};
  before(async () => {
    held.dir = mkdtempSync(join(tmpdir(), 'quill-serve-'));
    held.link = join(held.dir, 'port');
    held.sim = await startSim();
    symlinkSync(held.sim.path, held.link);
    held.served = await startServe(['--port', held.link]);
  });
  after(() => endAll(held));

  test('shows gone, then recovers when the port is back', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    await startFromForm(page, 0, { rate: 800, steps: 200, ms: 5000 });
    await waitFrame(page, 0, { reason: 'PULSE_LIMIT' });
    await held.sim.stop();
    await page.waitForFunction(() => window.fqDashboard.axes[0].state === 'gone', null, { timeout: TIMEOUT_MS });
    assert.equal(await page.locator('[data-axis="0"] .mode').textContent(), 'GONE');
    assert.ok(await page.locator('[data-axis="0"] .jog-plus').isDisabled());
    held.sim = await startSim();
    unlinkSync(held.link);
    symlinkSync(held.sim.path, held.link);
    await page.waitForFunction(() => window.fqDashboard.axes[0].state === 'connected', null, { timeout: TIMEOUT_MS });
    const frame = await waitFrame(page, 0, { position: 0 });
    assert.equal(frame.reason, 'BOOT', 'the new controller');
    await page.waitForFunction(() => !document.querySelector('[data-axis="0"] .jog-plus').disabled,
      null, { timeout: TIMEOUT_MS });
    assert.equal(await page.locator('[data-axis="0"] .mode').textContent(), 'RELEASED');
    await closePage(page);
  });
});
