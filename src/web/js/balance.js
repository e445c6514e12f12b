// A task's balance policy: the select of the add form and the edit dialog, and the card's line.
import { $, el } from './dom.js';

export const BALANCE_NAMES = {
  roundrobin: '轮询',
  failover: '故障转移',
  leastconn: '最少连接',
  sourcehash: '源地址哈希',
};

export const ADD_BALANCE_INPUT = 'balance';
export const EDIT_BALANCE_INPUT = 'editBalance';

function policyOf(task) {
  return (task && task.balance) || 'roundrobin';
}

// The `balance` field of a request: only when it differs from `task`'s (an edit), or from round
// robin (an add).
export function readBalanceInput(id, task) {
  const balance = $(id).value;
  return balance !== policyOf(task) ? { balance } : {};
}

export function fillBalanceInput(id, task) {
  $(id).value = policyOf(task);
}

export function clearBalanceInput(id) {
  fillBalanceInput(id, null);
}

export function balanceSignature(task) {
  return policyOf(task);
}

// The card's line for a task that does not balance round robin; null otherwise.
export function balanceLine(task) {
  const policy = policyOf(task);
  if (policy === 'roundrobin') return null;
  const line = el('div', 'info-item balance-line');
  line.appendChild(el('span', 'info-label', '均衡:'));
  line.appendChild(el('span', 'balance-value', BALANCE_NAMES[policy] || policy));
  return line;
}
