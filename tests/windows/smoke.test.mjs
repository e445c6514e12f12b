// The Windows build under Wine: portfwd.exe starts on a loopback panel port, takes a login and a
// task over HTTP, relays 1 MiB of TCP and 1400-byte UDP datagrams byte-exact, and ends cleanly
// (exit code 0) on Ctrl+C, which Wine delivers to the program as its console event; and it
// refuses the TLS settings it cannot serve, and listens only on its bind address.
//
// Needs PORTFWD_EXE (the built portfwd.exe), WINE64 (default /usr/lib/wine/wine64) and a
// WINEPREFIX of the run's own; the wineserver is kept running by the caller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from '../web/ports.mjs';

const EXE = process.env.PORTFWD_EXE;
const WINE64 = process.env.WINE64 || '/usr/lib/wine/wine64';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(check, { timeout, what }) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(100);
  }
}

function tcpEcho() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.pipe(socket);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function udpEcho() {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.on('message', (message, from) => socket.send(message, from.port, from.address));
    socket.bind(0, '127.0.0.1', () => resolve(socket));
  });
}

// Sends `payload` through the relay and reads back as many bytes.
function tcpRoundTrip(port, payload) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let received = 0;
    const socket = net.connect(port, '127.0.0.1', () => socket.write(payload));
    socket.setTimeout(20000, () => socket.destroy(new Error('TCP relay timed out')));
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      if (received >= payload.length) {
        socket.end();
        resolve(Buffer.concat(chunks));
      }
    });
    socket.on('error', reject);
  });
}

// Starts portfwd.exe in a fresh folder with `extra` added to its environment; returns the
// process, its collected output and a promise of its exit.
async function startExe(extra) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'portfwd-wine-'));
  const panelPort = await freePort();
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify({ tasks: [], webPort: String(panelPort) }));
  const env = {
    PATH: process.env.PATH, HOME: process.env.HOME || dir, WINEPREFIX: process.env.WINEPREFIX, WINEDEBUG: '-all',
    // No display: Wine's browser opener has nothing to open.
    DISPLAY: '', ...extra,
  };
  const proc = spawn(WINE64, [EXE], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { dir, panelPort, proc, output: '' };
  proc.stdout.on('data', (d) => { run.output += d; });
  proc.stderr.on('data', (d) => { run.output += d; });
  run.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  run.cleanUp = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGKILL');
      await run.exited;
    }
    // A wineserver started by this run would hold the pipes open after the program ended.
    proc.stdout.destroy();
    proc.stderr.destroy();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return run;
}

function accepts(address, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: address, port });
    socket.setTimeout(2000, () => { socket.destroy(); resolve(false); });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Catches a Windows build that starts in clear text when asked for HTTPS it cannot give, or
// that ignores the bind address and listens on every address.
test('portfwd.exe refuses the TLS settings and listens only on the bind address', { timeout: 240000 }, async () => {
  assert.ok(EXE && fs.existsSync(EXE), `PORTFWD_EXE must name the built portfwd.exe (got ${EXE})`);
  for (const name of ['PORT_FWD_TLS', 'PORT_FWD_TLS_CERT', 'PORT_FWD_TLS_KEY']) {
    const run = await startExe({ [name]: name === 'PORT_FWD_TLS' ? 'auto' : 'C:\\panel.pem' });
    try {
      let timer;
      const ended = await Promise.race([run.exited, new Promise((resolve) => { timer = setTimeout(() => resolve(null), 120000); })]);
      clearTimeout(timer);
      assert.ok(ended, `portfwd.exe with ${name} did not stop\n${run.output}`);
      assert.equal(ended.code, 1, `${name}: exit ${JSON.stringify(ended)}\n${run.output}`);
      assert.ok(run.output.includes(`❌ 控制面板无法启动: ${name}: Windows版本不支持HTTPS`), run.output);
      assert.ok(!run.output.includes('本地访问'), run.output);
    } finally {
      await run.cleanUp();
    }
  }
  const run = await startExe({ PORT_FWD_WEB_BIND: '127.0.0.1' });
  try {
    await waitUntil(async () => {
      if (run.proc.exitCode !== null) throw new Error(`portfwd.exe exited at start:\n${run.output}`);
      return accepts('127.0.0.1', run.panelPort);
    }, { timeout: 120000, what: 'the panel on 127.0.0.1' });
    assert.equal(await accepts('127.0.0.2', run.panelPort), false, 'the panel answers on 127.0.0.2');
    assert.ok(run.output.includes(`📱 本地访问: http://127.0.0.1:${run.panelPort}`), run.output);
  } finally {
    await run.cleanUp();
  }
});

