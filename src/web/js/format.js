// How figures, times and addresses are written on the dashboard.
export function formatBytes(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1024) return `${value} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  let unit = 0;
  let divisor = 1024;
  while (unit < units.length - 1 && value >= divisor * 1024) {
    divisor *= 1024;
    unit++;
  }
  return `${(value / divisor).toFixed(2)} ${units[unit]}`;
}

// The bytes of an amount typed as a number of `unit`-byte units: 0 when empty, null when it is no
// plain non-negative number or too large to count exactly.
export function amountInBytes(amountText, unit) {
  const text = String(amountText).trim();
  if (!text) return 0;
  if (!/^\d+(\.\d+)?$/.test(text)) return null;
  const bytes = Math.round(Number(text) * unit);
  return Number.isSafeInteger(bytes) ? bytes : null;
}

function twoDigits(n) {
  return n < 10 ? `0${n}` : String(n);
}

// The server writes up to nine fractional digits; Date.parse is only sure of three.
export function parseStartTime(text) {
  if (!text) return NaN;
  return Date.parse(String(text).replace(/(\.\d{3})\d+/, '$1'));
}

// A server time as the browser's local "YYYY-MM-DD HH:MM:SS"; null for the never-set time
// (0001-01-01) or a text that names no time.
export function formatDateTime(text) {
  const time = parseStartTime(text);
  if (Number.isNaN(time) || String(text).startsWith('0001-')) return null;
  const d = new Date(time);
  return `${d.getFullYear()}-${twoDigits(d.getMonth() + 1)}-${twoDigits(d.getDate())} `
    + `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}:${twoDigits(d.getSeconds())}`;
}

export function formatUptime(startTime) {
  return formatElapsed(parseStartTime(startTime));
}

// Time since `started` (milliseconds since the epoch) as hours:minutes:seconds.
export function formatElapsed(started) {
  if (Number.isNaN(started)) return '00:00:00';
  // A browser clock behind the server's would give a negative time: show zero instead.
  const seconds = Math.max(0, Math.floor((Date.now() - started) / 1000));
  const hours = Math.floor(seconds / 3600);
  return `${twoDigits(hours)}:${twoDigits(Math.floor(seconds / 60) % 60)}:${twoDigits(seconds % 60)}`;
}

// An IPv6 literal needs brackets before ":port"; a comma-separated list goes on unchanged.
export function buildTargetAddr(address, port) {
  const needsBrackets = address.includes(':') && !address.includes('[') && !address.includes(',');
  return `${needsBrackets ? `[${address}]` : address}:${port}`;
}

// The target fields of a task: its one target split as splitTargetAddr does, or for a task with
// several the whole list up to the last one's port (brackets kept), which buildTargetAddr joins
// back into the same list; the edit dialog shows it so that saving keeps every target.
export function splitTaskTargets(task) {
  const list = Array.isArray(task.targetAddrs) ? task.targetAddrs : [];
  if (list.length < 2) return splitTargetAddr(task.targetAddr);
  const text = list.join(',');
  const colon = text.lastIndexOf(':');
  return { address: text.slice(0, colon), port: text.slice(colon + 1) };
}

// "host:port" split at the last colon; an address in brackets comes back without them.
export function splitTargetAddr(targetAddr) {
  const text = String(targetAddr || '');
  const colon = text.lastIndexOf(':');
  if (colon < 0) return { address: text, port: '' };
  let address = text.slice(0, colon);
  if (address.startsWith('[') && address.endsWith(']')) address = address.slice(1, -1);
  return { address, port: text.slice(colon + 1) };
}
