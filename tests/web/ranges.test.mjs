// Port ranges in batch add: a range line makes its tasks with the ports paired, the count under
// the text area before anything is sent, the refusals with their line numbers, and a batch of
// 1,000 tasks, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import net from 'node:net';
import { after, before, beforeEach, test } from 'node:test';
import {
  answerTo, api, callModule, loggedInContext, openDashboard, recordRequests, removeAllTasks, shotPath, startBrowser, startGateway,
  tcpEcho, tcpExchange, toastAfter, waitForText, waitUntil,
} from './harness.mjs';

let gw;
let browser;
let context;
let echo;

before(async () => {
  gw = await startGateway();
  browser = await startBrowser();
  context = await loggedInContext(browser, gw);
  echo = await tcpEcho();
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  await echo?.close();
});

beforeEach(async () => {
  await removeAllTasks(context, gw);
});

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => {
      const socket = dgram.createSocket('udp4');
      socket.once('error', () => resolve(false));
      socket.bind(port, '0.0.0.0', () => socket.close(() => resolve(true)));
    }));
  });
}

// The first of `count` consecutive ports nothing listens on now, on TCP and UDP alike.
async function freeRange(count) {
  for (let attempt = 0; attempt < 50; ++attempt) {
    const first = 20000 + Math.floor(Math.random() * (40000 - count));
    let free = true;
    for (let port = first; free && port < first + count; ++port) free = await portIsFree(port);
    if (free) return first;
  }
  throw new Error(`no ${count} consecutive free ports found in 50 attempts`);
}

async function listedTasks() {
  const list = await api(context, gw, '/api/tasks');
  return (list.data || []).map((t) => ({ name: t.name, listenPort: t.listenPort, targetAddr: t.targetAddr }))
    .sort((a, b) => Number(a.listenPort) - Number(b.listenPort));
}

const sendBatch = (page) => page.click('#batchCreateButton');

// Catches range lines that make too few or too many tasks, ports paired out of order, a single
// target port not shared by the range, names without their port, and a count shown only after
// the batch went out.
test('a range line makes its tasks with paired ports and names', async () => {
  const page = await openDashboard(context, gw);
  try {
    await page.click('#modeSwitchBatch');
    const batches = recordRequests(page, '/api/task/batch');
    const paired = await freeRange(4);
    const shared = await freeRange(3);
    const targets = 40000 + Math.floor(Math.random() * 20000);
    await page.fill('#batchInput', [
      `pair|${paired}-${paired + 3}|127.0.0.1|${targets}-${targets + 3}`,
      '',
      `echo|${shared}-${shared + 2}|127.0.0.1|${echo.port}`,
    ].join('\n'));
    await waitForText(page.locator('#batchCount'), '将创建 7 个任务');
    assert.equal(batches.length, 0, 'the count is shown before anything is sent');
    await Promise.all([
      answerTo(page, '/api/task/batch'),
      toastAfter(page, () => sendBatch(page), '批量添加成功！已添加 7 个任务，已启动 7 个', 'success'),
    ]);
    const expected = [
      ...[0, 1, 2, 3].map((i) => ({ name: `pair-${paired + i}`, listenPort: String(paired + i), targetAddr: `127.0.0.1:${targets + i}` })),
      ...[0, 1, 2].map((i) => ({ name: `echo-${shared + i}`, listenPort: String(shared + i), targetAddr: `127.0.0.1:${echo.port}` })),
    ].sort((a, b) => Number(a.listenPort) - Number(b.listenPort));
    assert.deepEqual(await listedTasks(), expected);
    assert.equal(await page.inputValue('#batchInput'), '');
    assert.equal(await page.textContent('#batchCount'), '', 'the emptied text area shows no count');
    // Every port of the single-target range reaches that one target.
    for (let i = 0; i < 3; ++i) {
      const socket = await tcpExchange(shared + i, 64);
      socket.destroy();
    }
  } finally {
    await page.close();
  }
});

// Catches a second click that sends the batch again while the first is still under way (its
// ports then taken, the operator is shown a refusal for tasks that were in fact added), and a
// button that stays disabled after the batch.
test('a second click while a batch is under way sends nothing more', async () => {
  const page = await openDashboard(context, gw);
  try {
    await page.click('#modeSwitchBatch');
    const batches = recordRequests(page, '/api/task/batch');
    const first = await freeRange(3);
    await page.fill('#batchInput', `twice|${first}-${first + 2}|127.0.0.1|${echo.port}`);
    await waitForText(page.locator('#batchCount'), '将创建 3 个任务');
    await toastAfter(page, () => page.evaluate(() => {
      const button = document.getElementById('batchCreateButton');
      button.click();
      button.click();
    }), '批量添加成功！已添加 3 个任务，已启动 3 个', 'success');
    assert.equal(batches.length, 1, 'one batch request for two clicks');
    assert.equal((await listedTasks()).length, 3);
    await waitUntil(() => page.isEnabled('#batchCreateButton'), { what: 'the button enabled again' });
  } finally {
    await page.close();
  }
});

