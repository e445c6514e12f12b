#!/usr/bin/env node
// Dashboard benchmark: the gateway with 1,000 tasks (500 running; --tasks=10000 --running=2000
// for the large case) and its panel page in headless Chromium. Reports the script time of one
// delta refresh of the task list (every running task's counters moved, and nothing moved) and of
// one full answer put on screen, the style and layout they cause, what the page's own
// once-a-second refresh costs the main thread, the bytes it moves a second on an idle gateway,
// the page's memory, the time to the first full list, and the size and server time of one
// /api/tasks and one /api/tasks/view answer; with every card's sparkline busy, also what
// redrawing them and refreshing the traffic totals cost, and the size of the traffic answers.
//
// Usage: node bench/panel_refresh.mjs [--gateway=PATH | --no-build] [--tasks=N] [--running=N]
//          [--reps=N] [--rebuilds=N] [--live=S] [--base-port=P] [--quotas] [--json=FILE] [--keep]
// A benchmark, never run with the tests; it stops by itself and cleans up after itself.
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
// playwright-core is installed once for the browser tests; the benchmark borrows it.
import { chromium } from '../tests/web/node_modules/playwright-core/index.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.dirname(HERE);
const CHROMIUM = '/usr/bin/chromium';
const HOST = '127.0.0.1';
const PASSWORD = 'panel-bench-password';
const AIM_MS = 16;  // one frame at 60 Hz

// ---- Options ----
const USAGE = `usage: node bench/panel_refresh.mjs [options]
  --gateway=PATH   benchmark this gateway binary (no build)
  --no-build       use build-bench/portfwd as it is
  --tasks=N        tasks in tasks.json (default 1000, at most 20000)
  --running=N      tasks started through the panel API (default 500)
  --reps=N         measured delta refreshes per kind (default 50)
  --rebuilds=N     measured full answers put on screen (default 10)
  --live=S         seconds the page's own timers are watched, twice (default 5)
  --base-port=P    first listen port tried for the running tasks (default 21000; busy ports
                   are skipped); stopped tasks bind nothing and take other unique ports
  --deadline=S     give up after S seconds, the build not counted (default 600)
  --quotas         every task gets a monthly quota and every third an expiry date, so that
                   the cards carry the quota bar and the in-place refresh moves it
  --json=FILE      also write every figure as JSON
  --inject-css=CSS add a style sheet to the page before it loads, to try a style change
                   without rebuilding the gateway (the figures are then not the page's own)
  --keep           keep the work directory (tasks.json, gateway log, trace)`;

function parseArgs(argv) {
  const o = {
    gateway: null, build: true, tasks: 1000, running: 500, reps: 50, rebuilds: 10, live: 5,
    basePort: 21000, deadline: 600, json: null, keep: false, css: '', quotas: false,
  };
  const int = (v, name, lo, hi) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < lo || n > hi) throw Object.assign(new Error(`${name} must be an integer in ${lo}..${hi}`), { usage: true });
    return n;
  };
  for (const arg of argv) {
    const [key, value] = arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg, ''];
    switch (key) {
      case '--gateway': o.gateway = path.resolve(value); o.build = false; break;
      case '--no-build': o.build = false; break;
      case '--tasks': o.tasks = int(value, key, 1, 20000); break;
      case '--running': o.running = int(value, key, 0, 20000); break;
      case '--reps': o.reps = int(value, key, 1, 1000); break;
      case '--rebuilds': o.rebuilds = int(value, key, 1, 200); break;
      case '--live': o.live = int(value, key, 1, 60); break;
      case '--base-port': o.basePort = int(value, key, 1024, 60000); break;
      case '--deadline': o.deadline = int(value, key, 30, 3600); break;
      case '--json': o.json = path.resolve(value); break;
      case '--keep': o.keep = true; break;
      case '--quotas': o.quotas = true; break;
      case '--inject-css': o.css = value; break;
      case '--help': case '-h': console.log(USAGE); process.exit(0); break;
      default: throw Object.assign(new Error(`unknown option ${arg}\n${USAGE}`), { usage: true });
    }
  }
  o.running = Math.min(o.running, o.tasks);
  o.gateway ||= path.join(ROOT, 'build-bench', 'portfwd');
  return o;
}

// ---- Clean-up: everything started here is stopped on exit, on error and on signals ----
const state = { gateway: null, browser: null, servers: [], sockets: [], dir: null, keep: false };

async function cleanUp() {
  const browser = state.browser;
  state.browser = null;
  if (browser) await Promise.race([browser.close().catch(() => {}), sleep(10000)]);
  for (const s of state.sockets.splice(0)) {
    try { s.destroy ? s.destroy() : s.close(); } catch { /* already closed */ }
  }
  for (const close of state.servers.splice(0)) await Promise.race([close().catch(() => {}), sleep(3000)]);
  await stopGateway();
  if (state.dir && !state.keep) fs.rmSync(state.dir, { recursive: true, force: true });
  else if (state.dir) console.error(`work directory kept: ${state.dir}`);
  state.dir = null;
}

async function stopGateway() {
  const gw = state.gateway;
  state.gateway = null;
  if (!gw || gw.exitCode !== null || gw.signalCode !== null) return;
  const exited = new Promise((resolve) => gw.once('exit', resolve));
  // Its own process group: anything it started goes with it.
  try { process.kill(-gw.pid, 'SIGTERM'); } catch { /* gone */ }
  if (!(await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]))) {
    try { process.kill(-gw.pid, 'SIGKILL'); } catch { /* gone */ }
    await Promise.race([exited, sleep(3000)]);
  }
}

