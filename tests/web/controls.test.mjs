// Every per-task control on one task at once: the card shows each one's line beside the others,
// the edit dialog shows each one's value, and an edit of one control leaves the others as they
// were, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';
import {
  answerTo, api, dashboardSuite, freePort, listedTask, openDashboard, shotPath, taskCard as card, waitForText,
} from './harness.mjs';

const suite = dashboardSuite();

// Whether a client from 127.0.0.2 is turned away (closed or reset before any byte comes back).
function refusedFromSecondAddress(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.2' });
    socket.setTimeout(5000, () => socket.destroy());
    socket.once('connect', () => socket.write('ping'));
    socket.once('data', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('close', () => resolve(true));
    socket.once('error', () => {});
  });
}

const CONTROLS = {
  rateLimit: 2 * 1024 ** 2,
  maxConnsPerClient: 2,
  allowList: ['127.0.0.1'],
  denyList: ['10.9.9.9', '2001:db8::/32'],
  proxyProtocol: 'v2',
  balance: 'failover',
};

// Catches one control's card line that pushes out or replaces another's, an edit dialog that
// fills one control from another's value (or not at all), an edit of one control that sends
// another's value changed, restarts the task or drops a control the task had, and an edit dialog
// that shows only the first of several targets, so that saving it drops the others.
test('a task with every control: its card, its edit dialog and an edit of one of them', async () => {
  const { context, gw, echo } = suite;
  const port = await freePort();
  const added = await api(context, gw, '/api/task/add', {
    name: 'everything', listenPort: String(port), targetAddr: `127.0.0.1:${echo.port},127.0.0.1:${echo.port + 1}`,
    ...CONTROLS,
  });
  assert.equal(added.success, true, JSON.stringify(added));
  assert.equal((await api(context, gw, '/api/task/start', { id: added.data.id })).success, true);
  assert.equal(await refusedFromSecondAddress(port), true, 'the allow list turns 127.0.0.2 away');

  const page = await openDashboard(context, gw);
  try {
    const task = card(page, 'everything');
    await waitForText(task.locator('.access-refused'), '🚫 拒绝 1', 15000);
    await waitForText(task.locator('.rate-value'), '2.00 MB/s');
    await waitForText(task.locator('.client-cap-value'), '2 个连接');
    await waitForText(task.locator('.proxy-value'), 'v2');
    await waitForText(task.locator('.balance-value'), '故障转移');
    await task.screenshot({ path: shotPath('controls-card.png') });

    await task.locator('text=✏️ 编辑').click();
    // Both targets, as the task has them: saving the dialog keeps the list.
    assert.equal(await page.inputValue('#editTargetIP'), `127.0.0.1:${echo.port},127.0.0.1`);
    assert.equal(await page.inputValue('#editTargetPort'), String(echo.port + 1));
    assert.equal(await page.inputValue('#editRateAmount'), '2');
    assert.equal(await page.inputValue('#editRateUnit'), 'MB');
    assert.equal(await page.inputValue('#editMaxConnsPerClient'), '2');
    assert.equal(await page.inputValue('#editAllowList'), '127.0.0.1');
    assert.equal(await page.inputValue('#editDenyList'), '10.9.9.9\n2001:db8::/32');
    assert.equal(await page.inputValue('#editProxyProtocol'), 'v2');
    assert.equal(await page.inputValue('#editBalance'), 'failover');
    await page.screenshot({ path: shotPath('controls-edit.png') });

    await page.selectOption('#editBalance', 'sourcehash');
    const answered = answerTo(page, '/api/task/update');
    await page.click('#editSaveButton');
    const edited = await answered;
    const sent = JSON.parse(edited.request().postData());
    assert.equal((await edited.json()).message, '任务更新成功', JSON.stringify(sent));
    assert.equal(sent.balance, 'sourcehash');
    for (const key of Object.keys(CONTROLS)) {
      if (key !== 'balance') assert.equal(key in sent, false, `${key} unchanged is not sent`);
    }
    const now = await listedTask(context, gw, 'everything');
    assert.equal(now.status, 'running');
    assert.deepEqual(
      Object.fromEntries(Object.keys(CONTROLS).map((key) => [key, now[key]])),
      { ...CONTROLS, balance: 'sourcehash' },
    );
    assert.equal(now.accessRefused, 1);
    assert.deepEqual(now.targetAddrs, [`127.0.0.1:${echo.port}`, `127.0.0.1:${echo.port + 1}`]);
    await waitForText(task.locator('.balance-value'), '源地址哈希');
  } finally {
    await page.close();
  }
});
