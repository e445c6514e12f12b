// A task's PROXY protocol choice: the select of the add form and the edit dialog, and the card's
// line. An empty value leaves the choice to the gateway's process-wide setting.
import { $, el } from './dom.js';

export const ADD_PROXY_SELECT = 'proxyProtocol';
export const EDIT_PROXY_SELECT = 'editProxyProtocol';

const LABELS = { off: '关闭', v1: 'v1', v2: 'v2' };

function choiceOf(task) {
  return (task && task.proxyProtocol) || '';
}

// The `proxyProtocol` field of a request: only when the select differs from `task`'s choice (an
// edit) or from following the process-wide setting (an add).
export function readProxySelect(id, task) {
  const value = $(id).value;
  return value !== choiceOf(task) ? { proxyProtocol: value } : {};
}

export function fillProxySelect(id, task) {
  $(id).value = choiceOf(task);
}

export function proxySignature(task) {
  return choiceOf(task);
}

// The card's line for a task with a choice of its own; null otherwise.
export function proxyLine(task) {
  const choice = choiceOf(task);
  if (!choice) return null;
  const line = el('div', 'info-item proxy-line');
  line.appendChild(el('span', 'info-label', 'PROXY:'));
  line.appendChild(el('span', 'proxy-value', LABELS[choice] || choice));
  return line;
}
