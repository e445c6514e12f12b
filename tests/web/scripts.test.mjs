// How the pages carry their script: ES modules served by the panel itself, no inline handler or
// script body (so a policy of script-src 'self' leaves them working), one message module for
// both pages, and colours the script takes from the style sheet's palette.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  api, freePort, loggedInContext, pathOf, refreshApplied, removeAllTasks, startBrowser, startGateway, tcpEcho,
  toastAfter, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 90000;
const ACTION_TIMEOUT = 5000;
const POLICY = "script-src 'self'";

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

// Every handler attribute on any element, and every script element, as the page has them now.
function scriptsOf(page) {
  return page.evaluate(() => {
    const handlers = [];
    for (const node of document.querySelectorAll('*')) {
      for (const attribute of node.attributes) {
        if (/^on/i.test(attribute.name)) handlers.push(`${node.tagName.toLowerCase()}[${attribute.name}]`);
      }
    }
    const scripts = Array.from(document.scripts, (s) => ({ type: s.type, src: s.getAttribute('src'), body: s.textContent }));
    return { handlers, scripts };
  });
}

// The page's markup as served: no handler attribute, and each script element an empty module with a source.
function assertCleanMarkup(html, what) {
  assert.doesNotMatch(html, /<[^>]*\son[a-z]+\s*=/i, `${what}: a handler attribute in the markup`);
  const tags = html.match(/<script\b[^>]*>[\s\S]*?<\/script>/gi) || [];
  assert.equal(tags.length, 1, `${what}: one script element`);
  assert.match(tags[0], /^<script type="module" src="\/js\/[a-z]+\.js"><\/script>$/, `${what}: ${tags[0]}`);
}

// Records the module files a page loads, with their status and type.
function recordModules(page) {
  const modules = new Map();
  page.on('response', (response) => {
    const p = pathOf(response.request());
    if (p.startsWith('/js/')) modules.set(p, { status: response.status(), type: response.headers()['content-type'] });
  });
  return modules;
}

