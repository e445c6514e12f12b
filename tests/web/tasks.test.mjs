// The dashboard's task list, forms and actions, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import net from 'node:net';
import { after, before, beforeEach, test } from 'node:test';
import {
  addTaskThroughApi, answerTo, api, callModule, freePort, loggedInContext, openDashboard, recordRequests, refreshApplied,
  removeAllTasks, shotPath, sleep, startBrowser, startGateway, taskCard as card, tcpEcho, tcpExchange, toastAfter, udpEcho,
  waitForText, waitUntil,
} from './harness.mjs';

let gw;
let browser;
let context;
let echo;
let udp;

before(async () => {
  gw = await startGateway();
  browser = await startBrowser();
  context = await loggedInContext(browser, gw);
  echo = await tcpEcho();
  udp = await udpEcho(echo.port);
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  await echo?.close();
  await udp?.close();
});

beforeEach(async () => {
  await removeAllTasks(context, gw);
});

async function textOf(locator) {
  return (await locator.textContent()).trim();
}

function addViaApi(name, listenPort, targetAddr, start = false) {
  return addTaskThroughApi(context, gw, { name, listenPort: String(listenPort), targetAddr }, start);
}

// Waits until the page has put a statistics answer on screen. Its markup holds placeholder
// figures ("100,000", "不限速") that a test must not take for an answer.
async function statsApplied(page) {
  await refreshApplied(page, 'stats');
}

async function fillForm(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
}

// Clicks "创建转发" and waits until the page has finished that add: the answers to its add and
// start requests and the success message they lead to. The page empties the form once the add is
// answered, so typing the next step's fields any earlier would have them wiped.
async function addFromForm(page) {
  const [added, started] = await Promise.all([
    answerTo(page, '/api/task/add'),
    answerTo(page, '/api/task/start'),
    toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
  ]);
  return { added, started };
}

