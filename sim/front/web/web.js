// The web view of the virtual brick: draws what the run publishes (server-sent events from
// /api/events) and sends the user's actions back as small POST requests.
'use strict';

const COLUMNS = 100, ROWS = 64;
const LCD = { scale: 5, margin: 10, bg: '#9cac8a', ink: '#1e261c', grid: '#94a383', frame: '#3b4250' };
const BUTTON_KEYS = { ArrowLeft: 'left', ArrowRight: 'right', Enter: 'ok', Backspace: 'cancel', Escape: 'cancel' };
const PLOT_SECONDS = 10;  // simulated seconds shown in the plots
const COLORS = ['#f0a13a', '#6cb0f0', '#7ad07a', '#e07ab0', '#c0c0c0'];

const $ = (id) => document.getElementById(id);
let last = null;          // the latest state
let ended = false;
let heldByPointer = null; // the button held with the mouse or a finger
let heldByKey = null;     // the button held with a key

// ---- requests ----

// One request at a time, in order: a release never overtakes its press, and the last value
// of a slider is the one that stays.
let queue = Promise.resolve();
function post(path) {
  if (ended) return queue;
  queue = queue.then(() => send(path));
  return queue;
}

async function send(path) {
  try {
    const r = await fetch(path, { method: 'POST' });
    if (!r.ok) note((await r.text()).trim());
  } catch (e) {
    note('request failed: ' + e.message);
  }
}

function note(text) {
  addEvent({ t: last ? last.t : 0, kind: 'page', text });
}

// ---- the panel ----

const lcd = $('lcd');
lcd.width = COLUMNS * LCD.scale + 2 * LCD.margin;
lcd.height = ROWS * LCD.scale + 2 * LCD.margin;
lcd.dataset.scale = LCD.scale;
lcd.dataset.margin = LCD.margin;
const lcdCtx = lcd.getContext('2d');

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Panel memory: 8 pages of 100 column bytes, bit 0 the top row of the page.
function drawPanel(bytes, on) {
  const s = LCD.scale, m = LCD.margin;
  lcdCtx.fillStyle = LCD.frame;
  lcdCtx.fillRect(0, 0, lcd.width, lcd.height);
  lcdCtx.fillStyle = LCD.grid;
  lcdCtx.fillRect(m, m, COLUMNS * s, ROWS * s);
  for (let y = 0; y < ROWS; ++y) {
    for (let x = 0; x < COLUMNS; ++x) {
      const ink = on && (bytes[(y >> 3) * COLUMNS + x] >> (y & 7)) & 1;
      lcdCtx.fillStyle = ink ? LCD.ink : LCD.bg;
      lcdCtx.fillRect(m + x * s, m + y * s, s - 1, s - 1);
    }
  }
}

// ---- plots: simulated time across, the last PLOT_SECONDS ----

class Plot {
  constructor(canvas, labels, opts = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.labels = labels;
    this.points = [];  // [t, v0, v1, ...]
    this.min = opts.min;
    this.max = opts.max;
  }
  add(t, values) {
    if (this.points.length && t < this.points[this.points.length - 1][0]) this.points = [];
    this.points.push([t, ...values]);
    while (this.points.length > 2 && this.points[0][0] < t - PLOT_SECONDS) this.points.shift();
  }
  draw() {
    // Drawn at the size the page gives the canvas, in device pixels: crisp at any width.
    const dpr = window.devicePixelRatio || 1;
    const cw = Math.round(this.canvas.clientWidth * dpr), ch = Math.round(this.canvas.clientHeight * dpr);
    if (cw > 0 && ch > 0 && (this.canvas.width !== cw || this.canvas.height !== ch)) {
      this.canvas.width = cw;
      this.canvas.height = ch;
    }
    const c = this.ctx, w = this.canvas.width / dpr, h = this.canvas.height / dpr;
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    const left = 44, right = 8, top = 18, bottom = 16;
    c.clearRect(0, 0, w, h);
    c.font = '11px system-ui, sans-serif';
    if (!this.points.length) return;
    const t1 = this.points[this.points.length - 1][0], t0 = t1 - PLOT_SECONDS;
    let lo = this.min, hi = this.max;
    if (lo === undefined || hi === undefined) {
      let a = Infinity, b = -Infinity;
      for (const p of this.points) for (let i = 1; i < p.length; ++i) { a = Math.min(a, p[i]); b = Math.max(b, p[i]); }
      if (lo === undefined) lo = Math.min(0, a);
      if (hi === undefined) hi = Math.max(b, lo + 1);
      if (hi - lo < 1e-9) hi = lo + 1;
    }
    const X = (t) => left + (t - t0) / PLOT_SECONDS * (w - left - right);
    const Y = (v) => top + (1 - (v - lo) / (hi - lo)) * (h - top - bottom);
    c.strokeStyle = '#3a414b';
    c.fillStyle = '#9aa3ad';
    c.beginPath();
    for (const v of [lo, (lo + hi) / 2, hi]) { c.moveTo(left, Y(v)); c.lineTo(w - right, Y(v)); }
    c.stroke();
    c.textAlign = 'right';
    for (const v of [lo, hi]) c.fillText(Math.round(v).toString(), left - 4, Y(v) + 4);
    c.textAlign = 'left';
    c.fillText(t0 > 0 ? `${t0.toFixed(1)} s` : '', left, h - 3);
    c.textAlign = 'right';
    c.fillText(`${t1.toFixed(1)} s`, w - right, h - 3);
    let lx = left;
    c.textAlign = 'left';
    this.labels.forEach((label, i) => {
      c.fillStyle = COLORS[i % COLORS.length];
      c.fillRect(lx, 4, 10, 10);
      c.fillStyle = '#e4e7eb';
      c.fillText(label, lx + 14, 13);
      lx += c.measureText(label).width + 28;
    });
    this.labels.forEach((_, i) => {
      c.strokeStyle = COLORS[i % COLORS.length];
      c.lineWidth = 1.5;
      c.beginPath();
      this.points.forEach((p, k) => {
        const x = X(p[0]), y = Y(p[i + 1]);
        if (k) c.lineTo(x, y); else c.moveTo(x, y);
      });
      c.stroke();
    });
  }
}

