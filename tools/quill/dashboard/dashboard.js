// The dashboard page of quill serve: frames in by the event stream, commands and heartbeats
// out by POST. Plain JavaScript, no build step.
//
// Dead-man chain, page side: while a jog button is held, or a motion this page started runs,
// the page sends a heartbeat every 120 ms; the server keeps the motion only while the last
// one is under 300 ms old. Releasing the button, a cancelled pointer, the window losing
// focus, the tab hidden or the page going away send STOP at once.
'use strict';

const HEARTBEAT_MS = 120;
const STALE_MS = 500;
const WINDOW_S = 30;
const MOVING = new Set(['JOG', 'LOAD']);

const REASONS = {
  BOOT: 'controller started',
  STARTED: 'a RUN or LOAD was accepted',
  PULSE_LIMIT: 'the step budget is used up',
  TIME_LIMIT: 'the time budget ran out',
  LEASE_EXPIRED: '750 ms without a matching KEEP',
  TRAVEL_LIMIT: 'the travel limit was reached',
  BUTTON_STOP: 'the stop button was pressed',
  STOPPED: 'a STOP line',
  BAD_COMMAND: 'a refused line',
  SERIAL_ERROR: 'a receive error during a motion',
  CONNECTED: 'HELLO during a motion',
  RELEASED: 'driver off',
  STALE_ID: 'the id was not above "last"',
  BUSY_OR_BUTTON: 'busy, or the button is held',
  REFERENCE_SET: 'origin set',
  CONFIGURED: 'travel limit set',
};

const page = {
  id: null,
  seq: 0,
  sent: 0,
  answered: 0,
  inFlight: 0,
  streamOpen: false,
  axes: [],
  latencies: [], // ms from the server reading a frame to its point drawn on the plot
  arrivals: [], // ms from the server reading a frame to its event arriving here
  heartbeatTimer: null,
  lastHeartbeatAt: null,
  lateHeartbeats: 0,
};
window.fqDashboard = page;

// ---- Requests ----

function post(path, fields, keepalive = false) {
  if (!page.id) return Promise.resolve({ status: 0, body: { error: 'not connected' } });
  const body = { ...fields, page: page.id, seq: ++page.seq };
  page.sent += 1;
  page.inFlight += 1;
  return fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
    keepalive,
  })
    .then(async (response) => {
      page.answered += 1;
      const answer = await response.json().catch(() => ({}));
      return { status: response.status, body: answer };
    })
    .catch((error) => ({ status: 0, body: { error: String(error) } }))
    .finally(() => {
      page.inFlight -= 1;
    });
}

function command(axis, name, fields = {}, keepalive = false) {
  const request = { command: name, ...fields };
  if (axis) request.axis = axis.index;
  return post('/api/command', request, keepalive).then((answer) => {
    if (axis) showAnswer(axis, name, answer);
    return answer;
  });
}

function showAnswer(axis, name, { status, body }) {
  if (status === 200 && body.accepted === false) {
    notify(axis, `${name.toUpperCase()} refused by the controller: ${body.reason}`, true);
  } else if (status !== 200) {
    notify(axis, `${name.toUpperCase()}: ${body.error || 'no answer'}`, true);
  }
}

function stopAxis(axis, keepalive = false) {
  return command(axis, 'stop', {}, keepalive);
}

function stopAll(keepalive = false) {
  return post('/api/command', { command: 'stop_all' }, keepalive);
}

// ---- Heartbeat ----

function vouching() {
  return page.axes.some((a) => a.jogHeld || a.ownMotion);
}

function heartbeatTick() {
  if (!vouching() || !page.streamOpen || document.hidden) {
    page.lastHeartbeatAt = null;
    return;
  }
  const now = performance.now();
  // A beat 300 ms after the one before lets the server's KEEPs stop: counted, for the soak.
  if (page.lastHeartbeatAt !== null && now - page.lastHeartbeatAt >= 300) page.lateHeartbeats += 1;
  page.lastHeartbeatAt = now;
  post('/api/heartbeat', {});
}

function startHeartbeat() {
  if (page.heartbeatTimer === null) page.heartbeatTimer = setInterval(heartbeatTick, HEARTBEAT_MS);
  heartbeatTick();
}

