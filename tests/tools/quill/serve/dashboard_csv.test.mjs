// The dashboard's CSV downloads in chromium against quill serve: a motion run from the page,
// then "last motion" and "last 30 s" downloaded as a person would and read back, row by row,
// against the frames the event stream brought (read by the test, not by the page's code).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { csvField } from '../../../../tools/quill/dashboard/records.js';
import {
  eachLook, launch, openPage, startServe, takeControl, TIMEOUT_MS, waitFrame, withConfigured,
} from './serve_support.mjs';

const HEADER = 'host_time,mode,position,rate,current,remaining,motion,last,reason\r\n';
const HEADER_MM = 'host_time,mode,position,position_mm,rate,current,remaining,motion,last,reason\r\n';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Every frame event from now on, with its time, as the stream brought it (the listener once).
function recordFrames(page) {
  return page.evaluate(() => {
    const listening = Boolean(window.fqFrames);
    window.fqFrames = [];
    if (!listening) window.fqDashboard.api.source.addEventListener('frame', (event) => {
      const data = JSON.parse(event.data);
      if (data.axis === 0 && data.frame.type === 'status') window.fqFrames.push(data);
    });
  });
}

// The panel's download, through the browser's download; resolves with the file's text.
async function download(page, which) {
  const [file] = await Promise.all([page.waitForEvent('download', { timeout: TIMEOUT_MS }),
    page.click(`[data-axis="0"] .${which}`)]);
  return readFileSync(await file.path(), 'utf8');
}

// The records of a file: its header checked byte for byte, every record ending in CRLF.
function records(text, header) {
  assert.ok(text.startsWith(header), `header: ${JSON.stringify(text.slice(0, header.length))}`);
  assert.ok(text.endsWith('\r\n'), 'the last record ends in CRLF');
  const lines = text.slice(header.length, -2).split('\r\n');
  for (const line of lines) assert.doesNotMatch(line, /[\r\n]/, 'a bare CR or LF');
  return lines.map((line) => line.split(','));
}

// A position in mm at 80 steps a mm: thousandths, halves away from zero, zeros dropped.
function millimetres(steps) {
  const thousandths = Math.sign(steps) * Math.floor((Math.abs(steps) * 25 + 1) / 2);
  const size = Math.abs(thousandths);
  const fraction = String(size % 1000).padStart(3, '0').replace(/0+$/, '');
  return `${thousandths < 0 ? '-' : ''}${Math.floor(size / 1000)}${fraction ? `.${fraction}` : ''}`;
}

// The record a frame should have: the stream's time as UTC to the millisecond, the position
// from the origin, the frame's own values.
function expected({ t, frame }, unit) {
  const position = frame.position - frame.origin;
  return [null, frame.mode, String(position), ...(unit ? [millimetres(position)] : []),
    ...[frame.rate, frame.current, frame.remaining, frame.motion, frame.last].map(String), frame.reason];
}

function checkRecord(fields, event, unit, what) {
  const [time, ...rest] = fields;
  assert.match(time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, what);
  assert.equal(Date.parse(time), Math.floor(event.t), `${what}: host_time`);
  assert.deepEqual(rest, expected(event, unit).slice(1), what);
}

// Runs the form's motion (400 steps at 800 Hz) and waits for its end frame; resolves with the
// frames of that motion as the stream brought them (first moving frame to the end frame).
async function runMotion(page) {
  await recordFrames(page);
  await page.click('[data-axis="0"] .motion-form .start');
  await waitFrame(page, 0, { reason: 'PULSE_LIMIT' });
  await page.waitForFunction(() => window.fqFrames.some((e) => e.frame.reason === 'PULSE_LIMIT'), null,
    { timeout: TIMEOUT_MS });
  const frames = await page.evaluate(() => window.fqFrames);
  const first = frames.findIndex((e) => e.frame.mode === 'JOG');
  const end = frames.findIndex((e) => e.frame.reason === 'PULSE_LIMIT');
  return frames.slice(first, end + 1);
}