const plots = {
  sensors: new Plot($('plot-sensors'), ['port 0', 'port 1', 'port 2', 'port 3'], { min: 0, max: 1023 }),
  link: new Plot($('plot-link'), ['exchanges/s']),
  speed: new Plot($('plot-speed'), ['motor 0', 'motor 1', 'motor 2']),
  count: new Plot($('plot-count'), ['motor 0', 'motor 1', 'motor 2']),
};
let linkPrev = null;  // [t, exchanges] for the rate

// ---- inputs ----

const sensorsBox = $('sensors');
const sensorInputs = [];
for (let p = 0; p < 4; ++p) {
  const label = document.createElement('label');
  label.className = 'slider';
  label.innerHTML = `Sensor ${p}<input type="range" min="0" max="1023" step="1" value="1023" ` +
                    `id="sensor-${p}" data-port="${p}"><output id="sensor-${p}-value">-</output>`;
  sensorsBox.appendChild(label);
  sensorInputs.push(label.querySelector('input'));
}

// A slider the user moved keeps its value until the published state has caught up with it
// (or a second has passed): a snapshot taken before the request landed must not move it back.
const wanted = new Map();  // input -> [value, since]
function want(input) { wanted.set(input, [+input.value, performance.now()]); }
function settled(input, published) {
  const w = wanted.get(input);
  if (!w) return true;
  if (Math.abs(w[0] - published) < 1e-6 || performance.now() - w[1] > 1000) {
    wanted.delete(input);
    return true;
  }
  return false;
}
function throttled(send) {
  let timer = null, pending = null;
  return (value) => {
    pending = value;
    if (timer) return;
    send(pending);
    timer = setTimeout(() => { timer = null; if (pending !== null) send(pending); pending = null; }, 60);
    pending = null;
  };
}
sensorInputs.forEach((input, p) => {
  const send = throttled((v) => post(`/api/sensor?port=${p}&value=${v}`));
  input.addEventListener('input', () => { want(input); $(`sensor-${p}-value`).textContent = input.value; send(input.value); });
  input.addEventListener('change', () => { want(input); post(`/api/sensor?port=${p}&value=${input.value}`); });
});
const battery = $('battery');
{
  const send = throttled((v) => post(`/api/battery?volts=${v}`));
  battery.addEventListener('input', () => { want(battery); $('battery-value').textContent = `${(+battery.value).toFixed(2)} V`; send(battery.value); });
  battery.addEventListener('change', () => { want(battery); post(`/api/battery?volts=${battery.value}`); });
}