// One datagram through the relay and its echo; resent a few times, as UDP may drop one.
async function udpRoundTrip(port, datagram) {
  const socket = dgram.createSocket('udp4');
  try {
    for (let attempt = 0; attempt < 10; attempt++) {
      const reply = new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), 1000);
        socket.once('message', (message) => {
          clearTimeout(timer);
          resolve(message);
        });
      });
      socket.send(datagram, port, '127.0.0.1');
      const message = await reply;
      if (message) return message;
    }
    return null;
  } finally {
    socket.close();
  }
}

test('portfwd.exe serves the panel, relays TCP and UDP, and stops on Ctrl+C', { timeout: 240000 }, async () => {
  assert.ok(EXE && fs.existsSync(EXE), `PORTFWD_EXE must name the built portfwd.exe (got ${EXE})`);
  const run = await startExe({});
  const { panelPort, proc, exited } = run;
  const echo = await tcpEcho();
  const udp = await udpEcho();
  try {
    const base = `http://127.0.0.1:${panelPort}`;
    await waitUntil(async () => {
      if (proc.exitCode !== null) throw new Error(`portfwd.exe exited at start:\n${run.output}`);
      try {
        const res = await fetch(`${base}/login`, { signal: AbortSignal.timeout(2000) });
        await res.arrayBuffer();
        return res.ok;
      } catch {
        return false;
      }
    }, { timeout: 120000, what: 'the panel' });

    const login = await fetch(`${base}/api/auth/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: 'secret' }),
    });
    const loginBody = await login.json();
    assert.ok(loginBody.success, loginBody.message);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const call = async (pathName, data) => {
      const res = await fetch(`${base}${pathName}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify(data),
      });
      return res.json();
    };

    // One task for TCP and one for UDP, each to its own echo target.
    const tcpPort = await freePort();
    const udpPort = await freePort();
    for (const [name, listen, target] of [['tcp', tcpPort, echo.address().port], ['udp', udpPort, udp.address().port]]) {
      const added = await call('/api/task/add', { name, listenPort: String(listen), targetAddr: `127.0.0.1:${target}` });
      assert.ok(added.success, added.message);
      const started = await call('/api/task/start', { id: added.data.id });
      assert.ok(started.success, `${started.message}\n${run.output}`);
    }

    const payload = crypto.randomBytes(1 << 20);
    const back = await tcpRoundTrip(tcpPort, payload);
    assert.ok(back.equals(payload), `TCP: ${back.length} bytes came back, not the ${payload.length} sent`);

    for (let i = 0; i < 5; i++) {
      const datagram = crypto.randomBytes(1400);
      const reply = await udpRoundTrip(udpPort, datagram);
      assert.ok(reply, `UDP datagram ${i} got no reply\n${run.output}`);
      assert.ok(reply.equals(datagram), `UDP datagram ${i} came back changed`);
    }

    proc.kill('SIGINT');
    let timer;
    const ended = await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(() => resolve(null), 30000); })]);
    clearTimeout(timer);
    assert.ok(ended, `portfwd.exe did not end within 30 s of Ctrl+C\n${run.output}`);
    assert.equal(ended.code, 0, `exit ${JSON.stringify(ended)}\n${run.output}`);
    assert.match(run.output, /优雅关闭完成/);
  } finally {
    await run.cleanUp();
    echo.close();
    udp.close();
  }
});
