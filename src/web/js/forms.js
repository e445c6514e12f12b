// The forms: adding one task or a batch of them, and the dialog that edits a task.
import { showAlert } from './alert.js';
import { errorText, fetchJSON, postChange, postSucceeds } from './api.js';
import { parseBatch, readBatch } from './batch_lines.js';
import { findTask, updateTasks } from './cards.js';
import { $, el } from './dom.js';
import { buildTargetAddr, splitTaskTargets } from './format.js';
import {
  ADD_LIMIT_INPUTS, EDIT_LIMIT_INPUTS, clearLimitInputs, fillLimitInputs, readLimitInputs,
} from './quota.js';
import {
  ADD_ACCESS_INPUTS, EDIT_ACCESS_INPUTS, clearAccessInputs, fillAccessInputs, readAccessInputs,
} from './access.js';
import {
  ADD_RATE_INPUTS, EDIT_RATE_INPUTS, clearRateInput, fillRateInput, readRateInput,
} from './rate.js';
import {
  ADD_CLIENT_CAP_INPUT, EDIT_CLIENT_CAP_INPUT, clearClientCapInput, fillClientCapInput, readClientCapInput,
} from './client_cap.js';
import {
  ADD_PROXY_SELECT, EDIT_PROXY_SELECT, fillProxySelect, readProxySelect,
} from './proxy_mode.js';
import {
  ADD_BALANCE_INPUT, EDIT_BALANCE_INPUT, clearBalanceInput, fillBalanceInput, readBalanceInput,
} from './balance.js';
import { serverAddress } from './settings.js';

// Stops a second click on "save" from sending a second update while the first is under way.
let isSaving = false;

export function switchAddMode(mode) {
  const batch = mode === 'batch';
  $('modeSwitchSingle').classList.toggle('active', !batch);
  $('modeSwitchBatch').classList.toggle('active', batch);
  $('singleAddContainer').classList.toggle('hidden', batch);
  $('batchAddContainer').classList.toggle('hidden', !batch);
}

export function selectForwardMode(mode) {
  for (const card of document.querySelectorAll('.forward-mode-card')) {
    card.classList.toggle('active', card.dataset.mode === mode);
  }
  for (const name of ['single', 'double', 'nat']) $(`${name}Detail`).classList.toggle('active', name === mode);
  if (mode === 'double') showAlert('双端转发功能开发中，敬请期待！', 'info');
  if (mode === 'nat') showAlert('内网穿透功能开发中，敬请期待！', 'info');
}

export function updateServerIP() {
  const option = el('option', '', `本机 (${serverAddress()})`);
  $('serverSelect').replaceChildren(option);
}

export async function addTask() {
  const listenPort = $('listenPort').value.trim();
  const targetIP = $('targetIP').value.trim();
  const targetPort = $('targetPort').value.trim();
  if (!listenPort || !targetIP || !targetPort) {
    showAlert('请填写完整信息', 'error');
    return;
  }
  const limits = readLimitInputs(ADD_LIMIT_INPUTS, null);
  const rate = readRateInput(ADD_RATE_INPUTS, null);
  const clientCap = readClientCapInput(ADD_CLIENT_CAP_INPUT, null);
  const access = readAccessInputs(ADD_ACCESS_INPUTS, null);
  if (limits.error || rate.error || clientCap.error) {
    showAlert(limits.error || rate.error || clientCap.error, 'error');
    return;
  }
  const address = targetIP.split('/')[0].trim();
  const name = $('taskName').value.trim() || `转发_${listenPort}_到_${address}_${targetPort}`;
  try {
    const added = await fetchJSON('/api/task/add', {
      name, listenPort, targetAddr: buildTargetAddr(address, targetPort), ...limits.fields, ...rate.fields,
      ...clientCap.fields,
      ...access.fields,
      ...readProxySelect(ADD_PROXY_SELECT, null),
      ...readBalanceInput(ADD_BALANCE_INPUT, null),
    });
    if (!added.success) {
      showAlert(`添加失败: ${added.message}`, 'error');
      return;
    }
    for (const id of ['taskName', 'listenPort', 'targetIP', 'targetPort']) $(id).value = '';
    clearLimitInputs(ADD_LIMIT_INPUTS);
    clearRateInput(ADD_RATE_INPUTS);
    clearClientCapInput(ADD_CLIENT_CAP_INPUT);
    clearAccessInputs(ADD_ACCESS_INPUTS);
    fillProxySelect(ADD_PROXY_SELECT, null);
    clearBalanceInput(ADD_BALANCE_INPUT);
    const started = await fetchJSON('/api/task/start', { id: added.data && added.data.id });
    if (started.success) showAlert('任务添加并启动成功！', 'success');
    else showAlert(`任务添加成功，但启动失败: ${started.message}`, 'error');
    updateTasks();
  } catch (e) {
    showAlert(`请求失败: ${errorText(e)}`, 'error');
  }
}

