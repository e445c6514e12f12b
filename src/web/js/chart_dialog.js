// The chart dialog: one task's traffic, or the whole process's, over the last 24 hours, 31 days
// or 13 months, with uPlot: bytes received and sent per bucket, and below it the peak of
// concurrent connections, their cursors joined; a tooltip and the legend give the values.
import { fetchJSON, errorText } from './api.js';
import { showAlert } from './alert.js';
import { $, paletteColour } from './dom.js';
import { formatBytes } from './format.js';
import uPlot from './uplot.js';

export const PROCESS_ID = '_all';
// Each range's buckets: the axis spans all of them, however few carried anything yet.
const RANGES = {
  '24h': { per: '每分钟', buckets: 1440 },
  '31d': { per: '每小时', buckets: 744 },
  '13mo': { per: '每天', buckets: 396 },
};
const KIB = 1024;
// Steps of the byte axis in the page's own units: 1, 2 and 5 of each power of 1024, and their tens
// and hundreds, so the labels read 200.00 KB rather than 195.31 KB.
const BYTE_STEPS = [];
for (let unit = 1; unit <= KIB ** 6; unit *= KIB) {
  for (const m of [1, 2, 5, 10, 20, 50, 100, 200, 500]) BYTE_STEPS.push(m * unit);
}
const COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000];

let shown = null;  // { id, range } while the dialog is open
// The tick labels each axis was last drawn with (uPlot draws them on its canvas).
const drawnLabels = { time: [], bytes: [], peak: [] };
let charts = [];
let loads = 0;
let resizer = null;

function two(n) {
  return n < 10 ? `0${n}` : String(n);
}

// A bucket's start in the browser's local time, as long as its width asks for.
function bucketTime(seconds, range) {
  const d = new Date(seconds * 1000);
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  if (range === '13mo') return day;
  return `${day} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Time axis labels in local time: hours and minutes within a day, month and day beyond.
function timeLabels(u, splits, axisIdx, space, step) {
  return remember('time', splits.map((s) => {
    const d = new Date(s * 1000);
    if (step >= 28 * 86400) return `${d.getFullYear()}-${two(d.getMonth() + 1)}`;
    if (step >= 86400) return `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
    const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
    return d.getHours() === 0 && d.getMinutes() === 0 ? `${two(d.getMonth() + 1)}-${two(d.getDate())}` : hm;
  }));
}

function remember(axisName, labels) {
  drawnLabels[axisName] = labels;
  return labels;
}

// What the axes of the open dialog show: { time, bytes, peak } tick labels, and the byte axis's title.
export function drawnAxisLabels() {
  return { ...drawnLabels, bytesTitle: charts.length ? charts[0].axes[1].label : '' };
}

function axis(colour, extra) {
  return {
    stroke: colour,
    font: '11px monospace',
    labelFont: '11px monospace',
    grid: { stroke: 'rgba(136, 146, 176, 0.15)', width: 1 },
    ticks: { stroke: 'rgba(136, 146, 176, 0.3)', width: 1 },
    ...extra,
  };
}

// Shows the values under the cursor beside it: the bucket's time, both directions and the peak.
function tooltipPlugin(data, range) {
  let tip;
  return {
    hooks: {
      init(u) {
        tip = document.createElement('div');
        tip.className = 'chart-tooltip hidden';
        u.over.appendChild(tip);
      },
      setCursor(u) {
        const i = u.cursor.idx;
        if (i === null || i === undefined || u.cursor.left < 0) {
          tip.classList.add('hidden');
          return;
        }
        tip.replaceChildren();
        const line = (cls, text) => {
          const row = document.createElement('div');
          row.className = cls;
          row.textContent = text;
          tip.appendChild(row);
        };
        line('tip-time', bucketTime(data.time[i], range));
        line('tip-in', `接收 ${formatBytes(data.in[i])}`);
        line('tip-out', `发送 ${formatBytes(data.out[i])}`);
        line('tip-peak', `峰值连接 ${data.peak[i]}`);
        tip.classList.remove('hidden');
        // Beside the cursor, on the side with room.
        const width = tip.offsetWidth;
        const left = u.cursor.left + 12 + width > u.over.clientWidth ? u.cursor.left - 12 - width : u.cursor.left + 12;
        tip.style.left = `${Math.max(0, left)}px`;
        tip.style.top = `${Math.max(0, u.cursor.top - 10)}px`;
      },
    },
  };
}

// The top of an axis: `max` rounded up to a whole number (at most four) of one of `steps`, so
// the top line carries a label too.
function roundUp(max, steps, least) {
  if (!(max > 0)) return least;
  const step = steps.find((s) => max / s <= 4) || steps[steps.length - 1];
  return Math.ceil(max / step) * step;
}

function destroyCharts() {
  for (const chart of charts) chart.destroy();
  charts = [];
}

function chartWidth() {
  return Math.max(200, $('chartBytes').clientWidth);
}