let finishing = false;
async function finish(code, message) {
  if (finishing) return;
  finishing = true;
  if (message) console.error(message);
  await cleanUp().catch((e) => console.error(`clean-up: ${e.message}`));
  process.exit(code);
}
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.on(signal, () => finish(128 + number, `stopped by ${signal}`));
}
// Last resort if the process ends without finish(): no gateway or directory is left behind.
process.on('exit', () => {
  if (state.gateway && state.gateway.exitCode === null) {
    try { process.kill(-state.gateway.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  if (state.dir && !state.keep) fs.rmSync(state.dir, { recursive: true, force: true });
});

// ---- Small helpers ----
function stats(values) {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (v.length === 0) return { n: 0, median: NaN, p95: NaN, max: NaN, min: NaN };
  const at = (q) => v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
  const median = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return { n: v.length, median, p95: at(0.95), max: v[v.length - 1], min: v[0] };
}

function ms(x) {
  if (!Number.isFinite(x)) return '-';
  return x < 10 ? x.toFixed(2) : x < 100 ? x.toFixed(1) : x.toFixed(0);
}

async function waitUntil(check, { timeout, interval = 100, what }) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// A port nothing uses on TCP or UDP on any address, as the gateway binds both on every address.
async function portFree(port) {
  const tcp = await new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
  if (!tcp) return false;
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', () => { socket.close(); resolve(false); });
    socket.bind(port, '0.0.0.0', () => socket.close(() => resolve(true)));
  });
}

// `count` free ports from `base` upwards, below the usual ephemeral range; bounded scan.
async function freePorts(base, count) {
  const ports = [];
  for (let p = base; p < 32768 && ports.length < count; ++p) {
    if (await portFree(p)) ports.push(p);
  }
  if (ports.length < count) throw new Error(`only ${ports.length} free ports from ${base} to 32767, ${count} needed`);
  return ports;
}

// A TCP and a UDP echo on the same loopback port, since a task forwards both to one address.
async function echoTarget() {
  for (let attempt = 0; attempt < 20; ++attempt) {
    const sockets = new Set();
    const server = net.createServer((s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
      s.pipe(s);
    });
    await new Promise((resolve) => server.listen(0, HOST, resolve));
    const port = server.address().port;
    const udp = dgram.createSocket('udp4');
    const bound = await new Promise((resolve) => {
      udp.once('error', () => resolve(false));
      udp.bind(port, HOST, () => resolve(true));
    });
    const closeTcp = () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(() => resolve()); });
    if (!bound) { await closeTcp(); continue; }
    udp.on('message', (msg, rinfo) => udp.send(msg, rinfo.port, rinfo.address));
    state.servers.push(closeTcp, () => new Promise((resolve) => udp.close(() => resolve())));
    return port;
  }
  throw new Error('no loopback port free on both TCP and UDP in 20 attempts');
}

// One keep-alive connection for all panel calls from node, like the page's own.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function request(port, method, urlPath, { body, cookie, timeout = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const headers = {};
    if (payload) { headers['Content-Type'] = 'application/json'; headers['Content-Length'] = payload.length; }
    if (cookie) headers.Cookie = cookie;
    const began = process.hrtime.bigint();
    const req = http.request({ host: HOST, port, method, path: urlPath, headers, agent, timeout }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks),
        ms: Number(process.hrtime.bigint() - began) / 1e6,
      }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    req.on('error', reject);
    req.end(payload || undefined);
  });
}

function envelope(res) {
  try { return JSON.parse(res.body.toString('utf8')); } catch { return { success: false, message: `HTTP ${res.status}` }; }
}