// ---- Jog ----

function jogStart(axis, direction) {
  if (axis.jogHeld || !controlsUsable(axis) || axis.moving) return;
  const rate = Number(axis.el.jogRate.value);
  if (!Number.isInteger(rate) || rate < 1 || rate > 2000) {
    notify(axis, 'jog rate must be a whole number within 1..2000 Hz', true);
    return;
  }
  axis.jogHeld = true;
  axis.jogDirection = direction;
  axis.ownMotion = true;
  startHeartbeat();
  axis.jogStart = command(axis, 'jog', { direction, rate });
  axis.jogStart.then((answer) => {
    if (answer.status !== 200) axis.ownMotion = false;
  });
  render(axis);
}

function jogEnd(axis) {
  if (!axis.jogHeld) return;
  axis.jogHeld = false;
  stopAxis(axis);
  // A stop that overtook the start on the way is sent again once the start is answered.
  const started = axis.jogStart;
  axis.jogStart = null;
  if (started) {
    started.then((answer) => {
      if (answer.status === 200 && answer.body.sent) stopAxis(axis);
    });
  }
  render(axis);
}

function endAllJogs() {
  page.axes.forEach(jogEnd);
}

function stopOwnMotions(keepalive) {
  page.axes.forEach((axis) => {
    // Only a motion of this page's that runs: STOP would energise an idle, released driver.
    if (axis.jogHeld || (axis.ownMotion && axis.moving)) {
      axis.jogHeld = false;
      stopAxis(axis, keepalive);
    }
  });
}

function wireJogButton(axis, button) {
  const direction = Number(button.dataset.direction);
  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    button.setPointerCapture(event.pointerId);
    jogStart(axis, direction);
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    button.addEventListener(type, () => jogEnd(axis));
  }
  button.addEventListener('contextmenu', (event) => event.preventDefault());
}

const JOG_KEYS = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 };

function wireJogKeys(axis) {
  const area = axis.el.jogArea;
  area.addEventListener('keydown', (event) => {
    const direction = JOG_KEYS[event.key];
    if (!direction || !axis.el.keyboard.checked || event.target === axis.el.jogRate) return;
    event.preventDefault();
    if (!event.repeat) jogStart(axis, direction);
  });
  area.addEventListener('keyup', (event) => {
    if (JOG_KEYS[event.key]) jogEnd(axis);
  });
  area.addEventListener('focusout', () => jogEnd(axis));
}

// ---- Forms ----

function readWhole(form, name, low, high, problems) {
  const value = Number(form.elements[name].value);
  if (!Number.isInteger(value) || value < low || value > high) {
    problems.push(`${name} must be a whole number within ${low}..${high}`);
  }
  return value;
}

function submitMotion(axis, event) {
  event.preventDefault();
  const form = axis.el.motionForm;
  const kind = form.elements.kind.value;
  const problems = [];
  const fields = {
    direction: Number(form.elements.direction.value),
    rate: readWhole(form, 'rate', 1, kind === 'load' ? 50 : 2000, problems),
    steps: readWhole(form, 'steps', 1, 20000, problems),
    ms: readWhole(form, 'ms', 100, 30000, problems),
  };
  sendMotion(axis, kind, fields, problems);
}

// A motion from a form, once its values passed; the page vouches for it from the start.
function sendMotion(axis, name, fields, problems) {
  if (problems.length) {
    notify(axis, problems.join('; '), true);
    return;
  }
  axis.ownMotion = true;
  startHeartbeat();
  command(axis, name, fields).then((answer) => {
    if (answer.status !== 200 || !answer.body.sent) axis.ownMotion = false;
  });
}

// A target typed in the axis's unit, as steps: the nearest step, halves away from zero.
function readInUnits(axis, form, problems) {
  const value = Number(form.elements.target.value);
  const steps = Math.sign(value) * Math.round(Math.abs(value) * axis.units.stepsPerUnit);
  if (form.elements.target.value.trim() === '' || !Number.isFinite(value) || Math.abs(steps) > 20000) {
    problems.push(`target must be a number of ${axis.units.name} within ±${20000 / axis.units.stepsPerUnit}`);
  }
  return steps;
}

