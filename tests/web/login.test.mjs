// The login page in headless Chromium against the real gateway: first use, normal login,
// message timing, broken answers, the reset help, markup safety and the narrow layout.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { shotPath, sleep, startBrowser, startGateway, waitUntil } from './harness.mjs';

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 375, height: 667 };
const TEST_TIMEOUT = 90000;
// Playwright's own default of 30 s would turn a disabled button into a long hang.
const ACTION_TIMEOUT = 5000;

const KIND_COLOURS = {
  error: 'rgb(255, 0, 110)',
  success: 'rgb(0, 255, 159)',
  info: 'rgb(255, 165, 0)',
};

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

// Whether a stored "$scrypt$ln=…,r=…,p=…$<salt>$<hash>" text is of this password, by Node's own scrypt.
function scryptMatches(stored, password) {
  const m = /^\$scrypt\$ln=(\d+),r=(\d+),p=(\d+)\$([A-Za-z0-9+/]+)\$([A-Za-z0-9+/]+)$/.exec(stored ?? '');
  if (!m) return false;
  const [N, r, p] = [2 ** Number(m[1]), Number(m[2]), Number(m[3])];
  const key = crypto.scryptSync(password, Buffer.from(m[4], 'base64'), 32, { N, r, p, maxmem: 256 * N * r });
  return key.toString('base64').replace(/=+$/, '') === m[5];
}

function isLoginCall(request) {
  return new URL(request.url()).pathname === '/api/auth/login';
}

async function newPage(viewport = DESKTOP) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(ACTION_TIMEOUT);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  return { context, page, pageErrors };
}

// Loads /login and waits until the page has had the password check's answer in hand.
async function openLogin(page, gw) {
  let checked = false;
  const onDone = (r) => { if (new URL(r.url()).pathname === '/api/auth/check') checked = true; };
  page.on('requestfinished', onDone);
  page.on('requestfailed', onDone);
  try {
    await page.goto(`${gw.url}/login`);
    await waitUntil(() => checked, { timeout: 10000, what: 'the password check' });
  } finally {
    page.off('requestfinished', onDone);
    page.off('requestfailed', onDone);
  }
  // The answer reaches the page's script a moment after the network layer reports it.
  await sleep(300);
}

// Page timers (message hiding, the redirect) then run only when the test advances the clock.
async function installPausedClock(page) {
  const start = Date.now();
  await page.clock.install({ time: start });
  // Far enough ahead that a slow machine cannot have passed it before the pause.
  await page.clock.pauseAt(start + 60000);
}

async function alertState(page) {
  return page.evaluate(() => {
    const box = document.getElementById('alert');
    const style = getComputedStyle(box);
    return {
      visible: style.display !== 'none' && style.visibility !== 'hidden' && box.getClientRects().length > 0,
      text: box.textContent,
      color: style.color,
      borderColor: style.borderTopColor,
      childElements: box.children.length,
    };
  });
}

async function waitForAlert(page, text, kind) {
  const state = await waitUntil(async () => {
    const s = await alertState(page);
    return s.visible && s.text === text ? s : null;
  }, { timeout: 5000, what: `the message "${text}"` });
  assert.equal(state.color, KIND_COLOURS[kind], `"${text}" should have the ${kind} look`);
  assert.equal(state.borderColor, KIND_COLOURS[kind], `"${text}" should have the ${kind} border`);
  return state;
}

// Counts the messages the page puts up from now on. Each message replaces the box's text node,
// also when its words are the same as the message before, so a repeated message counts again.
async function countAlerts(page) {
  await page.evaluate(() => {
    window.alertsShown = 0;
    new MutationObserver((records) => {
      for (const record of records) if (record.addedNodes.length > 0) window.alertsShown++;
    }).observe(document.getElementById('alert'), { childList: true });
  });
  return () => page.evaluate(() => window.alertsShown);
}

async function assertAlertHidden(page, why) {
  const state = await alertState(page);
  assert.equal(state.visible, false, `${why}: message box still shows "${state.text}"`);
}

async function formState(page) {
  return page.evaluate(() => ({
    subtitle: document.getElementById('loginSubtitle').textContent,
    placeholder: document.getElementById('password').placeholder,
    value: document.getElementById('password').value,
    focused: document.activeElement && document.activeElement.id,
  }));
}

function loginButton(page) {
  return page.getByRole('button', { name: '登录', exact: true });
}