// Catches a form that sends the wrong name or target, a card that is rebuilt on every
// refresh (losing selection), and counters that do not move with real traffic.
test('add from the form, then relay TCP and UDP through the new task', async () => {
  const page = await openDashboard(context, gw);
  try {
    // An empty list reads the same under every filter, with all counts at 0 and no batch buttons.
    for (const filter of ['filterRunning', 'filterStopped', 'filterAll']) {
      await page.click(`#${filter}`);
      assert.equal(await textOf(page.locator('#taskList .empty-text')), '还没有任务，请添加第一个转发任务');
    }
    for (const id of ['countAll', 'countRunning', 'countStopped']) assert.equal(await textOf(page.locator(`#${id}`)), '0');
    assert.equal(await page.locator('#batchStartBtn').isVisible(), false);

    const adds = recordRequests(page, '/api/task/add');
    await fillForm(page, { listenPort: ' 1 ', targetIP: '', targetPort: '' });
    await toastAfter(page, () => page.click('text=创建转发'), '请填写完整信息', 'error');
    assert.equal(adds.length, 0, 'an incomplete form sends nothing');

    const port = await freePort();
    // Text after a "/" in the address is dropped, for the target and for the generated name.
    await fillForm(page, { taskName: '', listenPort: String(port), targetIP: '127.0.0.1/24 office', targetPort: String(echo.port) });
    const first = await addFromForm(page);
    assert.equal(adds.length, 1);
    assert.equal(first.added.request(), adds[0]);
    assert.deepEqual(JSON.parse(adds[0].postData()), {
      name: `转发_${port}_到_127.0.0.1_${echo.port}`, listenPort: String(port), targetAddr: `127.0.0.1:${echo.port}`,
    });
    for (const id of ['taskName', 'listenPort', 'targetIP', 'targetPort']) assert.equal(await page.inputValue(`#${id}`), '');

    const taskCard = card(page, `转发_${port}_到_127.0.0.1_${echo.port}`);
    await taskCard.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    assert.match(await textOf(taskCard.locator('.info-item.full').first()), new RegExp(`^监听地址:.*:${port}$`));
    await taskCard.click({ position: { x: 5, y: 5 } });
    await page.evaluate(() => { document.querySelector('.task-card').dataset.marker = 'kept'; });

    const client = await tcpExchange(port, 5000);
    const datagrams = dgram.createSocket('udp4');
    try {
      await new Promise((resolve) => datagrams.send(Buffer.from('ping'), port, '127.0.0.1', resolve));
      await waitForText(taskCard.locator('.task-stat-label').first(), '总连接 (TCP:1 UDP:1)');
      await waitForText(taskCard.locator('.task-stat-value').nth(1), '4.89 KB');
      assert.equal(await textOf(taskCard.locator('.task-stat-value').first()), '2');
      await waitForText(taskCard.locator('.task-stat-value').nth(2), '4.89 KB');  // 5000 + "ping"
      assert.match(await textOf(taskCard.locator('.info-item', { hasText: '运行:' })), /^运行:\d\d:\d\d:\d\d$/);
      // Counters moved without a rebuild: same node, still selected.
      assert.equal(await taskCard.getAttribute('data-marker'), 'kept');
      assert.match(await taskCard.getAttribute('class'), /\bselected\b/);
    } finally {
      client.destroy();
      datagrams.close();
    }

    // IPv6 literals get brackets; an address already in brackets goes unchanged.
    for (const typed of ['::1', '[::1]']) {
      const p = await freePort();
      await fillForm(page, { taskName: `v6 ${typed}`, listenPort: String(p), targetIP: typed, targetPort: '9000' });
      const { added } = await addFromForm(page);
      assert.deepEqual(added.request().postDataJSON(), { name: `v6 ${typed}`, listenPort: String(p), targetAddr: '[::1]:9000' });
      assert.equal(adds.at(-1), added.request(), 'one add per click');
      for (const id of ['taskName', 'listenPort', 'targetIP', 'targetPort']) assert.equal(await page.inputValue(`#${id}`), '');
    }

    // A port that a task already holds is refused with the server's words.
    await fillForm(page, { taskName: 'dup', listenPort: String(port), targetIP: '127.0.0.1', targetPort: '1' });
    const [refusedAnswer, refusal] = await Promise.all([
      answerTo(page, '/api/task/add'),
      toastAfter(page, () => page.click('text=创建转发'), /^添加失败: /, 'error'),
    ]);
    assert.deepEqual(refusedAnswer.request().postDataJSON(), { name: 'dup', listenPort: String(port), targetAddr: '127.0.0.1:1' });
    const refused = await refusedAnswer.json();
    assert.equal(refused.success, false);
    assert.match(await refusal.textContent(), /^添加失败: .+/);
    assert.equal(await refusal.textContent(), `添加失败: ${refused.message}`);
  } finally {
    await page.close();
  }
});

// Catches a batch that is half-sent after a malformed line, blank lines taken as tasks,
// and success counts that include refused or unstarted lines.
test('batch add', async () => {
  const page = await openDashboard(context, gw);
  try {
    await page.click('#modeSwitchBatch');
    assert.equal(await page.locator('#batchAddContainer').isVisible(), true);
    assert.equal(await page.locator('#singleAddContainer').isVisible(), false);
    const batches = recordRequests(page, '/api/task/batch');

    const sendBatch = () => page.click('text=批量创建转发');
    await toastAfter(page, sendBatch, '请输入批量配置', 'error');
    for (const bad of ['a|1|127.0.0.1|2\nb|3|127.0.0.1', 'a|1|127.0.0.1|2|1|1|2027-01-01|extra']) {
      await page.fill('#batchInput', bad);
      await toastAfter(page, sendBatch, '格式错误，每行应为: 名称|监听端口|目标IP|目标端口', 'error');
    }
    // A fifth field is the optional quota: one that names no amount refuses the line.
    await page.fill('#batchInput', 'a|1|127.0.0.1|2|extra');
    await toastAfter(page, sendBatch, '第1行: 流量配额无效: extra', 'error');
    assert.equal(batches.length, 0, 'a malformed batch sends nothing');

    const [p1, p2] = [await freePort(), await freePort()];
    await page.fill('#batchInput', `\n web | ${p1} | 127.0.0.1 | ${echo.port}\n\n   \n#ssh|${p2}|::1|22\n`);
    await Promise.all([
      answerTo(page, '/api/task/batch'),
      toastAfter(page, sendBatch, '批量添加成功！已添加 2 个任务，已启动 2 个', 'success'),
    ]);
    assert.equal(batches.length, 1);
    assert.deepEqual(JSON.parse(batches[0].postData()).tasks, [
      { name: 'web', listenPort: String(p1), targetAddr: `127.0.0.1:${echo.port}` },
      { name: '#ssh', listenPort: String(p2), targetAddr: '[::1]:22' },
    ]);
    assert.equal(await page.inputValue('#batchInput'), '');
    await card(page, '#ssh').locator('.status-badge', { hasText: '● 运行中' }).waitFor();

    // Every line refused by the server (ports taken, a field empty) still reports the counts.
    await page.fill('#batchInput', `again|${p1}|127.0.0.1|1\n|${await freePort()}|127.0.0.1|1`);
    await Promise.all([
      answerTo(page, '/api/task/batch'),
      toastAfter(page, sendBatch, '批量添加成功！已添加 0 个任务，已启动 0 个', 'success'),
    ]);
    assert.equal(batches.length, 2);
  } finally {
    await page.close();
  }
});

