// The dashboard page of quill serve: the view. The API module (api.js) does the requests and
// reads the event stream; the ranges, reason words and timings come from the server in the
// stream's first event. Plain JavaScript, no build step.
//
// Dead-man chain, page side: while a jog button is held, or a motion this page started runs,
// the page sends a keep (a heartbeat) every facts.keepEveryMs; the server keeps the motion
// only while the last one is under facts.keepFreshMs old. Releasing the button, a cancelled
// pointer, the window losing focus, the tab hidden or the page going away send STOP at once.
import { Api } from './api.js';
import { FrameRecord, csvText } from './records.js';
import { inUnits, readInUnits } from './units.js';

const WINDOW_S = 30;

const api = new Api();
const page = {
  api,
  name: null, // this page's display name, as the server gave it
  facts: null,
  axes: [],
  keepTimer: null,
  listeners: {}, // 'frame', 'drawn', 'keepPause': for the soak's and benchmark's measures
  on(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  },
  emit(type, ...args) {
    for (const listener of this.listeners[type] || []) listener(...args);
  },
};
window.fqDashboard = page;

const meaning = (word) => page.facts.reasons[word] || '';
const range = (name) => page.facts.ranges[name];
const isMoving = (frame) => page.facts.movingModes.includes(frame.mode);

// ---- Requests and their answers ----

function command(axis, name, fields = {}, keepalive = false) {
  return api.command(axis.index, name, fields, keepalive).then((answer) => {
    showAnswer(axis, name, answer);
    return answer;
  });
}

// A request's result comes in its answer: a refusal by the controller, or an error.
function showAnswer(axis, name, { status, body }) {
  if (status === 200 && body.accepted === false) {
    notify(axis, `${name.toUpperCase()} refused by the controller: ${body.reason} (${meaning(body.reason)})`, true);
  } else if (status !== 200) {
    notify(axis, `${name.toUpperCase()}: ${body.error || 'no answer'}`, true);
  }
}

const started = (answer) => answer.status === 200 && answer.body.accepted && answer.body.motions !== 0;

function stopAxis(axis, keepalive = false) {
  return command(axis, 'stop', {}, keepalive);
}

// ---- Keeps ----

function vouching() {
  return page.axes.some((a) => a.jogHeld || a.ownMotion);
}

function keepTick() {
  if (vouching() && api.streamOpen && !document.hidden) api.keep();
  else page.emit('keepPause');
}

function startKeeping() {
  if (page.keepTimer === null) page.keepTimer = setInterval(keepTick, page.facts.keepEveryMs);
  keepTick();
}

// ---- Jog ----

function jogStart(axis, direction) {
  if (axis.jogHeld || !controlsUsable(axis) || axis.moving) return;
  const rate = Number(axis.el.jogRate.value);
  const [low, high] = range('runRateHz');
  if (!Number.isInteger(rate) || rate < low || rate > high) {
    notify(axis, `jog rate must be a whole number within ${low}..${high} Hz`, true);
    return;
  }
  axis.jogHeld = true;
  axis.jogDirection = direction;
  axis.ownMotion = true;
  startKeeping();
  axis.jogStart = command(axis, 'jog', { direction, rate });
  axis.jogStart.then((answer) => {
    if (!started(answer)) axis.ownMotion = false;
  });
  render(axis);
}

