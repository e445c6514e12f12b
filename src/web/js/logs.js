// The log viewer: a full load from the server, and the lines the live stream pushes in between.
import { fetchRefresh } from './api.js';
import { $, el, paletteColour } from './dom.js';

const MAX_LOG_ENTRIES = 1000;
// Colours are names of the palette's custom properties.
const LOG_RULES = [
  { words: ['✅', '成功', '启动'], colour: '--green', icon: '✓' },
  { words: ['❌', '失败', '错误'], colour: '--pink', icon: '✗' },
  { words: ['⏹', '停止'], colour: '--orange', icon: '■' },
  { words: ['⚠', '警告'], colour: '--yellow', icon: '⚠' },
  { words: ['▶'], colour: '--cyan', icon: '▶' },
];
const LOG_DEFAULT_LOOK = { colour: '--grey', icon: '●' };

// The newest lines the stream brought, and how many it brought in all: a full log load keeps the
// lines pushed while it was under way, which its older snapshot may lack.
const pushedLogLines = [];
let pushedLogCount = 0;

function logLook(line) {
  for (const rule of LOG_RULES) {
    if (rule.words.some((w) => line.includes(w))) return rule;
  }
  return LOG_DEFAULT_LOOK;
}

export function formatLogEntry(line) {
  const text = String(line);
  const look = logLook(text);
  const colour = paletteColour(look.colour);
  const entry = el('div', 'log-entry');
  const icon = el('span', 'log-icon', look.icon);
  icon.style.color = colour;
  entry.appendChild(icon);
  let rest = text;
  const time = /\[(\d{2}:\d{2}:\d{2})\][ \t]*/.exec(text);
  if (time) {
    entry.appendChild(el('span', 'log-time', time[1]));
    rest = text.slice(0, time.index) + text.slice(time.index + time[0].length);
  }
  const body = el('span', 'log-text', rest);
  body.style.color = colour;
  entry.appendChild(body);
  return entry;
}

// Once per frame: reading scrollHeight after every appended line forces a layout of the whole box.
let logScrollPending = false;
function scrollLogsToBottom() {
  if (logScrollPending) return;
  logScrollPending = true;
  requestAnimationFrame(() => {
    logScrollPending = false;
    const box = $('logs');
    box.scrollTop = box.scrollHeight;
  });
}

export async function updateLogs() {
  const pushedAtStart = pushedLogCount;
  const result = await fetchRefresh('logs', '/api/logs');
  if (!result) return;
  const lines = Array.isArray(result.data) ? result.data : [];
  const box = $('logs');
  if (lines.length === 0) {
    box.replaceChildren(el('div', 'log-empty', '暂无日志'));
  } else {
    const fragment = document.createDocumentFragment();
    for (const line of lines) fragment.appendChild(formatLogEntry(line));
    box.replaceChildren(fragment);
    scrollLogsToBottom();
  }
  const missed = Math.min(pushedLogCount - pushedAtStart, pushedLogLines.length);
  const known = new Set(lines);
  for (const line of missed > 0 ? pushedLogLines.slice(-missed) : []) {
    if (!known.has(line)) appendLog(line);
  }
}

export function appendLog(line) {
  const box = $('logs');
  // The placeholder texts go as soon as a real line arrives.
  if (!box.querySelector('.log-entry')) box.replaceChildren();
  box.appendChild(formatLogEntry(line));
  while (box.childElementCount > MAX_LOG_ENTRIES) box.firstElementChild.remove();
  scrollLogsToBottom();
}

// A line the live stream pushed: shown now, and kept for the full load that may be under way.
export function logPushed(line) {
  pushedLogLines.push(line);
  if (pushedLogLines.length > MAX_LOG_ENTRIES) pushedLogLines.shift();
  pushedLogCount++;
  appendLog(line);
}
