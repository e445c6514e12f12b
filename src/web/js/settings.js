// The settings dialog (the panel's own port, its API tokens) and the address the gateway reports
// for itself.
import { showAlert } from './alert.js';
import { errorText, fetchJSON, postChange } from './api.js';
import { $ } from './dom.js';
import { leaveForNewPort } from './live.js';
import { forgetNewToken, loadTokens } from './tokens.js';

let serverIP = window.location.hostname;

// The gateway's own address as the settings report it; the page's host name until then.
export function serverAddress() {
  return serverIP;
}

export async function fetchServerIP() {
  try {
    const result = await fetchJSON('/api/settings/get');
    if (result.success && result.data && result.data.localIP) serverIP = result.data.localIP;
  } catch (e) {
    // The page's own host name stays in use.
  }
}

export async function openSettings() {
  let result;
  try {
    result = await fetchJSON('/api/settings/get');
  } catch (e) {
    showAlert(`获取设置失败: ${errorText(e)}`, 'error');
    return;
  }
  if (!result.success) return;
  const data = result.data || {};
  $('settingsLocalIP').value = data.localIP || '获取中...';
  $('settingsWebPort').value = data.webPort || '9999';
  forgetNewToken();
  $('settingsModal').classList.add('show');
  await loadTokens();
}

export function closeSettings() {
  $('settingsModal').classList.remove('show');
  forgetNewToken();
}

function countdownText(seconds) {
  return `✅ 保存成功！程序正在重启，${seconds}秒后将自动跳转...`;
}

export async function updateWebPort() {
  const port = $('settingsWebPort').value.trim();
  const currentPort = window.location.port || '80';
  if (!port) {
    showAlert('请输入端口号', 'error');
    return;
  }
  if (port === currentPort) {
    showAlert('端口未修改', 'error');
    return;
  }
  if (!(await postChange('/api/settings/webport', { port }, '保存失败: '))) return;
  leaveForNewPort();
  closeSettings();
  showAlert(countdownText(3), 'success');
  setTimeout(() => showAlert(countdownText(2), 'success'), 1000);
  setTimeout(() => showAlert(countdownText(1), 'success'), 2000);
  setTimeout(() => {
    window.location.href = `${window.location.protocol}//${window.location.hostname}:${port}`;
  }, 3000);
}
