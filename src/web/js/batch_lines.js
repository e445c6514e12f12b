// The lines of batch add as task records: four fields, a port range allowed in the listen and the
// target port, then the optional limit fields. No page access, so it reads the same anywhere.
import { buildTargetAddr } from './format.js';
import { parseBatchLimits } from './quota.js';

// The most ports one range may name, and the most tasks one batch may make.
export const MAX_BATCH_TASKS = 1000;
export const BATCH_FORMAT_ERROR = '格式错误，每行应为: 名称|监听端口|目标IP|目标端口';
const MAX_PORT = 65535;
const RANGE_PATTERN = /^(\d+)\s*-\s*(\d+)$/;

// A port field as its first port and how many it names, or the refusal of a bad range. Text that
// is no range stays as it is, a single port the server checks as it always has.
function portSpan(text) {
  const match = RANGE_PATTERN.exec(text);
  if (!match) return { first: text, count: 1, range: false };
  const first = Number(match[1]);
  const last = Number(match[2]);
  if (first < 1 || last < 1 || first > MAX_PORT || last > MAX_PORT) return { error: `端口范围无效，应为 1-${MAX_PORT}: ${text}` };
  if (last < first) return { error: `端口范围颠倒，应从小到大: ${text}` };
  const count = last - first + 1;
  if (count > MAX_BATCH_TASKS) return { error: `端口范围超过 ${MAX_BATCH_TASKS} 个端口: ${text}` };
  return { first, count, range: true };
}

function portAt(span, index) {
  return span.range ? String(span.first + index) : span.first;
}

// One non-blank line as its fields, its two port spans and its limit fields, or the refusal.
function readLine(line, number) {
  const fields = line.split('|').map((f) => f.trim());
  // Up to three optional fields after the four: quota, reset day, expiry date.
  if (fields.length < 4 || fields.length > 7) return { error: BATCH_FORMAT_ERROR };
  const listen = portSpan(fields[1]);
  if (listen.error) return { error: `第${number}行: 监听${listen.error}` };
  const target = portSpan(fields[3]);
  if (target.error) return { error: `第${number}行: 目标${target.error}` };
  // A single target port takes every listen port of the range; a target range pairs one to one.
  if (target.range && target.count !== listen.count) {
    return { error: `第${number}行: 监听端口与目标端口的范围长度不同 (${listen.count} 与 ${target.count})` };
  }
  const limits = parseBatchLimits(fields.slice(4));
  if (limits.error) return { error: `第${number}行: ${limits.error}` };
  return { fields, listen, target, limits: limits.fields };
}

// The batch's lines read without making a task: `{ lines, count }` or `{ error }` for the first
// bad line, so that the count under the text area stays cheap while the operator types.
export function readBatch(text) {
  const lines = [];
  let count = 0;
  for (const [index, line] of String(text).split('\n').entries()) {
    if (!line.trim()) continue;
    const read = readLine(line, index + 1);
    if (read.error) return { error: read.error };
    count += read.listen.count;
    if (count > MAX_BATCH_TASKS) return { error: `第${index + 1}行: 一次批量添加最多 ${MAX_BATCH_TASKS} 个任务` };
    lines.push(read);
  }
  return { lines, count };
}

// The task records of the batch, or `{ error }`. A range line names each task after its listen
// port ("名称-10000"); a line of single ports keeps its name as written.
export function parseBatch(text) {
  const read = readBatch(text);
  if (read.error) return { error: read.error };
  const tasks = [];
  for (const { fields, listen, target, limits } of read.lines) {
    for (let i = 0; i < listen.count; i++) {
      const listenPort = portAt(listen, i);
      const name = listen.range && fields[0] ? `${fields[0]}-${listenPort}` : fields[0];
      tasks.push({ name, listenPort, targetAddr: buildTargetAddr(fields[2], portAt(target, i)), ...limits });
    }
  }
  return { tasks };
}