// Catches a wrong split of "host:port" when editing, lost brackets on save, a double
// update from two quick clicks, and a running task deleted from the page.
test('edit and delete', async () => {
  const port = await freePort();
  const id = await addViaApi('six', port, '[::1]:9000');
  const page = await openDashboard(context, gw);
  try {
    const cases = [
      ['127.0.0.1:8080', { address: '127.0.0.1', port: '8080' }],
      ['[2001:db8::1]:53', { address: '2001:db8::1', port: '53' }],
      ['host.example', { address: 'host.example', port: '' }],
      ['a:b:c', { address: 'a:b', port: 'c' }],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(await callModule(page, 'format.js', 'splitTargetAddr', text), expected, text);
    }

    const six = card(page, 'six');
    await six.locator('text=✏️ 编辑').click();
    assert.equal(await page.locator('#editModal').isVisible(), true);
    assert.equal(await page.inputValue('#editTaskId'), id);
    assert.equal(await page.inputValue('#editTargetIP'), '::1');
    assert.equal(await page.inputValue('#editTargetPort'), '9000');
    assert.equal(await page.inputValue('#editListenPort'), String(port));

    // Clicks inside the box keep it open; the dark area around it closes it.
    await page.click('#editModal .modal-content h3');
    assert.equal(await page.locator('#editModal').isVisible(), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#editModal').isVisible(), false);

    await six.locator('text=✏️ 编辑').click();
    const updates = recordRequests(page, '/api/task/update');
    await page.fill('#editTaskName', '');
    await toastAfter(page, () => page.click('text=💾 保存'), '请填写完整信息', 'error');
    assert.equal(updates.length, 0);

    await page.fill('#editTaskName', 'six renamed');
    // Hold the answer so that the second click lands while the first save is under way.
    await page.route('**/api/task/update', async (route) => { await sleep(400); await route.continue(); });
    await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.evaluate(() => {
        const save = Array.from(document.querySelectorAll('#editModal button')).find((b) => b.textContent.includes('保存'));
        save.click();
        save.click();
      }), '任务更新成功', 'success'),
    ]);
    assert.equal(updates.length, 1, 'two quick clicks send one update');
    assert.deepEqual(JSON.parse(updates[0].postData()), { id, name: 'six renamed', listenPort: String(port), targetAddr: '[::1]:9000' });
    assert.equal(await page.locator('#editModal').isVisible(), false);
    await card(page, 'six renamed').waitFor();

    // A running task cannot be deleted from the page: no question, no request.
    await api(context, gw, '/api/task/start', { id });
    const renamed = card(page, 'six renamed');
    await renamed.locator('text=⏹ 停止').waitFor();
    const deletes = recordRequests(page, '/api/task/delete');
    let asked = 0;
    page.on('dialog', (dialog) => { asked++; dialog.dismiss(); });
    await toastAfter(page, () => renamed.locator('text=🗑 删除').click(), '请先停止转发任务再删除！', 'error');
    assert.equal(asked, 0);
    assert.equal(deletes.length, 0);

    // Editing a running task stops it; the server says so.
    await renamed.locator('text=✏️ 编辑').click();
    await page.unroute('**/api/task/update');
    await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('text=💾 保存'), '任务更新成功，任务已停止，请手动启动', 'success'),
    ]);
    assert.equal(updates.length, 2);
    await renamed.locator('text=▶ 启动').waitFor();

    // Declining the question sends nothing; accepting deletes.
    page.removeAllListeners('dialog');
    const questions = [];
    page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
    await renamed.locator('text=🗑 删除').click();
    await waitUntil(() => questions.length === 1, { what: 'the delete question' });
    assert.equal(questions[0], '确定要删除这个转发任务吗？此操作不可恢复！');
    assert.equal(deletes.length, 0);
    page.once('dialog', (dialog) => dialog.accept());
    await Promise.all([
      answerTo(page, '/api/task/delete'),
      toastAfter(page, () => renamed.locator('text=🗑 删除').click(), '转发任务已删除', 'success'),
    ]);
    assert.equal(deletes.length, 1);
    await page.locator('#taskList .empty-text', { hasText: '还没有任务，请添加第一个转发任务' }).waitFor();
  } finally {
    await page.close();
  }
});