function holdButton(name) {
  post(`/api/button?name=${name}`);
}
for (const el of document.querySelectorAll('[data-button]')) {
  const name = el.dataset.button;
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    heldByPointer = name;
    holdButton(name);
  });
  const up = () => {
    if (heldByPointer !== name) return;
    heldByPointer = null;
    holdButton(heldByKey || 'none');
  };
  el.addEventListener('pointerup', up);
  el.addEventListener('pointercancel', up);
  el.addEventListener('lostpointercapture', up);
}

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const onSlider = e.target instanceof HTMLInputElement && e.target.type === 'range';
  if (e.key === ' ' && !(e.target instanceof HTMLButtonElement)) {
    e.preventDefault();
    if (!e.repeat) togglePause();
    return;
  }
  const name = BUTTON_KEYS[e.key];
  if (!name || (onSlider && e.key.startsWith('Arrow'))) return;
  e.preventDefault();
  if (e.repeat || heldByKey === name) return;
  heldByKey = name;
  holdButton(name);
});
document.addEventListener('keyup', (e) => {
  const name = BUTTON_KEYS[e.key];
  if (!name || heldByKey !== name) return;
  heldByKey = null;
  holdButton(heldByPointer || 'none');
});
window.addEventListener('blur', () => {
  if (heldByKey) { heldByKey = null; holdButton(heldByPointer || 'none'); }
});

function togglePause() {
  if (!last) return;
  post(last.state === 'paused' ? '/api/resume' : '/api/pause');
}
$('pause').addEventListener('click', togglePause);
$('step').addEventListener('click', () => post('/api/step'));
$('pace').addEventListener('click', () => post(`/api/pace?mode=${last && last.realTime ? 'fast' : 'real'}`));
$('quit').addEventListener('click', () => post('/api/quit'));
$('shot').addEventListener('click', () => {
  const t = last ? last.t.toFixed(3) : '0';
  $('shot').download = `panel-t${t}.png`;
  $('shot').href = '/api/screenshot.png?scale=4';
});

// ---- faults and reports ----

let eventCount = 0;
function addEvent(e) {
  const list = $('events');
  const li = document.createElement('li');
  li.className = e.kind;
  const t = document.createElement('span');
  t.textContent = `t=${(+e.t).toFixed(3)}`;
  const kind = document.createElement('span');
  kind.className = 'kind';
  kind.textContent = e.kind;
  const text = document.createElement('span');
  text.textContent = e.text;
  li.append(t, kind, text);
  list.prepend(li);
  while (list.children.length > 300) list.lastChild.remove();
  $('event-count').textContent = ++eventCount;
}

// ---- the state ----

function show(s) {
  last = s;
  $('time').textContent = `t = ${s.t.toFixed(3)} s`;
  $('speed').textContent = s.state === 'paused' ? 'paused' : s.speed > 0 ? `${s.speed.toFixed(2)}x real time` : '-';
  const badge = $('state');
  badge.textContent = s.state === 'running' ? (s.realTime ? 'running' : 'flat out') : s.state;
  badge.className = 'badge ' + s.state;
  $('pause').textContent = s.state === 'paused' ? 'Resume' : 'Pause';
  $('step').disabled = s.state !== 'paused';
  $('pace').textContent = s.realTime ? 'Flat out' : 'Real time';

  drawPanel(decodeBase64(s.panel), s.display);
  $('lcd-note').textContent = s.display ? '' : 'display off';
  $('screen-text').textContent = s.screen ? s.screen.map((l) => `|${l}|`).join('\n') : '(give --elf to read the panel as text)';

  const reports = s.reports ? s.reports.unmodelled + s.reports.forbidden : 0;
  const alerts = $('alerts');
  alerts.hidden = !s.faults && !reports;
  alerts.className = 'alerts' + (s.faults ? '' : ' reports-only');
  alerts.textContent = [s.faults ? `${s.faults} fault${s.faults > 1 ? 's' : ''}` : '',
                        reports ? `${reports} report${reports > 1 ? 's' : ''}` : ''].filter(Boolean).join(', ');

  $('held').textContent = s.button;
  for (const el of document.querySelectorAll('[data-button]')) el.classList.toggle('held', el.dataset.button === s.button);

  if (s.sensors) {
    s.sensors.forEach((v, p) => {
      const input = sensorInputs[p];
      if (settled(input, v)) input.value = v;
      $(`sensor-${p}-value`).textContent = input.value;
    });
    plots.sensors.add(s.t, s.sensors);
    $('inputs-note').textContent = '';
  } else {
    sensorInputs.forEach((i) => { i.disabled = true; });
    $('inputs-note').textContent = 'this build has no coprocessor model: no sensor or battery inputs';
  }
  if (s.battery !== undefined) {
    if (settled(battery, s.battery)) battery.value = s.battery;
    $('battery-value').textContent = `${(+battery.value).toFixed(2)} V`;
  } else {
    battery.disabled = true;
  }

  if (s.link) {
    if (linkPrev && s.t > linkPrev[0]) {
      plots.link.add(s.t, [(s.link.exchanges - linkPrev[1]) / (s.t - linkPrev[0])]);
    }
    if (!linkPrev || s.t !== linkPrev[0]) linkPrev = [s.t, s.link.exchanges];
    $('link-note').textContent = (s.link.greeted ? 'greeted' : 'waiting for the greeting') +
      `: ${s.link.status} status reads, ${s.link.commands} commands` +
      (s.link.badCommands ? `, ${s.link.badCommands} refused` : '') + (s.link.nacks ? `, ${s.link.nacks} NACKs` : '');
  } else {
    $('link-note').textContent = 'no coprocessor link in this build';
  }

  const body = $('motors').tBodies[0];
  if (s.motors) {
    while (body.rows.length < s.motors.length) {
      const r = body.insertRow();
      const i = body.rows.length - 1;
      r.innerHTML = `<td><span class="swatch" style="background:${COLORS[i]}"></span>${i}</td><td></td><td></td><td></td><td></td>`;
    }
    s.motors.forEach((m, i) => {
      const c = body.rows[i].cells;
      c[1].textContent = `${m.power > 0 ? '+' : ''}${m.power}`;
      c[2].textContent = m.brake ? 'on' : 'off';
      c[3].textContent = m.speed.toFixed(0);
      c[4].textContent = m.count;
    });
    plots.speed.add(s.t, s.motors.map((m) => m.speed));
    plots.count.add(s.t, s.motors.map((m) => m.count));
    $('motors-note').textContent = '';
  } else {
    $('motors-note').textContent = 'this build has no motor models';
  }
  if (s.sound === undefined) $('sound-note').textContent = 'this build has no speaker model';
  else if (!$('sound-note').textContent || $('sound-note').textContent.startsWith('this build')) $('sound-note').textContent = 'silent';
  $('sound').disabled = s.sound === undefined;
  for (const p of Object.values(plots)) p.draw();
}

