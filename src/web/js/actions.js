// Start, stop and delete: for one card, or in turn for every selected card.
import { showAlert } from './alert.js';
import { errorText, fetchJSON, postSucceeds } from './api.js';
import { findTask, selectedTaskIds, updateTasks } from './cards.js';

async function runTaskAction(url, id, okText, failPrefix) {
  try {
    const result = await fetchJSON(url, { id });
    if (result.success) showAlert(okText, 'success');
    else showAlert(`${failPrefix}${result.message}`, 'error');
    updateTasks();
  } catch (e) {
    showAlert(`请求失败: ${errorText(e)}`, 'error');
  }
}

function isRunning(id) {
  const task = findTask(id);
  return Boolean(task && task.status === 'running');
}

export function startTask(id) {
  return runTaskAction('/api/task/start', id, '任务启动成功！', '启动失败: ');
}

export function stopTask(id) {
  return runTaskAction('/api/task/stop', id, '任务已停止', '停止失败: ');
}

export function deleteTask(id) {
  if (isRunning(id)) {
    showAlert('请先停止转发任务再删除！', 'error');
    return;
  }
  if (!confirm('确定要删除这个转发任务吗？此操作不可恢复！')) return;
  return runTaskAction('/api/task/delete', id, '转发任务已删除', '删除失败: ');
}

// Asks first, then sends the call for each card in screen order, one after another, and reports
// how many succeeded (failed requests count as failures, silently).
async function runBatch(ids, question, url, verb) {
  if (!confirm(question)) return;
  let successes = 0;
  for (const id of ids) {
    if (await postSucceeds(url, { id })) successes++;
  }
  showAlert(`成功${verb} ${successes} 个转发任务`, 'success');
  updateTasks();
}

export function batchStart() {
  const ids = selectedTaskIds();
  if (ids.length === 0) return;
  return runBatch(ids, `确定要启动 ${ids.length} 个转发任务吗？`, '/api/task/start', '启动');
}

export function batchStop() {
  const ids = selectedTaskIds();
  if (ids.length === 0) return;
  return runBatch(ids, `确定要停止 ${ids.length} 个转发任务吗？`, '/api/task/stop', '停止');
}

export function batchDelete() {
  const ids = selectedTaskIds();
  if (ids.length === 0) return;
  const running = ids.filter(isRunning).length;
  if (running > 0) {
    showAlert(`有 ${running} 个转发任务正在运行，请先停止再删除！`, 'error');
    return;
  }
  return runBatch(ids, `确定要删除 ${ids.length} 个转发任务吗？此操作不可恢复！`, '/api/task/delete', '删除');
}