// Clicks the login button and resolves to the login request that click sent.
async function submitByClick(page) {
  const sent = page.waitForRequest(isLoginCall, { timeout: 5000 });
  await loginButton(page).click();
  return sent;
}

async function submitByEnter(page) {
  const sent = page.waitForRequest(isLoginCall, { timeout: 5000 });
  await page.locator('#password').press('Enter');
  return sent;
}

// Runs the clock over the redirect delay: nothing may leave before 1000 ms, and afterwards
// returns the URL the main frame settled on.
async function runRedirect(page) {
  const leaving = [];
  const onRequest = (r) => { if (r.isNavigationRequest() && r.frame() === page.mainFrame()) leaving.push(r.url()); };
  page.on('request', onRequest);
  try {
    await page.clock.runFor(900);
    // A navigation started by an early timer would have sent its request within this real pause.
    await sleep(500);
    assert.deepEqual(leaving, [], 'the page must wait 1000 ms before leaving');
    const navigated = page.waitForEvent('framenavigated', {
      predicate: (frame) => frame === page.mainFrame(),
      timeout: 10000,
    });
    await page.clock.runFor(200);
    await navigated;
  } finally {
    page.off('request', onRequest);
  }
  await page.waitForLoadState('domcontentloaded');
  return page.url();
}

test('first use: the page asks for a new password, stores the first one and opens the dashboard', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a page that ignores hasPassword false, sends an empty field, loads anything external or never reaches "/".
  const gw = await startGateway();
  const { context, page, pageErrors } = await newPage();
  try {
    const requests = [];
    page.on('request', (r) => requests.push(r));
    await installPausedClock(page);
    await page.goto(`${gw.url}/login`);

    await waitForAlert(page, '欢迎使用！请设置管理员密码', 'info');
    assert.deepEqual(await formState(page), {
      subtitle: '首次使用，请设置密码',
      placeholder: '请设置一个新密码',
      value: '',
      focused: 'password',
    });
    assert.equal(await page.title(), '登录 - 端口转发工具');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.screenshot({ path: shotPath('login-first-use.png') });

    const foreign = requests.map((r) => r.url()).filter((u) => !u.startsWith(`${gw.url}/`) && !u.startsWith('data:'));
    assert.deepEqual(foreign, [], 'the page must load nothing from elsewhere');
    // The page's style sheet and own module, the message module it imports, then the module's password check.
    assert.deepEqual(requests.map((r) => new URL(r.url()).pathname), ['/login', '/css/login.css', '/js/login.js', '/js/alert.js', '/api/auth/check']);

    await loginButton(page).click();
    await waitForAlert(page, '请输入密码', 'error');

    await page.locator('#password').fill('first secret');
    const sent = await submitByClick(page);
    await waitForAlert(page, '登录成功，正在跳转...', 'success');
    // Requests go out in order, so the empty click would be counted before this one.
    assert.equal(requests.filter(isLoginCall).length, 1, 'the empty field must send nothing');
    assert.equal(sent.method(), 'POST');
    assert.equal(sent.headers()['content-type'], 'application/json');
    assert.deepEqual(sent.postDataJSON(), { password: 'first secret' });
    const saved = JSON.parse(fs.readFileSync(path.join(gw.dir, 'tasks.json'), 'utf8'));
    assert.ok(scryptMatches(saved.passwordHash, 'first secret'), saved.passwordHash);

    // A missing session cookie would bounce "/" back to /login.
    assert.equal(await runRedirect(page), `${gw.url}/`);

    await page.clock.resume();
    await openLogin(page, gw);
    assert.deepEqual(await formState(page), {
      subtitle: '请输入密码',
      placeholder: '请输入密码',
      value: '',
      focused: 'password',
    });
    await assertAlertHidden(page, 'normal mode has no welcome');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    await gw.stop();
  }
});