async function checkLastMotion(page, motion, unit) {
  const rows = records(await download(page, 'csv-motion'), unit ? HEADER_MM : HEADER);
  assert.equal(rows.length, motion.length, 'one record per frame of the motion');
  rows.forEach((fields, i) => checkRecord(fields, motion[i], unit, `record ${i}`));
  assert.equal(rows.at(-1).at(-1), 'PULSE_LIMIT');
  assert.equal(rows[0][1], 'JOG');
}

describe('CSV downloads', () => {
  const held = {};
  before(async () => { held.served = await startServe(['--sim', '1']); });
  after(async () => { await held.served.stop(); });

  test('last motion and last 30 s hold the frames the page showed, in quill\'s columns', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    const motionButton = page.locator('[data-axis="0"] .csv-motion');
    assert.ok(await motionButton.isDisabled(), 'nothing to download before a motion');
    assert.match(await motionButton.getAttribute('title'), /^Nothing to download: no motion seen yet/);
    const motion = await runMotion(page);
    assert.ok(motion.length >= 3, `${motion.length} frames`);
    await checkLastMotion(page, motion, false);

    // The last 30 s: the frames the stream brought since recording began are its last
    // records, whole and in order, after the ones before.
    const rows = records(await download(page, 'csv-window'), HEADER);
    const frames = await page.evaluate(() => window.fqFrames);
    const start = rows.findIndex((fields) => Date.parse(fields[0]) === Math.floor(frames[0].t));
    assert.ok(start >= 0, 'the recorded frames are in the window');
    const tail = rows.slice(start);
    const ended = frames.findIndex((e) => e.frame.reason === 'PULSE_LIMIT');
    assert.ok(tail.length > ended && tail.length <= frames.length, `${tail.length} records of ${frames.length} frames`);
    tail.forEach((fields, i) => checkRecord(fields, frames[i], false, `window record ${start + i}`));
    for (const event of motion) assert.ok(tail.some((fields) => Date.parse(fields[0]) === Math.floor(event.t)));

    // A page opened later has the server's kept window: position and current only, for the
    // same times as the first page's frames.
    const later = await openPage(browser, held.served);
    const kept = records(await download(later, 'csv-window'), HEADER);
    for (const event of motion) {
      const found = kept.find((fields) => Date.parse(fields[0]) === Math.floor(event.t));
      assert.ok(found, `the motion's frame at ${event.t} kept`);
      assert.deepEqual([found[2], found[4]], [String(event.frame.position - event.frame.origin), String(event.frame.current)]);
    }
    assert.ok(await later.locator('[data-axis="0"] .csv-motion').isDisabled(), 'no motion seen by the later page');

    // The buttons as a person sees them, in both themes, at desktop width and at 390 px.
    await eachLook(page, 'csv', async () => {
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'nothing sticks out');
    });
    await later.context().close();
    await page.context().close();
  });
});

describe('CSV downloads in a unit', () => {
  const held = withConfigured('unit = "mm"\nsteps_per_unit = 80\n');

  test('the last motion has the position in mm after the position in steps, from the origin', async () => {
    const page = await openPage(browser, held.served);
    await takeControl(page, 0);
    await checkLastMotion(page, await runMotion(page), true);
    await page.click('[data-axis="0"] .zero');
    await waitFrame(page, 0, { origin: { not: 0 }, position: { not: 0 } });
    const again = await runMotion(page);
    assert.notEqual(again[0].frame.origin, 0);
    await checkLastMotion(page, again, true);
    await page.context().close();
  });
});

test('a field with a comma, a quote or a line break is quoted, its quotes doubled', () => {
  for (const [field, written] of [['STOPPED', 'STOPPED'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'],
    ['two\r\nlines', '"two\r\nlines"'], ['x\ny', '"x\ny"'], [-12, '-12'], ['', '']]) {
    assert.equal(csvField(field), written, JSON.stringify(field));
  }
});
