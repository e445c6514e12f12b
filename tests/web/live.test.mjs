// The dashboard's live side in headless Chromium against the real gateway: the event-stream
// indicator and its retries, pushed log lines, the log entry rules and cap, and refresh
// answers that arrive out of order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  api, callModule, pathOf, freePort, loggedInContext, sleep, startBrowser, startGateway, tcpEcho, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 120000;
// Playwright's own default of 30 s would turn a missing element into a long hang.
const ACTION_TIMEOUT = 5000;
// Long enough for the browser to report a request the page started, short enough to stay quick.
const SETTLE_MS = 500;

const GREEN = 'rgb(0, 255, 159)';
const PINK = 'rgb(255, 0, 110)';

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

// Bounds a wait on a promise that nothing else bounds.
async function within(promise, ms, what) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}


// Counts the page's requests by path: started, and ended (finished or failed).
function trackRequests(page) {
  const started = new Map();
  const ended = new Map();
  const bump = (map, request) => map.set(pathOf(request), (map.get(pathOf(request)) || 0) + 1);
  page.on('request', (r) => bump(started, r));
  page.on('requestfinished', (r) => bump(ended, r));
  page.on('requestfailed', (r) => bump(ended, r));
  return {
    started: (p) => started.get(p) || 0,
    ended: (p) => ended.get(p) || 0,
  };
}

// Opens the dashboard and waits until its first full log load has come back. With `pausedClock`
// the page's timers run only when the test advances them with page.clock.runFor.
async function openDashboard(context, gw, { pausedClock = false } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(ACTION_TIMEOUT);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const requests = trackRequests(page);
  if (pausedClock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  const firstLogLoad = page.waitForEvent('requestfinished', {
    predicate: (r) => pathOf(r) === '/api/logs',
    timeout: 15000,
  });
  await page.goto(`${gw.url}/`);
  await firstLogLoad;
  return { page, pageErrors, requests };
}

async function streamState(page) {
  return page.evaluate(() => {
    const dot = document.getElementById('sseDot');
    const look = getComputedStyle(dot);
    return {
      connected: dot.classList.contains('connected'),
      dotColour: look.backgroundColor,
      dotShape: `${look.width} ${look.height} ${look.borderRadius} ${look.animationDuration} ${look.animationIterationCount}`,
      status: document.getElementById('sseStatus').textContent,
    };
  });
}

async function waitForStatus(page, status, timeout = 10000) {
  return waitUntil(async () => {
    const state = await streamState(page);
    return state.status === status ? state : null;
  }, { timeout, what: `the stream status "${status}"` });
}

async function logTexts(page) {
  return page.$$eval('#logs .log-entry', (entries) => entries.map((e) => e.textContent));
}

async function waitForLogLine(page, fragment) {
  return waitUntil(async () => (await logTexts(page)).some((t) => t.includes(fragment)),
    { timeout: 10000, what: `a log entry with "${fragment}"` });
}

async function addTask(context, gw, name, targetPort) {
  const listenPort = String(await freePort());
  const added = await api(context, gw, '/api/task/add', { name, listenPort, targetAddr: `127.0.0.1:${targetPort}` });
  assert.equal(added.success, true, `adding ${name}: ${added.message}`);
  return { id: added.data.id, listenPort };
}

test('with live push on, the indicator is green and log lines arrive on the stream, not by reloading', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: an indicator that never turns live, pushed lines that are dropped, or a page that keeps reloading the whole log every 2 s while its stream is open.
  const gw = await startGateway();
  const echo = await tcpEcho();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const { page, pageErrors, requests } = await openDashboard(context, gw, { pausedClock: true });

    const live = await waitForStatus(page, '实时推送');
    assert.equal(live.connected, true, 'the dot carries the class "connected"');
    assert.equal(live.dotColour, GREEN);
    assert.equal(live.dotShape, '8px 8px 50% 2s infinite', 'an 8 px round dot pulsing on a 2 s cycle');
    const fullLoads = requests.started('/api/logs');
    assert.equal(fullLoads, 1, 'one full log load at start');

    const entriesBefore = (await logTexts(page)).length;
    assert.ok(entriesBefore > 0, 'the start-up lines were loaded');
    const name = `live-${process.pid}`;
    const task = await addTask(context, gw, name, echo.port);
    const started = await api(context, gw, '/api/task/start', { id: task.id });
    assert.equal(started.success, true, started.message);
    // The page's timers are paused: only the stream can bring these lines.
    await waitForLogLine(page, `✅ 添加任务: ${name}`);
    await waitForLogLine(page, `▶ [${name}] 任务启动: :${task.listenPort} -> 127.0.0.1:${echo.port}`);
    const texts = await logTexts(page);
    const addedAt = texts.findIndex((t) => t.includes(`✅ 添加任务: ${name}`));
    const startedAt = texts.findIndex((t) => t.includes(`▶ [${name}] 任务启动`));
    assert.ok(addedAt >= entriesBefore, 'pushed lines go after the loaded ones');
    assert.ok(startedAt > addedAt, 'pushed lines keep their order');

    // Two turns of the 2-s log timer while the stream is open.
    await page.clock.runFor(4000);
    await sleep(SETTLE_MS);
    assert.equal(requests.started('/api/logs'), fullLoads, 'no full log reload while the stream is live');
    assert.equal((await streamState(page)).status, '实时推送');
    assert.deepEqual(pageErrors, []);
    await api(context, gw, '/api/task/stop', { id: task.id });
  } finally {
    await context?.close();
    await gw.stop();
    await echo.close();
  }
});

