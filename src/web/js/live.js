// The live event stream: task changes and log lines pushed by the server, with a bounded number
// of reconnects before the page falls back to its timers.
import { $ } from './dom.js';

const RECONNECT_ATTEMPTS = 5;
const RECONNECT_DELAY_MS = 3000;

let eventSource = null;
let reconnectAttempts = 0;
let leavingForNewPort = false;
let handlers = { onTaskEvent() {}, onLog() {} };

function setStreamIndicator(live, text) {
  $('sseDot').classList.toggle('connected', live);
  if (text !== undefined) $('sseStatus').textContent = text;
}

// onTaskEvent: a task was made, changed or removed; onLog(line): a log line arrived.
export function startLiveUpdates(eventHandlers) {
  handlers = eventHandlers;
  connect();
}

function connect() {
  if (eventSource) eventSource.close();
  if (leavingForNewPort) return;
  const source = new EventSource('/api/events');
  eventSource = source;
  setStreamIndicator(false);
  source.addEventListener('connected', () => {
    setStreamIndicator(true, '实时推送');
    reconnectAttempts = 0;
  });
  for (const type of ['create', 'status', 'delete', 'task']) {
    source.addEventListener(type, () => handlers.onTaskEvent());
  }
  source.addEventListener('log', (event) => {
    try {
      const data = JSON.parse(event.data);
      if (data && typeof data.message === 'string') handlers.onLog(data.message);
    } catch (e) {
      console.warn('无法解析日志事件:', e);
    }
  });
  source.addEventListener('ping', () => {});
  source.onerror = () => {
    // Closed here so the browser does not retry on its own; the page keeps count instead.
    source.close();
    if (eventSource !== source) return;
    eventSource = null;
    setStreamIndicator(false, '连接断开');
    if (leavingForNewPort) return;
    if (reconnectAttempts < RECONNECT_ATTEMPTS) {
      reconnectAttempts++;
      setTimeout(connect, RECONNECT_DELAY_MS);
    } else {
      $('sseStatus').textContent = '轮询模式';
    }
  };
}

export function streamIsOpen() {
  return eventSource !== null && eventSource.readyState === EventSource.OPEN;
}

// False while no stream is open or being opened: after a failure, until the retry starts.
export function hasStream() {
  return eventSource !== null;
}

// The old server waits for open connections before it moves: our stream must not be one of them.
export function leaveForNewPort() {
  leavingForNewPort = true;
  if (eventSource) {
    eventSource.close();
    eventSource = null;
  }
}
