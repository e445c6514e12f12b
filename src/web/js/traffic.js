// Traffic over time on the dashboard: each card's sparkline of the last hour and its total over
// all runs, and the process's traffic today and this month in the statistics area. One request
// serves every card: the totals every few seconds, with the hour of minutes whenever the
// server's minute moved on since the last hour was fetched.
import { fetchRefresh } from './api.js';
import { $, el } from './dom.js';
import { formatBytes } from './format.js';
import { buildSparkline, drawSparkline } from './sparkline.js';

const REFRESH_MS = 5000;
const MINUTES = 60;

// The last answer's entries by task id.
let entries = new Map();
// Each task's last hour as fetched, and its total then, so later totals extend the current minute.
let hours = new Map();
let hourMinute = null;
let lastMinute = null;
// The traffic rows of the cards on screen; a card the list replaced drops out at the next apply.
const rows = new Map();
let inFlight = null;
let soonTimer = null;
// The task ids whose totals to ask for, or null for every task.
let scope = () => null;

function sumOf(entry) {
  return (Number(entry.bytesIn) || 0) + (Number(entry.bytesOut) || 0);
}

function splitText(entryIn, entryOut) {
  return `接收 ${formatBytes(entryIn)} · 发送 ${formatBytes(entryOut)}`;
}

let rowPrototype = null;

// The card's row: its sparkline, its total and the "📈" button, filled from the last answer.
export function trafficRow(taskId) {
  if (!rowPrototype) {
    rowPrototype = el('div', 'task-traffic');
    const total = el('div', 'traffic-total');
    total.append(el('span', 'info-label', '累计:'), el('span', 'traffic-total-value', '-'));
    const button = el('button', 'btn btn-sm chart-button', '📈');
    button.dataset.action = 'chart';
    button.title = '流量图表';
    button.setAttribute('aria-label', '流量图表');
    rowPrototype.append(total, button);
  }
  const row = rowPrototype.cloneNode(true);
  const spark = buildSparkline('chart');
  row.prepend(spark);
  const shown = { row, spark, value: row.children[1].lastChild, text: '' };
  rows.set(String(taskId), shown);
  showRow(String(taskId), shown);
  return row;
}

// The hour of `id` as it stands now: the fetched minutes, the current one grown by what the
// totals added since.
function currentHour(id, entry) {
  const hour = hours.get(id);
  if (!hour) return [];
  const grown = sumOf(entry) - hour.total;
  if (grown <= 0) return hour.values;
  // The same growth gives the same array, which the sparkline then need not work out again.
  if (hour.grown !== grown) {
    hour.grown = grown;
    hour.grownValues = hour.values.length ? hour.values.slice() : new Array(MINUTES).fill(0);
    hour.grownValues[hour.grownValues.length - 1] += grown;
  }
  return hour.grownValues;
}

function showRow(id, shown) {
  const entry = entries.get(id);
  if (!entry) return;
  const text = formatBytes(sumOf(entry));
  if (shown.text !== text) {
    shown.text = text;
    shown.value.textContent = text;
    shown.value.title = splitText(entry.bytesIn, entry.bytesOut);
  }
  drawSparkline(shown.spark, currentHour(id, entry));
}

function setTile(id, valueIn, valueOut) {
  const node = $(id);
  const text = formatBytes((Number(valueIn) || 0) + (Number(valueOut) || 0));
  if (node.textContent !== text) node.textContent = text;
  node.title = splitText(valueIn, valueOut);
}

// Puts one totals answer on screen; `withHour` when it carries each task's last hour.
export function applyTraffic(data, withHour) {
  const tasks = data.tasks || {};
  entries = new Map(Object.entries(tasks));
  const processEntry = data.process;
  lastMinute = data.minuteStart;
  if (withHour) {
    hours = new Map();
    for (const [id, entry] of entries) {
      hours.set(id, { values: Array.isArray(entry.lastHour) ? entry.lastHour : [], total: sumOf(entry) });
    }
    hourMinute = data.minuteStart;
  }
  for (const [id, shown] of rows) {
    if (!shown.row.isConnected) rows.delete(id);
    else showRow(id, shown);
  }
  if (processEntry) {
    setTile('statTodayTraffic', processEntry.todayIn, processEntry.todayOut);
    setTile('statMonthTraffic', processEntry.monthIn, processEntry.monthOut);
  }
}

function totalsUrl(withHour, ids) {
  const params = [];
  if (ids) params.push(`ids=${ids.map(encodeURIComponent).join(',')}`);
  if (withHour) params.push('lastHour=1');
  return params.length ? `/api/traffic/totals?${params.join('&')}` : '/api/traffic/totals';
}

async function refreshOnce() {
  const ids = scope();
  // A new minute, none fetched yet, or a card whose hour is not known: the hour, else the totals alone.
  let withHour = hourMinute === null || lastMinute !== hourMinute || Boolean(ids && ids.some((id) => !hours.has(id)));
  let result = await fetchRefresh('traffic', totalsUrl(withHour, ids));
  if (!result) return;
  if (!withHour && result.data.minuteStart !== hourMinute) {
    withHour = true;
    result = await fetchRefresh('traffic', totalsUrl(true, ids));
    if (!result) return;
  }
  applyTraffic(result.data, withHour);
}

// `provider()` names the tasks whose totals the refreshes ask for (the cards in the page of a
// long list), or gives null for every task.
export function setTrafficScope(provider) {
  scope = provider;
}

// A refresh a little later, once cards that came into the page have settled.
export function updateTrafficSoon() {
  clearTimeout(soonTimer);
  soonTimer = setTimeout(updateTraffic, 300);
}

// One refresh at a time; a call while one is under way waits for that one.
export function updateTraffic() {
  if (!inFlight) inFlight = refreshOnce().finally(() => { inFlight = null; });
  return inFlight;
}

export function startTrafficUpdates() {
  updateTraffic();
  setInterval(updateTraffic, REFRESH_MS);
}
