// The status tiles at the top of the dashboard.
import { fetchRefresh } from './api.js';
import { $ } from './dom.js';
import { formatBytes } from './format.js';

export async function updateStats() {
  const result = await fetchRefresh('stats', '/api/stats', (e) => console.error('统计刷新失败:', e));
  if (!result) return;
  const data = result.data || {};
  $('statTotalTasks').textContent = String(data.taskCount || 0);
  $('statRunningTasks').textContent = String(data.runningCount || 0);
  $('statGlobalConns').textContent = Number(data.globalConns || 0).toLocaleString();
  $('statMaxConns').textContent = Number(data.maxConns || 100000).toLocaleString();
  $('statRateLimit').textContent = data.rateLimit > 0 ? `${formatBytes(data.rateLimit)}/s` : '不限速';
}