// Serves `pathName` with the script policy added (and its body changed by `edit`), and records
// what the browser refuses under that policy.
async function withPolicy(page, pathName, edit = (body) => body) {
  await page.addInitScript(() => {
    window.policyRefusals = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.policyRefusals.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  await page.route((url) => url.pathname === pathName, async (route) => {
    const response = await route.fetch();
    await route.fulfill({
      response,
      body: edit(await response.text()),
      headers: { ...response.headers(), 'content-security-policy': POLICY },
    });
  });
}

test('login page: one module, no inline script or handler, working under script-src \'self\'', { timeout: TEST_TIMEOUT }, async () => {
  const raw = await (await fetch(`${gw.url}/login`)).text();
  assertCleanMarkup(raw, 'login page');

  const context = await browser.newContext();
  context.setDefaultTimeout(ACTION_TIMEOUT);
  try {
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const modules = recordModules(page);
    await withPolicy(page, '/login');
    const checked = page.waitForResponse((r) => pathOf(r.request()) === '/api/auth/check');
    await page.goto(`${gw.url}/login`);
    await checked;

    // The button's handler runs under the policy: its message shows in the page's own box.
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await waitUntil(async () => (await page.textContent('#alert')) === '请输入密码', { timeout: 5000, what: 'the empty-password message' });
    assert.equal(await page.getAttribute('#alert', 'class'), 'alert alert-error show');
    assert.equal(await page.locator('.alert-toast').count(), 0, 'the login page shows messages in its box, not as pop-ups');
    await page.click('#forgotLink');
    assert.equal(await page.locator('#forgotModal').isVisible(), true);
    await page.click('#forgotClose');

    const { handlers, scripts } = await scriptsOf(page);
    assert.deepEqual(handlers, []);
    assert.deepEqual(scripts, [{ type: 'module', src: '/js/login.js', body: '' }]);
    assert.deepEqual([...modules.keys()].sort(), ['/js/alert.js', '/js/login.js']);
    for (const [p, answer] of modules) assert.deepEqual(answer, { status: 200, type: 'text/javascript; charset=utf-8' }, p);
    assert.deepEqual(await page.evaluate(() => window.policyRefusals), []);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

test('dashboard: modules only, no handler attribute on any element, working under script-src \'self\'', { timeout: TEST_TIMEOUT }, async () => {
  const context = await loggedInContext(browser, gw);
  context.setDefaultTimeout(ACTION_TIMEOUT);
  try {
    assertCleanMarkup(await (await context.request.get(`${gw.url}/`)).text(), 'dashboard');
    const added = await api(context, gw, '/api/task/add', { name: 'policy', listenPort: String(await freePort()), targetAddr: `127.0.0.1:${echo.port}` });
    assert.ok(added.success, added.message);
    assert.ok((await api(context, gw, '/api/task/start', { id: added.data.id })).success);

    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const modules = recordModules(page);
    await withPolicy(page, '/');
    await page.goto(`${gw.url}/`);
    await refreshApplied(page, 'tasks');
    await page.locator('.task-card', { hasText: 'policy' }).waitFor();

    // Controls bound from the modules answer under the policy: filter, selection, dialogs, a pop-up.
    await page.click('#filterStopped');
    assert.equal(await page.getAttribute('#filterStopped', 'class'), 'filter-btn active');
    await page.click('#filterAll');
    await page.locator('.task-card .task-name').click();
    assert.equal(await page.locator('#batchStopBtn').isVisible(), true);
    await page.locator('.task-card').getByText('✏️ 编辑').click();
    assert.equal(await page.locator('#editModal').isVisible(), true);
    await page.click('#editCancelButton');
    await Promise.all([
      page.waitForResponse((r) => pathOf(r.request()) === '/api/settings/get'),
      page.click('#settingsButton'),
    ]);
    await page.locator('#settingsModal').waitFor({ state: 'visible' });
    await page.click('#settingsCancelButton');
    await toastAfter(page, () => page.click('#modeSwitchBatch').then(() => page.click('#batchCreateButton')), '请输入批量配置', 'error');

    const { handlers, scripts } = await scriptsOf(page);
    assert.deepEqual(handlers, [], 'no element, cards and dialogs included, carries a handler attribute');
    assert.deepEqual(scripts, [{ type: 'module', src: '/js/dashboard.js', body: '' }]);
    assert.ok(modules.has('/js/alert.js'), 'the dashboard loads the shared message module');
    for (const name of ['api', 'cards', 'dashboard', 'format', 'forms', 'live', 'logs', 'settings']) {
      assert.ok(modules.has(`/js/${name}.js`), `${name}.js loaded`);
    }
    for (const [p, answer] of modules) assert.deepEqual(answer, { status: 200, type: 'text/javascript; charset=utf-8' }, p);
    assert.deepEqual(await page.evaluate(() => window.policyRefusals), []);
    assert.deepEqual(pageErrors, []);
  } finally {
    await removeAllTasks(context, gw);
    await context.close();
  }
});

test('the script takes its colours from the style sheet\'s palette', { timeout: TEST_TIMEOUT }, async () => {
  const context = await loggedInContext(browser, gw);
  context.setDefaultTimeout(ACTION_TIMEOUT);
  try {
    const page = await context.newPage();
    // Another palette in the served style sheet: the log and health colours the script sets must follow it.
    await withPolicy(page, '/css/dashboard.css', (body) => body.replace('--green: #00ff9f;', '--green: #010203;').replace('--yellow: #ffeb3b;', '--yellow: #040506;'));
    await page.goto(`${gw.url}/`);
    await refreshApplied(page, 'tasks');
    const colours = await page.evaluate(async () => {
      const { formatLogEntry } = await import('/js/logs.js');
      const root = getComputedStyle(document.documentElement);
      const colourOf = (line) => {
        const entry = formatLogEntry(line);
        document.body.appendChild(entry);
        const colour = getComputedStyle(entry.querySelector('.log-text')).color;
        entry.remove();
        return colour;
      };
      return {
        green: root.getPropertyValue('--green').trim(),
        success: colourOf('✅ 成功'),
        warning: colourOf('⚠ 警告'),
        stopped: colourOf('⏹ 停止'),
      };
    });
    assert.deepEqual(colours, { green: '#010203', success: 'rgb(1, 2, 3)', warning: 'rgb(4, 5, 6)', stopped: 'rgb(255, 165, 0)' });
  } finally {
    await context.close();
  }
});
