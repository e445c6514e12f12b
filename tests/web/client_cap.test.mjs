// A task's per-client cap in the dashboard: the add form's advanced options, the edit dialog and
// the card's line with the refusals, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';
import {
  answerTo, api, dashboardSuite, freePort, loggedInContext, openDashboard, shotPath, taskCard as card,
  toastAfter, waitForText, waitUntil,
} from './harness.mjs';

const suite = dashboardSuite();

async function listed(name) {
  const list = await api(suite.context, suite.gw, '/api/tasks');
  return (list.data || []).find((t) => t.name === name);
}

// A connection to `port` from 127.0.0.2; answers whether the gateway relayed it (the suite.echo came
// back) or refused it (closed without a byte), and the socket to close.
function connectFromSecondAddress(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.2' });
    socket.setTimeout(5000, () => socket.destroy());
    socket.once('connect', () => socket.write('ping'));
    socket.once('data', () => resolve({ relayed: true, socket }));
    socket.once('close', () => resolve({ relayed: false, socket }));
    socket.once('error', () => {});
  });
}

// Catches a cap that never reaches the request, a card that does not show it or its refusals, an
// edit dialog that shows or sends another cap than the task's, an edit of the cap alone that
// stops the running task, a lifted cap still shown, and a cap the form cannot read sent anyway.
test('per-client cap in the add form, on the card and in the edit dialog', async () => {
  const page = await openDashboard(suite.context, suite.gw);
  const sockets = [];
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(suite.echo.port));
    await page.fill('#taskName', 'capped');
    await page.fill('#maxConnsPerClient', '1');
    await page.locator('#maxConnsPerClient').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('client-cap-add.png') });
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    assert.equal(JSON.parse(added.request().postData()).maxConnsPerClient, 1);
    assert.equal(await page.inputValue('#maxConnsPerClient'), '');

    const capped = card(page, 'capped');
    await capped.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    await waitForText(capped.locator('.client-cap-value'), '1 个连接');
    assert.equal(await capped.locator('.client-cap-refused').count(), 0);

    // The second connection of 127.0.0.2 is refused; the card counts it.
    const first = await connectFromSecondAddress(port);
    sockets.push(first.socket);
    assert.equal(first.relayed, true);
    const second = await connectFromSecondAddress(port);
    sockets.push(second.socket);
    assert.equal(second.relayed, false);
    await waitForText(capped.locator('.client-cap-refused'), '已拒绝 1', 15000);
    await capped.screenshot({ path: shotPath('client-cap-card.png') });

    await capped.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editMaxConnsPerClient'), '1');
    await page.fill('#editMaxConnsPerClient', '3');
    await page.locator('#editMaxConnsPerClient').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('client-cap-edit.png') });
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(edited.request().postData()).maxConnsPerClient, 3);
    const now = await listed('capped');
    assert.equal(now.status, 'running');
    assert.equal(now.maxConnsPerClient, 3);
    await waitForText(capped.locator('.client-cap-value'), '3 个连接');
    // Live: the next client of the same address gets in at once.
    const third = await connectFromSecondAddress(port);
    sockets.push(third.socket);
    assert.equal(third.relayed, true);

    // An edit that leaves the cap alone sends none; an emptied input lifts it.
    await capped.locator('text=✏️ 编辑').click();
    await page.fill('#editTaskName', 'capped2');
    const [renamed] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功，任务已停止，请手动启动', 'success'),
    ]);
    assert.equal('maxConnsPerClient' in JSON.parse(renamed.request().postData()), false);
    const renamedCard = card(page, 'capped2');
    await renamedCard.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editMaxConnsPerClient'), '3');
    await page.fill('#editMaxConnsPerClient', '');
    const [lifted] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    assert.equal(JSON.parse(lifted.request().postData()).maxConnsPerClient, 0);
    assert.equal((await listed('capped2')).maxConnsPerClient, 0);
    // The refusals stay on the card; the cap reads "none".
    await waitForText(renamedCard.locator('.client-cap-value'), '不限');

    // A cap the form cannot read is refused before any request.
    await renamedCard.locator('text=✏️ 编辑').click();
    for (const bad of ['-1', '1.5']) {
      await page.fill('#editMaxConnsPerClient', bad);
      await toastAfter(page, () => page.click('#editSaveButton'), '单客户端连接上限无效', 'error');
    }
    await page.click('#editCancelButton');
  } finally {
    for (const socket of sockets) socket.destroy();
    await page.close();
  }
});

// Catches an add form or an edit dialog whose cap input breaks out of a phone's screen.
test('the per-client cap at 375 px', async () => {
  const narrow = await loggedInContext(suite.browser, suite.gw, { viewport: { width: 375, height: 812 } });
  const page = await openDashboard(narrow, suite.gw);
  try {
    const port = await freePort();
    await api(narrow, suite.gw, '/api/task/add', {
      name: 'narrow', listenPort: String(port), targetAddr: `127.0.0.1:${suite.echo.port}`, maxConnsPerClient: 8,
    });
    await waitForText(card(page, 'narrow').locator('.client-cap-value'), '8 个连接');
    await page.click('#advancedOptions summary');
    await page.locator('#maxConnsPerClient').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('client-cap-add-375.png') });
    const input = await page.locator('#maxConnsPerClient').boundingBox();
    assert.ok(input.x >= 0 && input.x + input.width <= 375, `fits the screen: ${JSON.stringify(input)}`);
    await card(page, 'narrow').locator('text=✏️ 编辑').click();
    await page.locator('#editMaxConnsPerClient').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('client-cap-edit-375.png') });
    const edit = await page.locator('#editMaxConnsPerClient').boundingBox();
    assert.ok(edit.x >= 0 && edit.x + edit.width <= 375, `the dialog's input fits: ${JSON.stringify(edit)}`);
    await waitUntil(async () => (await page.inputValue('#editMaxConnsPerClient')) === '8', { what: 'the filled cap' });
  } finally {
    await page.close();
    await narrow.close();
  }
});