// ---- Set-up ----
function buildGateway() {
  const build = path.join(ROOT, 'build-bench');
  const log = path.join(os.tmpdir(), `panel-bench-build-${process.pid}.log`);
  const fd = fs.openSync(log, 'w');
  const run = (args) => spawnSync('cmake', args, { cwd: ROOT, stdio: ['ignore', fd, fd], timeout: 45 * 60 * 1000 });
  console.error('building the gateway in build-bench/ (Release) ...');
  let ok = true;
  if (!fs.existsSync(path.join(build, 'CMakeCache.txt'))) {
    ok = run(['-S', ROOT, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DBUILD_TESTING=OFF']).status === 0;
  }
  ok = ok && run(['--build', build, '-j2', '--target', 'portfwd']).status === 0;
  fs.closeSync(fd);
  if (!ok) {
    console.error(fs.readFileSync(log, 'utf8').split('\n').slice(-40).join('\n'));
    fs.rmSync(log, { force: true });
    throw new Error('building the gateway failed');
  }
  fs.rmSync(log, { force: true });
}

function taskList(count, ports, target, secondTarget, quotas) {
  const kinds = ['web', 'ssh', '游戏服务器', 'dns relay', 'mqtt broker for the sensor network'];
  const tasks = [];
  for (let i = 0; i < count; ++i) {
    const id = `bench${String(i + 1).padStart(Math.max(4, String(count).length), '0')}`;
    const task = { id, name: `${kinds[i % kinds.length]} ${i + 1}`, listenPort: String(ports[i]), targetAddr: `${HOST}:${target}` };
    // Every tenth task has two targets, so the grid holds load-balanced cards too.
    if (i % 10 === 9) task.targetAddrs = [`${HOST}:${target}`, `${HOST}:${secondTarget}`];
    if (quotas) {
      task.quotaBytes = (i % 20 + 1) * 1024 ** 3;
      if (i % 3 === 0) task.expiresAt = '2099-12-31';
    }
    tasks.push(task);
  }
  return tasks;
}

// The tasks that run: every other one, so running and stopped tasks interleave in the file's
// order, then the rest in turn when more than half run.
function runningIndexes(count, running) {
  const even = [];
  const odd = [];
  for (let i = 0; i < count; ++i) (i % 2 ? odd : even).push(i);
  return [...even, ...odd].slice(0, running);
}

// Listen ports: free ones for the tasks that run; the stopped ones bind nothing, so any port
// number no other task and not the panel has will do.
async function listenPorts(o, runIndexes, panelPort) {
  const free = await freePorts(o.basePort, runIndexes.length);
  const ports = new Array(o.tasks);
  runIndexes.forEach((index, k) => { ports[index] = free[k]; });
  const taken = new Set([...free, panelPort]);
  let next = 1024;
  for (let i = 0; i < o.tasks; ++i) {
    if (ports[i] !== undefined) continue;
    while (taken.has(next)) ++next;
    if (next > 65535) throw new Error(`not enough port numbers for ${o.tasks} tasks`);
    ports[i] = next++;
  }
  return ports;
}

async function startGateway(o, dir, tasks, panelPort) {
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify({ tasks, webPort: String(panelPort) }, null, 1));
  const log = fs.openSync(path.join(dir, 'gateway.log'), 'w');
  // No DISPLAY: the gateway must not open a browser of its own.
  const env = { PATH: process.env.PATH || '/usr/bin:/bin', HOME: dir, TZ: 'UTC', PORT_FWD_SHUTDOWN_TIMEOUT: '2s' };
  const proc = spawn(o.gateway, [], { cwd: dir, env, stdio: ['ignore', log, log], detached: true });
  fs.closeSync(log);
  state.gateway = proc;
  await waitUntil(async () => {
    if (proc.exitCode !== null) throw new Error(`gateway exited at start (code ${proc.exitCode}); see ${dir}/gateway.log`);
    try { return (await request(panelPort, 'GET', '/login', { timeout: 1000 })).status === 200; } catch { return false; }
  }, { timeout: 15000, what: `the panel on port ${panelPort}` });
  return panelPort;
}

async function login(port) {
  const res = await request(port, 'POST', '/api/auth/login', { body: { password: PASSWORD } });
  const answer = envelope(res);
  if (!answer.success) throw new Error(`login refused: ${answer.message}`);
  const cookies = [].concat(res.headers['set-cookie'] || []);
  const session = cookies.map((c) => c.split(';', 1)[0].trim()).find((c) => c.startsWith('session='));
  if (!session) throw new Error('login answered without a session cookie');
  return session;
}

async function startTasks(port, cookie, ids) {
  const failures = [];
  const began = Date.now();
  for (const id of ids) {
    if (Date.now() - began > 180000) { failures.push([id, 'not tried: out of time']); continue; }
    const answer = envelope(await request(port, 'POST', '/api/task/start', { body: { id }, cookie }));
    if (!answer.success) failures.push([id, answer.message]);
  }
  return { failures, seconds: (Date.now() - began) / 1000 };
}

// Some traffic so a few cards show connections and bytes: TCP echoes through `tcpPorts`
// (connections stay open) and UDP datagrams through `udpPorts` (sessions stay open).
async function putTraffic(tcpPorts, udpPorts) {
  const payload = Buffer.alloc(64 * 1024, 0x61);
  await Promise.all(tcpPorts.map(async (port) => {
    const socket = net.connect(port, HOST);
    state.sockets.push(socket);
    socket.on('error', () => {});
    let received = 0;
    await Promise.race([
      new Promise((resolve) => {
        socket.on('data', (d) => { received += d.length; if (received >= payload.length) resolve(); });
        socket.once('connect', () => socket.write(payload));
      }),
      sleep(5000),
    ]);
  }));
  await Promise.all(udpPorts.map(async (port) => {
    const socket = dgram.createSocket('udp4');
    state.sockets.push(socket);
    let replies = 0;
    await Promise.race([
      new Promise((resolve) => {
        socket.on('message', () => { if (++replies >= 8) resolve(); });
        for (let i = 0; i < 8; ++i) socket.send(Buffer.alloc(512, 0x62), port, HOST);
      }),
      sleep(3000),
    ]);
  }));
}

// ---- In the page ----
// Keeps the ids of the page's timers so the controlled phase can stop them.
function recordIntervals() {
  // Room for every request of the run, so the bytes the page moves can be counted from them.
  performance.setResourceTimingBufferSize(100000);
  window.__benchIntervals = [];
  const original = window.setInterval;
  window.setInterval = function (...args) {
    const id = original.apply(this, args);
    window.__benchIntervals.push(id);
    return id;
  };
}

// Times the page's own task refreshes from outside its modules, whose bindings cannot be wrapped:
// from the request to the task list, through the answer's parse, to the first timer task after it.
// The apply runs in the answer's promise continuations, so it is done before that timer fires;
// whether it rebuilt the grid shows in whether the first card is still the same element.
function watchLive() {
  const live = { apply: [], inPlace: [], total: [], longTasks: [] };
  window.__benchLive = live;
  const fetchOriginal = window.fetch;
  const parseOriginal = Response.prototype.json;
  const timed = new WeakMap();
  window.fetch = function (url, ...rest) {
    const t0 = performance.now();
    const answer = fetchOriginal.call(this, url, ...rest);
    if (!String(url).startsWith('/api/tasks/view')) return answer;
    return answer.then((response) => { timed.set(response, t0); return response; });
  };
  Response.prototype.json = function () {
    const t0 = timed.get(this);
    const parsed = parseOriginal.call(this);
    if (t0 === undefined) return parsed;
    return parsed.then((data) => {
      const firstCard = document.querySelector('#taskList .task-card');
      const parsedAt = performance.now();
      setTimeout(() => {
        const done = performance.now();
        live.apply.push(done - parsedAt);
        live.total.push(done - t0);
        live.inPlace.push(firstCard !== null && firstCard === document.querySelector('#taskList .task-card'));
      }, 0);
      return data;
    });
  };
  window.__benchUnwatch = () => {
    window.fetch = fetchOriginal;
    Response.prototype.json = parseOriginal;
  };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) live.longTasks.push(e.duration);
    }).observe({ type: 'longtask' });
  } catch { /* not offered: no long-task figures */ }
}

