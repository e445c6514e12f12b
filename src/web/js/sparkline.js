// A card's small chart of its last hour: one SVG line over a filled area, no axes. Drawn by hand,
// since a chart library's instance for each of a thousand cards would cost far more than the list.
const SVG = 'http://www.w3.org/2000/svg';
// The drawing's own units: one per minute across, the height for the largest minute.
const HEIGHT = 20;
const TOP = 1.5;

function svgNode(tag, className) {
  const node = document.createElementNS(SVG, tag);
  node.setAttribute('class', className);
  return node;
}

// The sparkline's element: a button, so a click or a key opens the chart like the card's "📈".
export function buildSparkline(action) {
  const button = document.createElement('button');
  button.className = 'sparkline';
  button.dataset.action = action;
  button.title = '最近1小时流量（每分钟，接收与发送之和），点击查看图表';
  button.setAttribute('aria-label', '最近1小时流量图表');
  const svg = svgNode('svg', 'sparkline-svg');
  svg.setAttribute('viewBox', `0 0 59 ${HEIGHT}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('aria-hidden', 'true');
  const area = svgNode('polygon', 'sparkline-area');
  const line = svgNode('polyline', 'sparkline-line');
  svg.append(area, line);
  button.appendChild(svg);
  button.sparkline = { area, line, drawn: null };
  drawSparkline(button, []);
  return button;
}

// The points of `values` (oldest first), scaled to the largest; no values draw the base line.
export function sparklinePoints(values) {
  if (values.length === 0) return `0,${HEIGHT} 59,${HEIGHT}`;
  const max = Math.max(...values);
  const step = values.length > 1 ? 59 / (values.length - 1) : 0;
  const y = (v) => (max > 0 ? HEIGHT - (v / max) * (HEIGHT - TOP) : HEIGHT);
  return values.map((v, i) => `${+(i * step).toFixed(2)},${+y(v).toFixed(2)}`).join(' ');
}

// Redraws only when the points changed: a thousand cards a minute must not touch unchanged ones.
export function drawSparkline(button, values) {
  const points = sparklinePoints(values);
  const state = button.sparkline;
  if (state.drawn === points) return;
  state.drawn = points;
  state.line.setAttribute('points', points);
  state.area.setAttribute('points', `0,${HEIGHT} ${points} 59,${HEIGHT}`);
  button.classList.toggle('busy', values.some((v) => v > 0));
}
