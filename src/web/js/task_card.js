// One task's card: built from its record, and its running figures rewritten in place.
import { accessLine, accessSignature } from './access.js';
import { balanceLine, balanceSignature } from './balance.js';
import { clientCapLine, clientCapSignature } from './client_cap.js';
import { el, paletteColour } from './dom.js';
import { formatBytes, formatElapsed, formatUptime, parseStartTime } from './format.js';
import { proxyLine, proxySignature } from './proxy_mode.js';
import { limitLines, limitSignature } from './quota.js';
import { rateLine, rateSignature } from './rate.js';
import { serverAddress } from './settings.js';
import { trafficRow } from './traffic.js';

// Colours are names of the palette's custom properties.
const HEALTH_LOOKS = {
  healthy: { icon: '💚', word: '健康', colour: '--green' },
  degraded: { icon: '💛', word: '降级', colour: '--orange' },
  unhealthy: { icon: '❤️', word: '异常', colour: '--red' },
};

// What a card is built from: a task whose signature is unchanged keeps its card and sees only its
// figures move.
export function cardSignature(task) {
  const targets = Array.isArray(task.targetAddrs) ? task.targetAddrs.join(',') : '';
  return JSON.stringify([task.status, task.name, task.listenPort, task.targetAddr, targets, task.errorMessage || '',
    ...limitSignature(task), rateSignature(task), ...clientCapSignature(task), ...accessSignature(task),
    proxySignature(task), balanceSignature(task)]);
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Rewrites the figures of a running task's card (as buildTaskCard gave them) from `task`.
export function updateCardFigures(figures, task) {
  const tcp = Number(task.tcpConnections) || 0;
  const udp = Number(task.udpConnections) || 0;
  setText(figures.conns, String(tcp + udp));
  setText(figures.connsLabel, connectionsLabel(tcp, udp));
  setText(figures.sent, formatBytes(task.bytesSent));
  setText(figures.recv, formatBytes(task.bytesRecv));
  if (figures.startText !== task.startTime) {
    figures.startText = task.startTime;
    figures.started = parseStartTime(task.startTime);
  }
  setText(figures.uptime, formatElapsed(figures.started));
  showHealth(figures, task.healthStatus);
  if (figures.limits) figures.limits.update(task);
  if (figures.clientCap) figures.clientCap.update(task);
}

function connectionsLabel(tcp, udp) {
  return `总连接 (TCP:${tcp} UDP:${udp})`;
}

// The health line follows the probes in place: a stale "healthy" would hide a dead target.
function showHealth(figures, state) {
  // Touching the style of 500 cards every second would restyle them all for nothing.
  if (figures.healthState === state) return;
  figures.healthState = state;
  const look = HEALTH_LOOKS[state];
  figures.health.style.display = look ? '' : 'none';
  if (!look) return;
  setText(figures.healthValue, `${look.icon} ${look.word}`);
  figures.healthValue.style.color = paletteColour(look.colour);
}

function infoLine(label, full) {
  const line = el('div', full ? 'info-item full' : 'info-item');
  line.appendChild(el('span', 'info-label', label));
  return line;
}

// The card of `task`, and for a running task the figures the refresh rewrites in place.
export function buildTaskCard(task) {
  const running = task.status === 'running';
  const status = running ? 'running' : task.status === 'error' ? 'error' : 'stopped';
  const card = el('div', `task-card ${status}`);
  card.dataset.taskId = String(task.id);
  card.dataset.status = running ? 'running' : 'stopped';

  const header = el('div', 'task-header');
  header.appendChild(el('div', 'task-name', task.name));
  const badgeText = { running: '● 运行中', error: '● 错误', stopped: '○ 已停止' }[status];
  header.appendChild(el('span', `status-badge ${status}`, badgeText));
  card.appendChild(header);

  const info = el('div', 'task-info');
  const listen = infoLine('监听地址:', true);
  listen.appendChild(el('span', 'addr', `${serverAddress()}:${task.listenPort}`));
  info.appendChild(listen);
  const targets = Array.isArray(task.targetAddrs) ? task.targetAddrs : [];
  if (targets.length > 1) {
    const line = infoLine('目标:', true);
    line.appendChild(el('span', 'addr', targets.join(', ')));
    line.appendChild(el('span', 'lb-note', '(负载均衡)'));
    info.appendChild(line);
  } else {
    const line = infoLine('目标:');
    line.appendChild(el('span', 'addr', task.targetAddr));
    info.appendChild(line);
  }
  const protocol = infoLine('协议:');
  protocol.appendChild(el('span', '', 'TCP + UDP'));
  info.appendChild(protocol);

  let figures = null;
  if (running) {
    const health = infoLine('健康:');
    const healthValue = el('span');
    health.appendChild(healthValue);
    info.appendChild(health);
    const uptimeLine = infoLine('运行:');
    const uptime = el('span', '', formatUptime(task.startTime));
    uptimeLine.appendChild(uptime);
    info.appendChild(uptimeLine);
    figures = { health, healthValue, uptime };
  }
  const rate = rateLine(task);
  if (rate) info.appendChild(rate);
  const clientCap = clientCapLine(task);
  if (clientCap) {
    info.appendChild(clientCap.node);
    if (figures) figures.clientCap = clientCap;
  }
  const access = accessLine(task);
  if (access) info.appendChild(access);
  const proxy = proxyLine(task);
  if (proxy) info.appendChild(proxy);
  const balance = balanceLine(task);
  if (balance) info.appendChild(balance);
  const limits = limitLines(task);
  if (limits) {
    info.append(...limits.nodes);
    if (figures) figures.limits = limits;
  }
  card.appendChild(info);

  if (running) {
    const tcp = Number(task.tcpConnections) || 0;
    const udp = Number(task.udpConnections) || 0;
    const stats = el('div', 'task-stats');
    const tile = (value, label) => {
      const box = el('div', 'task-stat');
      const valueNode = el('div', 'task-stat-value', value);
      const labelNode = el('div', 'task-stat-label', label);
      box.append(valueNode, labelNode);
      stats.appendChild(box);
      return [valueNode, labelNode];
    };
    [figures.conns, figures.connsLabel] = tile(String(tcp + udp), connectionsLabel(tcp, udp));
    [figures.sent] = tile(formatBytes(task.bytesSent), '发送');
    [figures.recv] = tile(formatBytes(task.bytesRecv), '接收');
    card.appendChild(stats);
    showHealth(figures, task.healthStatus);
  }

  card.appendChild(trafficRow(task.id));
  if (task.errorMessage) card.appendChild(el('div', 'task-error', `⚠ ${task.errorMessage}`));

  const actions = el('div', 'task-actions');
  const button = (text, style, action) => {
    const b = el('button', `btn btn-sm ${style}`, text);
    b.dataset.action = action;
    actions.appendChild(b);
  };
  if (running) button('⏹ 停止', 'btn-danger', 'stop');
  else button('▶ 启动', 'btn-success', 'start');
  button('✏️ 编辑', 'btn-warning', 'edit');
  button('🗑 删除', 'btn-danger', 'delete');
  card.appendChild(actions);
  return { node: card, figures };
}
