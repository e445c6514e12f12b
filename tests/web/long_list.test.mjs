// The dashboard with 2,000 tasks: only the cards near the viewport in the page, scrolling that
// reaches every card, a search, and card and batch actions, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerTo, api, callModule, freePort, loggedInContext, openDashboard, pathOf, shotPath, startBrowser, startGateway,
  taskCard, tcpEcho, toastAfter, waitForText, waitUntil,
} from './harness.mjs';

const TASKS = 2000;
// Tasks named "alpha ..." are the ones the flow starts, so they get ports free now.
const ALPHAS = 12;

let gw;
let browser;
let context;
let echo;
let names;

before(async () => {
  echo = await tcpEcho();
  const tasks = [];
  const alphaAt = new Set(Array.from({ length: ALPHAS }, (_, k) => 7 + k * 163));
  for (let i = 0; i < TASKS; ++i) {
    const n = String(i + 1).padStart(4, '0');
    const alpha = alphaAt.has(i);
    // Stopped tasks bind nothing: ports below the ephemeral range, one each, do for them.
    const listenPort = alpha ? await freePort() : 20000 + i;
    tasks.push({ id: `long${n}`, name: `${alpha ? 'alpha' : 'service'} ${n}`, listenPort: String(listenPort), targetAddr: `127.0.0.1:${echo.port}` });
  }
  names = tasks.map((t) => t.name);
  gw = await startGateway({ tasks });
  browser = await startBrowser();
  context = await loggedInContext(browser, gw);
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  await echo?.close();
});

async function runningNames() {
  return (await api(context, gw, '/api/tasks')).data.filter((t) => t.status === 'running').map((t) => t.name).sort();
}

// Scrolls down a screen at a time until `name`'s card is in the page; bounded in steps.
async function scrollToCard(page, name) {
  const card = taskCard(page, name);
  for (let step = 0; step < 400 && (await card.count()) === 0; ++step) {
    await page.mouse.wheel(0, 2000);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }
  await card.waitFor({ timeout: 5000 });
  return card;
}

// Catches a list that puts every card into the page (the tab then stalls at 10,000), a scroll
// height that ends before the last card, cards that lose their actions or selection when scrolled
// in, a select-all that misses the tasks out of view or takes those the search hides, and a
// traffic refresh that still asks for every task.
test('2,000 tasks: scroll to the last card, search, start and stop one, select all, batch stop', async () => {
  const page = await openDashboard(context, gw);
  const questions = [];
  page.on('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
  try {
    await waitForText(page.locator('#countAll'), String(TASKS));
    const inPage = await page.locator('#taskList .task-card').count();
    assert.ok(inPage > 0 && inPage < 200, `${inPage} cards in the page`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) > 100000, 'the page is as long as the whole list');

    // The traffic totals ask for the cards in the page only.
    const [traffic] = await Promise.all([
      page.waitForRequest((r) => pathOf(r) === '/api/traffic/totals' && new URL(r.url()).searchParams.has('ids'), { timeout: 10000 }),
      callModule(page, 'traffic.js', 'updateTraffic'),
    ]);
    const asked = new URL(traffic.url()).searchParams.get('ids').split(',');
    assert.ok(asked.length === inPage && asked.includes('long0001'), `traffic asked for ${asked.length} tasks`);

    // The last card is reached by scrolling, with its actions working.
    const last = await scrollToCard(page, names.at(-1));
    assert.ok(await page.locator('#taskList .task-card').count() < 200);
    await page.screenshot({ path: shotPath('long-list-scrolled.png') });
    await last.getByText('✏️ 编辑').click();
    assert.equal(await page.inputValue('#editTaskName'), names.at(-1));
    await page.click('#editCancelButton');
    await last.click({ position: { x: 5, y: 5 } });
    assert.match(await last.getAttribute('class'), /\bselected\b/);
    // With one card selected, the button clears the selection.
    await page.click('#selectAllBtn');
    await waitForText(page.locator('#selectAllBtn'), '☑ 全选');

    // Start one alpha task from its card and stop it again.
    const alpha = names.find((n) => n.startsWith('alpha'));
    await Promise.all([answerTo(page, '/api/tasks/view'), page.fill('#taskSearch', alpha)]);
    await waitForText(page.locator('#countAll'), '1');
    await toastAfter(page, () => taskCard(page, alpha).getByText('▶ 启动').click(), '任务启动成功！', 'success');
    await taskCard(page, alpha).locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await toastAfter(page, () => taskCard(page, alpha).getByText('⏹ 停止').click(), '任务已停止', 'success');
    await taskCard(page, alpha).locator('.status-badge', { hasText: '○ 已停止' }).waitFor();

    // Under a search for every alpha task, select-all and the batches take those only.
    await page.fill('#taskSearch', 'alpha');
    await waitForText(page.locator('#countAll'), String(ALPHAS));
    await page.screenshot({ path: shotPath('long-list-search.png') });
    await page.click('#selectAllBtn');
    await waitForText(page.locator('#selectAllBtn'), '☐ 取消全选');
    await toastAfter(page, () => page.click('#batchStartBtn'), `成功启动 ${ALPHAS} 个转发任务`, 'success', 30000);
    assert.equal(questions.shift(), `确定要启动 ${ALPHAS} 个转发任务吗？`);
    const alphas = names.filter((n) => n.startsWith('alpha')).sort();
    assert.deepEqual(await runningNames(), alphas);
    await waitForText(page.locator('#countRunning'), String(ALPHAS));
    await toastAfter(page, () => page.click('#batchStopBtn'), `成功停止 ${ALPHAS} 个转发任务`, 'success', 30000);
    assert.equal(questions.shift(), `确定要停止 ${ALPHAS} 个转发任务吗？`);
    assert.deepEqual(await runningNames(), []);
    await waitForText(page.locator('#countRunning'), '0');

    // Without the search, select-all takes all 2,000, the ones out of view included.
    await page.fill('#taskSearch', '');
    await waitForText(page.locator('#countAll'), String(TASKS));
    // The alpha tasks are still selected: the first click clears them, the second takes all.
    await page.click('#selectAllBtn');
    await page.click('#selectAllBtn');
    assert.equal((await callModule(page, 'cards.js', 'selectedTaskIds')).length, TASKS);
  } finally {
    await page.close();
  }
});
