// quill serve and chromium for the browser tests, the benchmark and the soak: the server
// started on a free port with its printed address read, pages opened in their own browser
// contexts, and bounded waits on what a page shows.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.FQ_CHROMIUM || '/usr/lib/chromium/chromium';
export const TIMEOUT_MS = 30000;

// Every quill serve started here sees a runtime directory of this run's own (its records and
// sockets), removed as the run ends.
export const RUNTIME_DIR = mkdtempSync(join(tmpdir(), 'fq-serve-run-'));
process.env.XDG_RUNTIME_DIR = RUNTIME_DIR;
process.on('exit', () => rmSync(RUNTIME_DIR, { recursive: true, force: true }));

export function quillPath() {
  if (!process.env.QUILL) throw new Error('QUILL must name the quill binary');
  return process.env.QUILL;
}

// Starts quill serve with args (--listen 127.0.0.1:0 added); resolves once it printed the
// address to open. It ends with this program, however this program ends.
export function startServe(args) {
  const proc = spawn('setpriv', ['--pdeathsig', 'TERM', quillPath(), 'serve', ...args,
    '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stderr.on('data', (chunk) => { output += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed: ${output}`)), TIMEOUT_MS);
    proc.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /open (http:\/\/([^/]+)\/\?token=([0-9a-f]+))/.exec(output);
      if (!found) return;
      clearTimeout(timer);
      resolve({
        proc, url: found[1], origin: `http://${found[2]}`, token: found[3],
        output: () => output,
        stop: () => stopProcess(proc),
      });
    });
    proc.on('exit', (code) => reject(new Error(`quill serve ended (${code}): ${output}`)));
  });
}

function stopProcess(proc) {
  if (proc.exitCode !== null) return Promise.resolve(proc.exitCode);
  return new Promise((resolve) => {
    const killer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    proc.on('exit', (code) => { clearTimeout(killer); resolve(code); });
    proc.kill('SIGTERM');
  });
}

export function launch() {
  const extra = (process.env.FQ_CHROMIUM_ARGS || '').split(' ').filter(Boolean);
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', ...extra] });
}

// A page in its own context (its own cookie jar and connections), at the printed address;
// resolves once it has a frame of every axis (or, withFrames false, once it is connected).
export async function openPage(browser, served, viewport = { width: 1280, height: 900 }, withFrames = true) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (error) => { page.fqErrors = [...(page.fqErrors || []), error.message]; });
  await page.goto(served.url);
  await page.waitForFunction((frames) => window.fqDashboard && window.fqDashboard.name &&
    window.fqDashboard.axes.every((a) => a.frame || !frames), withFrames, { timeout: TIMEOUT_MS });
  await installMatcher(page);
  return page;
}

// Closes a page once nothing it sent is still on its way: a STOP of a page gone reaches the
// server when it will, and a STOP is obeyed from anyone, so one still on its way would stop
// the next test's motion.
export async function closePage(page) {
  await page.waitForFunction(() => window.fqDashboard.api.inFlight === 0, null, { timeout: TIMEOUT_MS });
  await page.context().close();
}

// The server's view, with the token, as a program other than the page would ask.
export async function api(served, path) {
  const response = await fetch(served.origin + path, {
    headers: { Authorization: `Bearer ${served.token}` },
  });
  return response.json();
}

export function axisFrame(page, axis) {
  return page.evaluate((i) => window.fqDashboard.axes[i].frame, axis);
}

// Frames are matched in the page against a plain pattern object, since the page's content
// security policy (rightly) refuses to compile strings: {mode: 'JOG'} for equality, {moving: false},
// {position: {lt: 0}}, {mode: {not: 'JOG'}}; {} matches any frame.
function matches(frame, pattern) {
  if (!frame) return false;
  return Object.entries(pattern).every(([key, want]) => {
    const value = key === 'moving' ? frame.mode === 'JOG' || frame.mode === 'LOAD' : frame[key];
    if (want !== null && typeof want === 'object') {
      if ('lt' in want) return value < want.lt;
      if ('gt' in want) return value > want.gt;
      return value !== want.not;
    }
    return value === want;
  });
}

// Waits until the page's newest frame of the axis matches pattern; returns that frame.
export async function waitFrame(page, axis, pattern = {}, timeout = TIMEOUT_MS) {
  await page.waitForFunction(([i, wanted]) => window.fqMatch(window.fqDashboard.axes[i].frame, wanted),
    [axis, pattern], { timeout, polling: 10 });
  return axisFrame(page, axis);
}

// The first frame recorded since recordFrames that matches pattern, with its arrival time.
export async function firstRecorded(page, pattern, timeout = 5000) {
  await page.waitForFunction((wanted) => window.fqRecorded.some((r) => window.fqMatch(r.frame, wanted)),
    pattern, { timeout, polling: 10 });
  return page.evaluate((wanted) => window.fqRecorded.find((r) => window.fqMatch(r.frame, wanted)), pattern);
}

// Gives the page the matcher above (as a script evaluated once through the debugger, which
// the policy does not govern).
export function installMatcher(page) {
  return page.evaluate(`window.fqMatch = ${matches.toString()}`);
}

// The direction that moves towards 0 (so motions stay well inside the travel limit).
export function towardZero(frame) {
  return frame.position > 0 ? -1 : 1;
}

