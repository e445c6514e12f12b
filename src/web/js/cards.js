// The task list: one card per task, the filter buttons and the selection the batch actions use.
import { fetchRefresh } from './api.js';
import { accessLine, accessSignature } from './access.js';
import { $, el, paletteColour } from './dom.js';
import { formatBytes, formatElapsed, formatUptime, parseStartTime } from './format.js';
import { limitLines, limitSignature } from './quota.js';
import { proxyLine, proxySignature } from './proxy_mode.js';
import { rateLine, rateSignature } from './rate.js';
import { clientCapLine, clientCapSignature } from './client_cap.js';
import { balanceLine, balanceSignature } from './balance.js';
import { serverAddress } from './settings.js';
import { trafficRow } from './traffic.js';

// From this many cards on, those out of view skip rendering (see .task-grid.many).
const MANY_TASKS = 60;
const EMPTY_TEXTS = {
  all: '还没有任务，请添加第一个转发任务',
  running: '没有运行中的任务',
  stopped: '没有已停止的任务',
};
const FILTER_BUTTONS = { all: 'filterAll', running: 'filterRunning', stopped: 'filterStopped' };
// Colours are names of the palette's custom properties.
const HEALTH_LOOKS = {
  healthy: { icon: '💚', word: '健康', colour: '--green' },
  degraded: { icon: '💛', word: '降级', colour: '--orange' },
  unhealthy: { icon: '❤️', word: '异常', colour: '--red' },
};

let currentTasksData = [];
let lastTasksStructure = '';
let currentFilter = 'all';
// The figures of each card of a running task, so the once-a-second refresh touches only them.
let cardFigures = new Map();

// List requests under way at once: a second lets newer answers pass one that hangs.
const TASK_REFRESH_SLOTS = 2;
let tasksRefreshing = 0;
// The one refresh that asks made while both slots were taken wait for, and its promise's resolve.
let foldedRefresh = null;

// Asks made while the slots are taken fold into one more refresh after the first to end, so that
// a burst of events (a batch of 1,000 starts) costs a few list answers instead of one each. The
// promise settles with a list fetched after the ask on screen.
export function updateTasks() {
  if (tasksRefreshing < TASK_REFRESH_SLOTS) return refreshTasks();
  if (!foldedRefresh) {
    let resolve;
    const promise = new Promise((done) => { resolve = done; });
    foldedRefresh = { promise, resolve };
  }
  return foldedRefresh.promise;
}

async function refreshTasks() {
  tasksRefreshing++;
  try {
    const result = await fetchRefresh('tasks', '/api/tasks');
    if (result) applyTasks(Array.isArray(result.data) ? result.data : []);
  } finally {
    tasksRefreshing--;
    if (foldedRefresh) {
      const { resolve } = foldedRefresh;
      foldedRefresh = null;
      refreshTasks().then(resolve, resolve);
    }
  }
}

function compareTasks(a, b) {
  const ar = a.status === 'running' ? 0 : 1;
  const br = b.status === 'running' ? 0 : 1;
  if (ar !== br) return ar - br;
  const ai = String(a.id);
  const bi = String(b.id);
  return ai < bi ? -1 : ai > bi ? 1 : 0;
}

function tasksSignature(tasks) {
  return JSON.stringify(tasks.map((t) => [t.id, t.status, t.name, t.listenPort, t.targetAddr, t.errorMessage || '',
    ...limitSignature(t), rateSignature(t), ...clientCapSignature(t), ...accessSignature(t), proxySignature(t),
    balanceSignature(t)]));
}

// Brings the cards up to date with one task list from the server.
export function applyTasks(tasks) {
  const grid = $('taskList');
  if (tasks.length === 0) {
    currentTasksData = [];
    cardFigures = new Map();
    grid.replaceChildren(emptyStateBox(EMPTY_TEXTS.all));
    lastTasksStructure = '';
    setCounts(0, 0, 0);
    updateBatchButtons();
    return;
  }
  tasks.sort(compareTasks);
  currentTasksData = tasks;
  const signature = tasksSignature(tasks);
  if (signature === lastTasksStructure) {
    for (const task of tasks) {
      if (task.status === 'running') updateCardFigures(task);
    }
    return;
  }
  lastTasksStructure = signature;
  const selected = new Set(Array.from(grid.querySelectorAll('.task-card.selected'), (c) => c.dataset.taskId));
  cardFigures = new Map();
  const fragment = document.createDocumentFragment();
  for (const task of tasks) {
    const card = buildTaskCard(task);
    if (selected.has(String(task.id))) card.classList.add('selected');
    fragment.appendChild(card);
  }
  grid.replaceChildren(fragment);
  grid.classList.toggle('many', tasks.length > MANY_TASKS);
  const running = tasks.filter((t) => t.status === 'running').length;
  setCounts(tasks.length, running, tasks.length - running);
  filterTasks(currentFilter);
  updateBatchButtons();
}

