// Monthly quotas and expiry dates in the dashboard: the add form's advanced options, the edit
// dialog, batch lines with the optional fields, and the cards' quota bar and marks with real
// traffic, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import {
  addTaskThroughApi, answerTo, api, freePort, listedTask, loggedInContext, openDashboard, recordRequests,
  removeAllTasks, shotPath, startBrowser, startGateway, taskCard as card, tcpEcho, tcpExchange, toastAfter,
  waitForText, waitUntil,
} from './harness.mjs';

const GiB = 1024 ** 3;
const TiB = 1024 ** 4;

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

// A date `days` from today in the gateway's zone (UTC, as the harness starts it) as YYYY-MM-DD.
function dateFromToday(days) {
  return new Date(Date.now() + days * 24 * 3600 * 1000).toISOString().slice(0, 10);
}

function addViaApi(fields, start) {
  return addTaskThroughApi(context, gw, fields, start);
}

// Catches advanced options that never reach the request (or reach it in the wrong unit), an
// edit dialog that shows or sends other limits than the task's, an edit of the limits alone
// that stops the running task, and batch lines whose optional fields are lost or misread.
test('add with advanced options, edit them, and batch lines with the new fields', async () => {
  const page = await openDashboard(context, gw);
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(echo.port));
    await page.fill('#taskName', 'rented');
    await page.fill('#quotaAmount', '1.5');
    await page.selectOption('#quotaUnit', 'GB');
    await page.fill('#quotaResetDay', '15');
    await page.fill('#expiresAt', '2099-12-31');
    await page.screenshot({ path: shotPath('dashboard-quota-add.png') });
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    const sent = JSON.parse(added.request().postData());
    assert.equal(sent.quotaBytes, 1.5 * GiB);
    assert.equal(sent.quotaResetDay, 15);
    assert.equal(sent.expiresAt, '2099-12-31');
    // The form starts empty again for the next task, with the default reset day.
    assert.equal(await page.inputValue('#quotaAmount'), '');
    assert.equal(await page.inputValue('#quotaResetDay'), '1');
    assert.equal(await page.inputValue('#expiresAt'), '');

    const rented = card(page, 'rented');
    await rented.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await waitForText(rented.locator('.quota-text'), '0 B / 1.50 GB');
    assert.equal(await rented.locator('.expiry-date').textContent(), '2099-12-31');
    assert.equal(await rented.locator('.quota-line').getAttribute('title'), '本月流量已用 0%，每月 15 日重置');

    await rented.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editQuotaAmount'), '1.5');
    assert.equal(await page.inputValue('#editQuotaUnit'), 'GB');
    assert.equal(await page.inputValue('#editQuotaResetDay'), '15');
    assert.equal(await page.inputValue('#editExpiresAt'), '2099-12-31');
    await page.fill('#editQuotaAmount', '2');
    await page.selectOption('#editQuotaUnit', 'TB');
    await page.fill('#editQuotaResetDay', '28');
    await page.fill('#editExpiresAt', '');
    await page.screenshot({ path: shotPath('dashboard-quota-edit.png'), animations: 'disabled' });
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.deepEqual(
      (({ quotaBytes, quotaResetDay, expiresAt }) => ({ quotaBytes, quotaResetDay, expiresAt }))(JSON.parse(edited.request().postData())),
      { quotaBytes: 2 * TiB, quotaResetDay: 28, expiresAt: '' });
    const after = await listed('rented');
    assert.equal(after.status, 'running');
    assert.equal(after.quotaBytes, 2 * TiB);
    assert.equal(after.quotaResetDay, 28);
    assert.equal(after.expiresAt, undefined);
    await waitForText(rented.locator('.quota-text'), '0 B / 2.00 TB');
    assert.equal(await rented.locator('.expiry-line').count(), 0);

    // A limit the gateway refuses keeps the dialog open with its reason.
    await rented.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editQuotaAmount'), '2');
    assert.equal(await page.inputValue('#editQuotaUnit'), 'TB');
    await page.fill('#editQuotaResetDay', '31');
    await toastAfter(page, () => page.click('#editSaveButton'), '流量重置日无效，应为 1-28', 'error');
    await page.click('#editCancelButton');

    await page.click('#modeSwitchBatch');
    const batches = recordRequests(page, '/api/task/batch');
    const [p1, p2, p3] = [await freePort(), await freePort(), await freePort()];
    await page.fill('#batchInput', [
      `plain|${p1}|127.0.0.1|${echo.port}`,
      `monthly|${p2}|127.0.0.1|${echo.port}|50GB|5|2099-01-31`,
      `bare|${p3}|127.0.0.1|${echo.port}|0.5||`,
    ].join('\n'));
    await page.locator('#batchAddContainer').screenshot({ path: shotPath('dashboard-quota-batch.png'), animations: 'disabled' });
    await Promise.all([
      answerTo(page, '/api/task/batch'),
      toastAfter(page, () => page.click('text=批量创建转发'), '批量添加成功！已添加 3 个任务，已启动 3 个', 'success'),
    ]);
    assert.deepEqual(JSON.parse(batches[0].postData()).tasks, [
      { name: 'plain', listenPort: String(p1), targetAddr: `127.0.0.1:${echo.port}` },
      { name: 'monthly', listenPort: String(p2), targetAddr: `127.0.0.1:${echo.port}`, quotaBytes: 50 * GiB, quotaResetDay: 5, expiresAt: '2099-01-31' },
      { name: 'bare', listenPort: String(p3), targetAddr: `127.0.0.1:${echo.port}`, quotaBytes: 0.5 * GiB },
    ]);
    const monthly = await listed('monthly');
    assert.deepEqual([monthly.quotaBytes, monthly.quotaResetDay, monthly.expiresAt], [50 * GiB, 5, '2099-01-31']);
    assert.equal((await listed('plain')).quotaBytes, 0);
    await waitForText(card(page, 'bare').locator('.quota-text'), '0 B / 512.00 MB');
    assert.equal(await card(page, 'plain').locator('.quota-line, .expiry-line').count(), 0);

    for (const [line, message] of [
      [`x|${p1}|127.0.0.1|1|5XB`, '第1行: 流量配额无效: 5XB'],
      [`ok|${p1}|127.0.0.1|1\nx|${p2}|127.0.0.1|1|1GB|29`, '第2行: 流量重置日无效，应为 1-28: 29'],
      [`x|${p1}|127.0.0.1|1|||31.12.2099`, '第1行: 到期日期无效，格式应为 YYYY-MM-DD: 31.12.2099'],
    ]) {
      await page.fill('#batchInput', line);
      await toastAfter(page, () => page.click('text=批量创建转发'), message, 'error');
    }
    assert.equal(batches.length, 1, 'a batch with a bad optional field sends nothing');
  } finally {
    await page.close();
  }
});