// Catches wrong filter counts (errors are "stopped"), wrong sort order, select-all that skips
// hidden cards, and batch actions that lose their confirmation or count failures as successes.
test('filters, selection and batch actions, with screenshots', async () => {
  // A port held on TCP and UDP by another program: the task's start fails on both, an error.
  const blocker = net.createServer();
  const blockerUdp = dgram.createSocket('udp4');
  const blocked = await freePort();
  await new Promise((resolve) => blocker.listen(blocked, '0.0.0.0', resolve));
  await new Promise((resolve) => blockerUdp.bind(blocked, '0.0.0.0', resolve));
  const page = await openDashboard(context, gw);
  try {
    // Created last, so only the running-first rule puts it at the top.
    await addViaApi('stopped db', await freePort(), '127.0.0.1:3306');
    const broken = await addViaApi('broken', blocked, '127.0.0.1:80');
    const start = await api(context, gw, '/api/task/start', { id: broken });
    assert.equal(start.success, false);
    const runningPort = await freePort();
    await addViaApi('running web', runningPort, `127.0.0.1:${echo.port}`, true);

    const runningCard = card(page, 'running web');
    await runningCard.waitFor();
    const client = await tcpExchange(runningPort, 300000);
    try {
      await waitForText(runningCard.locator('.task-stat-value').nth(1), '292.97 KB');
      const brokenCard = card(page, 'broken');
      await brokenCard.waitFor();
      assert.equal(await textOf(brokenCard.locator('.status-badge')), '● 错误');
      assert.match(await textOf(brokenCard.locator('.task-error')), /^⚠ .+/);
      assert.equal(await brokenCard.locator('text=▶ 启动').count(), 1);
      assert.equal(await textOf(card(page, 'stopped db').locator('.status-badge')), '○ 已停止');
      assert.deepEqual(await page.locator('.task-card .task-name').allTextContents(), ['running web', 'stopped db', 'broken']);
      assert.deepEqual(
        [await textOf(page.locator('#countAll')), await textOf(page.locator('#countRunning')), await textOf(page.locator('#countStopped'))],
        ['3', '1', '2']);
      await page.locator('#statTotalTasks', { hasText: /^3$/ }).waitFor();
      await page.screenshot({ path: shotPath('dashboard-tasks.png'), fullPage: true });
    } finally {
      client.destroy();
    }

    await page.click('#filterRunning');
    assert.deepEqual(await page.locator('.task-card:visible .task-name').allTextContents(), ['running web']);
    await page.click('#filterStopped');
    assert.equal(await page.locator('.task-card:visible').count(), 2);
    assert.match(await page.locator('#filterStopped').getAttribute('class'), /\bactive\b/);

    // Select-all under a filter takes the hidden cards too.
    await page.click('#selectAllBtn');
    assert.equal(await page.locator('.task-card.selected').count(), 3);
    assert.equal(await textOf(page.locator('#selectAllBtn')), '☐ 取消全选');
    for (const id of ['batchStartBtn', 'batchStopBtn', 'batchDeleteBtn']) assert.equal(await page.locator(`#${id}`).isVisible(), true);

    const questions = [];
    page.on('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
    const deletes = recordRequests(page, '/api/task/delete');
    await toastAfter(page, () => page.click('#batchDeleteBtn'), '有 1 个转发任务正在运行，请先停止再删除！', 'error');
    assert.equal(deletes.length, 0);
    assert.equal(questions.length, 0);

    // The already running task and the blocked port fail; only the stopped one counts.
    await toastAfter(page, () => page.click('#batchStartBtn'), '成功启动 1 个转发任务', 'success');
    assert.equal(questions.shift(), '确定要启动 3 个转发任务吗？');
    await page.click('#filterAll');
    await waitUntil(async () => (await textOf(page.locator('#countRunning'))) === '2', { what: 'two running' });
    await page.click('#filterStopped');
    assert.equal(await page.locator('#taskList .empty-state').count(), 0);
    assert.equal(await page.locator('.task-card:visible').count(), 1);

    await toastAfter(page, () => page.click('#batchStopBtn'), '成功停止 2 个转发任务', 'success');
    assert.equal(questions.shift(), '确定要停止 3 个转发任务吗？');
    await page.click('#filterRunning');
    await page.locator('#taskList .empty-text', { hasText: '没有运行中的任务' }).waitFor();

    await toastAfter(page, () => page.click('#batchDeleteBtn'), '成功删除 3 个转发任务', 'success');
    assert.equal(questions.shift(), '确定要删除 3 个转发任务吗？此操作不可恢复！');
    await page.locator('#taskList .empty-text', { hasText: '还没有任务，请添加第一个转发任务' }).waitFor();
    assert.equal(await page.locator('#batchDeleteBtn').isVisible(), false);
    assert.equal(await textOf(page.locator('#selectAllBtn')), '☑ 全选');
  } finally {
    await page.close();
    await new Promise((resolve) => blocker.close(resolve));
    blockerUdp.close();
  }
});

// Catches server text put on the page as markup.
test('markup in a task name and an error is shown as text', async () => {
  const markup = '<img src=x onerror="window.__pwned=1">';
  await addViaApi(markup, await freePort(), '127.0.0.1:1');
  const page = await openDashboard(context, gw);
  try {
    const name = page.locator('.task-card .task-name').first();
    assert.equal(await name.textContent(), markup);
    assert.equal(await page.locator('#taskList img, #logs img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await page.close();
  }
});

// Catches a layout that overflows a phone's width.
test('narrow window and edit dialog screenshots', async () => {
  await addViaApi('phone view', await freePort(), '127.0.0.1:8080', true);
  const narrow = await context.newPage();
  try {
    await narrow.setViewportSize({ width: 375, height: 800 });
    await narrow.goto(`${gw.url}/`);
    await card(narrow, 'phone view').waitFor();
    const width = await narrow.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 375, `page is ${width} px wide in a 375 px window`);
    await narrow.screenshot({ path: shotPath('dashboard-narrow.png'), fullPage: true });
    await card(narrow, 'phone view').scrollIntoViewIfNeeded();
    await narrow.screenshot({ path: shotPath('dashboard-narrow-card.png') });
    await card(narrow, 'phone view').locator('text=✏️ 编辑').click();
    await narrow.setViewportSize({ width: 1400, height: 1000 });
    await narrow.screenshot({ path: shotPath('dashboard-edit.png') });
  } finally {
    await narrow.close();
  }
});

// Catches byte and uptime texts off by a unit or a wrap, and statistics tiles that show the
// raw settings instead of "不限速" / a grouped default.
test('formats and statistics tiles', async () => {
  // A limit well below what any open-file limit allows, so the figure in force is the one set.
  const limited = await startGateway({ env: { PORT_FWD_RATE_LIMIT: '1048576', PORT_FWD_GLOBAL_MAX_CONNS: '5000' } });
  const limitedContext = await loggedInContext(browser, limited);
  try {
    const page = await openDashboard(limitedContext, limited);
    const bytes = [
      [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1536, '1.50 KB'],
      [1024 ** 2 - 1, '1024.00 KB'], [1024 ** 2, '1.00 MB'], [1024 ** 4, '1.00 TB'], [1024 ** 6, '1.00 EB'],
    ];
    for (const [value, text] of bytes) assert.equal(await callModule(page, 'format.js', 'formatBytes', value), text, String(value));

    const now = Date.now();
    const uptimes = [
      [undefined, '00:00:00'],
      ['', '00:00:00'],
      [new Date(now - ((27 * 60 + 3) * 60 + 9) * 1000 - 300).toISOString(), '27:03:09'],
      // Nine fractional digits and a zone offset, as the server writes them.
      [new Date(now - 65000).toISOString().replace('Z', '123456+00:00').replace(/\.(\d{3})/, '.$1'), '00:01:05'],
      [new Date(now + 60000).toISOString(), '00:00:00'],  // the browser's clock behind the server's
    ];
    for (const [start, text] of uptimes) assert.equal(await callModule(page, 'format.js', 'formatUptime', start), text, String(start));

    await waitForText(page.locator('#statRateLimit'), '1.00 MB/s');
    await waitForText(page.locator('#statMaxConns'), '5,000');
    await page.close();

    // The server reports the limit in force (never 0 now); an answer of 0 still reads 100,000.
    // The page's own markup reads 100,000 before any answer, so the check waits for one applied.
    const zeroPage = await limitedContext.newPage();
    let zeroAnswers = 0;
    await zeroPage.route('**/api/stats', async (route) => {
      const answer = await (await route.fetch()).json();
      answer.data.maxConns = 0;
      zeroAnswers++;
      await route.fulfill({ json: answer });
    });
    await zeroPage.goto(limited.url + '/');
    await statsApplied(zeroPage);
    assert.ok(zeroAnswers > 0, 'the statistics answer came through the rewrite');
    await waitForText(zeroPage.locator('#statMaxConns'), '100,000');
    await zeroPage.close();

    const unlimited = await openDashboard(context, gw);
    // "不限速" is also what the markup reads before any answer.
    await statsApplied(unlimited);
    const inForce = (await api(context, gw, '/api/stats')).data.maxConns;
    await waitForText(unlimited.locator('#statRateLimit'), '不限速');
    await waitForText(unlimited.locator('#statMaxConns'), inForce.toLocaleString('en-US'));
    await unlimited.close();
  } finally {
    await limitedContext.close();
    await limited.stop();
  }
});

// Catches a health line frozen at the state the card was built with: the probes change it
// while the task runs, and nothing else on the card changes then, so no rebuild would fix it.
test('the health line follows the probes without a rebuild', async () => {
  const probed = await startGateway({ env: { HEALTH_CHECK_INTERVAL: '300ms' } });
  const probedContext = await loggedInContext(browser, probed);
  const targetPort = await freePort();
  const target = net.createServer((s) => s.destroy());
  try {
    const added = await api(probedContext, probed, '/api/task/add',
      { name: 'probed', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${targetPort}` });
    assert.ok((await api(probedContext, probed, '/api/task/start', { id: added.data.id })).success);
    const page = await openDashboard(probedContext, probed);
    const health = card(page, 'probed').locator('.info-item', { hasText: '健康:' });
    await waitForText(health, '健康:❤️ 异常');
    assert.equal(await health.locator('span').last().evaluate((e) => getComputedStyle(e).color), 'rgb(255, 71, 87)');
    await page.evaluate(() => { document.querySelector('.task-card').dataset.marker = 'kept'; });

    await new Promise((resolve) => target.listen(targetPort, '127.0.0.1', resolve));
    await waitForText(health, '健康:💚 健康');
    assert.equal(await health.locator('span').last().evaluate((e) => getComputedStyle(e).color), 'rgb(0, 255, 159)');
    assert.equal(await card(page, 'probed').getAttribute('data-marker'), 'kept');
    await page.close();
  } finally {
    await probedContext.close();
    await probed.stop();
    await new Promise((resolve) => target.close(resolve));
  }
});
