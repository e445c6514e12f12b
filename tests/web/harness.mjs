// Shared pieces of the browser tests: the real gateway binary in a temporary working
// directory, Debian's Chromium through playwright-core, and echo targets on loopback.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import { freePort } from './ports.mjs';

export { freePort };

export const CHROMIUM = '/usr/bin/chromium';
export const BINARY = process.env.PORTFWD_BINARY;
export const SHOTS = process.env.PORTFWD_SCREENSHOTS || path.join(os.tmpdir(), 'portfwd-screenshots');

export { sleep };

// The flows run over HTTPS when over-https.mjs started them: it made this certificate and key
// and told Node (NODE_EXTRA_CA_CERTS) to trust it; Chromium is told by the key's SPKI hash.
const TLS_CERT = process.env.PORTFWD_WEB_TLS_CERT;
const TLS_KEY = process.env.PORTFWD_WEB_TLS_KEY;
export const SCHEME = TLS_CERT ? 'https' : 'http';

function spkiHash(certFile) {
  const spki = new crypto.X509Certificate(fs.readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

// Polls `check` until it returns a truthy value; bounded in time.
export async function waitUntil(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

async function panelAnswers(port) {
  try {
    const res = await fetch(`${SCHEME}://127.0.0.1:${port}/login`, { signal: AbortSignal.timeout(1000) });
    await res.arrayBuffer();
    return res.ok;
  } catch {
    return false;
  }
}

// Starts the gateway with `env` added to a minimal environment, on a free panel port.
export async function startGateway({ env = {}, passwordHash, tasks = [] } = {}) {
  if (!BINARY || !fs.existsSync(BINARY)) {
    throw new Error(`PORTFWD_BINARY must name the built gateway (got ${BINARY})`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'portfwd-web-'));
  const port = await freePort();
  const config = { tasks, webPort: String(port) };
  if (passwordHash) config.passwordHash = passwordHash;
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify(config, null, 2));

  // No DISPLAY: the gateway must not open a browser of its own during tests.
  const tlsEnv = TLS_CERT ? { PORT_FWD_TLS_CERT: TLS_CERT, PORT_FWD_TLS_KEY: TLS_KEY } : {};
  const childEnv = { PATH: process.env.PATH, HOME: dir, TZ: process.env.TZ || 'UTC', ...tlsEnv, ...env };
  const proc = spawn(BINARY, [], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));

  const gw = {
    dir,
    port,
    url: `${SCHEME}://127.0.0.1:${port}`,
    proc,
    output: () => output,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const ended = await Promise.race([exited, sleep(15000).then(() => null)]);
        if (!ended) {
          proc.kill('SIGKILL');
          await exited;
        }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitUntil(async () => {
      if (proc.exitCode !== null) throw new Error(`gateway exited at start:\n${output}`);
      return panelAnswers(port);
    }, { timeout: 15000, what: `the panel on port ${port}` });
  } catch (e) {
    await gw.stop();
    throw e;
  }
  return gw;
}

// Chromium from Debian, headless, with a fresh profile of its own. A browser that cannot
// start fails the test with the reason; the tests never skip.
export async function startBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh (Debian package "chromium")`);
  }
  try {
    return await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-quic',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ...(TLS_CERT ? [`--ignore-certificate-errors-spki-list=${spkiHash(TLS_CERT)}`] : []),
      ],
    });
  } catch (e) {
    throw new Error(`cannot start Chromium at ${CHROMIUM}: ${e.message}`);
  }
}

// A browser context that is logged in to the gateway (sets the first password when none is stored).
export async function loggedInContext(browser, gw, { password = 'secret', viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1400, height: 1000 } });
  const res = await context.request.post(`${gw.url}/api/auth/login`, { data: { password } });
  const body = await res.json();
  if (!body.success) throw new Error(`login failed: ${body.message}`);
  // The flag a page's script cannot see: the browser must never send the cookie in clear text.
  const cookie = res.headers()['set-cookie'] || '';
  if (/; Secure(;|$)/.test(cookie) !== (SCHEME === 'https')) {
    throw new Error(`session cookie over ${SCHEME} has the wrong Secure flag: ${cookie}`);
  }
  return context;
}

// Calls the panel API with the context's session cookie and returns the envelope.
export async function api(context, gw, pathName, data) {
  const url = `${gw.url}${pathName}`;
  const res = data === undefined ? await context.request.get(url) : await context.request.post(url, { data });
  return res.json();
}

// Every policy refusal the page's documents report, from the event and from the console, across
// navigations of the page.
export async function recordRefusals(page) {
  const refusals = [];
  await page.exposeFunction('reportPolicyRefusal', (text) => refusals.push(text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportPolicyRefusal(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) refusals.push(`console: ${message.text()}`);
  });
  return refusals;
}

export function shotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name);
}

// TCP echo target on loopback.
export async function tcpEcho() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    s.pipe(s);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

// UDP echo target on loopback; give it a TCP echo's port to serve one task on both.
export async function udpEcho(port = 0) {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (msg, rinfo) => socket.send(msg, rinfo.port, rinfo.address));
  await new Promise((resolve) => socket.bind(port, '127.0.0.1', resolve));
  return { port: socket.address().port, close: () => new Promise((resolve) => socket.close(resolve)) };
}

// Opens a TCP connection through a task and exchanges `bytes` bytes; the socket stays open.
export async function tcpExchange(port, bytes) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let received = 0;
  const done = new Promise((resolve, reject) => {
    socket.on('data', (d) => { received += d.length; if (received >= bytes) resolve(); });
    socket.once('error', reject);
  });
  socket.write(Buffer.alloc(bytes, 0x61));
  await Promise.race([done, sleep(5000).then(() => { throw new Error('echo through the task timed out'); })]);
  return socket;
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Runs `action` (the step's click) and waits for the pop-up message that step caused: one of this
// kind whose text is `text` exactly (or matches it, for a RegExp), and that was not on the page when
// the step began. A message stays up for about 3 s, so an earlier step's message with the same words
// may still be showing; taking that one would let the test run ahead of the request it just caused.
// Resolves to the new message's locator.
export async function toastAfter(page, action, text, kind, timeout = 10000) {
  await page.evaluate(() => {
    for (const toast of document.querySelectorAll('.alert-toast')) toast.dataset.earlier = '';
  });
  await action();
  const pattern = text instanceof RegExp ? text : new RegExp(`^${escapeRegExp(text)}$`);
  const toast = page.locator(`.alert-toast.alert-${kind}:not([data-earlier])`).filter({ hasText: pattern }).first();
  try {
    await toast.waitFor({ state: 'attached', timeout });
  } catch (error) {
    // Name the messages the step did cause, so a failure says what the page answered instead.
    const shown = await page
      .locator('.alert-toast:not([data-earlier])')
      .allTextContents()
      .catch(() => []);
    error.message += `\nmessages shown instead: ${JSON.stringify(shown)}`;
    throw error;
  }
  return toast;
}

// The answer to the next request the page sends to `pathName`. Call it before the step that sends
// the request, and await it together with that step (Promise.all), so a failing step leaves no
// waiter behind.
export function answerTo(page, pathName, timeout = 10000) {
  return page.waitForResponse((response) => pathOf(response.request()) === pathName, { timeout });
}

// Calls `name` of the dashboard module `module` (e.g. 'format.js') in the page with `args`: the
// same module instance the page runs, since a document loads each module once.
export function callModule(page, module, name, ...args) {
  return page.evaluate(async ([path, fn, values]) => (await import(path))[fn](...values), [`/js/${module}`, name, args]);
}

// Waits until the page has put its first answer of the refresh `kind` ('tasks', 'stats', 'logs') on screen.
export async function refreshApplied(page, kind, timeout = 15000) {
  await waitUntil(async () => await callModule(page, 'api.js', 'refreshesApplied', kind) > 0,
    { timeout, what: `the first ${kind} refresh` });
}

// Opens the dashboard and waits until its first task list answer has been applied.
export async function openDashboard(context, gw) {
  const page = await context.newPage();
  await page.goto(`${gw.url}/`);
  await refreshApplied(page, 'tasks');
  return page;
}

export function pathOf(request) {
  return new URL(request.url()).pathname;
}

// Records the requests the page sends to one API path.
export function recordRequests(page, pathName) {
  const seen = [];
  page.on('request', (request) => {
    if (pathOf(request) === pathName) seen.push(request);
  });
  return seen;
}

// Adds a task with `fields` through the API, starts it when `start`, and answers its id;
// a refusal fails the test.
export async function addTaskThroughApi(context, gw, fields, start = false) {
  const added = await api(context, gw, '/api/task/add', fields);
  if (!added.success) throw new Error(`add refused: ${added.message}`);
  if (start) {
    const started = await api(context, gw, '/api/task/start', { id: added.data.id });
    if (!started.success) throw new Error(`start refused: ${started.message}`);
  }
  return added.data.id;
}

// Stops and deletes every task, so each test starts from an empty list.
// The hooks of a file of dashboard flows: one gateway, one browser with a logged-in context and
// a TCP echo target for the whole file, and no task left over from an earlier flow. The object
// it answers holds them once the file's `before` has run.
export function dashboardSuite() {
  const suite = {};
  before(async () => {
    suite.gw = await startGateway();
    suite.browser = await startBrowser();
    suite.context = await loggedInContext(suite.browser, suite.gw);
    suite.echo = await tcpEcho();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.gw?.stop();
    await suite.echo?.close();
  });
  beforeEach(async () => {
    await removeAllTasks(suite.context, suite.gw);
  });
  return suite;
}

// The task named `name` as /api/tasks lists it now; undefined when there is none.
export async function listedTask(context, gw, name) {
  const list = await api(context, gw, '/api/tasks');
  return (list.data || []).find((t) => t.name === name);
}

export async function removeAllTasks(context, gw) {
  const list = await api(context, gw, '/api/tasks');
  for (const task of list.data || []) {
    if (task.status === 'running') await api(context, gw, '/api/task/stop', { id: task.id });
    await api(context, gw, '/api/task/delete', { id: task.id });
  }
}

// The card of the task named `name` exactly.
export function taskCard(page, name) {
  return page.locator('.task-card').filter({ has: page.locator('.task-name', { hasText: new RegExp(`^${escapeRegExp(name)}$`) }) });
}

// Waits until the element's trimmed text equals `expected`; the error names the last text seen.
export async function waitForText(locator, expected, timeout = 10000) {
  let last;
  try {
    await waitUntil(async () => {
      last = ((await locator.textContent({ timeout })) || '').trim();
      return last === expected;
    }, { timeout, what: `"${expected}"` });
  } catch (e) {
    throw new Error(`${e.message}; last text was "${last}"`);
  }
}
