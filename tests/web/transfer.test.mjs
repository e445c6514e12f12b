// Export and import of the task list from the settings dialog, in Chromium against the real
// gateway: the download, the server's preview with the taken ports, skip and replace, and the
// cards that the import brings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import {
  addTaskThroughApi, answerTo, api, freePort, loggedInContext, openDashboard, removeAllTasks, shotPath, startBrowser,
  startGateway, taskCard, toastAfter, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 120000;

let gw;
let browser;
let context;
let fileDir;

before(async () => {
  gw = await startGateway();
  browser = await startBrowser();
  context = await loggedInContext(browser, gw);
  fileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'portfwd-transfer-'));
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  if (fileDir) fs.rmSync(fileDir, { recursive: true, force: true });
});

beforeEach(async () => {
  await removeAllTasks(context, gw);
});

async function listedNames() {
  const list = await api(context, gw, '/api/tasks');
  return (list.data || []).map((t) => t.name).sort();
}

function writeFile(name, content) {
  const file = path.join(fileDir, name);
  fs.writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content));
  return file;
}

function exportFile(tasks) {
  return { format: 'portfwd-tasks', version: 1, exportedAt: '2027-01-01T00:00:00Z', tasks };
}

async function openSettings(page) {
  await page.getByRole('button', { name: '⚙️ 设置' }).click();
  await page.locator('#transferPanel').waitFor({ state: 'visible', timeout: 15000 });
}

// Picks `file` in the dialog and waits for the preview answer that the pick caused.
async function pickFile(page, file) {
  const [answer] = await Promise.all([answerTo(page, '/api/tasks/import'), page.setInputFiles('#importFileInput', file)]);
  return answer.json();
}

// The dialog slides in: a picture taken before the end shows it half there.
async function previewSettled(page) {
  await page.locator('#importModal').waitFor({ state: 'visible' });
  await page.locator('#importModal .modal-content').evaluate((box) => Promise.all(box.getAnimations().map((a) => a.finished)));
}

async function distinctPorts(count) {
  const ports = new Set();
  for (let tries = 0; ports.size < count && tries < 100; tries++) ports.add(await freePort());
  return [...ports];
}

// Catches an export button that downloads nothing, a file under another name, or a file that
// carries the password digest or lacks a task's quota.
test('export downloads the task list as a named JSON file', { timeout: TEST_TIMEOUT }, async () => {
  const [p1, p2] = await distinctPorts(2);
  await addTaskThroughApi(context, gw, { name: 'alpha', listenPort: String(p1), targetAddr: '127.0.0.1:9', quotaBytes: 4096 });
  await addTaskThroughApi(context, gw, { name: 'beta', listenPort: String(p2), targetAddr: '127.0.0.1:7' });
  const page = await openDashboard(context, gw);
  try {
    await openSettings(page);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportTasksButton')]);
    assert.match(download.suggestedFilename(), /^portfwd-tasks-\d{8}-\d{6}\.json$/);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const file = JSON.parse(text);
    assert.equal(file.format, 'portfwd-tasks');
    assert.equal(file.version, 1);
    assert.deepEqual(file.tasks.map((t) => t.name).sort(), ['alpha', 'beta']);
    assert.equal(file.tasks.find((t) => t.name === 'alpha').quotaBytes, 4096);
    assert.ok(!text.includes('passwordHash') && !text.includes('apiTokens'), text);
  } finally {
    await page.close();
  }
});