// Catches a quota bar that does not follow the traffic, near and used-up quotas or close and
// past expiry dates left unmarked (class, colour, title), a used-up task the gateway does not
// stop, and a layout that overflows a phone's width.
test('quota bar and the near and over marks with real traffic, wide and at 375 px', async () => {
  const page = await openDashboard(context, gw);
  const clients = [];
  try {
    const nearPort = await freePort();
    const overPort = await freePort();
    await addViaApi({ name: 'near quota', listenPort: String(nearPort), targetAddr: `127.0.0.1:${echo.port}`, quotaBytes: 102400, quotaResetDay: 3 }, true);
    await addViaApi({ name: 'used up', listenPort: String(overPort), targetAddr: `127.0.0.1:${echo.port}`, quotaBytes: 10240 }, true);
    await addViaApi({ name: 'roomy', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${echo.port}`, quotaBytes: 100 * GiB, expiresAt: dateFromToday(60) }, true);
    const soon = dateFromToday(1);
    await addViaApi({ name: 'ends soon', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${echo.port}`, expiresAt: soon }, true);
    const past = dateFromToday(-2);
    const expiredId = await addViaApi({ name: 'expired', listenPort: String(await freePort()), targetAddr: '127.0.0.1:1', expiresAt: past }, false);
    const refused = await api(context, gw, '/api/task/start', { id: expiredId });
    assert.deepEqual(refused, { success: false, message: `任务已到期 (${past})` });

    // 94,000 of 102,400 bytes: 91 %, within a tenth of the quota.
    clients.push(await tcpExchange(nearPort, 47000));
    const near = card(page, 'near quota');
    await waitForText(near.locator('.quota-text'), '91.80 KB / 100.00 KB');
    assert.match(await near.locator('.quota-line').getAttribute('class'), /\blimit-near\b/);
    assert.equal(await near.locator('.quota-line').getAttribute('title'), '本月流量已用 91%，接近配额，每月 3 日重置');
    assert.equal(await near.locator('.quota-bar').evaluate((bar) => bar.value), 918);
    assert.equal(await near.locator('.quota-text').evaluate((node) => getComputedStyle(node).color), 'rgb(255, 165, 0)');

    // Over its quota the gateway stops the task within about a second.
    clients.push(await tcpExchange(overPort, 12000));
    const over = card(page, 'used up');
    await over.locator('.status-badge', { hasText: '● 错误' }).waitFor({ timeout: 5000 });
    assert.match(await over.locator('.task-error').textContent(), /^⚠ 本月流量已用尽 \(\d+\.\d\d KB \/ 10\.00 KB\)$/);
    assert.match(await over.locator('.quota-line').getAttribute('class'), /\blimit-over\b/);
    assert.match(await over.locator('.quota-line').getAttribute('title'), /^本月流量已用尽 \(\d+%\)，每月 1 日重置$/);
    const stopped = await listed('used up');
    assert.equal(stopped.status, 'error');
    assert.ok(stopped.quotaUsed >= 10240, `use ${stopped.quotaUsed}`);

    const ends = card(page, 'ends soon');
    assert.match(await ends.locator('.expiry-line').getAttribute('class'), /\blimit-near\b/);
    assert.match(await ends.locator('.expiry-line').getAttribute('title'), /^[12] 天内到期$/);
    const expired = card(page, 'expired');
    assert.match(await expired.locator('.expiry-line').getAttribute('class'), /\blimit-over\b/);
    assert.equal(await expired.locator('.expiry-line').getAttribute('title'), '已到期');
    assert.equal(await expired.locator('.expiry-date').evaluate((node) => getComputedStyle(node).color), 'rgb(255, 0, 110)');
    const roomy = card(page, 'roomy');
    assert.equal(await roomy.locator('.limit-near, .limit-over').count(), 0);
    await page.screenshot({ path: shotPath('dashboard-quota.png'), fullPage: true });

    await page.locator('#taskList').screenshot({ path: shotPath('dashboard-quota-cards.png'), animations: 'disabled' });

    const narrow = await context.newPage();
    try {
      await narrow.setViewportSize({ width: 375, height: 800 });
      await narrow.goto(`${gw.url}/`);
      const narrowNear = card(narrow, 'near quota');
      await waitForText(narrowNear.locator('.quota-text'), '91.80 KB / 100.00 KB');
      const width = await narrow.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 375, `page is ${width} px wide in a 375 px window`);
      await narrowNear.scrollIntoViewIfNeeded();
      await narrow.screenshot({ path: shotPath('dashboard-quota-narrow.png'), animations: 'disabled' });
      await narrow.screenshot({ path: shotPath('dashboard-quota-narrow-full.png'), fullPage: true, animations: 'disabled' });
      await narrowNear.locator('text=✏️ 编辑').click();
      await narrow.locator('#editModal.show').waitFor();
      // 100 KB is shown in the unit that writes it whole.
      assert.equal(await narrow.inputValue('#editQuotaAmount'), '100');
      assert.equal(await narrow.inputValue('#editQuotaUnit'), 'KB');
      const dialog = await narrow.locator('#editModal .modal-content').boundingBox();
      assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= 375, `dialog spans ${dialog.x} to ${dialog.x + dialog.width}`);
      await narrow.screenshot({ path: shotPath('dashboard-quota-edit-narrow.png'), animations: 'disabled' });
      await narrow.click('#editCancelButton');

      await narrow.click('#advancedOptions summary');
      await narrow.locator('#quotaAmount').waitFor({ state: 'visible' });
      const box = await narrow.locator('#advancedOptions').boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 375, `advanced options span ${box.x} to ${box.x + box.width}`);
      await narrow.locator('#advancedOptions').scrollIntoViewIfNeeded();
      await narrow.screenshot({ path: shotPath('dashboard-quota-add-narrow.png'), animations: 'disabled' });
      await narrow.click('#modeSwitchBatch');
      await narrow.locator('#batchAddContainer').screenshot({ path: shotPath('dashboard-quota-batch-narrow.png'), animations: 'disabled' });
      assert.ok((await narrow.evaluate(() => document.documentElement.scrollWidth)) <= 375);
    } finally {
      await narrow.close();
    }
  } finally {
    for (const client of clients) client.destroy();
    await page.close();
  }
});
