// The task list: the cards of the tasks that match the search, the filter buttons and the
// selection the batch actions use. A short list has every card in the page; a long one only the
// cards near the viewport (virtual_list.js), drawn from the page's copy of the list (task_model.js).
import { fetchRefresh } from './api.js';
import { $, el } from './dom.js';
import { buildTaskCard, cardSignature, updateCardFigures } from './task_card.js';
import {
  applyView, heldCounts, heldSearch, heldTask, orderedTasks, serverCounts, viewRequest, viewUrl,
} from './task_model.js';
import { createVirtualGrid } from './virtual_list.js';

// Up to this many tasks every card is in the page and the filter hides cards; above it only the
// cards near the viewport of the filtered list are.
const SHORT_LIST = 60;
const EMPTY_TEXTS = {
  all: '还没有任务，请添加第一个转发任务',
  running: '没有运行中的任务',
  stopped: '没有已停止的任务',
  search: '没有匹配的任务',
};
const FILTER_BUTTONS = { all: 'filterAll', running: 'filterRunning', stopped: 'filterStopped' };

let currentFilter = 'all';
// The search typed; the tasks held match it once the answer for it has come.
let searchText = '';
// The selection, by task id: it outlives the cards a scroll takes out of the page.
const selectedIds = new Set();
// The cards in the page by task id: the node, the signature it was built from, its figures.
let rendered = new Map();
// The filtered list of a long list, worked out again when the order or the filter changes.
let shown = { of: null, filter: null, tasks: [] };
let grid = null;
let virtual = null;
let emptyBox = null;
let redrawPending = false;
let windowMoved = () => {};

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
    const request = viewRequest(searchText);
    const result = await fetchRefresh('tasks', viewUrl(request));
    if (result && result.data) applyTaskView(result.data, request);
  } finally {
    tasksRefreshing--;
    if (foldedRefresh) {
      const { resolve } = foldedRefresh;
      foldedRefresh = null;
      refreshTasks().then(resolve, resolve);
    }
  }
}

// Brings the cards up to date with one answer of the view route to `request` (viewRequest).
export function applyTaskView(data, request) {
  if (!applyView(data, request)) return;
  for (const id of selectedIds) if (!heldTask(id)) selectedIds.delete(id);
  const counts = heldCounts();
  setCounts(counts.all, counts.running, counts.stopped);
  drawCards();
  updateBatchButtons();
}

// The search the list shows from the next refresh on; an empty text shows every task.
export function searchTasks(text) {
  searchText = text;
  return updateTasks();
}

// True while only the cards near the viewport are in the page.
export function listIsLong() {
  return orderedTasks().length > SHORT_LIST;
}

// The ids of the cards in the page, in screen order.
export function renderedTaskIds() {
  return Array.from(rendered.keys());
}

export function findTask(id) {
  return heldTask(id);
}

