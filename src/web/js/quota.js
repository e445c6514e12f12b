// A task's monthly quota and expiry date: the inputs of the add form, the edit dialog and the
// batch lines, and the lines of a card that show the use against the quota and the expiry.
import { $, el } from './dom.js';
import { amountInBytes, formatBytes } from './format.js';

const UNITS = { KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };
const DAY_MS = 24 * 60 * 60 * 1000;
// Marked as close from this share of the quota, and this many days before the expiry.
const NEAR_SHARE = 0.9;
const NEAR_DAYS = 3;
const MAX_RESET_DAY = 28;
const DATE_PATTERN = /^\d{4}-\d{2}-\d{2}$/;

// The element ids of one form's limit inputs.
export const ADD_LIMIT_INPUTS = { amount: 'quotaAmount', unit: 'quotaUnit', resetDay: 'quotaResetDay', expiresAt: 'expiresAt' };
export const EDIT_LIMIT_INPUTS = {
  amount: 'editQuotaAmount', unit: 'editQuotaUnit', resetDay: 'editQuotaResetDay', expiresAt: 'editExpiresAt',
};

function quotaBytesOf(amountText, unit) {
  return amountInBytes(amountText, UNITS[unit]);
}

function resetDayOf(text) {
  const value = String(text).trim();
  if (!value) return 1;
  const day = Number(value);
  return /^\d+$/.test(value) && day >= 1 && day <= MAX_RESET_DAY ? day : null;
}

// The limit fields of a request from the form's inputs, or the text refusing them: those that
// differ from `task`'s (an edit; emptied inputs remove a limit), or from no limits (an add).
// An edit that leaves the limits alone thus sends the same request as before they existed.
export function readLimitInputs(ids, task) {
  const quotaBytes = quotaBytesOf($(ids.amount).value, $(ids.unit).value);
  if (quotaBytes === null) return { error: '流量配额无效' };
  const quotaResetDay = resetDayOf($(ids.resetDay).value);
  if (quotaResetDay === null) return { error: `流量重置日无效，应为 1-${MAX_RESET_DAY}` };
  const expiresAt = $(ids.expiresAt).value;
  const fields = {};
  if (quotaBytes !== (Number(task && task.quotaBytes) || 0)) fields.quotaBytes = quotaBytes;
  if (quotaResetDay !== (Number(task && task.quotaResetDay) || 1)) fields.quotaResetDay = quotaResetDay;
  if (expiresAt !== ((task && task.expiresAt) || '')) fields.expiresAt = expiresAt;
  return { fields };
}

// The largest unit that writes `bytes` as at least 1 with three decimals at most; KB otherwise.
// The units are powers of two, so the text reads back as the very same byte count.
function quotaUnitFor(bytes) {
  return ['TB', 'GB', 'MB'].find((u) => bytes >= UNITS[u] && /^\d+(\.\d{1,3})?$/.test(String(bytes / UNITS[u]))) || 'KB';
}

// Puts a task's limits into the inputs.
export function fillLimitInputs(ids, task) {
  const bytes = Number(task && task.quotaBytes) || 0;
  const unit = bytes > 0 ? quotaUnitFor(bytes) : 'GB';
  $(ids.unit).value = unit;
  $(ids.amount).value = bytes > 0 ? String(bytes / UNITS[unit]) : '';
  $(ids.resetDay).value = String(Number(task && task.quotaResetDay) || 1);
  $(ids.expiresAt).value = (task && task.expiresAt) || '';
}

export function clearLimitInputs(ids) {
  fillLimitInputs(ids, null);
}

// The optional fields after the fourth of a batch line: quota (a number with KB, MB, GB or TB, GB
// when bare), reset day, expiry date; empty ones are left out. Answers the fields or the error.
export function parseBatchLimits(extra) {
  const [quotaText = '', dayText = '', dateText = ''] = extra;
  const fields = {};
  if (quotaText) {
    const match = /^(\d+(?:\.\d+)?)\s*(KB?|MB?|GB?|TB?)?$/i.exec(quotaText);
    const unit = match && match[2] ? `${match[2][0].toUpperCase()}B` : 'GB';
    const bytes = match ? quotaBytesOf(match[1], unit) : null;
    if (bytes === null) return { error: `流量配额无效: ${quotaText}` };
    fields.quotaBytes = bytes;
  }
  if (dayText) {
    const day = resetDayOf(dayText);
    if (day === null) return { error: `流量重置日无效，应为 1-${MAX_RESET_DAY}: ${dayText}` };
    fields.quotaResetDay = day;
  }
  if (dateText) {
    if (!DATE_PATTERN.test(dateText)) return { error: `到期日期无效，格式应为 YYYY-MM-DD: ${dateText}` };
    fields.expiresAt = dateText;
  }
  return { fields };
}

// What of the limits makes a card look different, for the list's signature.
export function limitSignature(task) {
  return [Number(task.quotaBytes) || 0, Number(task.quotaResetDay) || 1, task.expiresAt || ''];
}

// The first instant after the expiry date, in the browser's local time.
function expiryEnd(date) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d + 1).getTime();
}

function setMark(node, state, title) {
  node.classList.toggle('limit-near', state === 'near');
  node.classList.toggle('limit-over', state === 'over');
  if (node.title !== title) node.title = title;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The card lines of a task with a quota or an expiry, and an `update(task)` that brings the
// quota line up to date in place; null for a task with neither.
export function limitLines(task) {
  const quota = Number(task.quotaBytes) || 0;
  const expiresAt = DATE_PATTERN.test(task.expiresAt || '') ? task.expiresAt : '';
  if (quota <= 0 && !expiresAt) return null;
  const nodes = [];
  let quotaParts = null;
  if (quota > 0) {
    const line = el('div', 'info-item full quota-line');
    line.appendChild(el('span', 'info-label', '流量:'));
    const bar = el('progress', 'quota-bar');
    bar.max = 1000;
    const text = el('span', 'quota-text');
    line.append(bar, text);
    nodes.push(line);
    quotaParts = { line, bar, text, used: -1 };
  }
  if (expiresAt) {
    const line = el('div', 'info-item full expiry-line');
    line.appendChild(el('span', 'info-label', '到期:'));
    line.appendChild(el('span', 'expiry-date', expiresAt));
    const left = expiryEnd(expiresAt) - Date.now();
    if (left <= 0) setMark(line, 'over', '已到期');
    else if (left <= NEAR_DAYS * DAY_MS) setMark(line, 'near', `${Math.ceil(left / DAY_MS)} 天内到期`);
    else setMark(line, '', `${expiresAt} 结束后停止`);
    nodes.push(line);
  }
  const update = (current) => {
    if (!quotaParts) return;
    const used = Number(current.quotaUsed) || 0;
    if (used === quotaParts.used) return;
    quotaParts.used = used;
    const share = used / quota;
    quotaParts.bar.value = Math.min(1000, Math.round(share * 1000));
    setText(quotaParts.text, `${formatBytes(used)} / ${formatBytes(quota)}`);
    const day = Number(current.quotaResetDay) || 1;
    const percent = `${Math.floor(share * 100)}%`;
    if (share >= 1) setMark(quotaParts.line, 'over', `本月流量已用尽 (${percent})，每月 ${day} 日重置`);
    else if (share >= NEAR_SHARE) setMark(quotaParts.line, 'near', `本月流量已用 ${percent}，接近配额，每月 ${day} 日重置`);
    else setMark(quotaParts.line, '', `本月流量已用 ${percent}，每月 ${day} 日重置`);
  };
  update(task);
  return { nodes, update };
}
