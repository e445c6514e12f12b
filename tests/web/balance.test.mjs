// A task's balance policy in the dashboard: the select of the add form's advanced options and of
// the edit dialog, and the card's line, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answerTo, dashboardSuite, freePort, listedTask, openDashboard, shotPath, taskCard as card, toastAfter, waitForText,
} from './harness.mjs';

const suite = dashboardSuite();
const listed = (name) => listedTask(suite.context, suite.gw, name);

// Catches a policy that never reaches the add request, a card that does not show it, an edit
// dialog that shows or sends another policy than the task's, an edit of the policy alone that
// stops the running task, and round robin shown or sent as if it were a choice.
test('balance in the add form, on the card and in the edit dialog', async () => {
  const page = await openDashboard(suite.context, suite.gw);
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    assert.equal(await page.inputValue('#balance'), 'roundrobin');
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(suite.echo.port));
    await page.fill('#taskName', 'spread');
    await page.selectOption('#balance', 'failover');
    await page.locator('#balance').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('balance-add.png') });
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    assert.equal(JSON.parse(added.request().postData()).balance, 'failover');
    assert.equal(await page.inputValue('#balance'), 'roundrobin');

    const spread = card(page, 'spread');
    await spread.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await waitForText(spread.locator('.balance-value'), '故障转移');

    await spread.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editBalance'), 'failover');
    await page.selectOption('#editBalance', 'sourcehash');
    await page.locator('#editBalance').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('balance-edit.png') });
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(edited.request().postData()).balance, 'sourcehash');
    const now = await listed('spread');
    assert.equal(now.status, 'running');
    assert.equal(now.balance, 'sourcehash');
    await waitForText(spread.locator('.balance-value'), '源地址哈希');

    // An edit that leaves the policy alone sends none; back to round robin, the line goes.
    await spread.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editBalance'), 'sourcehash');
    await page.fill('#editTaskName', 'spread2');
    const [renamed] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功，任务已停止，请手动启动', 'success'),
    ]);
    assert.equal('balance' in JSON.parse(renamed.request().postData()), false);
    const renamedCard = card(page, 'spread2');
    await renamedCard.locator('text=✏️ 编辑').click();
    await page.selectOption('#editBalance', 'roundrobin');
    await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal((await listed('spread2')).balance, 'roundrobin');
    await renamedCard.locator('.balance-line').waitFor({ state: 'detached' });
  } finally {
    await page.close();
  }
});