function inUnits(axis, steps) {
  const value = steps / axis.units.stepsPerUnit;
  return `${Number(value.toFixed(3))} ${axis.units.name}`;
}

function submitGoto(axis, event) {
  event.preventDefault();
  const form = axis.el.gotoForm;
  const problems = [];
  const fields = {
    target: axis.units ? readInUnits(axis, form, problems) : readWhole(form, 'target', -20000, 20000, problems),
    rate: readWhole(form, 'rate', 1, 2000, problems),
  };
  sendMotion(axis, 'goto', fields, problems);
}

function setLimit(axis) {
  const value = Number(axis.el.limitValue.value);
  if (!Number.isInteger(value) || value < 1 || value > 20000) {
    notify(axis, 'limit must be a whole number within 1..20000', true);
    return;
  }
  command(axis, 'limit', { steps: value });
}

function wireForms(axis) {
  const { el } = axis;
  el.motionForm.addEventListener('submit', (event) => submitMotion(axis, event));
  el.motionForm.elements.kind.addEventListener('change', () => {
    el.motionForm.elements.rate.max = el.motionForm.elements.kind.value === 'load' ? '50' : '2000';
  });
  el.gotoForm.addEventListener('submit', (event) => submitGoto(axis, event));
  el.release.addEventListener('click', () => command(axis, 'release'));
  el.zero.addEventListener('click', () => command(axis, 'zero'));
  el.setLimit.addEventListener('click', () => setLimit(axis));
  el.stop.addEventListener('click', () => stopAxis(axis));
  el.take.addEventListener('click', () => command(axis, 'take'));
}

// ---- Plots ----

function clockTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

function makePlot(axis, container, label, stroke) {
  const options = {
    width: Math.max(container.clientWidth, 200),
    height: 150,
    legend: { show: false },
    cursor: { show: false },
    scales: { x: { time: true } },
    // Ticks on whole seconds, far enough apart for the clock time to fit at a phone's width.
    axes: [{ space: 80, incrs: [1, 2, 5, 10, 15, 30, 60], values: (u, ticks) => ticks.map(clockTime) },
      { label, size: 60 }],
    series: [{}, { label, stroke, width: 2, points: { show: false } }],
    hooks: { draw: [() => drawn(axis)] },
  };
  return new uPlot(options, [[], []], container);
}

// Called once a plot has drawn: how long the newest frame took from the server to here.
function drawn(axis) {
  if (axis.pendingFrameT === null) return;
  page.latencies.push(performance.timeOrigin + performance.now() - axis.pendingFrameT);
  if (page.latencies.length > 100000) page.latencies.splice(0, 50000);
  axis.pendingFrameT = null;
}

function plotFrame(axis, t, frame) {
  const seconds = t / 1000;
  const series = axis.series;
  series.t.push(seconds);
  series.position.push(frame.position);
  series.current.push(frame.current);
  while (series.t.length && series.t[0] < seconds - WINDOW_S) {
    series.t.shift();
    series.position.shift();
    series.current.shift();
  }
  axis.pendingFrameT = t;
  axis.plotRate.setData([series.t, series.current]);
  axis.plotPosition.setData([series.t, series.position]);
}

function resizePlots(axis) {
  const width = Math.max(axis.el.plotPosition.clientWidth, 200);
  axis.plotPosition.setSize({ width, height: 150 });
  axis.plotRate.setSize({ width, height: 150 });
}

// ---- Axes ----

function find(root, selector) {
  return root.querySelector(selector);
}

