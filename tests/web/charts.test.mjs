// Traffic over time in the dashboard, with real traffic through a real task on loopback: each
// card's sparkline and total, the statistics area's traffic today and this month, and the chart
// dialog (uPlot, served by the panel itself) with its ranges, series, axes and tooltip.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerTo, api, callModule, freePort, loggedInContext, openDashboard, recordRefusals, shotPath, startBrowser,
  startGateway, tcpEcho, tcpExchange, waitForText, waitUntil,
} from './harness.mjs';

const TEST_TIMEOUT = 120000;
// What the test sends through the busy task; the echo sends the same back.
const SENT = 300000;

let gw;
let browser;
let context;
let echo;
let busyId;
let idleId;

before(async () => {
  gw = await startGateway();
  browser = await startBrowser();
  context = await loggedInContext(browser, gw);
  echo = await tcpEcho();
  busyId = await addTask('busy', true);
  idleId = await addTask('idle', false);
  const socket = await tcpExchange(busyPort, SENT);
  // The history samples once a second: the connection stays open until a sample has seen it and
  // the bytes reached the totals.
  await waitUntil(async () => {
    const totals = await api(context, gw, '/api/traffic/totals');
    const entry = totals.data?.tasks?.[busyId];
    const history = await api(context, gw, `/api/traffic/history?id=${busyId}&range=24h`);
    return entry && entry.bytesIn === SENT && entry.bytesOut === SENT && Math.max(0, ...history.data.peak) === 1;
  }, { timeout: 10000, what: 'the exchange in the traffic totals and its connection in the peak' });
  socket.destroy();
});

after(async () => {
  await browser?.close();
  await gw?.stop();
  await echo?.close();
});

let busyPort;
async function addTask(name, start) {
  const port = await freePort();
  if (start) busyPort = port;
  const added = await api(context, gw, '/api/task/add', { name, listenPort: String(port), targetAddr: `127.0.0.1:${echo.port}` });
  assert.ok(added.success, added.message);
  if (start) {
    const started = await api(context, gw, '/api/task/start', { id: added.data.id });
    assert.ok(started.success, started.message);
  }
  return added.data.id;
}

function cardOf(page, id) {
  return page.locator(`.task-card[data-task-id="${id}"]`);
}

