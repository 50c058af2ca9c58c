// The dashboard page. Everything a hub or the server says is put on the page
// with textContent, never parsed as markup. Every API request carries the
// token as a Bearer header; the event stream is read with fetch for that
// reason (EventSource cannot send one).
'use strict';

const KEEP = 600;  // points per chart

const token = (() => {
  const u = new URL(window.location.href);
  const t = u.searchParams.get('token');
  if (t) {
    sessionStorage.setItem('vantro-token', t);
    u.searchParams.delete('token');
    history.replaceState(null, '', u.pathname + u.search + u.hash);
  }
  return t || sessionStorage.getItem('vantro-token') || '';
})();

class ApiError extends Error {
  constructor(status, id, message, ports) {
    super(message);
    this.status = status;
    this.id = id;
    this.ports = ports;
  }
}

async function api(method, path, body) {
  const init = {method, headers: {Authorization: 'Bearer ' + token}, cache: 'no-store'};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/api/v1' + path, init);
  const json = (res.headers.get('Content-Type') || '').split(';')[0].trim() === 'application/json';
  if (!res.ok) {
    let e = {id: 'HTTP ' + res.status, message: res.statusText};
    if (json) e = (await res.json()).error || e;
    throw new ApiError(res.status, e.id, e.message, e.ports);
  }
  return json ? res.json() : res.text();
}

// Decimal or 0x hex, as the client takes them; null when out of range.
function parseNumber(text, max) {
  text = String(text).trim();
  let v;
  if (/^0[xX][0-9a-fA-F]+$/.test(text)) v = parseInt(text.slice(2), 16);
  else if (/^[0-9]+$/.test(text)) v = parseInt(text, 10);
  else return null;
  return v <= max ? v : null;
}

function hex(v, digits) { return '0x' + v.toString(16).padStart(digits, '0'); }

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function say(node, text, good) {
  node.textContent = text;
  node.className = node.className.replace(/ ?(good|bad)/g, '') + (good ? ' good' : ' bad');
}

function sayError(node, e) { say(node, (e.id ? e.id + ': ' : '') + e.message, false); }

const hubs = new Map();  // id -> view
let selected = null;

function select(id) {
  selected = id;
  for (const [hid, v] of hubs) {
    const on = hid === id;
    v.tab.setAttribute('aria-selected', on ? 'true' : 'false');
    v.panel.hidden = !on;
    if (on) for (const c of Object.values(v.charts)) if (c.g) c.g.resize();
  }
}

function makeChart(div, labels) {
  return {div, labels, data: [], g: null, dirty: false};
}

function pushPoint(c, row) {
  c.data.push(row);
  if (c.data.length > KEEP) c.data.splice(0, c.data.length - KEEP);
  c.dirty = true;
}

function drawChart(c) {
  if (!c.dirty || c.data.length === 0 || typeof Dygraph === 'undefined') return;
  c.dirty = false;
  if (!c.g) {
    c.g = new Dygraph(c.div, c.data, {labels: c.labels, legend: 'never', xlabel: 's', drawPoints: true,
                                      strokeWidth: 1.2, pointSize: 1.5, connectSeparatedPoints: false});
  } else {
    c.g.updateOptions({file: c.data});
  }
  c.div.dataset.points = String(c.data.length);
}

function view(id) {
  let v = hubs.get(id);
  if (v) return v;
  const panel = document.getElementById('hub-panel').content.firstElementChild.cloneNode(true);
  const q = (s) => panel.querySelector(s);
  panel.id = 'hub-' + id;
  panel.dataset.hub = id;
  const tab = el('button', 'Hub ' + id);
  tab.type = 'button';
  tab.setAttribute('role', 'tab');
  tab.id = 'tab-' + id;
  tab.addEventListener('click', () => select(id));
  document.getElementById('tabs').appendChild(tab);
  document.getElementById('panels').appendChild(panel);
  v = {id, panel, tab, q, hub: null, paused: false, registers: new Map(),
       charts: {rssi: makeChart(q('.c-rssi'), ['t', 'dBm', 'LQI']),
                length: makeChart(q('.c-length'), ['t', 'bytes']),
                register: makeChart(q('.c-register'), ['t', 'value'])}};
  hubs.set(id, v);
  wire(v);
  if (selected === null) select(id);
  else panel.hidden = true;
  return v;
}