function takeLive() {
  const live = window.__benchLive;
  const taken = { apply: live.apply.splice(0), inPlace: live.inPlace.splice(0), total: live.total.splice(0), longTasks: live.longTasks.splice(0) };
  return taken;
}

// Stops every timer and the event stream, so nothing but the measurement touches the grid.
async function quietPage() {
  for (const id of window.__benchIntervals) clearInterval(id);
  window.__benchUnwatch();
  // Closes the stream for good, as a move to another port does: no reconnect either.
  (await import('/js/live.js')).leaveForNewPort();
}

// Times the list's apply (cards.js applyTaskView) on answers of the view route made up from the
// server's own, each made before its timing starts. kind: 'changed' (a delta in which every
// running task's counters moved, as with traffic through all of them), 'same' (an idle delta:
// nothing moved), 'rebuild' (a full answer, as after a search or a restart of the gateway).
async function measureApply({ kind, reps, warmup }) {
  const { applyTaskView } = await import('/js/cards.js');
  const { heldVersion, viewRequest, viewUrl } = await import('/js/task_model.js');
  const grid = document.getElementById('taskList');
  const full = (await (await fetch('/api/tasks/view')).json()).data;
  const fields = (await (await fetch(viewUrl({ query: '', epoch: full.epoch, since: full.version }))).json()).data.counterFields;
  const running = full.tasks.filter((t) => t.status === 'running');
  const nextFrame = () => Promise.race([
    new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    new Promise((resolve) => setTimeout(resolve, 200)),
  ]);
  // Above what the page holds already, which an earlier timing moved on: an older answer is dropped.
  let version = Math.max(full.version, heldVersion());
  const answer = (r) => {
    const request = viewRequest('');
    if (kind === 'rebuild') return [{ ...structuredClone(full), version: ++version }, { query: '', epoch: null, since: 0 }];
    const data = { ...full, full: false, version: ++version, tasks: [], removed: [], counterFields: fields, counters: [] };
    if (kind === 'changed') {
      data.counters = running.map((t) => fields.map((name) => {
        if (name === 'id') return t.id;
        const base = Number(t[name]) || 0;
        if (name === 'bytesSent') return base + (r + 1) * 1536 * 1024;
        if (name === 'bytesRecv') return base + (r + 1) * 2048 * 1024;
        if (name === 'tcpConnections') return base + (r % 3) + 1;
        if (name === 'udpConnections') return base + (r % 2);
        if (name === 'quotaUsed') return base + (r + 1) * 3584 * 1024;
        // Refusal counts move only when clients are refused, which ordinary traffic does not.
        return base;
      }));
    }
    return [data, request];
  };
  // The grid starts from the full list, so the deltas count from it.
  applyTaskView({ ...structuredClone(full), version: ++version }, { query: '', epoch: null, since: 0 });
  void document.body.offsetHeight;
  await nextFrame();
  const script = [];
  const layout = [];
  let rebuiltWhenInPlace = 0;
  for (let r = 0; r < warmup + reps; ++r) {
    const [data, request] = answer(r);
    const firstCard = grid.querySelector('.task-card');
    const t0 = performance.now();
    applyTaskView(data, request);
    const t1 = performance.now();
    void document.body.offsetHeight;  // the style and layout the refresh left to do
    const t2 = performance.now();
    if (kind !== 'rebuild' && grid.querySelector('.task-card') !== firstCard) ++rebuiltWhenInPlace;
    if (r >= warmup) { script.push(t1 - t0); layout.push(t2 - t1); }
    await nextFrame();
  }
  return {
    script, layout, rebuiltWhenInPlace,
    cards: grid.querySelectorAll('.task-card').length,
    runningCards: running.length,
    nodes: document.getElementsByTagName('*').length,
  };
}

// Times the traffic module's apply on copies of the server's totals in which every task carries
// traffic: 'hour' (each card's whole hour is new: the once-a-minute refresh), 'totals' (only the
// totals moved: the refresh every few seconds). The last copy stays on screen, so the list's own
// timings afterwards run with every sparkline busy.
async function measureTraffic({ kind, reps, warmup }) {
  const { applyTraffic } = await import('/js/traffic.js');
  const base = (await (await fetch('/api/traffic/totals?lastHour=1')).json()).data;
  const ids = Object.keys(base.tasks);
  const variant = (r) => {
    const copy = structuredClone(base);
    ids.forEach((id, i) => {
      const entry = copy.tasks[id];
      entry.bytesIn += (r + 1) * 4096 * (i + 1);
      entry.bytesOut += (r + 1) * 8192 * (i + 1);
      if (kind === 'hour') {
        entry.lastHour = Array.from({ length: 60 }, (_, m) => ((m * 7919 + i * 104729 + r * 31) % 9973) * 1024 + 1);
      } else {
        delete entry.lastHour;
      }
    });
    return copy;
  };
  const script = [];
  const layout = [];
  let chars = 0;
  for (let r = 0; r < warmup + reps; ++r) {
    const copy = variant(r);
    if (r === 0) chars = JSON.stringify({ success: true, message: '', data: copy }).length;
    const t0 = performance.now();
    applyTraffic(copy, kind === 'hour');
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    if (r >= warmup) { script.push(t1 - t0); layout.push(t2 - t1); }
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }
  const busy = document.querySelectorAll('#taskList .sparkline.busy').length;
  return { script, layout, chars, busy };
}

