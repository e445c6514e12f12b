// A task's cap on the connections of one client address: the number input of the add form and
// the edit dialog, and the card's line with the refusals.
import { $, el } from './dom.js';

const MAX_CAP = 2147483647;

// The element id of each form's input.
export const ADD_CLIENT_CAP_INPUT = 'maxConnsPerClient';
export const EDIT_CLIENT_CAP_INPUT = 'editMaxConnsPerClient';

function capOf(task) {
  return Number(task && task.maxConnsPerClient) || 0;
}

// The `maxConnsPerClient` field of a request, or the text refusing it: only when it differs from
// `task`'s (an edit; an emptied input lifts the cap), or from none (an add).
export function readClientCapInput(id, task) {
  const input = $(id);
  const text = String(input.value).trim();
  // A number input holds '' for text that is no number at all: that is no empty input.
  if (!text && input.validity && input.validity.badInput) return { error: '单客户端连接上限无效' };
  const cap = text === '' ? 0 : /^\d+$/.test(text) ? Number(text) : null;
  if (cap === null || cap > MAX_CAP) return { error: '单客户端连接上限无效' };
  return cap !== capOf(task) ? { fields: { maxConnsPerClient: cap } } : { fields: {} };
}

export function fillClientCapInput(id, task) {
  const cap = capOf(task);
  $(id).value = cap > 0 ? String(cap) : '';
}

export function clearClientCapInput(id) {
  fillClientCapInput(id, null);
}

// What of the cap makes a card look different; the count itself is updated in place.
export function clientCapSignature(task) {
  return [capOf(task), (Number(task.clientCapRefused) || 0) > 0];
}

function refusedText(task) {
  return `已拒绝 ${Number(task.clientCapRefused) || 0}`;
}

// The card's line for a task with a cap or with refusals at one: its node and an update of the
// count; null otherwise.
export function clientCapLine(task) {
  const cap = capOf(task);
  const refused = Number(task.clientCapRefused) || 0;
  if (cap <= 0 && refused <= 0) return null;
  const line = el('div', 'info-item client-cap-line');
  line.appendChild(el('span', 'info-label', '单客户端上限:'));
  line.appendChild(el('span', 'client-cap-value', cap > 0 ? `${cap} 个连接` : '不限'));
  line.title = '同一客户端地址的 TCP 连接与 UDP 会话合计';
  let count = null;
  if (refused > 0) {
    count = el('span', 'client-cap-refused', refusedText(task));
    line.appendChild(count);
  }
  return {
    node: line,
    update(next) {
      if (count && count.textContent !== refusedText(next)) count.textContent = refusedText(next);
    },
  };
}
