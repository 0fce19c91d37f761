// Soak of quill serve: two sims, three pages, random jogs, form motions, takes of control,
// stops of all and page reloads, for --minutes (default 10). Prints what it found: the
// server's memory at start and end, every motion ended, and for every page the requests it
// sent against those the server counted (none lost, none twice).
//
//   QUILL=build/host/bin/quill node soak.mjs --minutes 10
import {
  api, launch, observe, openPage, residentKb, startServe, takeControl, startFromForm,
} from './serve_support.mjs';

const minutes = Number(process.argv[process.argv.indexOf('--minutes') + 1]) || 10;
const endAt = Date.now() + minutes * 60000;
const random = (low, high) => low + Math.floor(Math.random() * (high - low + 1));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const served = await startServe(['--sim', '2', '--instrument']);
const browser = await launch();
const motions = new Map(); // "axis/id" -> { started, end }
// An action cut short (another page took control while a form was filled) is counted, not
// a failure: the checks are on what reached the server and on the motions.
const counts = { jogs: 0, runs: 0, takes: 0, reloads: 0, stopAlls: 0, cutShort: 0 };
const notices = [];
const closeObserver = await observe(served, (type, data) => {
  if (type === 'notice') notices.push(`${data.axis}: ${data.text}`);
  if (type !== 'motion') return;
  const key = `${data.axis}/${data.id}`;
  const entry = motions.get(key) || {};
  if (data.state === 'started') entry.started = true;
  else entry.end = `${data.state} ${data.reason}`;
  motions.set(key, entry);
});

const pages = [];
for (let i = 0; i < 3; i += 1) {
  const page = await openPage(browser, served);
  await page.waitForFunction(() => window.fqDashboard.measures);
  pages.push({ page, done: [] });
}
await sleep(1000);
const memoryStartKb = residentKb(served.proc.pid);
const memoryKb = [memoryStartKb]; // every 30 s
const sampler = setInterval(() => memoryKb.push(residentKb(served.proc.pid)), 30000);

async function settle(page) {
  // A page that goes away with a motion of its own running sends STOP as it goes; wait for
  // its motions to end so that what it sent is all counted here.
  await page.waitForFunction(() => window.fqDashboard.axes.every((a) => !a.jogHeld && !(a.ownMotion && a.moving)),
    null, { timeout: 10000 });
  await page.waitForFunction(() => window.fqDashboard.api.inFlight === 0, null, { timeout: 10000 });
  const counted = await page.evaluate(() => ({
    name: window.fqDashboard.name, sent: window.fqDashboard.api.sent,
    answered: window.fqDashboard.api.answered, lateHeartbeats: window.fqDashboard.measures.lateKeeps,
  }));
  return { ...counted, errors: page.fqErrors || [] };
}

async function controls(page, axis) {
  return page.evaluate((i) => {
    const a = window.fqDashboard.axes[i];
    return a.controller === window.fqDashboard.name && !a.moving && a.state === 'connected';
  }, axis);
}

async function jog(page, axis) {
  const button = page.locator(`[data-axis="${axis}"] .jog-${Math.random() < 0.5 ? 'minus' : 'plus'}`);
  if (await button.isDisabled()) return;
  await button.hover();
  await page.mouse.down();
  await sleep(random(100, 1500));
  await page.mouse.up();
  counts.jogs += 1;
}

async function act(slot) {
  const { page } = slot;
  const axis = random(0, 1);
  const roll = Math.random();
  if (roll < 0.1) {
    if (await page.locator(`[data-axis="${axis}"] .take`).isVisible()) {
      await takeControl(page, axis);
      counts.takes += 1;
    }
  } else if (roll < 0.55) {
    if (await controls(page, axis)) await jog(page, axis);
  } else if (roll < 0.85) {
    if (await controls(page, axis)) {
      await startFromForm(page, axis, { rate: random(200, 1600), steps: random(20, 600), ms: 5000, direction: Math.random() < 0.5 ? 1 : -1 });
      counts.runs += 1;
      await sleep(random(200, 1200));
    }
  } else if (roll < 0.9) {
    await page.click('#stop-all');
    counts.stopAlls += 1;
  } else {
    slot.done.push(await settle(page));
    await page.reload();
    await page.waitForFunction(() => window.fqDashboard.measures && window.fqDashboard.axes.every((a) => a.frame));
    counts.reloads += 1;
  }
  await sleep(random(50, 400));
}

await Promise.all(pages.map(async (slot) => {
  slot.page.setDefaultTimeout(3000);
  while (Date.now() < endAt) {
    await act(slot).catch(async () => {
      counts.cutShort += 1;
      await slot.page.mouse.up().catch(() => {});
    });
  }
}));

for (const slot of pages) slot.done.push(await settle(slot.page));
await sleep(1500);
const memoryEndKb = residentKb(served.proc.pid);
clearInterval(sampler);
const state = await api(served, '/api/state');
const stats = await api(served, '/api/stats');
closeObserver();
await browser.close();
await served.stop();

const serverCounts = new Map();
for (const p of [...stats.clients.open, ...stats.clients.closed]) serverCounts.set(p.name, p);
const pageRecords = pages.flatMap((slot) => slot.done);
const mismatched = pageRecords.filter((r) => {
  const s = serverCounts.get(r.name);
  return !s || s.received !== r.sent || s.repeated !== 0 || r.answered !== r.sent;
});
const unended = [...motions].filter(([, m]) => m.started && !m.end);
const ends = {};
for (const [, m] of motions) if (m.end) ends[m.end] = (ends[m.end] || 0) + 1;
const summary = {
  minutes, counts, memoryStartKb, memoryEndKb, memoryKb: memoryKb.join(' '),
  motions: motions.size, ends, unended: unended.length,
  unendedMotions: unended.map(([key]) => key),
  notices: notices.length,
  lastNotices: notices.slice(-10),
  stillMoving: state.axes.filter((a) => a.frame && ['JOG', 'LOAD'].includes(a.frame.mode)).length,
  pages: pageRecords.length,
  requestsSent: pageRecords.reduce((n, r) => n + r.sent, 0),
  requestsCounted: pageRecords.reduce((n, r) => n + (serverCounts.get(r.name)?.received || 0), 0),
  lateHeartbeats: pageRecords.reduce((n, r) => n + r.lateHeartbeats, 0),
  repeated: pageRecords.reduce((n, r) => n + (serverCounts.get(r.name)?.repeated || 0), 0),
  mismatchedPages: mismatched,
  pageErrors: pageRecords.flatMap((r) => r.errors),
};
console.log(JSON.stringify(summary, null, 2));
const ok = summary.unended === 0 && summary.stillMoving === 0 && mismatched.length === 0 &&
  summary.pageErrors.length === 0;
console.log(ok ? 'soak: every motion ended, nothing lost or sent twice' : 'soak: FAILED');
process.exit(ok ? 0 : 1);
