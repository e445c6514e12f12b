// The task list kept up by deltas of the view route, and the search box, in Chromium against the
// real gateway.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addTaskThroughApi, answerTo, api, callModule, dashboardSuite, freePort, openDashboard, pathOf, recordRequests,
  shotPath, taskCard, toastAfter, waitForText, waitUntil,
} from './harness.mjs';

const suite = dashboardSuite();

// Everything a card shows, in screen order, with the ticking uptime and the traffic row (which
// has a refresh of its own) left out.
function cardTexts(page) {
  return page.$$eval('#taskList .task-card', (cards) => cards.map((c) => {
    const copy = c.cloneNode(true);
    copy.querySelector('.task-traffic')?.remove();
    return {
      id: c.dataset.taskId,
      status: c.dataset.status,
      look: c.className.replace(/\s*\bselected\b/, ''),
      shown: c.style.display !== 'none',
      text: copy.textContent.replace(/\d+:\d\d:\d\d/g, 'T'),
    };
  }));
}

async function listState(page) {
  const counts = [];
  for (const id of ['countAll', 'countRunning', 'countStopped']) counts.push((await page.textContent(`#${id}`)).trim());
  return { cards: await cardTexts(page), counts, empty: await page.locator('#taskList .empty-text').allTextContents() };
}

async function serverVersion(query = '') {
  const answer = await api(suite.context, suite.gw, `/api/tasks/view${query ? `?q=${encodeURIComponent(query)}` : ''}`);
  assert.equal(answer.success, true, answer.message);
  return answer.data.version;
}

// Waits until the page holds the list at the server's version now (and its traffic row filled).
async function pageCaughtUp(page, query = '') {
  const version = await serverVersion(query);
  await waitUntil(async () => (await callModule(page, 'task_model.js', 'heldVersion')) >= version,
    { timeout: 15000, what: `the page at version ${version}` });
}

// The same list seen by a page that loads it in full now.
async function freshState(query = '') {
  const page = await openDashboard(suite.context, suite.gw);
  try {
    if (query) {
      await Promise.all([answerTo(page, '/api/tasks/view'), page.fill('#taskSearch', query).then(() => page.press('#taskSearch', 'Enter'))]);
      await pageCaughtUp(page, query);
    }
    return await listState(page);
  } finally {
    await page.close();
  }
}

function add(name, port, target, start) {
  return addTaskThroughApi(suite.context, suite.gw, { name, listenPort: String(port), targetAddr: target }, start);
}

async function call(path, data) {
  const answer = await api(suite.context, suite.gw, path, data);
  assert.equal(answer.success, true, `${path}: ${answer.message}`);
}

// Catches a delta applied wrongly: a new task that never shows, an edit that leaves the old card,
// a deleted task left on screen, a start or stop that keeps the card in its old place or look, a
// counter taken for the wrong task, or a search that lets a changed task through.
test('the delta refresh shows the same cards as a fresh full load', async () => {
  const { context, gw, echo } = suite;
  const target = `127.0.0.1:${echo.port}`;
  const ids = {};
  const page = await openDashboard(context, gw);
  const views = recordRequests(page, '/api/tasks/view');
  try {
    const rows = [
      ['adds', async () => {
        for (const name of ['alpha web', 'beta db', 'gamma dns']) ids[name] = await add(name, await freePort(), target, false);
      }],
      ['starts', async () => {
        await call('/api/task/start', { id: ids['beta db'] });
        await call('/api/task/start', { id: ids['gamma dns'] });
      }],
      ['edit of a stopped task, name and port', async () => {
        await call('/api/task/update', { id: ids['alpha web'], name: 'alpha web renamed', listenPort: String(await freePort()), targetAddr: target });
      }],
      ['edit of a running task (it stops)', async () => {
        await call('/api/task/update', { id: ids['gamma dns'], name: 'gamma dns', listenPort: String(await freePort()), targetAddr: '127.0.0.1:1' });
      }],
      ['stop and delete', async () => {
        await call('/api/task/stop', { id: ids['beta db'] });
        await call('/api/task/delete', { id: ids['beta db'] });
      }],
      ['add, start, delete and edit in one burst', async () => {
        ids.delta = await add('delta relay', await freePort(), target, true);
        ids.epsilon = await add('epsilon cache', await freePort(), target, false);
        await call('/api/task/delete', { id: ids.epsilon });
        await call('/api/task/start', { id: ids['alpha web'] });
        await call('/api/task/update', { id: ids['gamma dns'], name: 'gamma dns moved', listenPort: String(await freePort()), targetAddr: target });
      }],
      ['every task gone', async () => {
        for (const id of [ids['alpha web'], ids.delta]) await call('/api/task/stop', { id });
        for (const id of [ids['alpha web'], ids.delta, ids['gamma dns']]) await call('/api/task/delete', { id });
      }],
    ];
    for (const [name, step] of rows) {
      await step();
      await pageCaughtUp(page);
      const seen = await listState(page);
      assert.deepEqual(seen, await freshState(), name);
    }
    // The page lived on deltas: every request after its first named the version it held.
    assert.ok(views.length > rows.length, 'the page refreshed');
    assert.ok(views.slice(1).every((r) => new URL(r.url()).searchParams.has('since')), 'every later refresh asked for a delta');
  } finally {
    await page.close();
  }
});

