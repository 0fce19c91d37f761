// The frames a panel offers as CSV downloads, in the columns, header and quoting of quill's
// --csv: a header row, then a row per status frame; RFC 4180, each record ending in CRLF.
import { inUnitsValue } from './units.js';

const VALUES = ['rate', 'current', 'remaining', 'motion', 'last'];

// A field as RFC 4180 wants it: quoted, its quotes doubled, when it holds a comma, a quote
// or a line break.
export function csvField(value) {
  const text = String(value);
  return /[,"\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

const csvRow = (fields) => `${fields.map(csvField).join(',')}\r\n`;

export function csvHeader(units) {
  return csvRow(['host_time', 'mode', 'position', ...(units ? [`position_${units.name}`] : []),
    ...VALUES, 'reason']);
}

// The server's clock when the frame came in (epoch ms), in UTC to the millisecond.
const hostTime = (t) => new Date(Math.floor(t)).toISOString();

// A row: { t, frame } with the controller's frame, or { t, position, current } for a point of
// the window the server kept from before this page opened (its position already counted from
// the origin of its time), which holds no more.
function csvRecord(row, units) {
  const { frame } = row;
  const position = frame ? frame.position - frame.origin : row.position;
  return csvRow([hostTime(row.t), frame ? frame.mode : '', position,
    ...(units ? [inUnitsValue(units, position)] : []),
    ...VALUES.map((key) => (frame ? frame[key] : key === 'current' ? row.current : '')),
    frame ? frame.reason : '']);
}

export function csvText(rows, units) {
  return csvHeader(units) + rows.map((row) => csvRecord(row, units)).join('');
}

// What one axis keeps: the frames of its last 30 s (the server's window from the welcome,
// then the frames since) and its last motion (the frames from its start to its end frame).
export class FrameRecord {
  constructor(windowMs, history) {
    this.windowMs = windowMs;
    this.kept = history ? history.t.map((t, i) => ({
      t, position: history.position[i], current: history.current[i],
    })) : [];
    this.frames = [];
    this.motion = [];
    this.inMotion = false;
  }

  add(t, frame, moving) {
    this.frames.push({ t, frame });
    const since = t - this.windowMs;
    while (this.frames[0].t < since) this.frames.shift();
    while (this.kept.length && this.kept[0].t < since) this.kept.shift();
    // A motion begins with its first moving frame; a goto's next motion has an id of its own.
    if (moving && !(this.inMotion && this.motion[0].frame.motion === frame.motion)) this.motion = [];
    if (moving || this.inMotion) this.motion.push({ t, frame });
    this.inMotion = moving;
  }

  // The server's window may hold frames that also came as events: those come once, whole.
  window() {
    const first = this.frames.length ? this.frames[0].t : Infinity;
    return [...this.kept.filter((row) => row.t < first), ...this.frames];
  }
}