test('with live push off, the page retries five times 3 s apart, then polls, and the log keeps updating', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: retries that never end or end early, a wrong status text, and a log viewer that freezes when no stream is open.
  const gw = await startGateway({ env: { PORT_FWD_SSE_ENABLED: 'false' } });
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const { page, pageErrors, requests } = await openDashboard(context, gw, { pausedClock: true });
    const retryPending = async () => !(await callModule(page, 'live.js', 'hasStream'));

    const broken = await waitForStatus(page, '连接断开');
    assert.equal(broken.connected, false);
    assert.equal(broken.dotColour, PINK);
    assert.equal(requests.started('/api/events'), 1);

    for (let retry = 1; retry <= 5; ++retry) {
      // Nothing happens until the whole 3-s delay has run.
      await page.clock.runFor(2900);
      await sleep(SETTLE_MS);
      assert.equal(requests.started('/api/events'), retry, `retry ${retry} came before its 3-s delay`);
      await page.clock.runFor(100);
      await waitUntil(async () => requests.ended('/api/events') === retry + 1 && await retryPending(),
        { timeout: 10000, what: `retry ${retry} to fail` });
      if (retry < 5) {
        const state = await streamState(page);
        assert.equal(state.status, '连接断开', `after retry ${retry}`);
        assert.equal(state.connected, false);
      }
    }
    const polling = await waitForStatus(page, '轮询模式');
    assert.equal(polling.connected, false);
    assert.equal(polling.dotColour, PINK);

    // Given up: no further attempts however long the page runs.
    await page.clock.runFor(15000);
    await sleep(SETTLE_MS);
    assert.equal(requests.started('/api/events'), 6, 'one first attempt and five retries in all');

    for (const name of ['poll-a', 'poll-b']) {
      const before = requests.started('/api/logs');
      await addTask(context, gw, name, 9);
      await sleep(SETTLE_MS);
      assert.equal((await logTexts(page)).some((t) => t.includes(name)), false, `${name} shows only after the 2-s reload`);
      await page.clock.runFor(2000);
      await waitForLogLine(page, `✅ 添加任务: ${name}`);
      assert.equal(requests.started('/api/logs'), before + 1, 'one full log load per 2 s');
    }
    assert.equal((await streamState(page)).status, '轮询模式');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context?.close();
    await gw.stop();
  }
});

const LOOKS = {
  green: { color: 'rgb(0, 255, 159)', icon: '✓' },
  pink: { color: 'rgb(255, 0, 110)', icon: '✗' },
  orange: { color: 'rgb(255, 165, 0)', icon: '■' },
  yellow: { color: 'rgb(255, 235, 59)', icon: '⚠' },
  cyan: { color: 'rgb(0, 245, 255)', icon: '▶' },
  grey: { color: 'rgb(136, 146, 176)', icon: '●' },
};