function buildAxis(snapshot) {
  const root = document.getElementById('axis-template').content.firstElementChild.cloneNode(true);
  root.dataset.axis = snapshot.axis;
  const el = { root };
  const names = {
    name: '.name', controlState: '.control-state', take: '.take', stale: '.stale',
    mode: '.mode', reason: '.reason', meaning: '.meaning', position: '.position',
    units: '.units', current: '.current', rate: '.rate', remaining: '.remaining',
    motion: '.motion', last: '.last', origin: '.origin', limit: '.limit', stop: '.stop-axis',
    notice: '.notice', plotPosition: '.plot-position', plotRate: '.plot-rate',
    jogArea: '.jog-area', jogRate: '.jog-rate', keyboard: '.keyboard',
    motionForm: '.motion-form', gotoForm: '.goto-form', release: '.release', zero: '.zero',
    limitValue: '.limit-value', setLimit: '.set-limit',
  };
  for (const [key, selector] of Object.entries(names)) el[key] = find(root, selector);
  el.jogButtons = [...root.querySelectorAll('.jog')];
  document.getElementById('axes').appendChild(root);
  const axis = {
    index: snapshot.axis, name: snapshot.name, el, state: snapshot.state, why: snapshot.why,
    frame: null, lastFrameAt: 0, controller: snapshot.controller, moving: false,
    jogHeld: false, jogStart: null, ownMotion: false, pendingFrameT: null,
    series: { t: [], position: [], current: [] },
  };
  el.name.textContent = snapshot.name;
  axis.units = snapshot.units;
  if (axis.units) {
    el.gotoForm.querySelector('.goto-unit').textContent = axis.units.name;
    el.gotoForm.elements.target.step = 'any';
    el.gotoForm.elements.target.removeAttribute('min');
    el.gotoForm.elements.target.removeAttribute('max');
  }
  if (snapshot.rate) el.gotoForm.elements.rate.value = snapshot.rate;
  axis.plotPosition = makePlot(axis, el.plotPosition, 'position, steps', '#1f5fbf');
  axis.plotRate = makePlot(axis, el.plotRate, 'current rate, Hz', '#c2410c');
  new ResizeObserver(() => resizePlots(axis)).observe(el.plotPosition);
  el.jogButtons.forEach((button) => wireJogButton(axis, button));
  wireJogKeys(axis);
  wireForms(axis);
  if (snapshot.frame) takeFrame(axis, snapshot.frame, null);
  return axis;
}

function takeFrame(axis, frame, t) {
  if (frame.type !== 'status') return;
  axis.frame = frame;
  axis.lastFrameAt = performance.now();
  axis.moving = MOVING.has(frame.mode);
  if (t !== null) plotFrame(axis, t, frame);
  render(axis);
}

function notify(axis, text, problem = false) {
  axis.el.notice.textContent = text;
  axis.el.notice.classList.toggle('problem', problem);
}

function isStale(axis) {
  return !page.streamOpen || performance.now() - axis.lastFrameAt > STALE_MS;
}

function controlsUsable(axis) {
  return axis.controller === page.id && axis.state === 'connected' && !isStale(axis);
}

function render(axis) {
  const { el, frame } = axis;
  const gone = axis.state === 'gone';
  el.root.classList.toggle('gone', gone);
  el.root.classList.toggle('moving', axis.moving);
  if (frame) {
    el.mode.textContent = gone ? 'GONE' : frame.mode;
    el.mode.dataset.mode = gone ? 'GONE' : frame.mode;
    el.reason.textContent = frame.reason;
    el.meaning.textContent = gone ? axis.why : REASONS[frame.reason] || '';
    for (const key of ['position', 'current', 'rate', 'remaining', 'motion', 'last', 'origin', 'limit']) {
      el[key].textContent = frame[key];
    }
    el.units.textContent = axis.units ? `(${inUnits(axis, frame.position)})` : '';
  } else {
    el.mode.textContent = gone ? 'GONE' : 'waiting for a frame';
    el.mode.dataset.mode = gone ? 'GONE' : '';
    el.meaning.textContent = gone ? axis.why : '';
  }
  renderControl(axis);
  renderStale(axis);
}

function renderControl(axis) {
  const { el } = axis;
  const mine = axis.controller === page.id;
  el.controlState.textContent = mine
    ? 'you control this axis'
    : axis.controller ? 'watching: another page controls it' : 'watching: nobody controls it';
  el.controlState.classList.toggle('mine', mine);
  el.take.hidden = mine;
  el.take.disabled = !page.streamOpen;
  const usable = controlsUsable(axis);
  el.jogButtons.forEach((button) => {
    const held = axis.jogHeld && Number(button.dataset.direction) === axis.jogDirection;
    button.disabled = !held && (!usable || axis.moving || axis.jogHeld);
    button.classList.toggle('held', held);
  });
  for (const form of [el.motionForm, el.gotoForm]) {
    for (const element of form.elements) element.disabled = !usable || axis.moving;
  }
  el.release.disabled = !usable;
  el.zero.disabled = !usable || axis.moving;
  el.setLimit.disabled = !usable || axis.moving;
  el.limitValue.disabled = !usable || axis.moving;
  el.stop.disabled = false;
}

