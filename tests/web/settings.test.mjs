// The dashboard's settings dialog in headless Chromium against the real gateway: its values,
// opening and closing, the refusals, and a move of the panel to another port.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  api, pathOf, freePort, loggedInContext, shotPath, sleep, startBrowser, startGateway, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 120000;
// Playwright's own default of 30 s would turn a missing element into a long hang.
const ACTION_TIMEOUT = 5000;
const TITLE = '多端口转发工具 - Tavro';
const ORANGE = 'rgb(255, 165, 0)';
const GREEN = 'rgb(0, 255, 159)';

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});


// Every pop-up message the page shows, in order, with whether the settings dialog was open then.
async function recordToasts(page) {
  const toasts = [];
  await page.exposeFunction('reportToast', (toast) => toasts.push(toast));
  await page.addInitScript(() => {
    new MutationObserver((mutations) => {
      for (const m of mutations) {
        for (const node of m.addedNodes) {
          if (node.nodeType !== 1 || !node.classList.contains('alert-toast')) continue;
          const kind = ['success', 'error', 'info'].find((k) => node.classList.contains(`alert-${k}`)) || null;
          const modal = document.getElementById('settingsModal');
          window.reportToast({ text: node.textContent, kind, dialogOpen: Boolean(modal && modal.classList.contains('show')) });
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  return toasts;
}

async function openDashboard(context, gw) {
  const page = await context.newPage();
  page.setDefaultTimeout(ACTION_TIMEOUT);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const toasts = await recordToasts(page);
  const portChanges = [];
  page.on('request', (r) => { if (pathOf(r) === '/api/settings/webport') portChanges.push(r); });
  await page.goto(`${gw.url}/`);
  await waitForStreamLive(page);
  return { page, pageErrors, toasts, portChanges };
}

async function waitForStreamLive(page, timeout = 10000) {
  await waitUntil(async () => {
    try {
      return await page.evaluate(() => document.getElementById('sseStatus')?.textContent === '实时推送');
    } catch {
      return false;  // the page is between documents
    }
  }, { timeout, what: 'the live indicator' });
}

async function dialogOpen(page) {
  return page.locator('#settingsModal').evaluate((m) => m.classList.contains('show') && getComputedStyle(m).display !== 'none');
}

async function openSettings(page) {
  await page.getByRole('button', { name: '⚙️ 设置' }).click();
  // The settings answer may wait for the outside-address lookup.
  await waitUntil(() => dialogOpen(page), { timeout: 15000, what: 'the settings dialog' });
}

async function waitForToast(toasts, count, what) {
  await waitUntil(() => toasts.length >= count, { timeout: 5000, what });
  return toasts[count - 1];
}

test('settings dialog: its values, what closes it, and the refusals of a port change', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: wrong field values, a dialog that closes on a click inside it or stays open on the backdrop, a port change sent when the page should refuse it, and a server refusal left unshown.
  const gw = await startGateway();
  let context;
  try {
    context = await loggedInContext(browser, gw);
    const { page, pageErrors, toasts, portChanges } = await openDashboard(context, gw);
    const settings = await api(context, gw, '/api/settings/get');
    assert.equal(settings.success, true);

    assert.equal(await dialogOpen(page), false, 'the dialog starts closed');
    await openSettings(page);
    const fields = await page.evaluate(() => {
      const ip = document.getElementById('settingsLocalIP');
      const port = document.getElementById('settingsWebPort');
      const box = document.querySelector('#settingsModal .modal-content');
      const ipStyle = getComputedStyle(ip);
      return {
        ip: ip.value,
        ipReadOnly: ip.readOnly,
        ipColour: ipStyle.color,
        ipWeight: ipStyle.fontWeight,
        ipAlign: ipStyle.textAlign,
        ipCursor: ipStyle.cursor,
        port: port.value,
        portPlaceholder: port.placeholder,
        portAlign: getComputedStyle(port).textAlign,
        title: box.querySelector('h3').textContent,
        titleColour: getComputedStyle(box.querySelector('h3')).color,
        borderColour: getComputedStyle(box).borderTopColor,
        labels: Array.from(box.querySelectorAll('label'), (l) => l.textContent),
        tip: box.querySelector('.tip-box').textContent,
        tipBold: Array.from(box.querySelectorAll('.tip-box b'), (b) => b.textContent),
        buttons: Array.from(box.querySelectorAll('button'), (b) => b.textContent),
      };
    });
    assert.equal(fields.ip, settings.data.localIP || '获取中...', "the server's address, or the waiting text when it knows none");
    assert.equal(fields.ipReadOnly, true);
    assert.equal(fields.ipColour, GREEN);
    assert.equal(fields.ipWeight, '700');
    assert.equal(fields.ipAlign, 'center');
    assert.equal(fields.ipCursor, 'not-allowed');
    assert.equal(fields.port, String(gw.port), 'the panel port');
    assert.equal(fields.portPlaceholder, '例如: 9999');
    assert.equal(fields.portAlign, 'center');
    assert.equal(fields.title, '⚙️ 控制面板设置');
    assert.equal(fields.titleColour, ORANGE);
    assert.equal(fields.borderColour, ORANGE);
    assert.deepEqual(fields.labels, ['🌐 本机IP地址', '🔌 控制面板端口']);
    assert.equal(fields.tip, '💡 提示：修改端口后程序将自动重启，浏览器会在 3秒后 自动跳转到新端口');
    assert.deepEqual(fields.tipBold, ['提示：', '3秒后']);
    assert.deepEqual(fields.buttons, ['💾 保存并重启', '❌ 取消']);
    await page.screenshot({ path: shotPath('dashboard-settings.png'), animations: 'disabled' });

    // Clicks inside the box, on its text, fields and tip, leave it open.
    for (const inside of ['#settingsModal h3', '#settingsModal .tip-box', '#settingsLocalIP', 'label[for="settingsWebPort"]']) {
      await page.locator(inside).click();
      assert.equal(await dialogOpen(page), true, `a click on ${inside} closed the dialog`);
    }
    // The darkened area around the box closes it.
    await page.locator('#settingsModal').click({ position: { x: 10, y: 10 } });
    await waitUntil(async () => !(await dialogOpen(page)), { what: 'the backdrop click to close the dialog' });

    await openSettings(page);
    await page.getByRole('button', { name: '❌ 取消' }).click();
    await waitUntil(async () => !(await dialogOpen(page)), { what: '"❌ 取消" to close the dialog' });

    // [field text, message, whether a change goes to the server]
    const refusals = [
      ['', '请输入端口号', false],
      ['   ', '请输入端口号', false],
      [String(gw.port), '端口未修改', false],
      [` ${gw.port} `, '端口未修改', false],
      ['abc', null, true],
    ];
    await openSettings(page);
    for (const [text, message, sent] of refusals) {
      const row = `port field "${text}"`;
      const changesBefore = portChanges.length;
      const toastsBefore = toasts.length;
      const answer = sent
        ? page.waitForResponse((r) => pathOf(r.request()) === '/api/settings/webport', { timeout: 5000 })
        : null;
      await page.locator('#settingsWebPort').fill(text);
      await page.getByRole('button', { name: '💾 保存并重启' }).click();
      const toast = await waitForToast(toasts, toastsBefore + 1, `the message for ${row}`);
      let expected = message;
      if (sent) {
        const refused = await (await answer).json();
        assert.equal(refused.success, false, `the server accepted ${row}`);
        assert.ok(refused.message, 'the refusal has a message');
        expected = `保存失败: ${refused.message}`;
      }
      assert.equal(toast.text, expected, row);
      assert.equal(toast.kind, 'error', row);
      assert.equal(portChanges.length - changesBefore, sent ? 1 : 0, `requests sent for ${row}`);
      assert.equal(await dialogOpen(page), true, `the dialog stays open after ${row}`);
    }
    const newest = page.locator('.alert-toast').last();
    assert.equal(await newest.evaluate((t) => getComputedStyle(t).color), 'rgb(255, 0, 110)', 'errors are pink');

    assert.equal((await api(context, gw, '/api/settings/get')).data.webPort, String(gw.port), 'the panel port is unchanged');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context?.close();
    await gw.stop();
  }
});

// An event stream of our own on the panel, with the page's session; resolves once it is live.
function openExtraStream(port, cookie) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const fail = (error) => { if (!settled) { settled = true; req.destroy(); reject(error); } };
    const timer = setTimeout(() => fail(new Error('the extra event stream did not connect in 5 s')), 5000);
    const req = http.get({
      host: '127.0.0.1', port, path: '/api/events', agent: false,
      headers: { Cookie: cookie, Accept: 'text/event-stream' },
    }, (res) => {
      let text = '';
      let markEnded;
      const ended = new Promise((r) => { markEnded = r; });
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
        if (!settled && text.includes('event: connected')) {
          settled = true;
          clearTimeout(timer);
          resolve({ ended, close: () => req.destroy() });
        }
      });
      res.on('error', () => markEnded('error'));
      res.on('close', () => markEnded('closed'));
      res.on('end', () => markEnded('ended'));
    });
    req.on('error', fail);
  });
}