function jogEnd(axis) {
  if (!axis.jogHeld) return;
  axis.jogHeld = false;
  stopAxis(axis);
  // A stop that overtook the start on the way is sent again once the start is answered.
  const start = axis.jogStart;
  axis.jogStart = null;
  if (start) {
    start.then((answer) => {
      if (started(answer)) stopAxis(axis);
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
    if (axis.jogHeld || (axis.ownMotion && (axis.moving || axis.macro))) {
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

// ---- The controller's plain commands ----

// Each a button of the panel's "Driver and reference" box, sent as it is: its command (the
// API's method, and the button's class), its label, and whether it may go while the axis
// moves (the controller refuses ZERO then).
const PLAIN_COMMANDS = [
  { command: 'release', label: 'RELEASE', whileMoving: true },
  { command: 'zero', label: 'ZERO', whileMoving: false },
];

function buildPlainCommands(axis) {
  axis.el.plainButtons = PLAIN_COMMANDS.map(({ command: name, label, whileMoving }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = name;
    button.textContent = label;
    button.whileMoving = whileMoving;
    button.addEventListener('click', () => command(axis, name));
    axis.el.plainCommands.appendChild(button);
    return button;
  });
}

// ---- Step jog ----

// Exactly this far each press: 0.1, 1 and 10 of the axis's unit when even the smallest is a
// step at least, else 1, 10 and 100 steps.
function stepSizes(axis) {
  if (axis.units) {
    const sizes = ['0.1', '1', '10'].map((text) => ({ text, steps: readInUnits(axis.units, text, range('steps')[1]).steps }));
    if (sizes.every((size) => size.steps >= 1)) return sizes.map(({ text, steps }) => ({ label: `${text} ${axis.units.name}`, steps }));
  }
  return [1, 10, 100].map((steps) => ({ label: `${steps}`, steps }));
}

function buildStepButtons(axis) {
  const sizes = stepSizes(axis);
  const buttons = [...sizes.reverse().map((size) => ({ ...size, direction: -1 })),
    ...sizes.reverse().map((size) => ({ ...size, direction: 1 }))];
  axis.el.stepButtons = buttons.map(({ label, steps, direction }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'step';
    button.dataset.direction = String(direction);
    button.dataset.steps = String(steps);
    button.textContent = `${direction < 0 ? '−' : '+'}${label}`;
    button.title = `${steps} ${steps === 1 ? 'step' : 'steps'} towards ${direction < 0 ? '−' : '+'}`;
    button.addEventListener('click', () => stepJog(axis, direction, steps));
    axis.el.stepArea.appendChild(button);
    return button;
  });
}

function stepJog(axis, direction, steps) {
  const problems = [];
  const rate = readWhole({ elements: { rate: axis.el.jogRate } }, 'rate', range('runRateHz'), problems);
  sendMotion(axis, 'move', { distance: direction * steps, rate }, problems);
}

// ---- Macros ----

function buildMacros(axis, macros) {
  const { el } = axis;
  el.macros.hidden = !macros || macros.length === 0;
  (macros || []).forEach((macro, index) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'macro';
    button.textContent = macro.name;
    button.title = `${macro.lines} ${macro.lines === 1 ? 'line' : 'lines'}`;
    button.addEventListener('click', () => sendMotion(axis, 'macro', { macro: index }, []));
    el.macroButtons.appendChild(button);
  });
}

// A macro's progress, for every page: the line running (k of n), then how it ended.
function onMacro(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  const running = data.state === 'running';
  axis.macro = running ? data : null;
  if (!running && data.owner === page.name) axis.ownMotion = false;
  const at = `line ${data.line} of ${data.lines}`;
  const pass = data.pass ? ` (${data.pass})` : '';
  const text = running ? `macro ${data.name}: ${at}: ${data.text}${pass}`
    : `macro ${data.name} ${data.state}${data.state === 'done' ? '' : ` at ${at}: ${data.why}`}`;
  axis.el.macroProgress.textContent = text;
  axis.el.macroProgress.classList.toggle('problem', data.state === 'failed');
  render(axis);
}

// ---- Forms ----

function readWhole(form, name, [low, high], problems) {
  const value = Number(form.elements[name].value);
  if (!Number.isInteger(value) || value < low || value > high) {
    problems.push(`${name} must be a whole number within ${low}..${high}`);
  }
  return value;
}

function motionRateRange(kind) {
  return range(kind === 'load' ? 'loadRateHz' : 'runRateHz');
}

function submitMotion(axis, event) {
  event.preventDefault();
  const form = axis.el.motionForm;
  const kind = form.elements.kind.value;
  const problems = [];
  const fields = {
    direction: Number(form.elements.direction.value),
    rate: readWhole(form, 'rate', motionRateRange(kind), problems),
    steps: readWhole(form, 'steps', range('steps'), problems),
    ms: readWhole(form, 'ms', range('durationMs'), problems),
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
  startKeeping();
  command(axis, name, fields).then((answer) => {
    if (!started(answer)) axis.ownMotion = false;
  });
}

// The farthest a goto may be asked to go, in steps from the origin: the widest travel limit
// on the far side of the widest origin. The server checks the target against the travel
// limit as the controller has it.
const farthest = () => 2 * range('limitSteps')[1];

// Positions are shown, and goto's targets taken, counted from the origin the controller
// reports (ZERO sets it); the frames themselves stay as the controller sent them.
const shown = (frame) => frame.position - frame.origin;

// A target typed in the axis's unit, as steps.
function readTarget(axis, form, problems) {
  const read = readInUnits(axis.units, form.elements.target.value, farthest());
  if (read.problem) problems.push(read.problem);
  return read.steps;
}

function submitGoto(axis, event) {
  event.preventDefault();
  const form = axis.el.gotoForm;
  const problems = [];
  const fields = {
    target: axis.units ? readTarget(axis, form, problems) : readWhole(form, 'target', [-farthest(), farthest()], problems),
    rate: readWhole(form, 'rate', range('runRateHz'), problems),
  };
  sendMotion(axis, 'goto', fields, problems);
}

function setLimit(axis) {
  const problems = [];
  const value = readWhole({ elements: { limit: axis.el.limitValue } }, 'limit', range('limitSteps'), problems);
  if (problems.length) {
    notify(axis, problems.join('; '), true);
    return;
  }
  command(axis, 'limit', { steps: value });
}

function wireForms(axis) {
  const { el } = axis;
  el.motionForm.addEventListener('submit', (event) => submitMotion(axis, event));
  el.motionForm.elements.kind.addEventListener('change', () => {
    setRange(el.motionForm.elements.rate, motionRateRange(el.motionForm.elements.kind.value));
  });
  el.gotoForm.addEventListener('submit', (event) => submitGoto(axis, event));
  el.setLimit.addEventListener('click', () => setLimit(axis));
  el.stop.addEventListener('click', () => stopAxis(axis));
  el.take.addEventListener('click', () => command(axis, 'take'));
}

function setRange(input, [low, high]) {
  input.min = String(low);
  input.max = String(high);
}

// The inputs' bounds, as the server gave them.
function applyRanges(axis) {
  const { el } = axis;
  const motion = el.motionForm.elements;
  setRange(el.jogRate, range('runRateHz'));
  setRange(motion.rate, motionRateRange(motion.kind.value));
  setRange(motion.steps, range('steps'));
  setRange(motion.ms, range('durationMs'));
  setRange(el.gotoForm.elements.rate, range('runRateHz'));
  setRange(el.limitValue, range('limitSteps'));
  if (!axis.units) setRange(el.gotoForm.elements.target, [-farthest(), farthest()]);
}

// ---- Plots ----

function clockTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

// The theme's colours (dashboard.css), which follow the system's light or dark setting.
function themeColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function makePlot(axis, container, label, colour) {
  const ink = themeColour('--muted');
  const grid = themeColour('--grid');
  const axisStyle = { stroke: ink, grid: { stroke: grid }, ticks: { stroke: grid } };
  const options = {
    width: Math.max(container.clientWidth, 200),
    height: 150,
    legend: { show: false },
    cursor: { show: false },
    scales: { x: { time: true } },
    // Ticks on whole seconds, far enough apart for the clock time to fit at a phone's width.
    axes: [{ ...axisStyle, space: 80, incrs: [1, 2, 5, 10, 15, 30, 60], values: (u, ticks) => ticks.map(clockTime) },
      { ...axisStyle, label, size: 60 }],
    series: [{}, { label, stroke: themeColour(colour), width: 2, points: { show: false } }],
    hooks: { draw: [() => page.emit('drawn', axis)] },
  };
  return new uPlot(options, [[], []], container);
}

function makePlots(axis) {
  const { el } = axis;
  for (const plot of [axis.plotPosition, axis.plotRate]) plot?.destroy();
  axis.plotPosition = makePlot(axis, el.plotPosition, 'position, steps', '--plot-position');
  axis.plotRate = makePlot(axis, el.plotRate, 'current rate, Hz', '--plot-rate');
  drawSeries(axis);
}

function plotFrame(axis, t, frame) {
  const seconds = t / 1000;
  const series = axis.series;
  // The server's window (in the first event) may already hold a frame that also comes as an
  // event: each frame is drawn once.
  if (series.t.length && seconds <= series.t[series.t.length - 1]) return;
  series.t.push(seconds);
  series.position.push(shown(frame));
  series.current.push(frame.current);
  while (series.t.length && series.t[0] < seconds - WINDOW_S) {
    series.t.shift();
    series.position.shift();
    series.current.shift();
  }
  axis.plottedT = t;
  drawSeries(axis);
}

function drawSeries(axis) {
  const { series } = axis;
  axis.plotRate.setData([series.t, series.current]);
  axis.plotPosition.setData([series.t, series.position]);
}

// The last 30 s the server kept, so a page opened or reloaded shows them at once.
function seedSeries(axis, history) {
  if (!history) return;
  axis.series = { t: history.t.map((t) => t / 1000), position: [...history.position], current: [...history.current] };
  drawSeries(axis);
}

// ---- CSV downloads ----

// Each panel's two downloads: the frames of its last motion and of the last 30 s.
const DOWNLOADS = {
  csvMotion: { rows: (record) => record.motion, file: 'last-motion', empty: 'no motion seen yet' },
  csvWindow: { rows: (record) => record.window(), file: 'last-30s', empty: 'no frames in the last 30 s' },
};

function fileName(axis, what) {
  return `${axis.name.replace(/[^A-Za-z0-9_-]+/g, '_')}-${what}.csv`;
}

function download(axis, key) {
  const { rows, file } = DOWNLOADS[key];
  const found = rows(axis.record);
  if (!found.length) return;
  const url = URL.createObjectURL(new Blob([csvText(found, axis.units)], { type: 'text/csv' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName(axis, file);
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function wireDownloads(axis) {
  for (const key of Object.keys(DOWNLOADS)) axis.el[key].addEventListener('click', () => download(axis, key));
}

function renderDownloads(axis) {
  for (const [key, { rows, empty }] of Object.entries(DOWNLOADS)) {
    const button = axis.el[key];
    button.disabled = rows(axis.record).length === 0;
    button.title = button.disabled ? `Nothing to download: ${empty}.` : 'Download as CSV (the columns of quill --csv)';
  }
}

function resizePlots(axis) {
  const width = Math.max(axis.el.plotPosition.clientWidth, 200);
  axis.plotPosition.setSize({ width, height: 150 });
  axis.plotRate.setSize({ width, height: 150 });
}

// ---- Axes ----

const ELEMENTS = {
  name: '.name', controlState: '.control-state', take: '.take', stale: '.stale',
  mode: '.mode', reason: '.reason', meaning: '.meaning', position: '.position',
  units: '.units', current: '.current', rate: '.rate', remaining: '.remaining',
  motion: '.motion', last: '.last', origin: '.origin', limit: '.limit', stop: '.stop-axis',
  notice: '.notice', plotPosition: '.plot-position', plotRate: '.plot-rate', controls: '.controls',
  jogArea: '.jog-area', jogRate: '.jog-rate', keyboard: '.keyboard',
  motionForm: '.motion-form', gotoForm: '.goto-form', plainCommands: '.plain-commands',
  limitValue: '.limit-value', setLimit: '.set-limit', stepArea: '.step-buttons',
  macros: '.macros', macroButtons: '.macro-buttons', macroProgress: '.macro-progress',
  csvMotion: '.csv-motion', csvWindow: '.csv-window',
};

function buildAxis(snapshot) {
  const root = document.getElementById('axis-template').content.firstElementChild.cloneNode(true);
  root.dataset.axis = snapshot.axis;
  const el = { root };
  for (const [key, selector] of Object.entries(ELEMENTS)) el[key] = root.querySelector(selector);
  el.jogButtons = [...root.querySelectorAll('.jog')];
  document.getElementById('axes').appendChild(root);
  const axis = {
    index: snapshot.axis, name: snapshot.name, el, state: snapshot.state, why: snapshot.why,
    frame: null, lastFrameAt: 0, controller: snapshot.controller, moving: false,
    jogHeld: false, jogStart: null, ownMotion: false, plottedT: null, macro: null,
    series: { t: [], position: [], current: [] }, units: snapshot.units,
    record: new FrameRecord(WINDOW_S * 1000, snapshot.history),
  };
  el.name.textContent = snapshot.name;
  if (axis.units) {
    el.gotoForm.querySelector('.goto-unit').textContent = axis.units.name;
    el.gotoForm.elements.target.step = 'any';
  }
  applyRanges(axis);
  buildPlainCommands(axis);
  buildStepButtons(axis);
  buildMacros(axis, snapshot.macros);
  if (snapshot.rate) el.gotoForm.elements.rate.value = snapshot.rate;
  makePlots(axis);
  seedSeries(axis, snapshot.history);
  new ResizeObserver(() => resizePlots(axis)).observe(el.plotPosition);
  el.jogButtons.forEach((button) => wireJogButton(axis, button));
  wireJogKeys(axis);
  wireForms(axis);
  wireDownloads(axis);
  if (snapshot.frame) takeFrame(axis, snapshot.frame, null);
  else render(axis); // gone, or waiting for its first frame: the panel says which
  return axis;
}

function takeFrame(axis, frame, t) {
  if (frame.type !== 'status') return;
  axis.frame = frame;
  axis.lastFrameAt = performance.now();
  axis.moving = isMoving(frame);
  if (t !== null) {
    axis.record.add(t, frame, axis.moving);
    plotFrame(axis, t, frame);
  }
  render(axis);
}

function notify(axis, text, problem = false) {
  axis.el.notice.textContent = text;
  axis.el.notice.classList.toggle('problem', problem);
}

function isStale(axis) {
  return !api.streamOpen || performance.now() - axis.lastFrameAt > page.facts.silentAfterMs;
}

function controlsUsable(axis) {
  return axis.controller === page.name && axis.state === 'connected' && !isStale(axis);
}

function render(axis) {
  const { el, frame } = axis;
  const gone = axis.state === 'gone';
  el.root.classList.toggle('gone', gone);
  el.root.classList.toggle('moving', axis.moving);
  document.body.classList.toggle('moving', page.axes.some((a) => a.moving));
  if (frame) {
    el.mode.textContent = gone ? 'GONE' : frame.mode;
    el.mode.dataset.mode = gone ? 'GONE' : frame.mode;
    el.reason.textContent = frame.reason;
    el.meaning.textContent = gone ? axis.why : meaning(frame.reason);
    for (const key of ['current', 'rate', 'remaining', 'motion', 'last', 'origin', 'limit']) {
      el[key].textContent = frame[key];
    }
    el.position.textContent = shown(frame);
    el.units.textContent = axis.units ? `(${inUnits(axis.units, shown(frame))})` : '';
  } else {
    el.mode.textContent = gone ? 'GONE' : 'waiting for a frame';
    el.mode.dataset.mode = gone ? 'GONE' : '';
    el.meaning.textContent = gone ? axis.why : '';
  }
  renderControl(axis);
  renderStale(axis);
  renderDownloads(axis);
}

// A watching panel has every control disabled alike; STOP is always enabled.
function renderControl(axis) {
  const { el } = axis;
  const mine = axis.controller === page.name;
  el.controlState.textContent = mine
    ? 'you control this axis'
    : axis.controller ? `watching: ${axis.controller} controls it` : 'watching: nobody controls it';
  el.controlState.classList.toggle('mine', mine);
  el.take.hidden = mine;
  el.take.disabled = !api.streamOpen;
  const usable = controlsUsable(axis);
  for (const element of el.controls.querySelectorAll('input, select, button')) {
    element.disabled = !usable;
  }
  el.jogButtons.forEach((button) => {
    const held = axis.jogHeld && Number(button.dataset.direction) === axis.jogDirection;
    button.disabled = !held && (!usable || axis.moving || axis.jogHeld || Boolean(axis.macro));
    button.classList.toggle('held', held);
  });
  if (usable && (axis.moving || axis.macro)) {
    for (const form of [el.motionForm, el.gotoForm, el.macros]) {
      for (const element of form.querySelectorAll('input, select, button')) element.disabled = true;
    }
    el.stepButtons.forEach((button) => { button.disabled = true; });
    for (const button of el.plainButtons) button.disabled = button.disabled || !button.whileMoving;
    el.setLimit.disabled = true;
    el.limitValue.disabled = true;
  }
  el.stop.disabled = false;
}

function renderStale(axis) {
  const stale = isStale(axis) && axis.state !== 'gone';
  let text = '';
  if (!api.streamOpen) text = 'No connection to quill serve: controls are disabled until it is back.';
  else if (stale) text = `No frame from the controller for ${page.facts.silentAfterMs} ms: controls are disabled.`;
  axis.el.stale.textContent = text;
  axis.el.stale.hidden = !text;
}

// ---- The event stream ----

function onWelcome(data) {
  page.name = api.name;
  page.facts = api.facts;
  document.getElementById('axes').replaceChildren();
  page.axes = data.axes.map(buildAxis);
  document.getElementById('stop-all').hidden = page.axes.length < 2;
  setLink(`connected as ${page.name}`);
  if (data.instrument && !page.instrumented) {
    page.instrumented = true;
    import('/instrument.js').then((measures) => measures.install(page));
  }
}

function onFrame(data) {
  page.emit('frame', data.t);
  const axis = page.axes[data.axis];
  if (axis) takeFrame(axis, data.frame, data.t);
}

function onControl(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  const hadIt = axis.controller === page.name;
  axis.controller = data.holder;
  if (hadIt && data.holder !== page.name) {
    axis.jogHeld = false;
    axis.ownMotion = false;
    notify(axis, data.holder ? `${data.holder} took control of this axis: you are watching now.`
      : 'You no longer control this axis.', true);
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

// How motions go, for every page: started, ended, cancelled (with more to come while a goto
// walks on), abandoned, and refusals of a goto's later motions (a page's own start has its
// refusal in the answer).
function onMotion(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  const own = data.owner === page.name;
  if (data.state === 'started') {
    if (own) axis.ownMotion = true;
    return;
  }
  if (own) axis.ownMotion = Boolean(data.more);
  let text = `motion ${data.id} ${data.state}: ${data.reason}`;
  if (data.state === 'abandoned') text = `motion ${data.id}: no end word came (${data.reason}); the lease ends it if it still runs`;
  if (data.state === 'refused') text = `refused by the controller: ${data.reason} (${meaning(data.reason)})`;
  notify(axis, text, data.state === 'refused');
}

// How a goto ended, for every page: arrived, missed (the controller reports another
// position), short (a motion ended on another word), refused, cancelled or abandoned.
function onWalk(data) {
  const axis = page.axes[data.axis];
  if (!axis) return;
  if (data.owner === page.name) axis.ownMotion = false;
  if (data.outcome === 'refused' && data.started <= 1) return; // its start's answer said so
  const at = data.position - (axis.frame ? axis.frame.origin : 0);
  const where = axis.units ? ` (${inUnits(axis.units, at)})` : '';
  notify(axis, `goto ${data.outcome} at ${at}${where}`,
    !['arrived', 'cancelled'].includes(data.outcome));
}

function onNotice(data) {
  const axis = page.axes[data.axis];
  if (axis) notify(axis, data.text);
}

function onLost() {
  // The server has stopped whatever this page kept moving; a new stream is a new client.
  page.axes.forEach((axis) => {
    axis.jogHeld = false;
    axis.ownMotion = false;
    render(axis);
  });
  setLink('connection lost: retrying');
}

function setLink(text) {
  document.getElementById('link').textContent = text;
  document.getElementById('banner').hidden = api.streamOpen;
  document.getElementById('banner').textContent = api.streamOpen ? '' : 'No connection to quill serve.';
}

// ---- Page-wide rules ----

// A STOP made sticky while its axis moves sits just under the bar, which stays at the top.
function followBarHeight() {
  const bar = document.querySelector('.bar');
  new ResizeObserver(() => {
    document.documentElement.style.setProperty('--bar-height', `${bar.offsetHeight}px`);
  }).observe(bar);
}

function wirePage() {
  document.getElementById('stop-all').addEventListener('click', () => api.stopAll());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      endAllJogs();
      api.stopAll();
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
  followBarHeight();
  // The plots draw on a canvas with the theme's colours: a change of theme draws them anew.
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => page.axes.forEach(makePlots));
}

wirePage();
api.connect({
  welcome: onWelcome, frame: onFrame, control: onControl, axis: onAxisState,
  motion: onMotion, walk: onWalk, macro: onMacro, notice: onNotice, lost: onLost,
});