// One start after another would each wait for the page's redraw of the cards the one before
// changed (about 75 ms with 1,000 cards); a few at a time keep the connections busy instead,
// leaving the browser's other connections to a host to the event stream and the list refreshes.
const PARALLEL_STARTS = 3;

// Starts the tasks `ids` and answers how many started.
async function startAll(ids) {
  let next = 0;
  let started = 0;
  const startNext = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      if (await postSucceeds('/api/task/start', { id })) started++;
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_STARTS, ids.length) }, startNext));
  return started;
}

// Shows under the text area how many tasks the batch will make, or why it will be refused.
export function showBatchCount() {
  const node = $('batchCount');
  const text = $('batchInput').value;
  const read = text.trim() ? readBatch(text) : null;
  node.textContent = !read ? '' : read.error || `将创建 ${read.count} 个任务`;
  node.classList.toggle('batch-count-error', Boolean(read && read.error));
}

export async function batchAdd() {
  const text = $('batchInput').value;
  if (!text.trim()) {
    showAlert('请输入批量配置', 'error');
    return;
  }
  // Read untrimmed, so that a refusal names the line as the text area numbers it.
  const batch = parseBatch(text);
  if (batch.error) {
    showAlert(batch.error, 'error');
    return;
  }
  const result = await postChange('/api/task/batch', { tasks: batch.tasks }, '批量添加失败: ');
  if (!result) return;
  $('batchInput').value = '';
  showBatchCount();
  const data = result.data || {};
  const added = Array.isArray(data.added) ? data.added : [];
  const started = await startAll(added);
  for (const error of Array.isArray(data.errors) ? data.errors : []) console.warn('批量添加:', error);
  showAlert(`批量添加成功！已添加 ${added.length} 个任务，已启动 ${started} 个`, 'success');
  updateTasks();
}

export function editTask(id) {
  const task = findTask(id);
  if (!task) {
    showAlert('任务不存在', 'error');
    return;
  }
  const target = splitTaskTargets(task);
  $('editTaskId').value = String(task.id);
  $('editTaskName').value = task.name || '';
  $('editListenPort').value = task.listenPort || '';
  $('editTargetIP').value = target.address;
  $('editTargetPort').value = target.port;
  fillLimitInputs(EDIT_LIMIT_INPUTS, task);
  fillRateInput(EDIT_RATE_INPUTS, task);
  fillClientCapInput(EDIT_CLIENT_CAP_INPUT, task);
  fillAccessInputs(EDIT_ACCESS_INPUTS, task);
  fillProxySelect(EDIT_PROXY_SELECT, task);
  fillBalanceInput(EDIT_BALANCE_INPUT, task);
  $('editModal').classList.add('show');
}

export function closeEditModal() {
  $('editModal').classList.remove('show');
  isSaving = false;
}

export async function saveTaskEdit() {
  if (isSaving) return;
  isSaving = true;
  try {
    const name = $('editTaskName').value.trim();
    const listenPort = $('editListenPort').value.trim();
    const targetIP = $('editTargetIP').value.trim();
    const targetPort = $('editTargetPort').value.trim();
    if (!name || !listenPort || !targetIP || !targetPort) {
      showAlert('请填写完整信息', 'error');
      return;
    }
    const edited = findTask($('editTaskId').value);
    const limits = readLimitInputs(EDIT_LIMIT_INPUTS, edited);
    const rate = readRateInput(EDIT_RATE_INPUTS, edited);
    const clientCap = readClientCapInput(EDIT_CLIENT_CAP_INPUT, edited);
    const access = readAccessInputs(EDIT_ACCESS_INPUTS, edited);
    if (limits.error || rate.error || clientCap.error) {
      showAlert(limits.error || rate.error || clientCap.error, 'error');
      return;
    }
    const body = {
      id: $('editTaskId').value,
      name,
      listenPort,
      targetAddr: buildTargetAddr(targetIP, targetPort),
      ...limits.fields,
      ...rate.fields,
      ...clientCap.fields,
      ...access.fields,
      ...readProxySelect(EDIT_PROXY_SELECT, edited),
      ...readBalanceInput(EDIT_BALANCE_INPUT, edited),
    };
    const result = await fetchJSON('/api/task/update', body);
    if (result.success) {
      showAlert(result.message, 'success');
      closeEditModal();
      updateTasks();
    } else {
      showAlert(`更新失败: ${result.message}`, 'error');
    }
  } catch (e) {
    showAlert(`请求失败: ${errorText(e)}`, 'error');
  } finally {
    isSaving = false;
  }
}
