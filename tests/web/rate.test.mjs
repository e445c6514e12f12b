// A task's own rate limit in the dashboard: the add form's advanced options, the edit dialog and
// the card's line, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import {
  answerTo, api, freePort, listedTask, loggedInContext, openDashboard, removeAllTasks, shotPath, startBrowser,
  startGateway, taskCard as card, tcpEcho, toastAfter, waitForText,
} from './harness.mjs';

const MiB = 1024 ** 2;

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

const listed = (name) => listedTask(context, gw, name);

// Catches a rate that never reaches the request (or reaches it in the wrong unit), a card that
// does not show it, an edit dialog that shows or sends another rate than the task's, an edit of
// the rate alone that stops the running task, and a removed rate still shown.
test('rate in the add form, on the card and in the edit dialog', async () => {
  const page = await openDashboard(context, gw);
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(echo.port));
    await page.fill('#taskName', 'paced');
    await page.fill('#rateAmount', '1.5');
    await page.selectOption('#rateUnit', 'MB');
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    assert.equal(JSON.parse(added.request().postData()).rateLimit, 1.5 * MiB);
    assert.equal(await page.inputValue('#rateAmount'), '');

    const paced = card(page, 'paced');
    await paced.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await waitForText(paced.locator('.rate-value'), '1.50 MB/s');

    await paced.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editRateAmount'), '1.5');
    assert.equal(await page.inputValue('#editRateUnit'), 'MB');
    await page.fill('#editRateAmount', '512');
    await page.selectOption('#editRateUnit', 'KB');
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(edited.request().postData()).rateLimit, 512 * 1024);
    const now = await listed('paced');
    assert.equal(now.status, 'running');
    assert.equal(now.rateLimit, 512 * 1024);
    await waitForText(paced.locator('.rate-value'), '512.00 KB/s');

    // An edit that leaves the rate alone sends no rate; an emptied input removes it.
    await paced.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editRateAmount'), '512');
    assert.equal(await page.inputValue('#editRateUnit'), 'KB');
    await page.fill('#editTaskName', 'paced2');
    const [renamed] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功，任务已停止，请手动启动', 'success'),
    ]);
    assert.equal('rateLimit' in JSON.parse(renamed.request().postData()), false);
    const renamedCard = card(page, 'paced2');
    await renamedCard.locator('text=✏️ 编辑').click();
    await page.fill('#editRateAmount', '');
    await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal((await listed('paced2')).rateLimit, 0);
    await renamedCard.locator('.rate-line').waitFor({ state: 'detached' });

    // A rate the form cannot read is refused before any request.
    await renamedCard.locator('text=✏️ 编辑').click();
    await page.fill('#editRateAmount', '-1');
    await toastAfter(page, () => page.click('#editSaveButton'), '速率限制无效', 'error');
    await page.click('#editCancelButton');
  } finally {
    await page.close();
  }
});

// Catches an add form or a card whose rate line breaks out of a phone's screen.
test('the rate at 375 px', async () => {
  const narrow = await loggedInContext(browser, gw, { viewport: { width: 375, height: 812 } });
  const page = await openDashboard(narrow, gw);
  try {
    const port = await freePort();
    await api(narrow, gw, '/api/task/add', {
      name: 'narrow', listenPort: String(port), targetAddr: `127.0.0.1:${echo.port}`, rateLimit: 2 * MiB,
    });
    const line = card(page, 'narrow').locator('.rate-line');
    await waitForText(line.locator('.rate-value'), '2.00 MB/s');
    await page.click('#advancedOptions summary');
    await page.locator('#rateAmount').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('rate-add-375.png') });
    for (const box of [await line.boundingBox(), await page.locator('#rateUnit').boundingBox()]) {
      assert.ok(box.x >= 0 && box.x + box.width <= 375, `fits the screen: ${JSON.stringify(box)}`);
    }
    await card(page, 'narrow').locator('text=✏️ 编辑').click();
    await page.locator('#editRateAmount').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('rate-edit-375.png') });
    const unit = await page.locator('#editRateUnit').boundingBox();
    assert.ok(unit.x >= 0 && unit.x + unit.width <= 375, `the dialog's unit fits: ${JSON.stringify(unit)}`);
  } finally {
    await page.close();
    await narrow.close();
  }
});