// Every policy refusal, console error and script error the page reports.
async function recordTrouble(page) {
  const trouble = await recordRefusals(page);
  page.on('console', (message) => {
    if (message.type() === 'error') trouble.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => trouble.push(`pageerror: ${error.message}`));
  return trouble;
}

// Refreshes the traffic figures until the busy card shows the exchange: each round waits for the
// answer its own refresh asked for.
async function trafficShown(page, expected) {
  await waitUntil(async () => {
    await callModule(page, 'traffic.js', 'updateTraffic');
    return (await cardOf(page, busyId).locator('.traffic-total-value').textContent()) === expected;
  }, { timeout: 15000, what: `the busy card's total ${expected}` });
}

// Screenshots wait for the dialog's slide-in to end.
async function settled(page) {
  await page.locator('#chartModal .modal-content').evaluate((box) => Promise.all(box.getAnimations().map((a) => a.finished)));
}

async function formatBytes(page, bytes) {
  return callModule(page, 'format.js', 'formatBytes', bytes);
}

// Opens the dialog with `click` and waits until it has drawn `range` of `id`.
async function openChart(page, click, id, range = '24h') {
  await Promise.all([answerTo(page, '/api/traffic/history'), click()]);
  await page.locator('#chartModal.show').waitFor();
  await page.waitForFunction(([want]) => document.getElementById('chartModal').dataset.loaded === want, [`${id} ${range}`]);
}

async function switchRange(page, range, id) {
  const [answer] = await Promise.all([answerTo(page, '/api/traffic/history'), page.click(`#chartTabs .chart-tab[data-range="${range}"]`)]);
  assert.match(answer.url(), new RegExp(`range=${range}`));
  await page.waitForFunction(([want]) => document.getElementById('chartModal').dataset.loaded === want, [`${id} ${range}`]);
  return (await answer.json()).data;
}

// The y values of a sparkline's line, in its drawing's units (0 at the top, 20 at the base).
async function sparklineHeights(card) {
  const points = await card.locator('.sparkline-line').getAttribute('points');
  return points.split(' ').map((p) => Number(p.split(',')[1]));
}

const BYTE_LABEL = /^\d+(\.\d\d)? (B|KB|MB|GB|TB|PB|EB)$/;

// Catches a sparkline that stays flat under real traffic or draws an idle task as busy, a card
// total that is not the bytes both ways over all runs, today's and this month's figures missing
// the exchange, a chart dialog that does not open from the sparkline or the "📈" button, lacks a
// direction, shows axes in other units than the page's byte format, no tooltip on hover, does not
// switch ranges or close with Esc, ×, or a click beside it; and any refusal by the page's policy.
test('sparkline, totals and the chart dialog with real traffic', { timeout: TEST_TIMEOUT }, async () => {
  const page = await context.newPage();
  const trouble = await recordTrouble(page);
  await page.goto(`${gw.url}/`);
  await page.locator(`.task-card[data-task-id="${busyId}"]`).waitFor();
  const both = await formatBytes(page, 2 * SENT);
  await trafficShown(page, both);

  const busy = cardOf(page, busyId);
  const idle = cardOf(page, idleId);
  assert.equal(await busy.locator('.traffic-total-value').getAttribute('title'),
    `接收 ${await formatBytes(page, SENT)} · 发送 ${await formatBytes(page, SENT)}`);
  assert.equal(await busy.locator('.sparkline.busy').count(), 1);
  const heights = await sparklineHeights(busy);
  assert.equal(heights.length, 60, 'one point a minute of the hour');
  assert.ok(Math.min(...heights) < 5, `the exchange's minute reaches the top: ${heights}`);
  assert.equal(await idle.locator('.traffic-total-value').textContent(), '0 B');
  assert.equal(await idle.locator('.sparkline.busy').count(), 0);
  assert.deepEqual([...new Set(await sparklineHeights(idle))], [20], 'an idle task draws its base line');

  // The statistics area: this process carried only the exchange, today and this month.
  await waitForText(page.locator('#statTodayTraffic'), both);
  await waitForText(page.locator('#statMonthTraffic'), both);
  assert.equal(await page.locator('#statTodayCard .stat-label').textContent(), '今日流量 📈');
  assert.equal(await page.locator('#statMonthCard .stat-label').textContent(), '本月流量 📈');
  await page.locator('.stats-grid').screenshot({ path: shotPath('charts-stats-wide.png') });

  // From the sparkline: the last 24 hours, both directions.
  const [history24h] = await Promise.all([
    answerTo(page, '/api/traffic/history').then(async (answer) => (await answer.json()).data),
    openChart(page, () => busy.locator('.sparkline').click(), busyId),
  ]);
  assert.equal(await page.textContent('#chartTitle'), '📈 流量图表 - busy');
  const legend = await page.locator('#chartBytes .u-legend .u-series .u-label').allTextContents();
  assert.deepEqual(legend, ['时间', '接收', '发送']);
  assert.deepEqual(await page.locator('#chartPeak .u-legend .u-series .u-label').allTextContents(), ['时间', '峰值连接']);
  assert.equal(await page.locator('#chartBytes canvas').count(), 1);
  let labels = await callModule(page, 'chart_dialog.js', 'drawnAxisLabels');
  assert.equal(labels.bytesTitle, '每分钟流量');
  assert.ok(labels.bytes.length >= 2, `byte axis ticks: ${labels.bytes}`);
  for (const label of labels.bytes) assert.match(label, BYTE_LABEL);
  assert.ok(labels.bytes.some((l) => / KB$/.test(l)), `a minute of ${SENT} bytes reads in KB: ${labels.bytes}`);
  for (const label of labels.time) assert.match(label, /^(\d\d:\d\d|\d\d-\d\d)$/);
  assert.match(await page.textContent('#chartSummary'), new RegExp(`^接收 ${await formatBytes(page, SENT)} · 发送 ${await formatBytes(page, SENT)} · 峰值连接 1$`));

  // Hovering over the exchange's minute shows its values beside the cursor and in the legend. The
  // axis spans the day's 1,440 minutes, so the minute lies where its start falls on that span.
  const day = history24h;
  const busiest = day.in.indexOf(Math.max(...day.in));
  const last = day.time[day.time.length - 1];
  const share = (day.time[busiest] - (last - 1439 * 60)) / (1439 * 60);
  const over = await page.locator('#chartBytes .u-over').boundingBox();
  await page.mouse.move(over.x + share * over.width - 0.01, over.y + over.height / 2);
  const tooltip = page.locator('#chartBytes .chart-tooltip:not(.hidden)');
  await tooltip.waitFor();
  const tip = await tooltip.locator('div').allTextContents();
  const start = new Date(day.time[busiest] * 1000);
  const two = (n) => String(n).padStart(2, '0');
  assert.deepEqual(tip, [
    `${start.getFullYear()}-${two(start.getMonth() + 1)}-${two(start.getDate())} ${two(start.getHours())}:${two(start.getMinutes())}`,
    `接收 ${await formatBytes(page, day.in[busiest])}`,
    `发送 ${await formatBytes(page, day.out[busiest])}`,
    `峰值连接 ${day.peak[busiest]}`,
  ]);
  const values = await page.locator('#chartBytes .u-legend .u-series .u-value').allTextContents();
  assert.deepEqual(values.slice(1), [tip[1].slice(3), tip[2].slice(3)]);
  await settled(page);
  await page.screenshot({ path: shotPath('charts-dialog-24h-wide.png') });

  // The other ranges: hours of the last 31 days, days of the last 13 months, all the exchange.
  for (const [range, title] of [['31d', '每小时流量'], ['13mo', '每天流量']]) {
    const data = await switchRange(page, range, busyId);
    assert.equal(data.in.reduce((a, b) => a + b, 0), SENT, range);
    assert.equal(data.out.reduce((a, b) => a + b, 0), SENT, range);
    labels = await callModule(page, 'chart_dialog.js', 'drawnAxisLabels');
    assert.equal(labels.bytesTitle, title);
    for (const label of labels.bytes) assert.match(label, BYTE_LABEL);
    assert.equal(await page.locator('#chartTabs .chart-tab.active').getAttribute('data-range'), range);
  }
  await page.screenshot({ path: shotPath('charts-dialog-13mo-wide.png') });
  await page.keyboard.press('Escape');
  await page.locator('#chartModal').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#chartBytes canvas').count(), 0, 'a closed dialog keeps no chart');

  // From the "📈" button: it opens on 24 hours again; × closes it.
  await openChart(page, () => busy.locator('.chart-button').click(), busyId);
  assert.equal(await page.locator('#chartTabs .chart-tab.active').getAttribute('data-range'), '24h');
  await page.click('#chartCloseButton');
  await page.locator('#chartModal').waitFor({ state: 'hidden' });
  // A click on the chart button does not select the card.
  assert.equal(await busy.evaluate((c) => c.classList.contains('selected')), false);

  // The process's chart from the month's tile, and a click beside the dialog closes it.
  await openChart(page, () => page.click('#statMonthCard'), '_all', '31d');
  assert.equal(await page.textContent('#chartTitle'), '📈 全部流量');
  await page.mouse.click(5, 5);
  await page.locator('#chartModal').waitFor({ state: 'hidden' });

  // An idle task's chart has its empty buckets drawn, and no traffic in them.
  await openChart(page, () => idle.locator('.chart-button').click(), idleId);
  assert.match(await page.textContent('#chartSummary'), /^接收 0 B · 发送 0 B · 峰值连接 0$/);
  await page.keyboard.press('Escape');

  await page.screenshot({ path: shotPath('charts-cards-wide.png'), fullPage: false });
  assert.deepEqual(trouble, []);
  await page.close();
});

// Catches a dialog or a card row that does not fit a phone's width: the chart wider than the
// screen, the page scrolling sideways, the tabs or the × out of reach.
test('the dialog and the cards at 375 px', { timeout: TEST_TIMEOUT }, async () => {
  const narrow = await loggedInContext(browser, gw, { viewport: { width: 375, height: 812 } });
  try {
    const page = await openDashboard(narrow, gw);
    const trouble = await recordTrouble(page);
    await trafficShown(page, await formatBytes(page, 2 * SENT));
    const busy = cardOf(page, busyId);
    await busy.scrollIntoViewIfNeeded();
    await page.screenshot({ path: shotPath('charts-card-375.png') });
    const row = await busy.locator('.task-traffic').boundingBox();
    assert.ok(row.x >= 0 && row.x + row.width <= 375, `the traffic row fits: ${JSON.stringify(row)}`);

    await openChart(page, () => busy.locator('.sparkline').click(), busyId);
    const canvas = await page.locator('#chartBytes canvas').boundingBox();
    const dialog = await page.locator('#chartModal .modal-content').boundingBox();
    assert.ok(canvas.x >= dialog.x && canvas.x + canvas.width <= dialog.x + dialog.width + 0.5,
      `the chart fits its dialog: ${JSON.stringify({ canvas, dialog })}`);
    assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= 375, `the dialog fits the screen: ${JSON.stringify(dialog)}`);
    const close = await page.locator('#chartCloseButton').boundingBox();
    assert.ok(close.x + close.width <= 375);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 375, 'no sideways scrolling');
    await settled(page);
    await page.screenshot({ path: shotPath('charts-dialog-375.png') });
    await switchRange(page, '31d', busyId);
    const tab = await page.locator('#chartTabs .chart-tab[data-range="13mo"]').boundingBox();
    assert.ok(tab.x + tab.width <= 375);
    await page.click('#chartCloseButton');
    await page.locator('#chartModal').waitFor({ state: 'hidden' });
    assert.deepEqual(trouble, []);
  } finally {
    await narrow.close();
  }
});

// Catches the chart library served with another type, under another path, or to anyone without
// a session, as the dashboard's own modules are not.
test('the chart library is the panel\'s own file, behind the session', { timeout: TEST_TIMEOUT }, async () => {
  for (const [path, type] of [['/js/uplot.js', 'text/javascript; charset=utf-8'], ['/css/uplot.css', 'text/css; charset=utf-8']]) {
    const res = await context.request.get(`${gw.url}${path}`);
    assert.equal(res.status(), 200, path);
    assert.equal(res.headers()['content-type'], type, path);
    const body = await res.text();
    assert.match(body, /Permission is hereby granted, free of charge/, `${path} keeps the MIT licence`);
    const bare = await fetch(`${gw.url}${path}`, { redirect: 'manual' });
    assert.equal(bare.status, 302, `${path} without a session`);
    assert.equal(bare.headers.get('location'), '/login');
  }
});