// [line, look, time column (null: none), remaining text]; each row names the rule it pins down.
const LOG_ENTRY_CASES = [
  ['[10:00:01] ✅ 添加任务: web (:8080 -> 127.0.0.1:80)', 'green', '10:00:01', '✅ 添加任务: web (:8080 -> 127.0.0.1:80)'],
  ['[10:00:02] 配置保存成功', 'green', '10:00:02', '配置保存成功'],
  ['[10:00:03] ▶ [web] 任务启动: :8080 -> 127.0.0.1:80', 'green', '10:00:03', '▶ [web] 任务启动: :8080 -> 127.0.0.1:80'],
  // Both "启动" and "失败": the first rule wins.
  ['[10:00:04] ❌ [web] 启动失败: TCP和UDP都失败', 'green', '10:00:04', '❌ [web] 启动失败: TCP和UDP都失败'],
  ['[10:00:05] ❌ 删除', 'pink', '10:00:05', '❌ 删除'],
  ['[10:00:06] 保存失败', 'pink', '10:00:06', '保存失败'],
  ['[10:00:07] 读取错误', 'pink', '10:00:07', '读取错误'],
  // "错误" comes before "停止" in the rules.
  ['[10:00:08] 停止时出现错误', 'pink', '10:00:08', '停止时出现错误'],
  ['[10:00:09] ⏹ [web] 任务已结束', 'orange', '10:00:09', '⏹ [web] 任务已结束'],
  ['[10:00:10] 服务停止', 'orange', '10:00:10', '服务停止'],
  ['[10:00:11] ⚠️ 目标无响应', 'yellow', '10:00:11', '⚠️ 目标无响应'],
  ['[10:00:12] 警告: 连接数接近上限', 'yellow', '10:00:12', '警告: 连接数接近上限'],
  ['[10:00:13] ▶ 开始转发', 'cyan', '10:00:13', '▶ 开始转发'],
  ['[10:00:14] 🔐 密码已修改', 'grey', '10:00:14', '🔐 密码已修改'],
  // No bracketed time: no time column, the line unchanged.
  ['没有时间的一行', 'grey', null, '没有时间的一行'],
  ['[1:02:03] 不是时间', 'grey', null, '[1:02:03] 不是时间'],
  // All blanks after the time go with it.
  ['[23:59:59]    多个空格', 'grey', '23:59:59', '多个空格'],
  // The time is taken out wherever it stands; only the first one.
  ['前缀 [12:34:56] 后缀', 'grey', '12:34:56', '前缀 后缀'],
  ['[08:00:00] 第一 [09:00:00] 第二', 'grey', '08:00:00', '第一 [09:00:00] 第二'],
  ['[web] [07:06:05] 任务', 'grey', '07:06:05', '[web] 任务'],
];