function showHub(h) {
  const v = view(h.id);
  v.hub = h;
  const q = v.q;
  q('.f-id').textContent = h.id;
  q('.f-port').textContent = h.port === null ? '(the first hub the settings find)' : h.port;
  q('.f-state').textContent = h.state;
  q('.f-version').textContent = h.version === null ? '-' : h.version;
  v.tab.textContent = 'Hub ' + h.id + (h.port ? ' ' + h.port.split('/').pop() : '');
  v.tab.classList.toggle('down', h.state === 'unavailable');
  const diag = q('.diagnosis');
  diag.hidden = h.state !== 'unavailable' || !h.error;
  if (!diag.hidden) {
    q('.d-id').textContent = h.error.id;
    q('.d-message').textContent = h.error.message;
    const ul = q('.d-ports');
    ul.replaceChildren();
    for (const p of h.error.ports || []) {
      const li = el('li');
      li.appendChild(el('code', p.path));
      li.appendChild(document.createTextNode(' (' + p.backend + ', ' + p.problem + '): ' + p.detail));
      if (p.fix) li.appendChild(el('div', 'fix: ' + p.fix, 'muted'));
      ul.appendChild(li);
    }
  }
  const p = h.poll;
  v.paused = p.paused;
  const active = document.activeElement;
  const setIfIdle = (node, text) => { if (node !== active) node.value = text; };
  setIfIdle(q('.p-interval'), String(p.intervalMs));
  setIfIdle(q('.p-register'), hex(p.register, 4));
  setIfIdle(q('.p-rssi'), p.rssi.map((b) => hex(b, 2)).join(' '));
  q('.c-reg-name').textContent = hex(p.register, 4);
  q('.pause').textContent = p.paused ? 'Resume' : 'Pause';
  q('.rec-count').textContent = String(h.records);
}

function showSample(s) {
  const v = hubs.get(s.hub);
  if (!v || s.t === undefined) return;
  const t = s.t;
  pushPoint(v.charts.rssi, s.rssi ? [t, (s.rssi[0] << 24) >> 24, s.rssi[1]] : [t, null, null]);
  pushPoint(v.charts.length, [t, s.length === undefined ? null : s.length]);
  pushPoint(v.charts.register, [t, s.register ? s.register.value : null]);
  if (s.register) rememberRegister(v, s.register.address, s.register.value);
  if (v.hub) v.q('.rec-count').textContent = String(++v.hub.records);
}

// One row per address, kept in address order and updated in place.
function rememberRegister(v, address, value) {
  let row = v.registers.get(address);
  if (!row) {
    const tr = el('tr');
    tr.dataset.address = String(address);
    tr.appendChild(el('td', hex(address, 4)));
    const cells = [el('td', '', 'r-dec'), el('td', '', 'r-hex'), el('td', '', 'r-at')];
    cells.forEach((c) => tr.appendChild(c));
    row = {tr, cells};
    const body = v.q('.r-table tbody');
    const after = [...v.registers.keys()].filter((a) => a > address).sort((x, y) => x - y)[0];
    body.insertBefore(tr, after === undefined ? null : v.registers.get(after).tr);
    v.registers.set(address, row);
  }
  row.cells[0].textContent = String(value);
  row.cells[1].textContent = hex(value, 2);
  row.cells[2].textContent = new Date().toLocaleTimeString();
}

function frame() {
  for (const v of hubs.values()) if (!v.panel.hidden) for (const c of Object.values(v.charts)) drawChart(c);
  requestAnimationFrame(frame);
}

async function download(v, format) {
  const text = await api('GET', '/hubs/' + v.id + '/records?format=' + format);
  const blob = new Blob([text], {type: format === 'csv' ? 'text/csv' : 'application/jsonl'});
  const a = el('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'hub' + v.id + '-records.' + format;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function wire(v) {
  const q = v.q;
  const base = '/hubs/' + v.id;
  q('.reconnect').addEventListener('click', () => api('POST', base + '/reconnect').catch(notice));
  q('.poll-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = q('.p-result');
    const interval = parseNumber(q('.p-interval').value, 60000);
    const reg = parseNumber(q('.p-register').value, 65535);
    const rssi = q('.p-rssi').value.trim().split(/[\s,]+/).map((t) => parseNumber(t, 255));
    if (interval === null || interval < 50) return say(out, 'interval: 50 to 60000 ms', false);
    if (reg === null) return say(out, 'register: 0 to 65535 (decimal or 0x hex)', false);
    if (rssi.length !== 4 || rssi.includes(null)) return say(out, 'RSSI: four bytes, 0 to 255 each', false);
    try {
      const h = await api('POST', base + '/poll', {intervalMs: interval, register: reg, rssi});
      for (const c of Object.values(v.charts)) if (c === v.charts.register) { c.data = []; c.dirty = true; }
      say(out, 'applied', true);
      showHub(h);
    } catch (e) { sayError(out, e); }
  });
  q('.pause').addEventListener('click', async () => {
    try { showHub(await api('POST', base + '/poll', {paused: !v.paused})); } catch (e) { sayError(q('.p-result'), e); }
  });
  const regOut = q('.r-result');
  const readAddr = () => parseNumber(q('.r-addr').value, 65535);
  q('.r-read').addEventListener('click', async () => {
    const a = readAddr();
    if (a === null) return say(regOut, 'address: 0 to 65535 (decimal or 0x hex)', false);
    try {
      const r = await api('GET', base + '/registers/' + a);
      rememberRegister(v, r.address, r.value);
      say(regOut, 'register ' + hex(r.address, 4) + ' = ' + r.value + ' (' + hex(r.value, 2) + ')', true);
    } catch (e) { sayError(regOut, e); }
  });
  q('.reg-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const a = readAddr();
    const val = parseNumber(q('.r-value').value, 255);
    if (a === null) return say(regOut, 'address: 0 to 65535 (decimal or 0x hex)', false);
    if (val === null) return say(regOut, 'value: 0 to 255 (decimal or 0x hex)', false);
    try {
      const r = await api('POST', base + '/registers/' + a, {value: val});
      say(regOut, 'register ' + hex(r.address, 4) + ' <- ' + r.value + ' (' + hex(r.value, 2) + ')', true);
    } catch (e) { sayError(regOut, e); }
  });
  q('.cal-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = q('.cal-result');
    const b = parseNumber(q('.cal-byte').value, 255);
    if (b === null) return say(out, 'byte: 0 to 255 (decimal or 0x hex)', false);
    try {
      await api('POST', base + '/cal', {calByte: b});
      say(out, 'calibrated with ' + b + ' (' + hex(b, 2) + ')', true);
    } catch (e) { sayError(out, e); }
  });
  q('.config-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = q('.config-result');
    const text = q('.config-bytes').value.trim();
    const bytes = text === '' ? [] : text.split(/[\s,]+/).map((t) => parseNumber(/^[0-9a-fA-F]{2}$/.test(t) ? '0x' + t : t, 255));
    if (bytes.length > 3 || bytes.includes(null)) return say(out, 'bytes: 0 to 3 of them, 0 to 255 each (hex)', false);
    try {
      await api('POST', base + '/config', {bytes});
      say(out, 'configuration set: ' + (bytes.length ? bytes.map((x) => hex(x, 2)).join(' ') : '(empty)'), true);
    } catch (e) { sayError(out, e); }
  });
  q('.rec-csv').addEventListener('click', () => download(v, 'csv').catch(notice));
  q('.rec-jsonl').addEventListener('click', () => download(v, 'jsonl').catch(notice));
}

