// A task's own rate limit: the inputs of the add form and the edit dialog, and the card's line.
import { $, el } from './dom.js';
import { amountInBytes, formatBytes } from './format.js';

const UNITS = { KB: 1024, MB: 1024 ** 2 };

// The element ids of one form's rate inputs.
export const ADD_RATE_INPUTS = { amount: 'rateAmount', unit: 'rateUnit' };
export const EDIT_RATE_INPUTS = { amount: 'editRateAmount', unit: 'editRateUnit' };

// The `rateLimit` field of a request, or the text refusing it: only when it differs from
// `task`'s (an edit; an emptied input removes the rate), or from none (an add).
export function readRateInput(ids, task) {
  const rateLimit = amountInBytes($(ids.amount).value, UNITS[$(ids.unit).value]);
  if (rateLimit === null) return { error: '速率限制无效' };
  return rateLimit !== (Number(task && task.rateLimit) || 0) ? { fields: { rateLimit } } : { fields: {} };
}

export function fillRateInput(ids, task) {
  const rate = Number(task && task.rateLimit) || 0;
  // MB/s when the rate reads back exactly with three decimals at most.
  const unit = rate >= UNITS.MB && /^\d+(\.\d{1,3})?$/.test(String(rate / UNITS.MB)) ? 'MB' : 'KB';
  $(ids.unit).value = rate > 0 ? unit : 'MB';
  $(ids.amount).value = rate > 0 ? String(rate / UNITS[unit]) : '';
}

export function clearRateInput(ids) {
  fillRateInput(ids, null);
}

export function rateSignature(task) {
  return Number(task.rateLimit) || 0;
}

// The card's line for a task with a rate of its own; null otherwise.
export function rateLine(task) {
  const rate = Number(task.rateLimit) || 0;
  if (rate <= 0) return null;
  const line = el('div', 'info-item rate-line');
  line.appendChild(el('span', 'info-label', '限速:'));
  line.appendChild(el('span', 'rate-value', `${formatBytes(rate)}/s`));
  line.title = '上下行合计';
  return line;
}
