// quill serve's API as the page uses it, apart from the view: the event stream in, requests
// and keeps out. The stream's first event says who this page is (its secret, which only it
// is told and which signs its requests, and its display name, which is all other clients
// see), the axes, and the facts (ranges, reason words, timings) the page shows and checks.

export class Api {
  constructor() {
    this.secret = null;
    this.name = null;
    this.facts = null;
    this.streamOpen = false;
    this.source = null;
    this.seq = 0; // this page's own count of its requests
    this.sent = 0;
    this.answered = 0;
    this.inFlight = 0;
    this.listeners = {}; // 'request' and 'keep': for the soak's and benchmark's measures
  }

  on(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  }

  emit(type, ...args) {
    for (const listener of this.listeners[type] || []) listener(...args);
  }

  // Opens the event stream; handlers get each event's data by its name ('welcome', 'frame',
  // 'control', 'axis', 'motion', 'notice'), and 'lost' when the stream fails (the browser
  // then opens it again: a new stream is a new client).
  connect(handlers) {
    const source = new EventSource('/api/events');
    const all = {
      ...handlers,
      welcome: (data) => {
        this.secret = data.client.secret;
        this.name = data.client.name;
        this.facts = data.facts;
        this.streamOpen = true;
        handlers.welcome(data);
      },
    };
    for (const [type, handler] of Object.entries(all)) {
      if (type !== 'lost') source.addEventListener(type, (event) => handler(JSON.parse(event.data)));
    }
    source.addEventListener('error', () => {
      this.streamOpen = false;
      this.secret = null;
      handlers.lost();
    });
    this.source = source;
  }

  // Resolves with { status, body } (status 0: no answer).
  post(path, fields, keepalive = false) {
    if (!this.secret) return Promise.resolve({ status: 0, body: { error: 'not connected' } });
    const body = { ...fields, client: this.secret, seq: ++this.seq };
    this.sent += 1;
    this.inFlight += 1;
    this.emit('request', path);
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
      keepalive,
    })
      .then(async (response) => {
        this.answered += 1;
        const answer = await response.json().catch(() => ({}));
        return { status: response.status, body: answer };
      })
      .catch((error) => ({ status: 0, body: { error: String(error) } }))
      .finally(() => {
        this.inFlight -= 1;
      });
  }

  command(axisIndex, name, fields = {}, keepalive = false) {
    return this.post('/api/command', { command: name, axis: axisIndex, ...fields }, keepalive);
  }

  stopAll(keepalive = false) {
    return this.post('/api/command', { command: 'stop_all' }, keepalive);
  }

  keep() {
    this.emit('keep', performance.now());
    return this.post('/api/heartbeat', {});
  }
}