test('normal login: refusals, Enter, untrimmed blanks, message timing and the throttle', { timeout: TEST_TIMEOUT }, async () => {
  // Catches trimmed or swallowed passwords, a message cut short by an old timer, and a throttle refusal not shown or bypassed.
  const gw = await startGateway({ passwordHash: sha256Hex('secret') });
  const { context, page, pageErrors } = await newPage();
  try {
    await installPausedClock(page);
    await openLogin(page, gw);
    assert.deepEqual(await formState(page), {
      subtitle: '请输入密码',
      placeholder: '请输入密码',
      value: '',
      focused: 'password',
    });
    await assertAlertHidden(page, 'normal mode opens without a message');
    await page.screenshot({ path: shotPath('login-normal.png') });

    // A second message must not be hidden by the first one's timer, and lasts 3000 ms itself.
    await loginButton(page).click();
    await waitForAlert(page, '请输入密码', 'error');
    await page.clock.runFor(2990);
    await waitForAlert(page, '请输入密码', 'error');
    await page.locator('#password').fill('wrong');
    const wrong = await submitByEnter(page);
    assert.deepEqual(wrong.postDataJSON(), { password: 'wrong' });
    await waitForAlert(page, '密码错误', 'error');
    assert.equal((await formState(page)).value, 'wrong', 'a refused password stays in the field');
    await page.clock.runFor(1000);
    await waitForAlert(page, '密码错误', 'error');
    await page.clock.runFor(1990);
    await waitForAlert(page, '密码错误', 'error');
    await page.clock.runFor(20);
    await assertAlertHidden(page, '3000 ms after the second message');

    // Only the empty field is refused by the page; blanks are the server's to judge.
    for (const password of ['   ', ' secret', 'secret ', '\tsecret']) {
      await page.locator('#password').fill(password);
      const sent = await submitByClick(page);
      assert.deepEqual(sent.postDataJSON(), { password }, `"${password}" must be sent as typed`);
      await waitForAlert(page, '密码错误', 'error');
      await page.clock.runFor(3010);
      await assertAlertHidden(page, `after "${password}"`);
    }

    // Five wrong passwords from this address: the sixth attempt is refused, even the right one.
    await page.locator('#password').fill('secret');
    await submitByClick(page);
    await waitForAlert(page, '登录尝试过多，请稍后再试', 'error');
    await page.clock.runFor(3010);
    await assertAlertHidden(page, 'after the throttle refusal');
    assert.equal(new URL(page.url()).pathname, '/login', 'a refused login must stay on the page');
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    await gw.stop();
  }
});

test('normal login: held answers, broken answers and success', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a disabled button while requests are in flight, unreported failures and a success that does not lead on.
  // A gateway of its own: the refusals of the test before would have the throttle refuse this one's logins.
  const gw = await startGateway({ passwordHash: sha256Hex('secret') });
  const { context, page, pageErrors } = await newPage();
  try {
    const loginCalls = [];
    page.on('request', (r) => { if (isLoginCall(r)) loginCalls.push(r); });
    await installPausedClock(page);
    await openLogin(page, gw);

    // Held answers: the button must stay usable while requests are in flight.
    const held = [];
    const alertsShown = await countAlerts(page);
    await page.route('**/api/auth/login', (route) => { held.push(route); });
    await page.locator('#password').fill('wrong again');
    await loginButton(page).click();
    await waitUntil(() => held.length === 1, { timeout: 5000, what: 'the first held login' });
    assert.equal(await loginButton(page).isDisabled(), false);
    await loginButton(page).click();
    await page.locator('#password').press('Enter');
    await waitUntil(() => held.length === 3, { timeout: 5000, what: 'three held logins' });
    for (const route of held) await route.continue();
    await page.unroute('**/api/auth/login');
    // All three answers say "密码错误": the first one on screen does not mean the other two have
    // been shown, and one shown later would put the message back up during the next steps.
    await waitUntil(async () => (await alertsShown()) >= 3, { timeout: 5000, what: 'the three held answers shown' });
    assert.equal(await alertsShown(), 3, 'one message per answer');
    await waitForAlert(page, '密码错误', 'error');
    await page.clock.runFor(3010);
    await assertAlertHidden(page, 'after the held answers');

    const brokenAnswers = [
      { name: 'an HTML page', answer: (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }) },
      { name: 'an empty body', answer: (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '' }) },
      { name: 'a server error page', answer: (r) => r.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad Gateway' }) },
      { name: 'a refused connection', answer: (r) => r.abort('connectionrefused') },
      { name: 'a reset connection', answer: (r) => r.abort('connectionreset') },
    ];
    for (const { name, answer } of brokenAnswers) {
      await page.route('**/api/auth/login', answer);
      await page.locator('#password').fill('secret');
      await submitByClick(page);
      await waitForAlert(page, '请求失败', 'error').catch((e) => { throw new Error(`${name}: ${e.message}`); });
      await page.unroute('**/api/auth/login');
      await page.clock.runFor(3010);
      // The next answer's "请求失败" must be a message of its own, not this one still up.
      await assertAlertHidden(page, `after ${name}`);
    }

    const before = loginCalls.length;
    await page.locator('#password').fill('secret');
    await submitByEnter(page);
    await waitForAlert(page, '登录成功，正在跳转...', 'success');
    assert.equal(loginCalls.length, before + 1);
    assert.equal(await runRedirect(page), `${gw.url}/`);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    await gw.stop();
  }
});

