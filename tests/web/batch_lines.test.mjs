// The batch lines' reading in Node, without a browser: port ranges into task records and the
// refusals with their line numbers, as a table.
import assert from 'node:assert/strict';
import { register } from 'node:module';
import { test } from 'node:test';

// The page's modules are ES modules in a folder with no package.json of its own: say so to Node.
register(`data:text/javascript,${encodeURIComponent(`
export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context);
  return resolved.url.includes('/src/web/js/') ? { ...resolved, format: 'module' } : resolved;
}`)}`);
const { MAX_BATCH_TASKS, parseBatch, readBatch } = await import('../../src/web/js/batch_lines.js');

const task = (name, listenPort, targetAddr, limits = {}) => ({ name, listenPort, targetAddr, ...limits });
const lines = (count, make) => Array.from({ length: count }, (_, i) => make(i)).join('\n');

// Catches ports paired out of order or off by one, a single target port not shared by the
// range, names without their port, limits given to the first task only, and a line of single
// ports whose name or port is changed.
test('lines into tasks', () => {
  const cases = [
    ['paired ranges', 'game|10000-10002|10.0.0.5|20000-20002', [
      task('game-10000', '10000', '10.0.0.5:20000'),
      task('game-10001', '10001', '10.0.0.5:20001'),
      task('game-10002', '10002', '10.0.0.5:20002'),
    ]],
    ['one target port for the range', 'web | 8000 - 8001 | ::1 | 80', [
      task('web-8000', '8000', '[::1]:80'),
      task('web-8001', '8001', '[::1]:80'),
    ]],
    ['a range of one port still names the port', 'a|65535-65535|127.0.0.1|1-1', [task('a-65535', '65535', '127.0.0.1:1')]],
    ['limits on every task of the line', 'q|1-2|127.0.0.1|7|10GB|5|2099-01-31', [
      task('q-1', '1', '127.0.0.1:7', { quotaBytes: 10 * 1024 ** 3, quotaResetDay: 5, expiresAt: '2099-01-31' }),
      task('q-2', '2', '127.0.0.1:7', { quotaBytes: 10 * 1024 ** 3, quotaResetDay: 5, expiresAt: '2099-01-31' }),
    ]],
    ['single ports as before', 'plain|8080|127.0.0.1|80\n\n  \n#ssh|2222|::1|22', [
      task('plain', '8080', '127.0.0.1:80'),
      task('#ssh', '2222', '[::1]:22'),
    ]],
    ['a port that is no range is left to the server', 'x|80a|127.0.0.1|1', [task('x', '80a', '127.0.0.1:1')]],
    ['an empty name stays empty for the server to refuse', '|5-6|127.0.0.1|1', [
      task('', '5', '127.0.0.1:1'), task('', '6', '127.0.0.1:1'),
    ]],
    ['a comma list of targets keeps its form', 'c|5-6|127.0.0.1,127.0.0.2|9-10', [
      task('c-5', '5', '127.0.0.1,127.0.0.2:9'), task('c-6', '6', '127.0.0.1,127.0.0.2:10'),
    ]],
  ];
  for (const [what, text, tasks] of cases) {
    assert.deepEqual(parseBatch(text), { tasks }, what);
    assert.equal(readBatch(text).count, tasks.length, `${what}: the count`);
  }
});

// Catches a refusal without its line number (or with the number of the wrong line), a limit
// off by one at 1,000, and a bad line that lets the batch through in part.
test('refused lines', () => {
  const ok = 'ok|1000|127.0.0.1|1';
  const cases = [
    ['reversed listen range', `${ok}\nr|10009-10000|127.0.0.1|1`, '第2行: 监听端口范围颠倒，应从小到大: 10009-10000'],
    ['reversed target range', 'r|1-2|127.0.0.1|9-8', '第1行: 目标端口范围颠倒，应从小到大: 9-8'],
    ['unequal lengths', `\n${ok}\n\nu|1-10|127.0.0.1|1-5`, '第4行: 监听端口与目标端口的范围长度不同 (10 与 5)'],
    ['a target range for a single listen port', 'u|1|127.0.0.1|1-2', '第1行: 监听端口与目标端口的范围长度不同 (1 与 2)'],
    ['over 1,000 ports', 'big|1-1001|127.0.0.1|1', '第1行: 监听端口范围超过 1000 个端口: 1-1001'],
    ['over 1,000 target ports', 'big|1-1001|127.0.0.1|1-1001', '第1行: 监听端口范围超过 1000 个端口: 1-1001'],
    ['port 0 in a range', 'z|0-5|127.0.0.1|1', '第1行: 监听端口范围无效，应为 1-65535: 0-5'],
    ['past 65535 in a target range', 'z|1-2|127.0.0.1|65535-65536', '第1行: 目标端口范围无效，应为 1-65535: 65535-65536'],
    ['the batch over 1,000 tasks', `a|1-600|127.0.0.1|1\nb|1001-1401|127.0.0.1|1`, '第2行: 一次批量添加最多 1000 个任务'],
    ['1,001 single lines', lines(1001, (i) => `t${i}|${i + 1}|127.0.0.1|1`), '第1001行: 一次批量添加最多 1000 个任务'],
    ['a bad limit after a range', 'q|1-2|127.0.0.1|1|5XB', '第1行: 流量配额无效: 5XB'],
    ['too few fields', 'a|1-2|127.0.0.1', '格式错误，每行应为: 名称|监听端口|目标IP|目标端口'],
  ];
  for (const [what, text, error] of cases) {
    assert.deepEqual(parseBatch(text), { error }, what);
    assert.deepEqual(readBatch(text), { error }, `${what}: the count`);
  }
});

// Catches a limit that refuses a full batch: 1,000 ports in one line, and 1,000 single lines.
test('a batch of exactly 1,000 tasks', () => {
  const range = parseBatch('full|20000-20999|127.0.0.1|30000-30999');
  assert.equal(range.tasks.length, MAX_BATCH_TASKS);
  assert.deepEqual(range.tasks.at(-1), task('full-20999', '20999', '127.0.0.1:30999'));
  const single = parseBatch(lines(MAX_BATCH_TASKS, (i) => `t${i}|${i + 1}|127.0.0.1|1`));
  assert.equal(single.tasks.length, MAX_BATCH_TASKS);
});