// Catches a refusal without its line number or with the wrong one, a bad range that is sent in
// part, and a count under the text area that disagrees with what the send would say.
test('bad ranges are refused with their line number and nothing is added', async () => {
  const page = await openDashboard(context, gw);
  try {
    await page.click('#modeSwitchBatch');
    const batches = recordRequests(page, '/api/task/batch');
    const ok = 'ok|30000|127.0.0.1|1';
    const cases = [
      [`${ok}\nr|10009-10000|127.0.0.1|1`, '第2行: 监听端口范围颠倒，应从小到大: 10009-10000'],
      [`${ok}\n\nu|10000-10009|127.0.0.1|20000-20004`, '第3行: 监听端口与目标端口的范围长度不同 (10 与 5)'],
      ['big|10000-11000|127.0.0.1|1', '第1行: 监听端口范围超过 1000 个端口: 10000-11000'],
      ['t|1-2|127.0.0.1|9-8', '第1行: 目标端口范围颠倒，应从小到大: 9-8'],
      [`${ok}\na|10000-10599|127.0.0.1|1\nb|20000-20399|127.0.0.1|1`, '第3行: 一次批量添加最多 1000 个任务'],
    ];
    for (const [text, message] of cases) {
      await page.fill('#batchInput', text);
      await waitForText(page.locator('#batchCount.batch-count-error'), message);
      await toastAfter(page, () => sendBatch(page), message, 'error');
    }
    assert.equal(batches.length, 0, 'a refused batch sends nothing');
    assert.deepEqual(await listedTasks(), []);
  } finally {
    await page.close();
  }
});

// Catches a batch of 1,000 tasks refused or cut short, and a page that freezes (or fetches the
// whole list for every event) while the batch is added and its tasks started.
test('a batch of 1,000 tasks goes through and the page stays responsive', async () => {
  const page = await openDashboard(context, gw);
  try {
    await page.click('#modeSwitchBatch');
    const first = await freeRange(1000);
    await page.fill('#batchInput', `bulk|${first}-${first + 999}|127.0.0.1|${echo.port}`);
    await waitForText(page.locator('#batchCount'), '将创建 1000 个任务');
    const lists = recordRequests(page, '/api/tasks/view');
    // The body is read at once: the starts that follow push it out of the browser's cache.
    const answer = answerTo(page, '/api/task/batch', 60000).then((response) => response.json());
    const sent = Date.now();
    const done = toastAfter(page, () => sendBatch(page), /^批量添加成功！已添加 1000 个任务，已启动 \d+ 个$/, 'success', 120000);
    // While the tasks are added and started, the page still answers within a frame or two.
    let slowest = 0;
    let settled = false;
    done.then(() => { settled = true; }, () => { settled = true; });
    for (let probe = 0; probe < 200 && !settled; ++probe) {
      const started = Date.now();
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      slowest = Math.max(slowest, Date.now() - started);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal((await answer).data.added.length, 1000);
    await done;
    console.log(`1,000 tasks added and started in ${Date.now() - sent} ms; the slowest frame took ${slowest} ms`);
    assert.ok(slowest < 1000, `the page took ${slowest} ms to draw a frame during the batch`);
    // 2,000 task events (an add and a start each) came in; one list request apiece would be as many.
    assert.ok(lists.length < 1000, `${lists.length} list requests during the batch`);
    const tasks = await listedTasks();
    assert.equal(tasks.length, 1000);
    assert.deepEqual(tasks.at(-1), { name: `bulk-${first + 999}`, listenPort: String(first + 999), targetAddr: `127.0.0.1:${echo.port}` });
    // The list holds all 1,000 (its cards come into the page as they scroll into view).
    await waitForText(page.locator('#countAll'), '1000', 30000);
    assert.equal((await callModule(page, 'task_model.js', 'heldCounts')).all, 1000);
  } finally {
    await page.close();
  }
});

// Catches a count that overflows or wraps badly on a phone-sized screen.
test('the batch area with its count at 375 px', async () => {
  const narrowContext = await loggedInContext(browser, gw, { viewport: { width: 375, height: 800 } });
  const page = await openDashboard(narrowContext, gw);
  try {
    await page.click('#modeSwitchBatch');
    await page.fill('#batchInput', 'game|10000-10009|10.0.0.5|20000-20009\nweb|8080|10.0.0.5|80');
    await waitForText(page.locator('#batchCount'), '将创建 11 个任务');
    await page.locator('#batchAddContainer').screenshot({ path: shotPath('dashboard-ranges-batch-narrow.png'), animations: 'disabled' });
    assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 375);
    await page.fill('#batchInput', 'game|10000-10009|10.0.0.5|20000-20004');
    await waitForText(page.locator('#batchCount.batch-count-error'), '第1行: 监听端口与目标端口的范围长度不同 (10 与 5)');
    await page.locator('#batchAddContainer').screenshot({ path: shotPath('dashboard-ranges-batch-refused-narrow.png'), animations: 'disabled' });
    assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 375);
  } finally {
    await page.close();
    await narrowContext.close();
  }
});