test('log viewer: colour and icon rules, text-only lines and the 1000-entry cap', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: a wrong rule order or colour, a time column taken from the wrong place, markup from a log line run as HTML, and a log box that grows without bound.
  const gw = await startGateway();
  const echo = await tcpEcho();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const { page, pageErrors } = await openDashboard(context, gw);
    await waitForStatus(page, '实时推送');

    const rendered = await page.evaluate(async (lines) => {
      const { formatLogEntry } = await import('/js/logs.js');
      // Computed styles need the entries in the document; the box goes again afterwards.
      const scratch = document.createElement('div');
      document.body.appendChild(scratch);
      const out = lines.map((line) => {
        const entry = formatLogEntry(line);
        scratch.appendChild(entry);
        const part = (cls) => entry.querySelector(`.${cls}`);
        const style = (cls) => (part(cls) ? getComputedStyle(part(cls)) : null);
        return {
          className: entry.className,
          icon: part('log-icon').textContent,
          iconColour: style('log-icon').color,
          iconSize: style('log-icon').fontSize,
          iconOpacity: Number(style('log-icon').opacity),
          time: part('log-time') ? part('log-time').textContent : null,
          timeColour: part('log-time') ? style('log-time').color : null,
          timeSize: part('log-time') ? style('log-time').fontSize : null,
          timeMinWidth: part('log-time') ? style('log-time').minWidth : null,
          text: part('log-text').textContent,
          textColour: style('log-text').color,
          textSize: style('log-text').fontSize,
        };
      });
      scratch.remove();
      return out;
    }, LOG_ENTRY_CASES.map(([line]) => line));

    LOG_ENTRY_CASES.forEach(([line, lookName, time, text], i) => {
      const got = rendered[i];
      const look = LOOKS[lookName];
      const row = `"${line}"`;
      assert.equal(got.className, 'log-entry', row);
      assert.equal(got.icon, look.icon, `icon of ${row}`);
      assert.equal(got.iconColour, look.color, `icon colour of ${row}`);
      assert.equal(got.textColour, look.color, `text colour of ${row}`);
      assert.equal(got.time, time, `time column of ${row}`);
      assert.equal(got.text, text, `text of ${row}`);
      assert.equal(got.iconSize, '12px');
      assert.ok(got.iconOpacity > 0.5 && got.iconOpacity < 1, `the icon is slightly faded (${got.iconOpacity})`);
      assert.equal(got.textSize, '13px');
      if (time !== null) {
        assert.equal(got.timeColour, 'rgb(100, 116, 139)');
        assert.equal(got.timeSize, '11px');
        assert.equal(got.timeMinWidth, '60px');
      }
    });

    // A task name with markup travels in its log lines; it must stay text.
    const evil = '<img src=x onerror=window.__pwned=1>';
    const task = await addTask(context, gw, evil, echo.port);
    assert.equal((await api(context, gw, '/api/task/start', { id: task.id })).success, true);
    await waitForLogLine(page, `✅ 添加任务: ${evil}`);
    await waitForLogLine(page, `▶ [${evil}] 任务启动`);
    // An image error handler would run a moment after the element was made.
    await sleep(SETTLE_MS);
    assert.equal(await page.locator('#logs img').count(), 0, 'no element made from a log line');
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup in a log line ran');
    await api(context, gw, '/api/task/stop', { id: task.id });

    const capped = await page.evaluate(async () => {
      const { appendLog } = await import('/js/logs.js');
      for (let i = 0; i < 1005; ++i) appendLog(`[12:00:00] cap line ${i}`);
      const box = document.getElementById('logs');
      const entries = box.querySelectorAll('.log-entry');
      const look = getComputedStyle(box);
      return {
        height: look.height,
        overflowY: look.overflowY,
        children: box.children.length,
        entries: entries.length,
        first: entries[0].querySelector('.log-text').textContent,
        last: entries[entries.length - 1].querySelector('.log-text').textContent,
      };
    });
    assert.equal(capped.entries, 1000);
    assert.equal(capped.children, 1000, 'only entries in the box');
    assert.equal(capped.first, 'cap line 5', 'the oldest entries are dropped');
    assert.equal(capped.last, 'cap line 1004');
    // The scroll may wait for the next frame.
    await waitUntil(() => page.$eval('#logs', (box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 2),
      { timeout: 5000, what: 'the log box scrolled to the newest line' });
    assert.equal(capped.height, '320px', 'the box keeps its height and scrolls');
    assert.equal(capped.overflowY, 'auto');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context?.close();
    await gw.stop();
    await echo.close();
  }
});

// Once armed, holds the next answer on each of `paths` until released. Each held answer is
// fetched from the gateway when its request is made, so it shows the state of that moment; for
// the paths in `whole`, as a full list (the request's epoch and version dropped), the most a late
// answer could put back on screen.
function answerHolder(paths, { whole = [] } = {}) {
  const armed = new Set();
  let releaseAll;
  const released = new Promise((resolve) => { releaseAll = resolve; });
  const arrived = new Map(paths.map((p) => {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    return [p, { promise, resolve }];
  }));
  return {
    arm: () => paths.forEach((p) => armed.add(p)),
    arrived: (p) => arrived.get(p).promise,
    release: () => releaseAll(),
    async handler(route) {
      const p = pathOf(route.request());
      if (!armed.delete(p)) return route.continue();
      const url = new URL(route.request().url());
      if (whole.includes(p)) ['epoch', 'since'].forEach((name) => url.searchParams.delete(name));
      const response = await route.fetch({ url: url.href });
      const body = await response.json();
      arrived.get(p).resolve(body);
      await released;
      return route.fulfill({ response, json: body });
    },
  };
}

