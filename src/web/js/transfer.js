// Export and import of the task list from the settings dialog: the download, the server's
// preview of an import, the operator's pick for taken ports, and the import once confirmed.
import { showAlert } from './alert.js';
import { errorText, fetchJSON } from './api.js';
import { $, el } from './dom.js';
import { closeSettings } from './settings.js';

// The panel refuses larger request bodies; saying so here spares the upload.
const MAX_FILE_BYTES = 1024 * 1024 - 4096;

// The text of the file being previewed, until the import is confirmed or dropped.
let pendingText = null;

export function exportTasks() {
  // The server names the file in its answer; the link only starts the download.
  const link = el('a');
  link.href = '/api/tasks/export';
  link.download = '';
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export function chooseImportFile() {
  $('importFileInput').click();
}

function markFor(task) {
  if (task.conflict === 'existing') return el('span', 'import-mark existing', `⚠️ 端口冲突: 任务 [${task.existingName}]`);
  if (task.conflict === 'file') return el('span', 'import-mark file', '⛔ 文件内端口重复，将跳过');
  return el('span', 'import-mark add', '➕ 新增');
}

function previewRow(task) {
  const row = el('div', 'import-row');
  row.dataset.conflict = task.conflict;
  const info = el('div', 'import-task');
  info.appendChild(el('div', 'import-name', task.name));
  info.appendChild(el('div', 'import-route', `:${task.listenPort} → ${task.targetAddr}`));
  row.appendChild(info);
  row.appendChild(markFor(task));
  return row;
}

function showPreview(result) {
  const data = result.data || {};
  const tasks = data.tasks || [];
  $('importSummary').textContent = result.message;
  $('importList').replaceChildren(...tasks.map(previewRow));
  $('importConflictChoice').classList.toggle('hidden', !data.conflicts);
  for (const radio of document.querySelectorAll('input[name="importConflictMode"]')) radio.checked = radio.value === 'skip';
  $('importModal').classList.add('show');
}

async function sendImport(mode) {
  try {
    return await fetchJSON('/api/tasks/import', { mode, file: pendingText });
  } catch (e) {
    showAlert(`请求失败: ${errorText(e)}`, 'error');
    return null;
  }
}

// A file was picked: the server checks it and answers the plan; nothing changes yet.
export async function previewImportFile() {
  const input = $('importFileInput');
  const file = input.files[0];
  if (!file) return;
  // Cleared, so that picking the same file again is a change as well.
  input.value = '';
  if (file.size > MAX_FILE_BYTES) {
    showAlert('导入失败: 导入文件过大', 'error');
    return;
  }
  try {
    pendingText = await file.text();
  } catch (e) {
    showAlert(`无法读取文件: ${errorText(e)}`, 'error');
    return;
  }
  const result = await sendImport('preview');
  if (!result) return;
  if (!result.success) {
    pendingText = null;
    showAlert(`导入失败: ${result.message}`, 'error');
    return;
  }
  showPreview(result);
}

export async function confirmImport() {
  if (pendingText === null) return;
  const picked = document.querySelector('input[name="importConflictMode"]:checked');
  const result = await sendImport(picked ? picked.value : 'skip');
  if (!result) return;
  if (!result.success) {
    showAlert(`导入失败: ${result.message}`, 'error');
    return;
  }
  closeImport();
  // Done with the dialog: the cards the import brought are what the operator looks at next.
  closeSettings();
  showAlert(result.message, result.data && result.data.failed ? 'error' : 'success');
}

export function closeImport() {
  pendingText = null;
  $('importModal').classList.remove('show');
  $('importList').replaceChildren();
}