function end(s) {
  show(s);
  ended = true;
  $('state').textContent = 'ended';
  $('state').className = 'badge ended';
  for (const b of document.querySelectorAll('button')) b.disabled = true;
  for (const i of document.querySelectorAll('input')) i.disabled = true;
  const box = $('ended');
  box.textContent = `The run has ended at t = ${s.t.toFixed(3)} s: ${s.ended}`;
  box.hidden = false;
  addEvent({ t: s.t, kind: 'end', text: s.ended });
}

// ---- the speaker ----

let audio = null;      // created on the first tick of the box (browsers want a user gesture)
let audioNext = 0;     // where the next chunk starts, in the audio context's time
let soundTimer = null;
$('sound').addEventListener('change', () => {
  if ($('sound').checked) {
    audio = audio || new AudioContext();
    audio.resume();
  } else if (audio) {
    audio.suspend();
  }
});

function play(chunk) {
  $('sound-note').textContent = `playing (t = ${chunk.t.toFixed(2)} s)`;
  clearTimeout(soundTimer);
  soundTimer = setTimeout(() => { $('sound-note').textContent = 'silent'; }, 500);
  if (!audio || !$('sound').checked) return;
  const bytes = decodeBase64(chunk.samples);
  const n = bytes.length >> 1;
  if (!n) return;
  const buffer = audio.createBuffer(1, n, chunk.rate);
  const data = buffer.getChannelData(0);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < n; ++i) data[i] = view.getInt16(2 * i, true) / 32768;
  const now = audio.currentTime;
  if (audioNext < now + 0.03) audioNext = now + 0.08;  // a little ahead, so chunks join up
  if (audioNext > now + 0.5) return;  // the run is ahead of real time: this chunk is dropped
  const node = audio.createBufferSource();
  node.buffer = buffer;
  node.connect(audio.destination);
  node.start(audioNext);
  audioNext += buffer.duration;
}

const source = new EventSource('/api/events');
source.addEventListener('audio', (e) => play(JSON.parse(e.data)));
source.addEventListener('state', (e) => show(JSON.parse(e.data)));
source.addEventListener('report', (e) => addEvent(JSON.parse(e.data)));
source.addEventListener('end', (e) => { end(JSON.parse(e.data)); source.close(); });
source.addEventListener('error', () => {
  if (ended) return;
  $('state').textContent = 'connection lost';
  $('state').className = 'badge lost';
});
drawPanel(new Uint8Array(COLUMNS * 8), false);
