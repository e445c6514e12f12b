// The page's copy of the task list: every task that matches the search, as the view route gave it
// in a full answer and then moved on by the deltas against the version of the last answer.
const tasksById = new Map();
// Display order, worked out again only after a record came, went or changed.
let ordered = [];
let orderStale = false;
let runningHeld = 0;
let epoch = null;
let version = 0;
// The search the held tasks match; a request for another search asks for a full answer.
let heldQuery = '';
let totals = { total: 0, running: 0 };

function compareTasks(a, b) {
  const ar = a.status === 'running' ? 0 : 1;
  const br = b.status === 'running' ? 0 : 1;
  if (ar !== br) return ar - br;
  const ai = String(a.id);
  const bi = String(b.id);
  return ai < bi ? -1 : ai > bi ? 1 : 0;
}

// What the next request for `query` sends: the last answer's epoch and version when the tasks
// held match that same search, so the server can answer with what changed since.
export function viewRequest(query) {
  const request = { query, epoch: null, since: 0 };
  if (epoch !== null && query === heldQuery) {
    request.epoch = epoch;
    request.since = version;
  }
  return request;
}

export function viewUrl(request) {
  const params = new URLSearchParams();
  if (request.epoch !== null) {
    params.set('epoch', request.epoch);
    params.set('since', String(request.since));
  }
  if (request.query) params.set('q', request.query);
  const text = params.toString();
  return text ? `/api/tasks/view?${text}` : '/api/tasks/view';
}

// Applies one answer of the view route to the request it answers. Answers whether it was taken:
// a delta counted from another list than the one held (another search, a restarted server, or
// one that an answer already taken has overtaken) is dropped.
export function applyView(data, request) {
  // Newer answers than this one were taken already (a slow one overtaken): it would move the list back.
  if (data.epoch === epoch && data.version < version) return false;
  if (data.full) {
    tasksById.clear();
    for (const task of data.tasks || []) tasksById.set(String(task.id), task);
    heldQuery = request.query;
    orderStale = true;
  } else {
    if (request.epoch !== epoch || data.epoch !== epoch || request.query !== heldQuery) return false;
    for (const task of data.tasks || []) tasksById.set(String(task.id), task);
    for (const id of data.removed || []) tasksById.delete(String(id));
    if ((data.tasks || []).length || (data.removed || []).length) orderStale = true;
    applyCounters(data.counterFields || [], data.counters || []);
  }
  epoch = data.epoch;
  version = data.version;
  totals = { total: Number(data.total) || 0, running: Number(data.running) || 0 };
  return true;
}

// Each row names its task by its first column, then gives the fields `fields` names.
function applyCounters(fields, rows) {
  for (const row of rows) {
    const task = tasksById.get(String(row[0]));
    if (!task) continue;
    for (let i = 1; i < fields.length && i < row.length; ++i) task[fields[i]] = row[i];
  }
}

// The held tasks in display order: running ones first, then the others, each group by id as text.
export function orderedTasks() {
  if (orderStale) {
    ordered = Array.from(tasksById.values()).sort(compareTasks);
    runningHeld = 0;
    for (const task of ordered) if (task.status === 'running') runningHeld++;
    orderStale = false;
  }
  return ordered;
}

// The held tasks (those matching the search) and how many of them run.
export function heldCounts() {
  const all = orderedTasks().length;
  return { all, running: runningHeld, stopped: all - runningHeld };
}

// Every task of the server and its running ones, whatever the search.
export function serverCounts() {
  return totals;
}

export function heldTask(id) {
  return tasksById.get(String(id));
}

// The search the held tasks match.
export function heldSearch() {
  return heldQuery;
}

// The version of the last answer taken, so a caller can tell that the list moved.
export function heldVersion() {
  return version;
}
