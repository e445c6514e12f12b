// The panel's security headers and origin check as a real browser meets them: both pages run
// under the served Content-Security-Policy without a single refusal, and a page on another
// loopback port cannot use the browser's session to change anything.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  answerTo, api, freePort, loggedInContext, pathOf, recordRefusals, refreshApplied, removeAllTasks, startBrowser,
  startGateway, tcpEcho, toastAfter, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 90000;
const ACTION_TIMEOUT = 5000;
const POLICY = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

let browser;
let gw;
let echo;

before(async () => {
  browser = await startBrowser();
  gw = await startGateway();
  echo = await tcpEcho();
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  await echo?.close();
});

test('login and dashboard run under the served policy with no refusal', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a page element (inline style or script, style attribute, the data: icon, an outside
  // load) that the policy refuses, and a page served without the policy at all.
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  context.setDefaultTimeout(ACTION_TIMEOUT);
  try {
    const page = await context.newPage();
    const refusals = await recordRefusals(page);
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const documents = new Map();
    page.on('response', (response) => {
      if (response.request().resourceType() === 'document') documents.set(pathOf(response.request()), response.headers());
    });

    await page.goto(`${gw.url}/login`);
    await page.fill('#password', 'secret');
    await Promise.all([page.waitForURL(`${gw.url}/`, { timeout: 10000 }), page.click('#loginButton')]);
    await refreshApplied(page, 'tasks');

    // Add a task through the form; the form adds and starts it.
    const listenPort = String(await freePort());
    await page.fill('#taskName', 'policy');
    await page.fill('#listenPort', listenPort);
    await page.fill('#targetIP', '127.0.0.1');
    await page.fill('#targetPort', String(echo.port));
    await toastAfter(page, () => page.click('#createTaskButton'), '任务添加并启动成功！', 'success');
    await page.locator('.task-card', { hasText: 'policy' }).waitFor();
    // The style classes the script switches: the batch form and the batch buttons.
    await page.click('#modeSwitchBatch');
    assert.equal(await page.locator('#batchAddContainer').isVisible(), true);
    await page.click('#modeSwitchSingle');
    await page.locator('.task-card .task-name').click();
    assert.equal(await page.locator('#batchStartBtn').isVisible(), true);
    await page.locator('.task-card .task-name').click();
    // The settings dialog, with its answer on screen.
    await Promise.all([answerTo(page, '/api/settings/get'), page.click('#settingsButton')]);
    await page.locator('#settingsModal').waitFor({ state: 'visible' });
    await page.click('#settingsCancelButton');
    // The log viewer shows the add.
    await waitUntil(async () => (await page.textContent('#logs')).includes('添加任务: policy'), { what: 'the log line of the add' });

    for (const p of ['/login', '/']) {
      assert.equal(documents.get(p)?.['content-security-policy'], POLICY, `${p} is served with the policy`);
      assert.equal(documents.get(p)?.['x-frame-options'], 'DENY', p);
    }
    assert.deepEqual(refusals, []);
    assert.deepEqual(pageErrors, []);

    // The listener hears a refusal when there is one: an inline style block is one.
    await page.evaluate(() => {
      const style = document.createElement('style');
      style.textContent = 'body { color: red; }';
      document.head.appendChild(style);
    });
    await waitUntil(() => refusals.some((r) => r.startsWith('style-src-elem ')) && refusals.some((r) => r.startsWith('console: ')),
      { what: 'the refusal of an inline style, as an event and on the console' });
  } finally {
    await removeAllTasks(context, gw);
    await context.close();
  }
});

// What a browser sends to a loopback port that is neither the page's nor the panel's: the same as
// it sends the panel, cookies included, since cookies do not tell ports apart.
async function recorder() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ cookie: req.headers.cookie || '', origin: req.headers.origin || '' });
    req.resume();
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

// A page of its own on another loopback port: it posts a task in text/plain with the browser's
// cookies, in no-cors mode, as a forged form or fetch would; first to `witness`, then to the panel.
async function foreignSite(panelUrl, witnessUrl, task) {
  const post = (url) => `fetch(${JSON.stringify(url)}, {
  method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(JSON.stringify(task))},
})`;
  const page = `<!DOCTYPE html><title>elsewhere</title><script>
${post(witnessUrl)}.then(() => ${post(`${panelUrl}/api/task/add`)})
  .then(() => { document.title = 'sent'; }, () => { document.title = 'failed'; });
</script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a page on another port cannot add a task with the browser\'s session', { timeout: TEST_TIMEOUT }, async () => {
  // Catches an origin check that lets a same-site, other-port page through on its cookie and a
  // body type that needs no preflight.
  const context = await loggedInContext(browser, gw);
  context.setDefaultTimeout(ACTION_TIMEOUT);
  const task = { name: 'forged', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${echo.port}` };
  const witness = await recorder();
  const site = await foreignSite(gw.url, witness.url, task);
  try {
    const page = await context.newPage();
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${gw.url}/api/task/add`, { timeout: 10000 }),
      page.goto(site.url),
    ]);
    assert.equal(answer.status(), 403);
    // SameSite=Strict lets the cookie go along: the page is on the same site, only its port differs.
    assert.equal(witness.seen.length, 1);
    assert.match(witness.seen[0].cookie, /(^|; )session=[0-9a-f]{64}/, 'the forged requests carry the session');
    assert.equal(witness.seen[0].origin, site.url.replace(/\/$/, ''));
    await waitUntil(async () => (await page.title()) === 'sent', { what: 'the forged request to end' });
    const list = await api(context, gw, '/api/tasks');
    assert.equal(list.success, true);
    assert.deepEqual(list.data.filter((t) => t.name === 'forged'), []);
  } finally {
    await removeAllTasks(context, gw);
    await context.close();
    await site.close();
    await witness.close();
  }
});