test('a failed password check leaves the page in normal mode', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a page that switches to first use, shows an error or throws when the check answer is unusable.
  const gw = await startGateway();
  try {
    const brokenChecks = [
      { name: 'refused connection', answer: (r) => r.abort('connectionrefused') },
      { name: 'not JSON', answer: (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }) },
      { name: 'success false', answer: (r) => r.fulfill({ json: { success: false, message: 'x', data: { hasPassword: false } } }) },
      { name: 'no data', answer: (r) => r.fulfill({ json: { success: true, message: '' } }) },
      { name: 'hasPassword missing', answer: (r) => r.fulfill({ json: { success: true, message: '', data: {} } }) },
    ];
    for (const { name, answer } of brokenChecks) {
      const { context, page, pageErrors } = await newPage();
      try {
        let answered = false;
        await page.route('**/api/auth/check', async (r) => { await answer(r); answered = true; });
        await openLogin(page, gw);
        assert.equal(answered, true, `${name}: the page must ask for the check`);
        const form = await formState(page);
        assert.equal(form.subtitle, '请输入密码', name);
        assert.equal(form.placeholder, '请输入密码', name);
        await assertAlertHidden(page, name);
        assert.deepEqual(pageErrors, [], name);
      } finally {
        await context.close();
      }
    }
  } finally {
    await gw.stop();
  }
});

