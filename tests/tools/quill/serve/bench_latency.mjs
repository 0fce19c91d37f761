// Frame-to-plot latency of the dashboard: from quill serve reading a frame's last byte off
// the controller's line (the frame has then left the controller) to the page's plot having
// drawn its point (uPlot's draw hook), both on this machine's clock. Motions run all along so
// that every frame changes the plot. Prints p50, p99 and the largest, in ms.
//
//   QUILL=build/host/bin/quill node bench_latency.mjs [--seconds 60] [--sims 1] [--pages 1]
import { launch, openPage, percentile, startServe, takeControl, startFromForm, waitFrame } from './serve_support.mjs';

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const seconds = option('--seconds', 60);
const sims = option('--sims', 1);
const pageCount = option('--pages', 1);

const served = await startServe(['--sim', String(sims), '--instrument']);
const browser = await launch();
const pages = [];
for (let i = 0; i < pageCount; i += 1) {
  const page = await openPage(browser, served);
  await page.waitForFunction(() => window.fqDashboard.measures); // loaded with --instrument
  pages.push(page);
}
const driver = pages[0];
for (let axis = 0; axis < sims; axis += 1) await takeControl(driver, axis);
await Promise.all(pages.map((p) => p.evaluate(() => {
  window.fqDashboard.measures.latencies.length = 0;
  window.fqDashboard.measures.arrivals.length = 0;
})));

// Back and forth, 1000 steps at 1000 Hz each way, on every axis, until the time is up.
const endAt = Date.now() + seconds * 1000;
await Promise.all([...Array(sims).keys()].map(async (axis) => {
  for (let direction = 1; Date.now() < endAt; direction = -direction) {
    await waitFrame(driver, axis, { moving: false });
    await startFromForm(driver, axis, { direction, rate: 1000, steps: 1000, ms: 5000 });
    await waitFrame(driver, axis, { moving: true }, 2000).catch(() => {});
  }
}));
const collect = async (key) => (await Promise.all(pages.map((p) => p.evaluate((k) => window.fqDashboard.measures[k], key)))).flat();
const latencies = await collect('latencies');
const arrivals = await collect('arrivals');
await browser.close();
await served.stop();
const figures = {
  seconds, sims, pages: pageCount, frames: latencies.length,
  p50Ms: Number(percentile(latencies, 50).toFixed(2)),
  p99Ms: Number(percentile(latencies, 99).toFixed(2)),
  maxMs: Number(Math.max(...latencies).toFixed(2)),
  arrivalP50Ms: Number(percentile(arrivals, 50).toFixed(2)),
  arrivalP99Ms: Number(percentile(arrivals, 99).toFixed(2)),
  load: (await import('node:os')).loadavg()[0].toFixed(1),
};
console.log(JSON.stringify(figures));