test('a port move with two event streams open lands the browser on the new port, still logged in', { timeout: TEST_TIMEOUT }, async () => {
  // Catches: a server that waits for open event streams before it moves, so the browser lands on a dead port after its countdown; a countdown that is wrong; a session lost on the way.
  const gw = await startGateway();
  let context;
  let extra;
  try {
    context = await loggedInContext(browser, gw);
    const { page, pageErrors, toasts } = await openDashboard(context, gw);
    const cookies = await context.cookies(gw.url);
    assert.ok(cookies.some((c) => c.name === 'session'), 'the context has a session cookie');
    extra = await openExtraStream(gw.port, cookies.map((c) => `${c.name}=${c.value}`).join('; '));

    // Each attempt to load a page: a failed one would show the browser's error page instead.
    const navigations = [];
    page.on('requestfailed', (r) => {
      if (r.isNavigationRequest()) navigations.push(`${r.url()} failed: ${r.failure()?.errorText}`);
    });
    page.on('requestfinished', (r) => {
      if (r.isNavigationRequest()) navigations.push(`${r.url()} loaded`);
    });

    const newPort = await freePort();
    await openSettings(page);
    await page.locator('#settingsWebPort').fill(String(newPort));
    await page.getByRole('button', { name: '💾 保存并重启' }).click();

    const countdown = [3, 2, 1].map((n) => `✅ 保存成功！程序正在重启，${n}秒后将自动跳转...`);
    await waitUntil(() => toasts.length >= 3, { timeout: 8000, what: 'the countdown messages' });
    assert.deepEqual(toasts.slice(0, 3).map((t) => t.text), countdown);
    assert.deepEqual(toasts.slice(0, 3).map((t) => t.kind), ['success', 'success', 'success']);
    assert.equal(toasts[0].dialogOpen, false, 'the dialog closes when the change is accepted');

    const newUrl = `http://127.0.0.1:${newPort}/`;
    const landed = await waitUntil(async () => {
      if (page.url() !== newUrl) return null;
      try {
        return await page.evaluate(() => ({
          title: document.title,
          taskList: Boolean(document.getElementById('taskList')),
          loginForm: Boolean(document.getElementById('password')),
          path: location.pathname,
        }));
      } catch {
        return null;  // the page is between documents
      }
    }, { timeout: 10000, what: `the dashboard on ${newUrl} (the page is at ${page.url()})` });
    assert.deepEqual(navigations, [`${newUrl} loaded`], 'the first load of the new address succeeds');
    assert.equal(landed.title, TITLE, 'the dashboard, not an error page');
    assert.equal(landed.taskList, true);
    assert.equal(landed.loginForm, false, 'still logged in');
    assert.equal(landed.path, '/');
    // The old port let go of the streams at once instead of waiting for them to end.
    const extraEnd = await Promise.race([extra.ended, sleep(1000).then(() => null)]);
    assert.ok(extraEnd, 'the extra event stream on the old port is still open');

    // The new port serves the same gateway: its log holds the move, and the page goes live there.
    await waitForStreamLive(page);
    await waitUntil(async () => (await page.locator('#logs').textContent()).includes(`⚙️ 控制面板端口已更新为: ${newPort}`),
      { what: 'the move in the log on the new port' });
    assert.deepEqual(pageErrors, []);
  } finally {
    extra?.close();
    await context?.close();
    await gw.stop();
  }
});
