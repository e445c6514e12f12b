// The API tokens in the settings dialog: the list, a new token shown once, and revoking one.
import { showAlert } from './alert.js';
import { errorText, fetchJSON, postChange } from './api.js';
import { $, el } from './dom.js';
import { formatDateTime } from './format.js';

// The secret of the token made last, until the dialog closes; the server never sends it again.
let shownSecret = '';

function tokenRow(token) {
  const row = el('div', 'token-row');
  const info = el('div', 'token-info');
  info.appendChild(el('div', 'token-name', token.name));
  const created = formatDateTime(token.created) || '-';
  const lastUsed = formatDateTime(token.lastUsed) || '从未使用';
  info.appendChild(el('div', 'token-meta', `创建于: ${created}`));
  info.appendChild(el('div', 'token-meta', `最近使用: ${lastUsed}`));
  row.appendChild(info);
  const revoke = el('button', 'btn btn-sm btn-danger token-revoke', '🗑 撤销');
  revoke.addEventListener('click', () => revokeToken(token));
  row.appendChild(revoke);
  return row;
}

function showTokens(tokens) {
  const list = $('tokenList');
  list.replaceChildren();
  if (tokens.length === 0) {
    list.appendChild(el('div', 'token-empty', '暂无令牌'));
    return;
  }
  for (const token of tokens) list.appendChild(tokenRow(token));
}

export async function loadTokens() {
  let result;
  try {
    result = await fetchJSON('/api/tokens');
  } catch (e) {
    showAlert(`获取令牌失败: ${errorText(e)}`, 'error');
    return;
  }
  if (result.success) showTokens(result.data || []);
  else showAlert(`获取令牌失败: ${result.message}`, 'error');
}

export async function createToken() {
  const name = $('tokenName').value.trim();
  if (!name) {
    showAlert('请输入令牌名称', 'error');
    return;
  }
  const result = await postChange('/api/tokens/create', { name }, '创建失败: ');
  if (!result) return;
  $('tokenName').value = '';
  shownSecret = result.data.token;
  $('newTokenNote').textContent = `✅ 令牌「${result.data.name}」已创建。请立即复制保存：关闭此窗口后将无法再次查看。`;
  $('newTokenValue').textContent = shownSecret;
  $('newTokenBox').classList.add('show');
  await loadTokens();
}

async function revokeToken(token) {
  if (!confirm(`确定要撤销令牌「${token.name}」吗？使用它的脚本将立即无法访问！`)) return;
  if (!(await postChange('/api/tokens/revoke', { id: token.id }, '撤销失败: '))) return;
  showAlert('令牌已撤销', 'success');
  await loadTokens();
}

// Pages served over plain HTTP to another host have no clipboard API: select the text and copy.
export async function copyNewToken() {
  if (!shownSecret) return;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(shownSecret);
    } else {
      const range = document.createRange();
      range.selectNodeContents($('newTokenValue'));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      if (!document.execCommand('copy')) throw new Error('浏览器不允许复制');
    }
    showAlert('令牌已复制到剪贴板', 'success');
  } catch (e) {
    showAlert(`复制失败，请手动选择复制: ${errorText(e)}`, 'error');
  }
}

// Once the dialog closes, the new token is gone from the page as well.
export function forgetNewToken() {
  shownSecret = '';
  $('newTokenValue').textContent = '';
  $('newTokenNote').textContent = '';
  $('newTokenBox').classList.remove('show');
  $('tokenName').value = '';
}
