// A task's access lists in the dashboard: the add form's advanced options, the edit dialog, the
// server's refusals and the card's count, in Chromium against the real gateway.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';
import {
  answerTo, api, dashboardSuite, freePort, openDashboard, shotPath, taskCard as card, toastAfter, waitForText,
  waitUntil,
} from './harness.mjs';

const suite = dashboardSuite();

async function listed(name) {
  const list = await api(suite.context, suite.gw, '/api/tasks');
  return (list.data || []).find((t) => t.name === name);
}

// How a connection from `localAddress` to the gateway's `port` ends: 'reset' or 'closed'.
function connectionEnd(port, localAddress) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress });
    socket.on('error', (e) => resolve(e.code === 'ECONNRESET' ? 'reset' : e.code));
    socket.on('close', () => resolve('closed'));
    socket.setTimeout(5000, () => socket.destroy());
  });
}

// Catches lists that never reach the request (or reach it unsplit or untrimmed), an edit
// dialog that shows or sends other lists than the task's, an edit of the lists that stops the
// running task, a refused entry not shown as the server's refusal, and a card without the count.
test('access lists in the add form, the edit dialog and on the card', async () => {
  const page = await openDashboard(suite.context, suite.gw);
  try {
    const port = await freePort();
    await page.click('#advancedOptions summary');
    await page.fill('#listenPort', String(port));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(suite.echo.port));
    await page.fill('#taskName', 'guarded');
    await page.fill('#allowList', ' 127.0.0.0/8 ,\n\n2001:db8::/32\n');
    await page.fill('#denyList', '127.0.0.2');
    await page.screenshot({ path: shotPath('access-add.png') });
    const [added] = await Promise.all([
      answerTo(page, '/api/task/add'),
      answerTo(page, '/api/task/start'),
      toastAfter(page, () => page.click('text=创建转发'), '任务添加并启动成功！', 'success'),
    ]);
    const sent = JSON.parse(added.request().postData());
    assert.deepEqual(sent.allowList, ['127.0.0.0/8', '2001:db8::/32']);
    assert.deepEqual(sent.denyList, ['127.0.0.2']);
    assert.equal(await page.inputValue('#allowList'), '');

    const guarded = card(page, 'guarded');
    await guarded.locator('.status-badge', { hasText: '● 运行中' }).waitFor();
    assert.equal(await connectionEnd(port, '127.0.0.2'), 'reset');
    await waitForText(guarded.locator('.access-refused'), '🚫 拒绝 1');

    await guarded.locator('text=✏️ 编辑').click();
    assert.equal(await page.inputValue('#editAllowList'), '127.0.0.0/8\n2001:db8::/32');
    assert.equal(await page.inputValue('#editDenyList'), '127.0.0.2');
    // A refused entry comes back as the server's refusal, and the dialog stays open.
    await page.fill('#editDenyList', '127.0.0.2, 127.0.0.300');
    await toastAfter(page, () => page.click('#editSaveButton'), '更新失败: 访问列表条目无效: 127.0.0.300', 'error');
    await page.fill('#editDenyList', '127.0.0.2, 127.0.0.3');
    await page.locator('#editDenyList').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('access-edit.png') });
    const [edited] = await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    const body = JSON.parse(edited.request().postData());
    assert.deepEqual(body.denyList, ['127.0.0.2', '127.0.0.3']);
    assert.equal('allowList' in body, false, 'an unchanged list is not sent');
    const now = await listed('guarded');
    assert.equal(now.status, 'running');
    assert.deepEqual(now.denyList, ['127.0.0.2', '127.0.0.3']);
    assert.equal(await connectionEnd(port, '127.0.0.3'), 'reset');
    await waitForText(guarded.locator('.access-refused'), '🚫 拒绝 2');

    // Emptied text areas remove the lists.
    await guarded.locator('text=✏️ 编辑').click();
    await page.fill('#editAllowList', '');
    await page.fill('#editDenyList', '');
    await Promise.all([
      answerTo(page, '/api/task/update'),
      toastAfter(page, () => page.click('#editSaveButton'), '任务更新成功', 'success'),
    ]);
    await waitUntil(async () => {
      const task = await listed('guarded');
      return !('allowList' in task) && !('denyList' in task);
    }, { what: 'lists removed' });
  } finally {
    await page.close();
  }
});

// Catches an add refused by the server for a bad entry that is not shown, or that clears the form.
test('a bad entry in the add form is refused with the entry', async () => {
  const page = await openDashboard(suite.context, suite.gw);
  try {
    await page.click('#advancedOptions summary');
    await page.fill('#listenPort', String(await freePort()));
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(suite.echo.port));
    await page.fill('#allowList', '10.0.0.0/33');
    await toastAfter(page, () => page.click('text=创建转发'), '添加失败: 访问列表条目无效: 10.0.0.0/33', 'error');
    assert.equal(await page.inputValue('#allowList'), '10.0.0.0/33');
    assert.equal((await api(suite.context, suite.gw, '/api/tasks')).data.length, 0);
  } finally {
    await page.close();
  }
});
