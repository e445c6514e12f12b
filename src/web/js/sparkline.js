// A card's small chart of its last hour: one SVG line over a filled area, no axes. Drawn by hand,
// since a chart library's instance for each of a thousand cards would cost far more than the list.
const SVG = 'http://www.w3.org/2000/svg';
// The drawing's own units: one per minute across, the height for the largest minute.
const WIDTH = 59;
const HEIGHT = 20;
const TOP = 1.5;
const BASE_LINE = `0,${HEIGHT} ${WIDTH},${HEIGHT}`;

function svgNode(tag, className) {
  const node = document.createElementNS(SVG, tag);
  node.setAttribute('class', className);
  return node;
}

let prototype = null;

// The sparkline's element: a button, so a click or a key opens the chart like the card's "📈".
// A thousand cards clone one built once, which costs a third of building each anew.
export function buildSparkline(action) {
  if (!prototype) {
    prototype = document.createElement('button');
    prototype.className = 'sparkline';
    prototype.title = '最近1小时流量（每分钟，接收与发送之和），点击查看图表';
    prototype.setAttribute('aria-label', '最近1小时流量图表');
    const svg = svgNode('svg', 'sparkline-svg');
    svg.setAttribute('viewBox', `0 0 ${WIDTH} ${HEIGHT}`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('aria-hidden', 'true');
    const area = svgNode('polygon', 'sparkline-area');
    const line = svgNode('polyline', 'sparkline-line');
    area.setAttribute('points', `${BASE_LINE} ${BASE_LINE}`);
    line.setAttribute('points', BASE_LINE);
    svg.append(area, line);
    prototype.appendChild(svg);
  }
  const button = prototype.cloneNode(true);
  button.dataset.action = action;
  const svg = button.firstChild;
  button.sparkline = { area: svg.firstChild, line: svg.lastChild, drawn: BASE_LINE };
  return button;
}

// The points of `values` (oldest first), scaled to the largest; none, or all zero, draw the base
// line.
export function sparklinePoints(values) {
  let max = 0;
  for (const v of values) if (v > max) max = v;
  if (values.length === 0 || max === 0) return BASE_LINE;
  const step = values.length > 1 ? WIDTH / (values.length - 1) : 0;
  const scale = (HEIGHT - TOP) / max;
  let points = '';
  for (let i = 0; i < values.length; ++i) {
    // Two decimals are finer than any screen shows; toFixed would cost more than the rest.
    const x = Math.round(i * step * 100) / 100;
    const y = Math.round((HEIGHT - values[i] * scale) * 100) / 100;
    points += i ? ` ${x},${y}` : `${x},${y}`;
  }
  return points;
}

// The points of each hour drawn, so a rebuilt list draws its cards without working them out again.
const pointsOf = new WeakMap();

// Redraws only when the points changed: a thousand cards a minute must not touch unchanged ones.
// `values` is taken as unchanging once drawn: a new hour comes as a new array.
export function drawSparkline(button, values) {
  let points = pointsOf.get(values);
  if (points === undefined) {
    points = sparklinePoints(values);
    pointsOf.set(values, points);
  }
  const state = button.sparkline;
  if (state.drawn === points) return;
  state.drawn = points;
  state.line.setAttribute('points', points);
  state.area.setAttribute('points', `0,${HEIGHT} ${points} ${WIDTH},${HEIGHT}`);
  button.classList.toggle('busy', points !== BASE_LINE);
}