function drawCharts(data, range) {
  destroyCharts();
  const last = data.time[data.time.length - 1];
  const span = [last - (RANGES[range].buckets - 1) * data.step, last];
  const x = () => ({ time: true, range: () => span });
  const cyan = paletteColour('--cyan');
  const green = paletteColour('--green');
  const orange = paletteColour('--orange');
  const grey = paletteColour('--grey');
  const width = chartWidth();
  const narrow = width < 500;
  // uPlot fills its options in place: each chart gets options of its own.
  const time = () => ({ label: '时间', value: (u, t) => (t === null || t === undefined ? '-' : bucketTime(t, range)) });
  const bytes = (v) => (v === null || v === undefined ? '-' : formatBytes(v));
  const cursor = () => ({ sync: { key: 'traffic-chart' }, points: { size: 6 } });
  const xAxis = () => axis(grey, { values: timeLabels, space: narrow ? 70 : 90 });
  const bytesChart = new uPlot({
    width,
    height: narrow ? 200 : 240,
    cursor: cursor(),
    scales: { x: x(), y: { range: (u, min, max) => [0, roundUp(max, BYTE_STEPS, KIB)] } },
    axes: [
      xAxis(),
      axis(grey, {
        label: `${RANGES[range].per}流量`, values: (u, splits) => remember('bytes', splits.map((v) => formatBytes(v))),
        incrs: BYTE_STEPS, size: 86, space: 30,
      }),
    ],
    series: [
      time(),
      { label: '接收', stroke: cyan, width: 1.5, fill: 'rgba(0, 245, 255, 0.10)', value: (u, v) => bytes(v) },
      { label: '发送', stroke: green, width: 1.5, fill: 'rgba(0, 255, 159, 0.08)', value: (u, v) => bytes(v) },
    ],
    plugins: [tooltipPlugin(data, range)],
  }, [data.time, data.in, data.out], $('chartBytes'));
  const peakChart = new uPlot({
    width,
    height: narrow ? 110 : 130,
    cursor: cursor(),
    scales: { x: x(), y: { range: (u, min, max) => [0, roundUp(max, COUNT_STEPS, 1)] } },
    axes: [
      xAxis(),
      axis(grey, { label: '峰值连接', values: (u, splits) => remember('peak', splits.map((v) => String(v))), incrs: COUNT_STEPS, size: 86, space: 24 }),
    ],
    series: [time(), { label: '峰值连接', stroke: orange, width: 1.5, paths: uPlot.paths.stepped({ align: 1 }), value: (u, v) => (v === null || v === undefined ? '-' : String(v)) }],
  }, [data.time, data.peak], $('chartPeak'));
  charts = [bytesChart, peakChart];
}

function showSummary(data) {
  const sum = (list) => list.reduce((a, b) => a + b, 0);
  const peak = data.peak.reduce((a, b) => Math.max(a, b), 0);
  $('chartSummary').textContent = `接收 ${formatBytes(sum(data.in))} · 发送 ${formatBytes(sum(data.out))} · 峰值连接 ${peak}`;
}

async function loadRange(range) {
  if (!shown) return;
  shown.range = range;
  for (const tab of document.querySelectorAll('#chartTabs .chart-tab')) {
    const active = tab.dataset.range === range;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-selected', String(active));
  }
  const load = ++loads;
  let result;
  try {
    result = await fetchJSON(`/api/traffic/history?id=${encodeURIComponent(shown.id)}&range=${range}`);
  } catch (e) {
    if (load === loads) showAlert(`请求失败: ${errorText(e)}`, 'error');
    return;
  }
  // A later tab, or a closed dialog, wins over a slow answer.
  if (load !== loads || !shown) return;
  if (!result.success) {
    showAlert(`获取流量失败: ${result.message}`, 'error');
    return;
  }
  const data = result.data;
  const empty = !data.time || data.time.length === 0;
  $('chartEmpty').classList.toggle('hidden', !empty);
  $('chartBytes').classList.toggle('hidden', empty);
  $('chartPeak').classList.toggle('hidden', empty);
  if (empty) {
    destroyCharts();
    $('chartSummary').textContent = '';
    return;
  }
  showSummary(data);
  drawCharts(data, range);
  $('chartModal').dataset.loaded = `${shown.id} ${range}`;
}

// Opens the dialog on task `id` (PROCESS_ID for the whole process), titled with `name`.
export function openTrafficChart(id, name, range = '24h') {
  shown = { id: String(id), range };
  $('chartTitle').textContent = id === PROCESS_ID ? '📈 全部流量' : `📈 流量图表 - ${name || id}`;
  delete $('chartModal').dataset.loaded;
  $('chartModal').classList.add('show');
  if (!resizer) {
    resizer = new ResizeObserver(() => {
      const width = chartWidth();
      for (const chart of charts) if (chart.width !== width) chart.setSize({ width, height: chart.height });
    });
  }
  resizer.observe($('chartBytes'));
  $('chartCloseButton').focus();
  return loadRange(range);
}

export function closeTrafficChart() {
  if (!shown) return;
  shown = null;
  ++loads;
  resizer?.disconnect();
  destroyCharts();
  $('chartModal').classList.remove('show');
}

// The tabs, the × and Esc.
export function bindChartDialog() {
  for (const tab of document.querySelectorAll('#chartTabs .chart-tab')) {
    tab.addEventListener('click', () => loadRange(tab.dataset.range));
  }
  $('chartCloseButton').addEventListener('click', closeTrafficChart);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && shown) closeTrafficChart();
  });
}
