// A task's PROXY protocol choice in the dashboard: the add form's advanced options, the card's
// line and the edit dialog, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answerTo, api, dashboardSuite, freePort, loggedInContext, openDashboard, shotPath, taskCard as card,
  toastAfter, waitForText,
} from './harness.mjs';

const suite = dashboardSuite();

async function listed(name) {
  const list = await api(suite.context, suite.gw, '/api/tasks');
  return (list.data || []).find((t) => t.name === name);
}

// Catches a choice that never reaches the request, a card that does not show it, an edit dialog
// that shows or sends another choice than the task's, an edit of the choice alone that stops the
// running task, a "follow" choice that cannot be picked again, and a select left on the last
// task's choice after an add.
test('PROXY choice in the add form, on the card and in the edit dialog', async () => {
  const page = await openDashboard(suite.context, suite.gw);
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    assert.equal(await page.inputValue('#proxyProtocol'), '');
    const labels = await page.locator('#proxyProtocol option').allTextContents();
    assert.deepEqual(labels, ['跟随全局设置', '关闭', 'v1', 'v2']);
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(suite.echo.port));
    await page.fill('#taskName', 'proxied');
    await page.selectOption('#proxyProtocol', 'v2');
    await page.locator('#proxyProtocol').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('proxy-add.png') });
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    assert.equal(JSON.parse(added.request().postData()).proxyProtocol, 'v2');
    assert.equal(await page.inputValue('#proxyProtocol'), '');

    const proxied = card(page, 'proxied');
    await proxied.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await waitForText(proxied.locator('.proxy-value'), 'v2');
    const startedAt = (await listed('proxied')).startTime;

    await proxied.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editProxyProtocol'), 'v2');
    await page.locator('#editProxyProtocol').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('proxy-edit.png') });
    await page.selectOption('#editProxyProtocol', 'off');
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(edited.request().postData()).proxyProtocol, 'off');
    const now = await listed('proxied');
    assert.equal(now.status, 'running');
    assert.equal(now.startTime, startedAt);
    assert.equal(now.proxyProtocol, 'off');
    await waitForText(proxied.locator('.proxy-value'), '关闭');

    // An edit that leaves the select alone sends no choice.
    await proxied.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editProxyProtocol'), 'off');
    await page.fill('#editTaskName', 'proxied2');
    const [renamed] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功，任务已停止，请手动启动', 'success'),
    ]);
    assert.equal('proxyProtocol' in JSON.parse(renamed.request().postData()), false);

    // Back to following the process-wide setting: the key goes from the list and the card.
    const renamedCard = card(page, 'proxied2');
    await renamedCard.locator('text=✏️ 编辑').click();
    await page.selectOption('#editProxyProtocol', '');
    const [followed] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(followed.request().postData()).proxyProtocol, '');
    assert.equal('proxyProtocol' in (await listed('proxied2')), false);
    await renamedCard.locator('.proxy-line').waitFor({ state: 'detached' });
  } finally {
    await page.close();
  }
});

// Catches a select that breaks out of a phone's screen in the add form or the edit dialog.
test('the PROXY select at 375 px', async () => {
  const narrow = await loggedInContext(suite.browser, suite.gw, { viewport: { width: 375, height: 812 } });
  const page = await openDashboard(narrow, suite.gw);
  try {
    const port = await freePort();
    await api(narrow, suite.gw, '/api/task/add', {
      name: 'narrow', listenPort: String(port), targetAddr: `127.0.0.1:${suite.echo.port}`, proxyProtocol: 'v1',
    });
    const line = card(page, 'narrow').locator('.proxy-line');
    await waitForText(line.locator('.proxy-value'), 'v1');
    await page.click('#advancedOptions summary');
    await page.locator('#proxyProtocol').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('proxy-add-375.png') });
    for (const box of [await line.boundingBox(), await page.locator('#proxyProtocol').boundingBox()]) {
      assert.ok(box.x >= 0 && box.x + box.width <= 375, `fits the screen: ${JSON.stringify(box)}`);
    }
    await card(page, 'narrow').locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editProxyProtocol'), 'v1');
    await page.locator('#editProxyProtocol').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('proxy-edit-375.png') });
    const select = await page.locator('#editProxyProtocol').boundingBox();
    assert.ok(select.x >= 0 && select.x + select.width <= 375, `the dialog's select fits: ${JSON.stringify(select)}`);
  } finally {
    await page.close();
    await narrow.close();
  }
});