// JSON.parse of one full answer of the view route, and the page's fetch of one idle delta
// (request to parsed answer).
async function measureAnswer({ reps }) {
  const { viewUrl } = await import('/js/task_model.js');
  const text = await (await fetch('/api/tasks/view')).text();
  const parse = [];
  for (let r = 0; r < reps + 3; ++r) {
    const t0 = performance.now();
    JSON.parse(text);
    if (r >= 3) parse.push(performance.now() - t0);
  }
  const full = JSON.parse(text).data;
  const fetched = [];
  for (let r = 0; r < Math.min(reps, 20) + 2; ++r) {
    const t0 = performance.now();
    await (await fetch(viewUrl({ query: '', epoch: full.epoch, since: full.version }))).json();
    if (r >= 2) fetched.push(performance.now() - t0);
  }
  return { parse, fetched, chars: text.length };
}

// The bytes the page moved (headers and bodies, as the browser counts them) since the last call,
// by API path.
function takeTransfers() {
  const byPath = {};
  for (const e of performance.getEntriesByType('resource')) {
    const name = new URL(e.name).pathname;
    if (!name.startsWith('/api/')) continue;
    byPath[name] ||= { count: 0, bytes: 0, sizes: [] };
    byPath[name].count++;
    byPath[name].bytes += e.transferSize || e.encodedBodySize || 0;
    byPath[name].sizes.push(e.transferSize || e.encodedBodySize || 0);
  }
  performance.clearResourceTimings();
  return byPath;
}