function renderStale(axis) {
  const stale = isStale(axis) && axis.state !== 'gone';
  let text = '';
  if (!page.streamOpen) text = 'No connection to quill serve: controls are disabled until it is back.';
  else if (stale) text = 'No frame from the controller for 500 ms: controls are disabled.';
  axis.el.stale.textContent = text;
  axis.el.stale.hidden = !text;
}

// ---- The event stream ----

function onWelcome(data) {
  page.id = data.page;
  page.streamOpen = true;
  document.getElementById('axes').replaceChildren();
  page.axes = data.axes.map(buildAxis);
  document.getElementById('stop-all').hidden = page.axes.length < 2;
  setLink('connected');
}

function onFrame(data) {
  page.arrivals.push(performance.timeOrigin + performance.now() - data.t);
  if (page.arrivals.length > 100000) page.arrivals.splice(0, 50000);
  const axis = page.axes[data.axis];
  if (axis) takeFrame(axis, data.frame, data.t);
}

function onControl(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  const hadIt = axis.controller === page.id;
  axis.controller = data.page;
  if (hadIt && data.page !== page.id) {
    axis.jogHeld = false;
    axis.ownMotion = false;
    notify(axis, 'Another page took control of this axis: you are watching now.', true);
  }
  render(axis);
}

function onAxisState(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  axis.state = data.state;
  axis.why = data.why;
  if (data.state === 'gone') {
    axis.jogHeld = false;
    axis.ownMotion = false;
  }
  render(axis);
}

function onMotion(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  const own = data.owner === page.id;
  if (data.state === 'started') {
    if (own) axis.ownMotion = true;
    return;
  }
  if (own) axis.ownMotion = false;
  const what = data.state === 'abandoned'
    ? `motion ${data.id}: no end word came (${data.reason}); the lease ends it if it still runs`
    : `motion ${data.id} ${data.state}: ${data.reason}`;
  notify(axis, data.state === 'refused' ? `refused by the controller: ${data.reason} (${REASONS[data.reason] || ''})` : what,
    data.state === 'refused');
}

function onNotice(data) {
  const axis = page.axes[data.axis];
  if (axis) notify(axis, data.text);
}

function setLink(text) {
  document.getElementById('link').textContent = text;
  document.getElementById('banner').hidden = page.streamOpen;
  document.getElementById('banner').textContent = page.streamOpen ? '' : 'No connection to quill serve.';
}

function openStream() {
  const source = new EventSource('/api/events');
  const handlers = {
    welcome: onWelcome, frame: onFrame, control: onControl, axis: onAxisState,
    motion: onMotion, notice: onNotice,
  };
  for (const [type, handler] of Object.entries(handlers)) {
    source.addEventListener(type, (event) => handler(JSON.parse(event.data)));
  }
  source.addEventListener('error', () => {
    // The server has stopped whatever this page kept moving; a new stream is a new page.
    page.streamOpen = false;
    page.axes.forEach((axis) => {
      axis.jogHeld = false;
      axis.ownMotion = false;
      render(axis);
    });
    setLink('connection lost: retrying');
  });
  page.source = source;
}

// ---- Page-wide rules ----

function wirePage() {
  document.getElementById('stop-all').addEventListener('click', () => stopAll());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      endAllJogs();
      stopAll();
    }
  });
  window.addEventListener('blur', endAllJogs);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) stopOwnMotions(true);
  });
  window.addEventListener('pagehide', () => stopOwnMotions(true));
  setInterval(() => page.axes.forEach((axis) => {
    if (axis.jogHeld && isStale(axis)) jogEnd(axis);
    renderControl(axis);
    renderStale(axis);
  }), 100);
}

wirePage();
openStream();