// Records, in the page, when each frame of an axis arrived (page clock, ms).
export function recordFrames(page, axis) {
  return page.evaluate((i) => {
    window.fqRecorded = [];
    window.fqDashboard.api.source.addEventListener('frame', (event) => {
      const data = JSON.parse(event.data);
      if (data.axis === i) window.fqRecorded.push({ at: performance.now(), frame: data.frame });
    });
  }, axis);
}

export async function takeControl(page, axis) {
  await page.click(`[data-axis="${axis}"] .take`);
  await page.waitForFunction((i) => window.fqDashboard.axes[i].controller === window.fqDashboard.name,
    axis, { timeout: TIMEOUT_MS });
}

// The form's RUN or LOAD with the values given.
export async function startFromForm(page, axis, { kind = 'run', direction = 1, rate, steps, ms }) {
  const form = `[data-axis="${axis}"] .motion-form`;
  await page.selectOption(`${form} [name=kind]`, kind);
  await page.selectOption(`${form} [name=direction]`, String(direction));
  await page.fill(`${form} [name=rate]`, String(rate));
  await page.fill(`${form} [name=steps]`, String(steps));
  await page.fill(`${form} [name=ms]`, String(ms));
  await page.click(`${form} .start`);
}

// The children of a process (fq-sim or fq-emu started by quill serve).
export function childPids(pid) {
  const pids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) pids.push(...text.split(/\s+/).map(Number));
  }
  return pids;
}

export function residentKb(pid) {
  const found = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return found ? Number(found[1]) : -1;
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// An event stream read by this program: onEvent(type, data) for each event. Returns a
// function that closes it.
export async function observe(served, onEvent) {
  const controller = new AbortController();
  const response = await fetch(`${served.origin}/api/events`, {
    headers: { Authorization: `Bearer ${served.token}` },
    signal: controller.signal,
  });
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  (async () => {
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const type = /^event: (.*)$/m.exec(block);
        const data = /^data: (.*)$/m.exec(block);
        if (type && data) onEvent(type[1], JSON.parse(data[1]));
      }
    }
  })();
  return () => controller.abort();
}

// fq-sim on a pty of its own (FQ_SIM names it): resolves with its device path once printed.
export function startSim() {
  if (!process.env.FQ_SIM) throw new Error('FQ_SIM must name the fq-sim binary');
  const proc = spawn('setpriv', ['--pdeathsig', 'TERM', process.env.FQ_SIM, '--pty'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (chunk) => {
      text += chunk;
      const found = /^serial: (\S+)$/m.exec(text);
      if (found) resolve({ proc, path: found[1], stop: () => stopProcess(proc) });
    });
    proc.on('exit', (code) => reject(new Error(`fq-sim ended (${code}) before its serial line`)));
  });
}

// Whether the element is wholly inside the viewport and on top at its centre (nothing covers
// it): what a person can see and press. The page lays itself out again after a scroll or a
// new width when it gets to it, so this waits (bounded) for it to come true.
export async function inView(page, selector) {
  return page.waitForFunction((s) => {
    const element = document.querySelector(s);
    const r = element.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.top >= 0 && r.bottom <= window.innerHeight && r.width > 0 && element.contains(hit);
  }, selector, { timeout: TIMEOUT_MS }).then(() => true, () => false);
}

// Presses and holds the jog button towards direction, once the page has it enabled (a page
// that has gone 500 ms without a frame keeps its controls disabled); resolves once the page
// holds the jog.
export async function holdJog(page, axis, direction) {
  const button = `[data-axis="${axis}"] .jog-${direction > 0 ? 'plus' : 'minus'}`;
  await page.waitForFunction((s) => !document.querySelector(s).disabled, button, { timeout: TIMEOUT_MS });
  await page.hover(button);
  await page.mouse.down();
  await page.waitForFunction((i) => window.fqDashboard.axes[i].jogHeld, axis, { timeout: TIMEOUT_MS });
}

// fq-sim on a pty, named in a config of the test's own (toml: more of its controller's
// lines), and quill serve in front of it, for a describe block; its fields are set in before.
export function withConfigured(toml) {
  const held = {};
  before(async () => {
    held.sim = await startSim();
    held.dir = mkdtempSync(join(tmpdir(), 'quill-serve-lab-'));
    const config = join(held.dir, 'quill.toml');
    writeFileSync(config, `[controllers.rig]\nport = "${held.sim.path}"\n${toml}`);
    held.served = await startServe(['--config', config, '--controller', 'rig']);
  });
  after(async () => {
    await held.served.stop();
    await held.sim.stop();
    rmSync(held.dir, { recursive: true });
  });
  return held;
}

// The page as a person sees it in both themes, at desktop width and at 390 px: look(scheme,
// width name) checks each, then a screenshot is taken with the page at its top
// ($FQ_SCREENSHOTS/<name>-light-desktop.png, <name>-dark-390px.png, ...).
export async function eachLook(page, name, look) {
  const shots = process.env.FQ_SCREENSHOTS || mkdtempSync(join(tmpdir(), 'quill-serve-shots-'));
  mkdirSync(shots, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [width, widthName] of [[1280, 'desktop'], [390, '390px']]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForFunction((w) => document.documentElement.clientWidth === w, width);
      await look(scheme, widthName);
      await page.evaluate(() => window.scrollTo(0, 0)); // the bar where a person sees it
      await page.screenshot({ path: `${shots}/${name}-${scheme}-${widthName}.png`, fullPage: true });
    }
  }
  if (!process.env.FQ_SCREENSHOTS) rmSync(shots, { recursive: true });
}