test('an older list or statistics answer that arrives late does not show a stopped task as running again', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: applying each refresh answer as it arrives, so a slow answer from before a stop puts the running card and count back on screen.
  const gw = await startGateway();
  const echo = await tcpEcho();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const task = await addTask(context, gw, 'late-answer', echo.port);
    assert.equal((await api(context, gw, '/api/task/start', { id: task.id })).success, true);

    const page = await context.newPage();
    page.setDefaultTimeout(ACTION_TIMEOUT);
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const requests = trackRequests(page);
    const refreshPaths = ['/api/tasks/view', '/api/stats'];
    const hold = answerHolder(refreshPaths, { whole: ['/api/tasks/view'] });
    await page.route((url) => refreshPaths.includes(url.pathname), (route) => hold.handler(route));
    // The 1-s refresh must not correct the screen on its own: timers run only when told.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(`${gw.url}/`);
    // The stop's "status" event is one of the newer refreshes, so the stream must be live.
    await waitForStatus(page, '实时推送');
    const card = page.locator(`.task-card[data-task-id="${task.id}"]`);
    await waitUntil(async () => (await card.locator('.status-badge').textContent()) === '● 运行中',
      { what: 'the running card' });
    await waitUntil(async () => (await page.locator('#statRunningTasks').textContent()) === '1',
      { what: 'one running task in the statistics' });

    // Only this one turn of the 1-s refresh is held.
    hold.arm();
    await page.clock.runFor(1000);
    const [oldTasks, oldStats] = await within(Promise.all([hold.arrived('/api/tasks/view'), hold.arrived('/api/stats')]),
      10000, 'the timer\'s list and statistics requests');
    assert.equal(oldTasks.data.tasks.find((t) => String(t.id) === String(task.id)).status, 'running', 'the held list answer is from before the stop');
    assert.equal(oldStats.data.runningCount, 1, 'the held statistics answer is from before the stop');
    const tasksBefore = requests.started('/api/tasks/view');
    const statsBefore = requests.started('/api/stats');

    await card.getByRole('button', { name: '⏹ 停止' }).click();
    // The stop's own refresh and the one of its "status" event, all answered and shown.
    await waitUntil(async () => requests.started('/api/tasks/view') >= tasksBefore + 2
        && requests.started('/api/stats') >= statsBefore + 1
        && requests.ended('/api/tasks/view') === requests.started('/api/tasks/view') - 1
        && requests.ended('/api/stats') === requests.started('/api/stats') - 1
        && (await card.locator('.status-badge').textContent()) === '○ 已停止'
        && (await page.locator('#statRunningTasks').textContent()) === '0',
      { timeout: 10000, what: 'the newer answers showing the task stopped' });

    const heldEnded = requests.ended('/api/tasks/view') + requests.ended('/api/stats');
    hold.release();
    await waitUntil(() => requests.ended('/api/tasks/view') + requests.ended('/api/stats') === heldEnded + 2,
      { what: 'the held answers to reach the page' });
    await sleep(SETTLE_MS);

    assert.equal(await card.locator('.status-badge').textContent(), '○ 已停止', 'the card went back to running');
    assert.equal(await card.getByRole('button', { name: '⏹ 停止' }).count(), 0, 'a stop button is back');
    assert.equal(await card.getByRole('button', { name: '▶ 启动' }).count(), 1);
    assert.equal(await page.locator('#countRunning').textContent(), '0');
    assert.equal(await page.locator('#statRunningTasks').textContent(), '0', 'the statistics went back to one running');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context?.close();
    await gw.stop();
    await echo.close();
  }
});

test('a full log load that comes back after pushed lines keeps them', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: a slow full log load that rebuilds the viewer from its older snapshot and wipes out the lines the stream pushed meanwhile; with the stream live nothing reloads them later.
  const gw = await startGateway();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const page = await context.newPage();
    page.setDefaultTimeout(ACTION_TIMEOUT);
    const requests = trackRequests(page);
    const hold = answerHolder(['/api/logs']);
    hold.arm();
    await page.route((url) => url.pathname === '/api/logs', (route) => hold.handler(route));
    await page.goto(`${gw.url}/`);
    const snapshot = await within(hold.arrived('/api/logs'), 15000, 'the first full log load');
    await waitForStatus(page, '实时推送');

    const name = `pushed-${process.pid}`;
    await addTask(context, gw, name, 9);
    await waitForLogLine(page, `✅ 添加任务: ${name}`);
    assert.ok(!snapshot.data.some((line) => line.includes(name)), 'the held snapshot is from before the line');

    hold.release();
    await waitUntil(() => requests.ended('/api/logs') === 1, { what: 'the held log load to reach the page' });
    await sleep(SETTLE_MS);
    const texts = await logTexts(page);
    assert.ok(texts.some((t) => t.includes(`✅ 添加任务: ${name}`)), 'the pushed line was wiped out');
    assert.ok(texts.length > 1, 'the loaded lines are there too');
    assert.equal(texts.filter((t) => t.includes(`✅ 添加任务: ${name}`)).length, 1, 'the pushed line shows once');
  } finally {
    await context?.close();
    await gw.stop();
  }
});