test('reset help opens from the login card and closes only by its button or the dark area', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a help dialog with wrong steps, one that closes on clicks inside its box, or one that cannot be closed.
  const gw = await startGateway({ passwordHash: sha256Hex('secret') });
  const { context, page } = await newPage();
  try {
    await openLogin(page, gw);
    const modal = page.locator('#forgotModal');
    assert.equal(await modal.isVisible(), false, 'the help starts hidden');

    await page.getByText('🔑 忘记密码？', { exact: true }).click();
    assert.equal(await modal.isVisible(), true);
    const help = await page.evaluate(() => {
      const box = document.getElementById('forgotModal');
      return {
        title: box.querySelector('h2, h3').textContent.trim(),
        text: box.textContent,
        steps: [...box.querySelectorAll('li')].map((li) => li.textContent.replace(/\s+/g, ' ').trim()),
        code: [...box.querySelectorAll('code')].map((c) => c.textContent),
      };
    });
    assert.equal(help.title, '🔓 重置密码');
    assert.ok(help.text.includes('步骤：'));
    assert.deepEqual(help.steps, [
      '1️⃣ 关闭程序',
      '2️⃣ 打开 tasks.json 文件',
      '3️⃣ 删除 "passwordHash": "..." 这一行',
      '4️⃣ 保存文件并重启程序',
      '5️⃣ 重新设置密码',
    ]);
    assert.deepEqual(help.code, ['tasks.json', '"passwordHash": "..."']);
    await page.screenshot({ path: shotPath('login-reset-help.png') });

    const box = await page.locator('#forgotModal').getByText('🔓 重置密码').evaluate((el) => {
      const r = el.parentElement.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    const insideClicks = [
      { name: 'the title', x: (box.left + box.right) / 2, y: box.top + 30 },
      { name: 'a corner of the box', x: box.left + 4, y: box.bottom - 4 },
    ];
    for (const { name, x, y } of insideClicks) {
      await page.mouse.click(x, y);
      assert.equal(await modal.isVisible(), true, `a click on ${name} must keep the help open`);
    }
    await page.getByText('1️⃣ 关闭程序').click();
    assert.equal(await modal.isVisible(), true, 'a click on a step must keep the help open');

    await page.mouse.click(10, 10);
    assert.equal(await modal.isVisible(), false, 'a click on the dark area closes the help');

    await page.getByText('🔑 忘记密码？', { exact: true }).click();
    assert.equal(await modal.isVisible(), true, 'the help opens again');
    await page.getByRole('button', { name: '知道了', exact: true }).click();
    assert.equal(await modal.isVisible(), false, '"知道了" closes the help');
  } finally {
    await context.close();
    await gw.stop();
  }
});

test('a server message is shown as text, never run as markup', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a page that puts the server's message into the box as HTML.
  const gw = await startGateway({ passwordHash: sha256Hex('secret') });
  const { context, page, pageErrors } = await newPage();
  try {
    const message = '<img src=x onerror=window.__pwned=1><b>密码错误</b>';
    await page.route('**/api/auth/login', (r) => r.fulfill({ json: { success: false, message } }));
    await openLogin(page, gw);
    await page.locator('#password').fill('secret');
    await submitByClick(page);
    const state = await waitForAlert(page, message, 'error');
    assert.equal(state.childElements, 0, 'the message box must hold no elements');
    // An image that was created would have failed to load and run its handler by now.
    await sleep(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    await gw.stop();
  }
});

test('the card has the panel look and fits a 375 px wide screen', { timeout: TEST_TIMEOUT }, async () => {
  // Catches a lost style (gradient, border, font, button colours) or a card that overflows a phone screen.
  const gw = await startGateway({ passwordHash: sha256Hex('secret') });
  try {
    const desktop = await newPage(DESKTOP);
    try {
      await openLogin(desktop.page, gw);
      const look = await desktop.page.evaluate(() => {
        const card = document.querySelector('.login-card');
        const cardStyle = getComputedStyle(card);
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '登录');
        return {
          background: getComputedStyle(document.body).backgroundImage,
          font: getComputedStyle(document.body).fontFamily,
          cardWidth: card.getBoundingClientRect().width,
          cardBorder: `${cardStyle.borderTopWidth} ${cardStyle.borderTopStyle} ${cardStyle.borderTopColor}`,
          cardShadow: cardStyle.boxShadow,
          heading: document.querySelector('h1').textContent,
          label: document.querySelector('label[for="password"]').textContent,
          buttonBackground: getComputedStyle(button).backgroundImage,
          buttonWidth: button.getBoundingClientRect().width,
          inputBackground: getComputedStyle(document.getElementById('password')).backgroundColor,
        };
      });
      assert.match(look.background, /linear-gradient\(.*rgb\(10, 14, 39\).*rgb\(26, 31, 58\)/);
      assert.match(look.font, /^"?JetBrains Mono"?, "?Fira Code"?, "?Consolas"?, monospace$/);
      assert.equal(look.cardWidth, 400);
      assert.equal(look.cardBorder, '2px solid rgb(0, 245, 255)');
      assert.match(look.cardShadow, /rgba\(0, 245, 255/);
      assert.equal(look.heading, '🔐 端口转发工具');
      assert.equal(look.label, '密码');
      assert.match(look.buttonBackground, /linear-gradient\(.*rgb\(0, 245, 255\).*rgb\(0, 255, 159\)/);
      assert.equal(look.inputBackground, 'rgb(15, 20, 25)');
    } finally {
      await desktop.context.close();
    }

    const phone = await newPage(PHONE);
    try {
      await openLogin(phone.page, gw);
      await phone.page.getByText('🔑 忘记密码？', { exact: true }).click();
      const fit = await phone.page.evaluate(() => {
        const edges = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, width: r.width }; };
        const helpBox = document.querySelector('#forgotModal h2, #forgotModal h3').parentElement;
        return {
          viewport: window.innerWidth,
          scrollWidth: document.documentElement.scrollWidth,
          card: edges(document.querySelector('.login-card')),
          button: edges([...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '登录')),
          help: edges(helpBox),
        };
      });
      await phone.page.screenshot({ path: shotPath('login-phone-help.png') });
      assert.equal(fit.viewport, 375);
      assert.ok(fit.scrollWidth <= fit.viewport, `page scrolls sideways: ${fit.scrollWidth} px`);
      for (const part of ['card', 'button', 'help']) {
        assert.ok(fit[part].left >= 0 && fit[part].right <= fit.viewport, `${part} leaves the screen: ${JSON.stringify(fit[part])}`);
      }
      assert.ok(fit.card.width < 400 && fit.card.width >= 300, `card width ${fit.card.width}`);
    } finally {
      await phone.context.close();
    }
  } finally {
    await gw.stop();
  }
});