function notice(e) {
  const n = document.getElementById('notice');
  if (!e) { n.hidden = true; return; }
  n.textContent = (e.id ? e.id + ': ' : '') + e.message;
  n.hidden = false;
}

function streamState(text, cls) {
  const s = document.getElementById('stream');
  s.textContent = text;
  s.className = 'badge ' + cls;
}

// Server-sent events over fetch: blocks of "field: value" lines.
async function follow() {
  for (;;) {
    try {
      const res = await fetch('/api/v1/events', {headers: {Authorization: 'Bearer ' + token}, cache: 'no-store'});
      if (!res.ok) {
        let e = {id: 'HTTP ' + res.status, message: res.statusText};
        try { e = (await res.json()).error || e; } catch (_) { /* not JSON */ }
        throw new ApiError(res.status, e.id, e.message);
      }
      streamState('live', 'live');
      notice(null);
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buf = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buf += value;
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          let type = 'message', data = '';
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) type = line.slice(7);
            else if (line.startsWith('data: ')) data += line.slice(6);
          }
          if (!data) continue;
          const d = JSON.parse(data);
          if (type === 'hubs') d.hubs.forEach(showHub);
          else if (type === 'hub') showHub(d);
          else if (type === 'sample') showSample(d);
        }
      }
      streamState('reconnecting', 'down');
    } catch (e) {
      streamState('disconnected', 'down');
      if (e instanceof ApiError) notice(e);
      else notice({id: 'vantro-hub.ServerGone', message: 'the server does not answer: is vantro-hub serve still running?'});
      if (e.status === 401 || e.status === 403) return;  // a wrong token stays wrong
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

async function loadDevices() {
  const sel = document.getElementById('add-device');
  try {
    const d = await api('GET', '/devices');
    sel.replaceChildren(el('option', '(choose from the device list)'));
    sel.firstChild.value = '';
    for (const dev of d.devices) {
      const o = el('option', dev.index + ': ' + dev.id + ' ' + dev.backend + ' "' + dev.description + '" ' + dev.location);
      o.value = dev.backend === 'serial' ? dev.location : '';
      o.disabled = dev.backend !== 'serial';
      sel.appendChild(o);
    }
  } catch (e) { sayError(document.getElementById('add-result'), e); }
}

function start() {
  document.getElementById('add-refresh').addEventListener('click', loadDevices);
  document.getElementById('add-hub').addEventListener('toggle', loadDevices, {once: true});
  document.getElementById('add-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = document.getElementById('add-result');
    const port = document.getElementById('add-port').value.trim() || document.getElementById('add-device').value;
    if (!port.startsWith('/')) return say(out, 'choose a serial device, or give its path', false);
    try {
      const h = await api('POST', '/hubs', {port});
      showHub(h);
      select(h.id);
      say(out, 'added hub ' + h.id, true);
    } catch (e) { sayError(out, e); }
  });
  api('GET', '').then((i) => { document.getElementById('tool').textContent = i.tool + ' \u00b7 ' + i.library; })
    .catch(notice);
  requestAnimationFrame(frame);
  follow();
}

if (!token) notice({id: 'vantro-hub.NoToken', message: 'open the URL that vantro-hub serve printed: it carries the token'});
else start();
