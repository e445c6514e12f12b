// A task's access lists: the text areas of the add form and the edit dialog, and the card's count.
import { $, el } from './dom.js';

// The element ids of one form's access inputs.
export const ADD_ACCESS_INPUTS = { allow: 'allowList', deny: 'denyList' };
export const EDIT_ACCESS_INPUTS = { allow: 'editAllowList', deny: 'editDenyList' };

// One entry a line or comma-separated; blanks dropped, the operator's order kept.
function entriesOf(text) {
  return String(text).split(/[\n,]/).map((entry) => entry.trim()).filter((entry) => entry !== '');
}

function listOf(task, key) {
  return task && Array.isArray(task[key]) ? task[key] : [];
}

function sameList(a, b) {
  return a.length === b.length && a.every((entry, i) => entry === b[i]);
}

// The `allowList` and `denyList` fields of a request: each only when it differs from `task`'s
// (an edit; an emptied text area removes the list), or when it has entries (an add).
export function readAccessInputs(ids, task) {
  const fields = {};
  for (const [key, id] of [['allowList', ids.allow], ['denyList', ids.deny]]) {
    const entries = entriesOf($(id).value);
    if (!sameList(entries, listOf(task, key))) fields[key] = entries;
  }
  return { fields };
}

export function fillAccessInputs(ids, task) {
  $(ids.allow).value = listOf(task, 'allowList').join('\n');
  $(ids.deny).value = listOf(task, 'denyList').join('\n');
}

export function clearAccessInputs(ids) {
  fillAccessInputs(ids, null);
}

export function accessSignature(task) {
  return [listOf(task, 'allowList').join(','), listOf(task, 'denyList').join(','), Number(task.accessRefused) || 0];
}

// The card's line for a task whose access list refused clients; null otherwise.
export function accessLine(task) {
  const refused = Number(task.accessRefused) || 0;
  if (refused <= 0) return null;
  const line = el('div', 'info-item access-line');
  line.appendChild(el('span', 'access-refused', `🚫 拒绝 ${refused}`));
  line.title = '访问控制拒绝的连接';
  return line;
}