// Catches a search that filters on the page only (or not at all), one that matches the wrong
// fields, counts and empty texts that ignore it, a select-all that takes tasks the search hides,
// and a delta under a search that lets a task through which does not match.
test('the search box asks the server and the list shows only what matches', async () => {
  const { context, gw, echo } = suite;
  const target = `127.0.0.1:${echo.port}`;
  const webPort = await freePort();
  const web = await add('Web Front', webPort, target, true);
  await add('mail relay', await freePort(), '127.0.0.2:25', false);
  await add('dns cache', await freePort(), target, false);
  const page = await openDashboard(context, gw);
  const questions = [];
  page.on('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
  try {
    assert.equal(await page.getAttribute('#taskSearch', 'placeholder'), '搜索名称、端口或目标');
    const search = async (text) => {
      const [answer] = await Promise.all([
        page.waitForResponse((r) => pathOf(r.request()) === '/api/tasks/view' && (new URL(r.url()).searchParams.get('q') || '') === text.trim()),
        page.fill('#taskSearch', text),
      ]);
      await pageCaughtUp(page, text.trim());
      return answer;
    };
    const names = async () => page.locator('.task-card:visible .task-name').allTextContents();
    const rows = [
      // [typed, names shown, counts all/running/stopped]
      ['web', ['Web Front'], ['1', '1', '0']],
      ['  WEB ', ['Web Front'], ['1', '1', '0']],
      [String(webPort), ['Web Front'], ['1', '1', '0']],
      ['127.0.0.2', ['mail relay'], ['1', '0', '1']],
      ['n', ['Web Front', 'dns cache'], ['2', '1', '1']],
      ['', ['Web Front', 'mail relay', 'dns cache'], ['3', '1', '2']],
    ];
    for (const [typed, shown, counts] of rows) {
      const answer = await search(typed);
      assert.equal((await answer.json()).data.full, true, `a new search is answered in full: "${typed}"`);
      assert.deepEqual(await names(), shown, `"${typed}"`);
      assert.deepEqual([await page.textContent('#countAll'), await page.textContent('#countRunning'), await page.textContent('#countStopped')],
        counts, `"${typed}"`);
    }

    await search('no such task');
    await waitForText(page.locator('#taskList .empty-text'), '没有匹配的任务');
    await page.evaluate(() => document.getElementById('taskSearch').scrollIntoView());
    await page.screenshot({ path: shotPath('task-search-empty.png') });

    // The filter buttons narrow the search further; their empty texts stay theirs.
    await search('n');
    await page.click('#filterStopped');
    assert.deepEqual(await names(), ['dns cache']);
    await page.click('#filterRunning');
    assert.deepEqual(await names(), ['Web Front']);
    await search('dns');
    await waitForText(page.locator('#taskList .empty-text'), '没有运行中的任务');
    await page.click('#filterAll');

    // A task added under a search shows only when it matches.
    await add('second dns', await freePort(), target, false);
    await add('ftp', await freePort(), target, false);
    await pageCaughtUp(page, 'dns');
    assert.deepEqual(await names(), ['dns cache', 'second dns']);
    await page.evaluate(() => document.getElementById('taskSearch').scrollIntoView());
    await page.screenshot({ path: shotPath('task-search.png') });

    // Select-all takes what the search shows, and the batch acts on those only.
    await page.click('#selectAllBtn');
    assert.equal(await page.locator('.task-card.selected').count(), 2);
    await toastAfter(page, () => page.click('#batchStartBtn'), '成功启动 2 个转发任务', 'success');
    assert.equal(questions.shift(), '确定要启动 2 个转发任务吗？');
    const list = (await api(context, gw, '/api/tasks')).data;
    assert.deepEqual(list.filter((t) => t.status === 'running').map((t) => t.name).sort(), ['Web Front', 'dns cache', 'second dns']);

    // Emptying the box shows every task again, the selection cut to what the search showed.
    await search('');
    await waitForText(page.locator('#countAll'), '5');
    assert.equal(await page.locator('.task-card.selected').count(), 2);
    assert.equal(await taskCard(page, 'Web Front').getAttribute('data-task-id'), web);
  } finally {
    await page.close();
  }
});
