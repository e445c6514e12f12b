// API tokens in the settings dialog, in headless Chromium against the real gateway: making one,
// seeing it once, copying it, using it from a script, and revoking it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answerTo, freePort, loggedInContext, openDashboard, shotPath, startBrowser, startGateway, tcpEcho, toastAfter, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 120000;
const ACTION_TIMEOUT = 5000;
const TOKEN_FORM = /^pfw_[0-9a-f]{64}$/;

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

// A script's call: the token in the Authorization header, no cookie.
async function callWithToken(gw, token, pathName, body) {
  const options = { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(5000) };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const res = await fetch(`${gw.url}${pathName}`, options);
  assert.equal(res.status, 200, `${pathName} answers with status 200`);
  return res.json();
}

// The rows of the token list as the operator reads them.
function listedTokens(page) {
  return page.locator('#tokenList .token-row').evaluateAll((rows) => rows.map((row) => ({
    name: row.querySelector('.token-name').textContent,
    meta: Array.from(row.querySelectorAll('.token-meta'), (m) => m.textContent).join(' | '),
    button: row.querySelector('button').textContent,
  })));
}

async function dialogOpen(page) {
  return page.locator('#settingsModal').evaluate((m) => m.classList.contains('show'));
}

// Opens the dialog and waits for the token list its opening asked for.
async function openSettings(page) {
  const [answer] = await Promise.all([
    answerTo(page, '/api/tokens', 15000),
    page.getByRole('button', { name: '⚙️ 设置' }).click(),
  ]);
  return answer.json();
}

// Makes a token through the form; returns the create answer once the list has been reloaded.
async function makeToken(page, name) {
  await page.locator('#tokenName').fill(name);
  const [created, listed] = await Promise.all([
    answerTo(page, '/api/tokens/create'),
    answerTo(page, '/api/tokens'),
    page.getByRole('button', { name: '➕ 创建令牌' }).click(),
  ]);
  await listed.finished();
  return created.json();
}

test('a token made in the settings dialog is shown once, drives the API, and is refused once revoked', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: a token not shown in full or shown again after the dialog closes, a copy button that copies something else, a token the API refuses or a revoked one it still takes, a list that carries the secret, misses a token or keeps a revoked one, and a last-used time that never moves.
  const gw = await startGateway();
  const target = await tcpEcho();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: gw.url });
    const page = await openDashboard(context, gw);
    page.setDefaultTimeout(ACTION_TIMEOUT);
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const questions = [];
    page.on('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });

    const empty = await openSettings(page);
    assert.deepEqual(empty.data, []);
    assert.equal(await page.locator('#tokenList').textContent(), '暂无令牌');
    assert.equal(await page.locator('#newTokenBox').isVisible(), false, 'no new-token box before a token is made');

    const first = await makeToken(page, '  backup  ');
    assert.equal(first.success, true, first.message);
    assert.equal(first.data.name, 'backup', 'the name is trimmed');
    const token = first.data.token;
    assert.match(token, TOKEN_FORM);
    assert.equal(await page.locator('#newTokenValue').textContent(), token, 'the new token is shown in full');
    assert.equal(await page.locator('#newTokenBox').isVisible(), true);
    assert.equal(await page.locator('#tokenCopyButton').isVisible(), true);
    assert.equal(await page.locator('#tokenName').inputValue(), '', 'the name field is emptied');
    let rows = await listedTokens(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].name, 'backup');
    assert.match(rows[0].meta, /^创建于: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| 最近使用: 从未使用$/);

    await toastAfter(page, () => page.locator('#tokenCopyButton').click(), '令牌已复制到剪贴板', 'success');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token, 'the copy button copies the token');

    // A script with the token alone adds a task and starts it.
    const added = await callWithToken(gw, token, '/api/task/add',
      { name: 'by-script', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${target.port}` });
    assert.equal(added.success, true, added.message);
    const started = await callWithToken(gw, token, '/api/task/start', { id: added.data.id });
    assert.deepEqual(started, { success: true, message: '任务启动成功' });

    const second = await makeToken(page, 'deploy');
    assert.equal(second.success, true, second.message);
    assert.notEqual(second.data.token, token);
    rows = await listedTokens(page);
    assert.deepEqual(rows.map((r) => r.name), ['backup', 'deploy']);
    assert.match(rows[0].meta, /\| 最近使用: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/, "the used token's last use is shown");
    assert.match(rows[1].meta, /从未使用$/);
    assert.deepEqual(rows.map((r) => r.button), ['🗑 撤销', '🗑 撤销']);
    await page.locator('#tokensPanel').screenshot({ path: shotPath('settings-api-tokens.png'), animations: 'disabled' });
    await page.locator('#settingsModal').screenshot({ path: shotPath('settings-dialog-two-tokens.png'), animations: 'disabled' });

    // Closed and opened again, the dialog lists the tokens but shows no secret anywhere.
    await page.getByRole('button', { name: '❌ 取消' }).click();
    await waitUntil(async () => !(await dialogOpen(page)), { what: 'the dialog to close' });
    const listedAgain = await openSettings(page);
    assert.equal(listedAgain.data.length, 2);
    for (const entry of listedAgain.data) {
      assert.deepEqual(Object.keys(entry), ['id', 'name', 'created', 'lastUsed'], 'a listed token carries no secret or digest');
    }
    assert.equal(await page.locator('#newTokenBox').isVisible(), false);
    const pageText = await page.evaluate(() => document.documentElement.outerHTML);
    assert.equal(pageText.includes(token) || pageText.includes(second.data.token), false, 'no secret is left on the page');

    const [revoked, relisted] = await Promise.all([
      answerTo(page, '/api/tokens/revoke'),
      answerTo(page, '/api/tokens'),
      page.locator('#tokenList .token-row').filter({ hasText: 'backup' }).getByRole('button', { name: '🗑 撤销' }).click(),
    ]);
    assert.deepEqual(await revoked.json(), { success: true, message: '令牌已撤销' });
    await relisted.finished();
    assert.deepEqual(questions, ['确定要撤销令牌「backup」吗？使用它的脚本将立即无法访问！']);
    assert.deepEqual((await listedTokens(page)).map((r) => r.name), ['deploy']);

    assert.deepEqual(await callWithToken(gw, token, '/api/tasks'), { success: false, message: '令牌无效' });
    const stillGood = await callWithToken(gw, second.data.token, '/api/tasks');
    assert.equal(stillGood.success, true, 'the other token still works');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context?.close();
    await target.close();
    await gw.stop();
  }
});