function setCounts(all, running, stopped) {
  setText($('countAll'), String(all));
  setText($('countRunning'), String(running));
  setText($('countStopped'), String(stopped));
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function filterStatus(task) {
  return task.status === 'running' ? 'running' : 'stopped';
}

function passesFilter(task) {
  return currentFilter === 'all' || filterStatus(task) === currentFilter;
}

function shownTasks(all) {
  if (currentFilter === 'all') return all;
  if (shown.of !== all || shown.filter !== currentFilter) shown = { of: all, filter: currentFilter, tasks: all.filter(passesFilter) };
  return shown.tasks;
}

function setupGrid() {
  grid = $('taskList');
  virtual = createVirtualGrid(grid);
  const redrawSoon = () => {
    if (redrawPending) return;
    redrawPending = true;
    requestAnimationFrame(() => {
      redrawPending = false;
      if (listIsLong()) drawCards(true);
    });
  };
  window.addEventListener('scroll', redrawSoon, { passive: true });
  window.addEventListener('resize', () => {
    virtual.resized();
    redrawSoon();
  });
}

// Puts the cards the list shows into the grid: each card whose task's record is unchanged keeps
// its node and sees only its figures move. `scrolled` when the viewport moved, so the rows drawn
// teach the row height.
function drawCards(scrolled = false) {
  if (!grid) setupGrid();
  const all = orderedTasks();
  if (all.length === 0) {
    rendered = new Map();
    const total = serverCounts().total;
    showOnly([emptyState(total > 0 && heldSearch() ? EMPTY_TEXTS.search : EMPTY_TEXTS.all)]);
    return;
  }
  const long = all.length > SHORT_LIST;
  const items = long ? shownTasks(all) : all;
  const { from, to } = long ? virtual.range(items.length) : { from: 0, to: items.length };
  const next = new Map();
  const nodes = [];
  let anyVisible = false;
  for (let i = from; i < to; ++i) {
    const task = items[i];
    const id = String(task.id);
    const signature = cardSignature(task);
    let entry = rendered.get(id);
    if (!entry || entry.signature !== signature) {
      entry = { ...buildTaskCard(task), signature };
    } else if (entry.figures) {
      updateCardFigures(entry.figures, task);
    }
    entry.node.classList.toggle('selected', selectedIds.has(id));
    // A long list holds only the cards its filter shows; a short one hides the others.
    const visible = long || passesFilter(task);
    anyVisible ||= visible;
    const display = visible ? '' : 'none';
    if (entry.node.style.display !== display) entry.node.style.display = display;
    next.set(id, entry);
    nodes.push(entry.node);
  }
  rendered = next;
  const children = long ? [virtual.spacers.top, ...nodes, virtual.spacers.bottom] : nodes;
  if (!anyVisible) children.push(emptyState(EMPTY_TEXTS[currentFilter]));
  const moved = long && (nodes.length !== grid.children.length - 2 || nodes[0] !== grid.children[1]);
  showOnly(children);
  if (long && scrolled) virtual.learn(nodes);
  if (moved) windowMoved();
}

// `callback` runs when a long list put other cards into the page (a scroll, a filter, a search).
export function onCardsMoved(callback) {
  windowMoved = callback;
}

// Makes `children` the grid's children, touching the page only where they differ.
function showOnly(children) {
  const current = grid.children;
  let same = current.length === children.length;
  for (let i = 0; same && i < children.length; ++i) same = current[i] === children[i];
  if (!same) grid.replaceChildren(...children);
}

function emptyState(text) {
  if (!emptyBox) {
    emptyBox = el('div', 'empty-state');
    emptyBox.appendChild(el('div', 'empty-icon', '📦'));
    emptyBox.appendChild(el('div', 'empty-text'));
  }
  setText(emptyBox.lastChild, text);
  return emptyBox;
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

export function filterTasks(filter) {
  currentFilter = filter;
  for (const [name, id] of Object.entries(FILTER_BUTTONS)) $(id).classList.toggle('active', name === filter);
  drawCards();
}

// The filter in force, laid again over the cards on screen.
export function refilterTasks() {
  filterTasks(currentFilter);
}

function toggleCardSelection(card) {
  const id = card.dataset.taskId;
  if (selectedIds.has(id)) selectedIds.delete(id);
  else selectedIds.add(id);
  card.classList.toggle('selected', selectedIds.has(id));
  updateBatchButtons();
}

// Selects every task the search shows, the ones the filter hides included, or clears the selection.
export function toggleSelectAll() {
  if (selectedIds.size > 0) selectedIds.clear();
  else for (const task of orderedTasks()) selectedIds.add(String(task.id));
  for (const [id, entry] of rendered) entry.node.classList.toggle('selected', selectedIds.has(id));
  updateBatchButtons();
}

function updateBatchButtons() {
  const anySelected = selectedIds.size > 0;
  for (const id of ['batchStartBtn', 'batchStopBtn', 'batchDeleteBtn']) $(id).classList.toggle('hidden', !anySelected);
  setText($('selectAllBtn'), anySelected ? '☐ 取消全选' : '☑ 全选');
}

// The ids of the selected tasks, in screen order.
export function selectedTaskIds() {
  return orderedTasks().filter((t) => selectedIds.has(String(t.id))).map((t) => String(t.id));
}
