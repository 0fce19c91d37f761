// Measures for the soak and the benchmark, loaded only when quill serve runs with
// --instrument: how long frames take from the server to the page and to its plot, and keeps
// that came late.
const MOST_KEPT = 100000;

function keep(list, value) {
  list.push(value);
  if (list.length > MOST_KEPT) list.splice(0, MOST_KEPT / 2);
}

export function install(page) {
  const measures = { latencies: [], arrivals: [], lateKeeps: 0, lastKeepAt: null };
  page.measures = measures;
  const now = () => performance.timeOrigin + performance.now();
  // From the server reading a frame to its event arriving here, and to its point drawn.
  page.on('frame', (t) => keep(measures.arrivals, now() - t));
  page.on('drawn', (axis) => {
    if (axis.plottedT === null) return;
    keep(measures.latencies, now() - axis.plottedT);
    axis.plottedT = null;
  });
  // A keep that comes keepFreshMs or more after the one before lets the server's KEEPs stop.
  page.api.on('keep', (at) => {
    if (measures.lastKeepAt !== null && at - measures.lastKeepAt >= page.facts.keepFreshMs) {
      measures.lateKeeps += 1;
    }
    measures.lastKeepAt = at;
  });
  page.on('keepPause', () => { measures.lastKeepAt = null; });
}