// Notes when the count of all tasks first reads `count`, i.e. when the first full list is on screen.
function noteFirstList(count) {
  const look = () => {
    const badge = document.getElementById('countAll');
    if (badge && badge.textContent === String(count) && document.querySelector('#taskList .task-card')) {
      window.__benchFirstList = performance.now();
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// ---- Chromium's trace of the live window ----
const TRACE_CATEGORIES = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'v8'];
const TRACE_GROUPS = {
  script: ['FunctionCall', 'EvaluateScript', 'RunMicrotasks', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'v8.callFunction', 'V8.Execute'],
  style: ['UpdateLayoutTree', 'RecalculateStyles', 'ParseAuthorStyleSheet'],
  layout: ['Layout'],
  paint: ['PrePaint', 'Paint', 'Layerize', 'Commit', 'UpdateLayer', 'PaintImage', 'CompositeLayers'],
  gc: ['MinorGC', 'MajorGC', 'V8.GC_SCAVENGER', 'V8.GC_MARK_COMPACTOR', 'BlinkGC.AtomicPhase'],
};

// Sum of the union of intervals, so nested events of one group count once.
function unionMs(intervals) {
  intervals.sort((a, b) => a[0] - b[0]);
  let total = 0;
  let [start, end] = [-Infinity, -Infinity];
  for (const [s, e] of intervals) {
    if (s > end) { if (end > start) total += end - start; [start, end] = [s, e]; } else if (e > end) end = e;
  }
  if (end > start) total += end - start;
  return total / 1000;
}

function summariseTrace(buffer, seconds) {
  const events = JSON.parse(buffer.toString('utf8')).traceEvents || [];
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') mains.add(`${e.pid}:${e.tid}`);
  }
  // The page's renderer is the main thread that laid out the most.
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let thread = [];
  let best = -1;
  for (const list of byThread.values()) {
    const work = list.filter((e) => e.name === 'Layout' || e.name === 'RunTask').reduce((s, e) => s + (e.dur || 0), 0);
    if (work > best) { best = work; thread = list; }
  }
  const out = { seconds };
  for (const [group, names] of Object.entries(TRACE_GROUPS)) {
    const set = new Set(names);
    out[group] = unionMs(thread.filter((e) => set.has(e.name)).map((e) => [e.ts, e.ts + (e.dur || 0)])) / seconds;
  }
  const tasks = thread.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask');
  out.busy = unionMs(tasks.map((e) => [e.ts, e.ts + (e.dur || 0)])) / seconds;
  out.longestTask = tasks.reduce((m, e) => Math.max(m, (e.dur || 0) / 1000), 0);
  out.events = thread.length;
  return out;
}

// The page's memory after a garbage collection: the JS heap and the DOM's node count as Chromium
// reports them, and the private memory of the page's renderer process (heap, DOM, layout, all).
async function pageMemory(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => (metrics.find((m) => m.name === name) || {}).value;
  const browserCdp = await state.browser.newBrowserCDPSession();
  let renderer = { rssAnon: NaN, rss: NaN, pss: NaN };
  try {
    const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
    for (const p of processInfo.filter((x) => x.type === 'renderer')) {
      let status;
      try { status = fs.readFileSync(`/proc/${p.id}/status`, 'utf8'); } catch { continue; }
      const kb = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [])[1]) * 1024;
      let pss = NaN;
      try {
        pss = Number((fs.readFileSync(`/proc/${p.id}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m) || [])[1]) * 1024;
      } catch { /* not offered: no proportional figure */ }
      if (!(kb('RssAnon') <= renderer.rssAnon)) renderer = { rssAnon: kb('RssAnon'), rss: kb('VmRSS'), pss };
    }
  } catch { /* not offered: no process figure */ }
  await browserCdp.detach().catch(() => {});
  await cdp.detach().catch(() => {});
  return { jsHeapUsed: metric('JSHeapUsedSize'), jsHeapTotal: metric('JSHeapTotalSize'), nodes: metric('Nodes'), ...renderer };
}

// ---- Report ----
function row(cells) {
  return `| ${cells.join(' | ')} |`;
}

function report(r) {
  const lines = [];
  const s = (x) => [ms(x.median), ms(x.p95), ms(x.min), ms(x.max), String(x.n)];
  lines.push(`panel refresh benchmark: ${r.setup.tasks} tasks, ${r.setup.running} running, Chromium ${r.setup.chromium}, ` +
    `gateway ${r.setup.gateway}, ${r.setup.cpus} cores, load ${r.setup.loadBefore} before / ${r.setup.loadAfter} after`);
  if (r.setup.css) lines.push(`injected style sheet (figures are not the page's own): ${r.setup.css}`);
  lines.push('');
  lines.push(row(['figure', 'median ms', 'p95 ms', 'min ms', 'max ms', 'n', 'aim']));
  lines.push(row(['---', '---:', '---:', '---:', '---:', '---:', '---']));
  const c = r.changed;
  const met = c.script.median < AIM_MS ? 'met' : 'missed';
  lines.push(row([`delta refresh, script (all ${c.runningCards} running tasks' counters move, ${c.cards} cards in the page)`, ...s(c.script), `< ${AIM_MS} ms: ${met}`]));
  lines.push(row(['  + style and layout it causes (forced right after)', ...s(c.layout), '']));
  lines.push(row(['  script + style and layout', ...s(c.total), `< ${AIM_MS} ms: ${c.total.median < AIM_MS ? 'met' : 'missed'}`]));
  lines.push(row(['delta refresh, script (idle: nothing moved)', ...s(r.same.script), `< ${AIM_MS} ms: ${r.same.script.median < AIM_MS ? 'met' : 'missed'}`]));
  lines.push(row(['  + style and layout it causes', ...s(r.same.layout), '']));
  lines.push(row([`full answer of ${r.answerTasks} tasks put on screen (${r.rebuild.cards} cards), script`, ...s(r.rebuild.script), '']));
  lines.push(row(['  + style and layout it causes', ...s(r.rebuild.layout), '']));
  const t = r.traffic;
  lines.push(row([`sparklines: every card's hour new (once a minute), script (${t.hour.busy} busy)`, ...s(t.hour.script), '']));
  lines.push(row(['  + style and layout it causes', ...s(t.hour.layout), '']));
  lines.push(row(['traffic totals moved (every 5 s), script', ...s(t.totals.script), '']));
  lines.push(row(['  + style and layout it causes', ...s(t.totals.layout), '']));
  lines.push(row(['JSON.parse of one full view answer (page)', ...s(r.answer.parse), '']));
  lines.push(row(['fetch + parse of one idle delta (page)', ...s(r.answer.fetched), '']));
  lines.push(row(['server answer to GET /api/tasks (node, keep-alive)', ...s(r.server), '']));
  lines.push(row(['server answer to GET /api/tasks/view, full (node, keep-alive)', ...s(r.view.server), '']));
  lines.push(row([`page's own refreshes over ${r.setup.live} s: apply, answer parsed to next task (${r.live.inPlaceCount} in place, ${r.live.rebuildCount} rebuilt)`, ...s(r.live.apply), '']));
  lines.push(row(["page's own refreshes: updateTasks end to end (fetch, parse, apply)", ...s(r.live.total), '']));
  lines.push('');
  lines.push(row(['other figure', 'value']));
  lines.push(row(['---', '---:']));
  lines.push(row(['one /api/tasks answer', `${r.answerBytes} bytes (${(r.answerBytes / 1024).toFixed(1)} KiB), ${r.answerTasks} tasks, ${(r.answerBytes / r.answerTasks).toFixed(0)} bytes a task`]));
  const kib = (n) => `${n} bytes (${(n / 1024).toFixed(1)} KiB)`;
  const mib = (n) => `${(n / 1024 / 1024).toFixed(1)} MiB`;
  lines.push(row(['one full /api/tasks/view answer', kib(r.view.fullBytes)]));
  const idle = r.view.idle.map((d) => d.bytes);
  lines.push(row([`one idle /api/tasks/view delta (body), 5 taken a second apart once idle (after ${ms(r.view.settleSeconds)} s)`, `${idle.join(' / ')} bytes (${r.view.idle.map((d) => `${d.tasks}+${d.counters}`).join(' ')} tasks+counter rows)`]));
  const perSecond = (bytes) => bytes / r.transfers.seconds;
  const moved = Object.entries(r.transfers.byPath).sort((a, b) => b[1].bytes - a[1].bytes);
  const allBytes = moved.reduce((sum, [, v]) => sum + v.bytes, 0);
  const refreshBytes = ['/api/tasks/view', '/api/stats'].reduce((sum, key) => sum + (r.transfers.byPath[key]?.bytes || 0), 0);
  lines.push(row([`page's own traffic with the server, ${ms(r.transfers.seconds)} s (headers and bodies)`,
    `${kib(Math.round(perSecond(allBytes)))} a second: ${moved.map(([k, v]) => `${k} ${v.count}x ${Math.round(v.bytes / v.count)} B`).join(', ')}`]));
  const viewCount = r.transfers.byPath['/api/tasks/view']?.count || 1;
  lines.push(row(['bytes per refresh (list delta + statistics, headers included)',
    `${kib(Math.round(refreshBytes / viewCount))}: aim < 20 KB ${refreshBytes / viewCount < 20 * 1024 ? 'met' : 'missed'}`]));
  const m = r.memory;
  lines.push(row(["page's memory after a GC: renderer process private (RssAnon) / proportional (Pss) / RSS with shared code",
    `${mib(m.rssAnon)} / ${mib(m.pss)} / ${mib(m.rss)}: aim < 200 MB ${m.rssAnon < 200 * 1024 * 1024 ? 'met' : 'missed'}`]));
  lines.push(row(['  of it the JS heap used / allocated, DOM nodes', `${mib(m.jsHeapUsed)} / ${mib(m.jsHeapTotal)}, ${m.nodes} nodes`]));
  lines.push(row(['one /api/traffic/totals?lastHour=1 answer, as served / every task busy every minute',
    `${kib(t.answerBytes)} / ${kib(t.hour.chars)}`]));
  lines.push(row(['one /api/traffic/totals answer (no hour), as served', kib(t.plainBytes)]));
  const f = r.firstLoad;
  lines.push(row(['first load: page ready / first /api/tasks/view answer in / full list shown', `${ms(f.domReady)} / ${ms(f.answerAt)} / ${ms(f.shownAt)} ms after navigation (${ms(r.loadMs)} ms seen from node)`]));
  lines.push(row(['elements in the page', String(r.changed.nodes)]));
  lines.push(row([`long tasks (> 50 ms) while watching the page's own timers ${r.setup.live} s`, r.live.longTasks.length ? `${r.live.longTasks.length}, longest ${ms(Math.max(...r.live.longTasks))} ms` : '0']));
  if (r.trace) {
    const t = r.trace;
    lines.push(row([`main thread a second, traced ${r.setup.live} s (timers running)`, `busy ${ms(t.busy)} ms: script ${ms(t.script)}, style ${ms(t.style)}, layout ${ms(t.layout)}, paint ${ms(t.paint)}, GC ${ms(t.gc)}; longest task ${ms(t.longestTask)} ms`]));
  }
  lines.push(row(['tasks started through the API', `${r.setup.running} in ${r.startSeconds.toFixed(1)} s`]));
  if (r.pageErrors.length) lines.push(row(['page errors', r.pageErrors.slice(0, 3).join('; ').replace(/\|/g, '/')]));
  if (r.changed.rebuiltWhenInPlace || r.same.rebuiltWhenInPlace) {
    lines.push(row(['warning', `${r.changed.rebuiltWhenInPlace + r.same.rebuiltWhenInPlace} delta refreshes rebuilt the grid`]));
  }
  return lines.join('\n');
}

// ---- Main ----
async function main() {
  const o = parseArgs(process.argv.slice(2));
  state.keep = o.keep;
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh (Debian package "chromium")`);
  if (o.build) buildGateway();
  if (!fs.existsSync(o.gateway)) throw new Error(`no gateway binary at ${o.gateway} (build it, or pass --gateway=PATH)`);
  // From here on the run is bounded: a hang anywhere ends in clean-up, not in a stuck benchmark.
  setTimeout(() => finish(3, `gave up after ${o.deadline} s`), o.deadline * 1000).unref();

  const loadBefore = os.loadavg()[0].toFixed(2);
  state.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-bench-'));
  const target = await echoTarget();
  const secondTarget = await echoTarget();
  const runIndexes = runningIndexes(o.tasks, o.running);
  const panelPort = (await freePorts(o.basePort + runIndexes.length + 100, 1))[0];
  const ports = await listenPorts(o, runIndexes, panelPort);
  const tasks = taskList(o.tasks, ports, target, secondTarget, o.quotas);
  console.error(`starting the gateway with ${o.tasks} tasks ...`);
  await startGateway(o, state.dir, tasks, panelPort);
  const cookie = await login(panelPort);

  const toStart = runIndexes.map((i) => tasks[i]);
  console.error(`starting ${toStart.length} tasks through the panel API ...`);
  const started = await startTasks(panelPort, cookie, toStart.map((t) => t.id));
  if (started.failures.length) {
    console.error(`${started.failures.length} tasks did not start, e.g. ${started.failures.slice(0, 3).map(([id, m]) => `${id}: ${m}`).join('; ')}`);
  }
  const running = toStart.filter((t) => !started.failures.some(([id]) => id === t.id));
  await putTraffic(running.slice(0, 20).map((t) => Number(t.listenPort)), running.slice(20, 40).map((t) => Number(t.listenPort)));

  // The server's side: size and answer time of one /api/tasks, from node.
  const server = [];
  let last = null;
  for (let r = 0; r < 22; ++r) {
    last = await request(panelPort, 'GET', '/api/tasks', { cookie });
    if (r >= 2) server.push(last.ms);
  }
  const answer = envelope(last);
  if (!answer.success || !Array.isArray(answer.data)) throw new Error(`/api/tasks refused: ${answer.message}`);
  const trafficAnswer = await request(panelPort, 'GET', '/api/traffic/totals?lastHour=1', { cookie });
  const trafficPlain = await request(panelPort, 'GET', '/api/traffic/totals', { cookie });
  if (!envelope(trafficAnswer).success) throw new Error(`/api/traffic/totals refused: ${envelope(trafficAnswer).message}`);
  const runningNow = answer.data.filter((t) => t.status === 'running').length;

  // The same for the view route: one full answer, then deltas a second apart on the idle gateway.
  const viewServer = [];
  let fullView = null;
  for (let r = 0; r < 12; ++r) {
    fullView = await request(panelPort, 'GET', '/api/tasks/view', { cookie });
    if (r >= 2) viewServer.push(fullView.ms);
  }
  const fullData = envelope(fullView).data;
  if (!fullData || !fullData.full) throw new Error(`/api/tasks/view refused: ${envelope(fullView).message}`);
  let since = fullData.version;
  const nextDelta = async () => {
    const delta = await request(panelPort, 'GET', `/api/tasks/view?epoch=${encodeURIComponent(fullData.epoch)}&since=${since}`, { cookie });
    const data = envelope(delta).data;
    since = data.version;
    return { bytes: delta.body.length, ms: delta.ms, tasks: data.tasks.length, counters: data.counters.length };
  };
  // Tasks just started still change their records for a while (the first health probe of each
  // sets its health state): idle means twelve empty deltas in a row, more than a probe period.
  const settleBegan = Date.now();
  for (let empty = 0; empty < 12 && Date.now() - settleBegan < 120000;) {
    await sleep(1000);
    const delta = await nextDelta();
    empty = delta.tasks === 0 && delta.counters === 0 ? empty + 1 : 0;
  }
  const settleSeconds = (Date.now() - settleBegan) / 1000;
  const idleDeltas = [];
  for (let r = 0; r < 5; ++r) {
    await sleep(1000);
    idleDeltas.push(await nextDelta());
  }

  console.error('opening the dashboard in headless Chromium ...');
  state.browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-quic',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await state.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  const base = `http://${HOST}:${panelPort}`;
  await context.addCookies([{ name: 'session', value: cookie.slice('session='.length), url: base }]);
  await context.addInitScript(recordIntervals);
  await context.addInitScript(noteFirstList, o.tasks);
  if (o.css) {
    await context.addInitScript((css) => {
      document.addEventListener('DOMContentLoaded', () => {
        const sheet = document.createElement('style');
        sheet.textContent = css;
        document.head.appendChild(sheet);
      });
    }, o.css);
  }
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`console: ${m.text()}`); });
  const loadBegan = Date.now();
  await page.goto(`${base}/`, { waitUntil: 'load' });
  if (new URL(page.url()).pathname.startsWith('/login')) throw new Error('the dashboard sent the browser to the login page');
  const shownHandle = await page.waitForFunction(() => window.__benchFirstList, null, { timeout: 90000, polling: 50 });
  const loadMs = Date.now() - loadBegan;
  // Where the first load's time goes: the first answer's arrival against the cards' appearance.
  const firstLoad = await page.evaluate((shownAt) => {
    const nav = performance.getEntriesByType('navigation')[0];
    const answer = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/tasks/view');
    return { domReady: nav ? nav.domContentLoadedEventEnd : NaN, answerAt: answer ? answer.responseEnd : NaN, shownAt };
  }, await shownHandle.jsonValue());

  // The page as it runs: its own timer refreshes, timed from inside and, a second time, traced.
  await page.evaluate(watchLive);
  await page.evaluate(takeTransfers);
  const transferBegan = Date.now();
  await sleep(o.live * 1000);
  const live = await page.evaluate(takeLive);
  const transfers = { seconds: (Date.now() - transferBegan) / 1000, byPath: await page.evaluate(takeTransfers) };
  const memory = await pageMemory(page);
  await state.browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const traceBegan = Date.now();
  await sleep(o.live * 1000);
  const traceBuffer = await state.browser.stopTracing();
  const traceSeconds = (Date.now() - traceBegan) / 1000;
  const traced = await page.evaluate(takeLive);
  if (o.keep) fs.writeFileSync(path.join(state.dir, 'live-trace.json'), traceBuffer);
  const trace = summariseTrace(traceBuffer, traceSeconds);

  // The controlled timings: no timer, no event stream, one refresh at a time.
  await page.evaluate(quietPage);
  await sleep(1200);  // lets a refresh already under way land before the first timing
  console.error('timing in-place refreshes and full rebuilds ...');
  const warmup = 3;
  const totals = await page.evaluate(measureTraffic, { kind: 'totals', reps: o.reps, warmup });
  // Last, so every card's sparkline is busy for the list's timings below.
  const hour = await page.evaluate(measureTraffic, { kind: 'hour', reps: o.reps, warmup });
  const changed = await page.evaluate(measureApply, { kind: 'changed', reps: o.reps, warmup });
  const same = await page.evaluate(measureApply, { kind: 'same', reps: o.reps, warmup });
  const rebuild = await page.evaluate(measureApply, { kind: 'rebuild', reps: o.rebuilds, warmup: 2 });
  const answerTimes = await page.evaluate(measureAnswer, { reps: o.reps });

  const git = spawnSync('git', ['describe', '--always', '--dirty'], { cwd: ROOT, encoding: 'utf8' });
  const result = {
    setup: {
      tasks: o.tasks, running: runningNow, chromium: state.browser.version(), cpus: os.cpus().length,
      gateway: path.relative(ROOT, o.gateway) || o.gateway, commit: (git.stdout || '').trim(), live: o.live,
      loadBefore, loadAfter: os.loadavg()[0].toFixed(2), node: process.version, css: o.css,
    },
    answerBytes: last.body.length, answerTasks: answer.data.length, server: stats(server),
    view: { fullBytes: fullView.body.length, server: stats(viewServer), idle: idleDeltas, settleSeconds }, transfers, memory,
    startSeconds: started.seconds, loadMs, firstLoad,
    changed: {
      ...changed, script: stats(changed.script), layout: stats(changed.layout),
      total: stats(changed.script.map((x, i) => x + changed.layout[i])),
    },
    same: { ...same, script: stats(same.script), layout: stats(same.layout) },
    rebuild: { ...rebuild, script: stats(rebuild.script), layout: stats(rebuild.layout) },
    answer: { parse: stats(answerTimes.parse), fetched: stats(answerTimes.fetched) },
    traffic: {
      hour: { ...hour, script: stats(hour.script), layout: stats(hour.layout) },
      totals: { ...totals, script: stats(totals.script), layout: stats(totals.layout) },
      answerBytes: trafficAnswer.body.length, plainBytes: trafficPlain.body.length,
    },
    // From the untraced window only: tracing slows the page down.
    live: {
      apply: stats(live.apply.filter((_, i) => live.inPlace[i])),
      inPlaceCount: live.inPlace.filter(Boolean).length,
      rebuildCount: live.inPlace.filter((x) => !x).length,
      total: stats(live.total), longTasks: live.longTasks,
    },
    trace,
    pageErrors,
  };
  console.log(report(result));
  if (o.json) {
    const raw = { ...result, raw: { changed, same, rebuild, answer: answerTimes, live, traced, hour, totals } };
    fs.writeFileSync(o.json, JSON.stringify(raw, null, 1));
  }
}

main().then(() => finish(0), (e) => finish(e.usage ? 2 : 1, e.usage ? e.message : `panel benchmark failed: ${e.stack || e.message}`));