// The next list is drawn afresh even when it matches the cards on screen.
export function forgetCardStructure() {
  lastTasksStructure = '';
}

export function findTask(id) {
  return currentTasksData.find((t) => String(t.id) === String(id));
}

function setCounts(all, running, stopped) {
  $('countAll').textContent = String(all);
  $('countRunning').textContent = String(running);
  $('countStopped').textContent = String(stopped);
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function updateCardFigures(task) {
  const figures = cardFigures.get(String(task.id));
  if (!figures) return;
  const tcp = Number(task.tcpConnections) || 0;
  const udp = Number(task.udpConnections) || 0;
  setText(figures.conns, String(tcp + udp));
  setText(figures.connsLabel, connectionsLabel(tcp, udp));
  setText(figures.sent, formatBytes(task.bytesSent));
  setText(figures.recv, formatBytes(task.bytesRecv));
  if (figures.startText !== task.startTime) {
    figures.startText = task.startTime;
    figures.started = parseStartTime(task.startTime);
  }
  setText(figures.uptime, formatElapsed(figures.started));
  showHealth(figures, task.healthStatus);
  if (figures.limits) figures.limits.update(task);
  if (figures.clientCap) figures.clientCap.update(task);
}

function connectionsLabel(tcp, udp) {
  return `总连接 (TCP:${tcp} UDP:${udp})`;
}

// The health line follows the probes in place: a stale "healthy" would hide a dead target.
function showHealth(figures, state) {
  // Touching the style of 500 cards every second would restyle them all for nothing.
  if (figures.healthState === state) return;
  figures.healthState = state;
  const look = HEALTH_LOOKS[state];
  figures.health.style.display = look ? '' : 'none';
  if (!look) return;
  setText(figures.healthValue, `${look.icon} ${look.word}`);
  figures.healthValue.style.color = paletteColour(look.colour);
}

function infoLine(label, full) {
  const line = el('div', full ? 'info-item full' : 'info-item');
  line.appendChild(el('span', 'info-label', label));
  return line;
}

function buildTaskCard(task) {
  const running = task.status === 'running';
  const status = running ? 'running' : task.status === 'error' ? 'error' : 'stopped';
  const card = el('div', `task-card ${status}`);
  card.dataset.taskId = String(task.id);
  card.dataset.status = running ? 'running' : 'stopped';

  const header = el('div', 'task-header');
  header.appendChild(el('div', 'task-name', task.name));
  const badgeText = { running: '● 运行中', error: '● 错误', stopped: '○ 已停止' }[status];
  header.appendChild(el('span', `status-badge ${status}`, badgeText));
  card.appendChild(header);

  const info = el('div', 'task-info');
  const listen = infoLine('监听地址:', true);
  listen.appendChild(el('span', 'addr', `${serverAddress()}:${task.listenPort}`));
  info.appendChild(listen);
  const targets = Array.isArray(task.targetAddrs) ? task.targetAddrs : [];
  if (targets.length > 1) {
    const line = infoLine('目标:', true);
    line.appendChild(el('span', 'addr', targets.join(', ')));
    line.appendChild(el('span', 'lb-note', '(负载均衡)'));
    info.appendChild(line);
  } else {
    const line = infoLine('目标:');
    line.appendChild(el('span', 'addr', task.targetAddr));
    info.appendChild(line);
  }
  const protocol = infoLine('协议:');
  protocol.appendChild(el('span', '', 'TCP + UDP'));
  info.appendChild(protocol);

  let figures = null;
  if (running) {
    const health = infoLine('健康:');
    const healthValue = el('span');
    health.appendChild(healthValue);
    info.appendChild(health);
    const uptimeLine = infoLine('运行:');
    const uptime = el('span', '', formatUptime(task.startTime));
    uptimeLine.appendChild(uptime);
    info.appendChild(uptimeLine);
    figures = { health, healthValue, uptime };
  }
  const rate = rateLine(task);
  if (rate) info.appendChild(rate);
  const clientCap = clientCapLine(task);
  if (clientCap) {
    info.appendChild(clientCap.node);
    if (figures) figures.clientCap = clientCap;
  }
  const access = accessLine(task);
  if (access) info.appendChild(access);
  const proxy = proxyLine(task);
  if (proxy) info.appendChild(proxy);
  const balance = balanceLine(task);
  if (balance) info.appendChild(balance);
  const limits = limitLines(task);
  if (limits) {
    info.append(...limits.nodes);
    if (figures) figures.limits = limits;
  }
  card.appendChild(info);

  if (running) {
    const tcp = Number(task.tcpConnections) || 0;
    const udp = Number(task.udpConnections) || 0;
    const stats = el('div', 'task-stats');
    const tile = (value, label) => {
      const box = el('div', 'task-stat');
      const valueNode = el('div', 'task-stat-value', value);
      const labelNode = el('div', 'task-stat-label', label);
      box.append(valueNode, labelNode);
      stats.appendChild(box);
      return [valueNode, labelNode];
    };
    [figures.conns, figures.connsLabel] = tile(String(tcp + udp), connectionsLabel(tcp, udp));
    [figures.sent] = tile(formatBytes(task.bytesSent), '发送');
    [figures.recv] = tile(formatBytes(task.bytesRecv), '接收');
    card.appendChild(stats);
    showHealth(figures, task.healthStatus);
    cardFigures.set(String(task.id), figures);
  }

  card.appendChild(trafficRow(task.id));
  if (task.errorMessage) card.appendChild(el('div', 'task-error', `⚠ ${task.errorMessage}`));

  const actions = el('div', 'task-actions');
  const button = (text, style, action) => {
    const b = el('button', `btn btn-sm ${style}`, text);
    b.dataset.action = action;
    actions.appendChild(b);
  };
  if (running) button('⏹ 停止', 'btn-danger', 'stop');
  else button('▶ 启动', 'btn-success', 'start');
  button('✏️ 编辑', 'btn-warning', 'edit');
  button('🗑 删除', 'btn-danger', 'delete');
  card.appendChild(actions);
  return card;
}

// One listener for the whole grid: a button runs its action (a card button's data-action names
// one of `actions`, each called with the card's task id), a click elsewhere on a card selects it.
export function listenToCards(actions) {
  $('taskList').addEventListener('click', (event) => {
    const card = event.target.closest('.task-card');
    if (!card) return;
    const button = event.target.closest('button');
    if (button) {
      const action = actions[button.dataset.action];
      if (action) action(card.dataset.taskId);
      return;
    }
    toggleCardSelection(card);
  });
}

function emptyStateBox(text) {
  const box = el('div', 'empty-state');
  box.appendChild(el('div', 'empty-icon', '📦'));
  box.appendChild(el('div', 'empty-text', text));
  return box;
}

export function filterTasks(filter) {
  currentFilter = filter;
  for (const [name, id] of Object.entries(FILTER_BUTTONS)) $(id).classList.toggle('active', name === filter);
  for (const card of $('taskList').querySelectorAll('.task-card')) {
    const visible = filter === 'all' || card.dataset.status === filter;
    card.style.display = visible ? '' : 'none';
  }
  updateEmptyState();
}

// The filter in force, laid again over the cards on screen.
export function refilterTasks() {
  filterTasks(currentFilter);
}

function updateEmptyState() {
  const grid = $('taskList');
  const anyVisible = Array.from(grid.querySelectorAll('.task-card')).some((c) => c.style.display !== 'none');
  const box = grid.querySelector('.empty-state');
  if (anyVisible) {
    if (box) box.remove();
    return;
  }
  // With no task at all the box always says so, whatever the filter.
  const text = grid.querySelector('.task-card') ? EMPTY_TEXTS[currentFilter] : EMPTY_TEXTS.all;
  if (box) box.querySelector('.empty-text').textContent = text;
  else grid.appendChild(emptyStateBox(text));
}

function toggleCardSelection(card) {
  card.classList.toggle('selected');
  updateBatchButtons();
}

export function toggleSelectAll() {
  const cards = $('taskList').querySelectorAll('.task-card');
  const anySelected = $('taskList').querySelector('.task-card.selected') !== null;
  for (const card of cards) card.classList.toggle('selected', !anySelected);
  updateBatchButtons();
}

function updateBatchButtons() {
  const anySelected = $('taskList').querySelector('.task-card.selected') !== null;
  for (const id of ['batchStartBtn', 'batchStopBtn', 'batchDeleteBtn']) $(id).classList.toggle('hidden', !anySelected);
  $('selectAllBtn').textContent = anySelected ? '☐ 取消全选' : '☑ 全选';
}

// The ids of the selected cards, in screen order.
export function selectedTaskIds() {
  return Array.from($('taskList').querySelectorAll('.task-card.selected'), (c) => c.dataset.taskId);
}