// Catches a preview that changes tasks, hides a taken port or an in-file twin, a pick of skip
// or replace that is not what is sent, and an import whose cards never appear.
test('import previews the collisions, then replaces or skips as picked', { timeout: TEST_TIMEOUT }, async () => {
  const [p1, p2] = await distinctPorts(2);
  await addTaskThroughApi(context, gw, { name: 'alpha', listenPort: String(p1), targetAddr: '127.0.0.1:9' });
  const file = writeFile('import.json', exportFile([
    { name: 'alpha-new', listenPort: String(p1), targetAddr: '127.0.0.1:10' },
    { name: 'gamma', listenPort: String(p2), targetAddr: '127.0.0.1:11' },
    { name: 'delta', listenPort: String(p2), targetAddr: '127.0.0.1:12' },
  ]));
  const page = await openDashboard(context, gw);
  try {
    await openSettings(page);
    const preview = await pickFile(page, file);
    assert.equal(preview.success, true, JSON.stringify(preview));
    await previewSettled(page);
    const rows = page.locator('#importList .import-row');
    await waitUntil(async () => (await rows.count()) === 3, { what: 'three preview rows' });
    assert.deepEqual(await rows.evaluateAll((list) => list.map((r) => r.dataset.conflict)), ['existing', '', 'file']);
    assert.match(await rows.nth(0).textContent(), /端口冲突: 任务 \[alpha\]/);
    assert.match(await rows.nth(2).textContent(), /文件内端口重复/);
    assert.equal(await page.locator('#importConflictChoice').isVisible(), true);
    assert.equal(await page.locator('#importSummary').textContent(), '将添加 1 个任务，1 个端口冲突，1 个文件内重复');
    await page.screenshot({ path: shotPath('transfer-preview-wide.png') });
    assert.deepEqual(await listedNames(), ['alpha'], 'the preview changed nothing');

    await page.check('input[name="importConflictMode"][value="replace"]');
    const [done] = await Promise.all([
      answerTo(page, '/api/tasks/import'),
      toastAfter(page, () => page.click('#importConfirmButton'), '导入完成: 添加 1 个，替换 1 个，跳过 1 个', 'success'),
    ]);
    assert.equal(JSON.parse(done.request().postData()).mode, 'replace');
    await taskCard(page, 'gamma').waitFor({ state: 'visible', timeout: 10000 });
    await taskCard(page, 'alpha-new').waitFor({ state: 'visible', timeout: 10000 });
    await taskCard(page, 'alpha').waitFor({ state: 'detached', timeout: 10000 });
    assert.equal(await page.locator('#importModal').isVisible(), false);
    assert.deepEqual(await listedNames(), ['alpha-new', 'gamma']);

    // The same file again: every port is taken now, and skip keeps what is there.
    await openSettings(page);
    const again = await pickFile(page, file);
    assert.equal(again.data.conflicts, 2, JSON.stringify(again));
    await page.locator('#importModal').waitFor({ state: 'visible' });
    const [skipped] = await Promise.all([
      answerTo(page, '/api/tasks/import'),
      toastAfter(page, () => page.click('#importConfirmButton'), '导入完成: 添加 0 个，替换 0 个，跳过 3 个', 'success'),
    ]);
    assert.equal(JSON.parse(skipped.request().postData()).mode, 'skip');
    assert.deepEqual(await listedNames(), ['alpha-new', 'gamma']);
  } finally {
    await page.close();
  }
});

// Catches a broken or foreign file that opens a preview or changes tasks instead of being
// refused with its reason.
test('a broken or foreign file is refused with the reason', { timeout: TEST_TIMEOUT }, async () => {
  const [p1] = await distinctPorts(1);
  await addTaskThroughApi(context, gw, { name: 'kept', listenPort: String(p1), targetAddr: '127.0.0.1:9' });
  const page = await openDashboard(context, gw);
  try {
    await openSettings(page);
    const cases = [
      ['broken.json', '{"format": ', '导入失败: 导入文件无效: 文件不是有效的JSON对象'],
      ['foreign.json', { tasks: [] }, '导入失败: 导入文件无效: 不是任务导出文件（format 应为 portfwd-tasks）'],
    ];
    for (const [name, content, message] of cases) {
      await toastAfter(page, () => pickFile(page, writeFile(name, content)), message, 'error');
      assert.equal(await page.locator('#importModal').isVisible(), false, name);
    }
    assert.deepEqual(await listedNames(), ['kept']);
  } finally {
    await page.close();
  }
});

// Catches a preview that overflows a phone's screen or hides its buttons.
test('the preview at 375 px', { timeout: TEST_TIMEOUT }, async () => {
  const [p1, p2] = await distinctPorts(2);
  await addTaskThroughApi(context, gw, { name: 'alpha', listenPort: String(p1), targetAddr: '127.0.0.1:9' });
  const narrow = await loggedInContext(browser, gw, { viewport: { width: 375, height: 812 } });
  const page = await openDashboard(narrow, gw);
  try {
    await openSettings(page);
    await pickFile(page, writeFile('narrow.json', exportFile([
      { name: 'alpha-with-a-long-name-from-the-old-gateway', listenPort: String(p1), targetAddr: '192.0.2.10:8080' },
      { name: 'gamma', listenPort: String(p2), targetAddr: '[2001:db8::1]:443' },
    ])));
    await previewSettled(page);
    await page.screenshot({ path: shotPath('transfer-preview-375.png') });
    for (const id of ['#importList', '#importConfirmButton', '#importCancelButton']) {
      const box = await page.locator(id).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 375, `${id} fits: ${JSON.stringify(box)}`);
    }
    await page.click('#importCancelButton');
    assert.equal(await page.locator('#importModal').isVisible(), false);
    assert.deepEqual(await listedNames(), ['alpha']);
  } finally {
    await page.close();
    await narrow.close();
  }
});
