// Calls to the panel's API, and the order in which refresh answers may reach the screen.
import { showAlert } from './alert.js';

// GET without a body, POST with a JSON body; rejects on a network failure or an answer that is not JSON.
export async function fetchJSON(url, body) {
  const options = body === undefined ? {}
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const response = await fetch(url, options);
  return response.json();
}

export function errorText(error) {
  return error && error.message ? error.message : String(error);
}

// Sends a change and gives its answer; a failed request or a refusal is shown and gives null.
export async function postChange(url, body, refusalPrefix) {
  let result;
  try {
    result = await fetchJSON(url, body);
  } catch (e) {
    showAlert(`请求失败: ${errorText(e)}`, 'error');
    return null;
  }
  if (!result.success) {
    showAlert(`${refusalPrefix}${result.message}`, 'error');
    return null;
  }
  return result;
}

// True when the call was answered with success; a failed request counts as a failure, silently.
export async function postSucceeds(url, body) {
  try {
    const result = await fetchJSON(url, body);
    return Boolean(result && result.success);
  } catch (e) {
    return false;
  }
}

// Refreshes of one kind overlap (timer, live events, actions). Each request is numbered, and an
// answer is applied only if no later-started answer of its kind was applied before it, so a
// slow old answer can never move the screen backwards.
const refreshOrder = {
  tasks: { started: 0, applied: 0 },
  stats: { started: 0, applied: 0 },
  logs: { started: 0, applied: 0 },
  traffic: { started: 0, applied: 0 },
};

function mayApply(kind, seq) {
  const order = refreshOrder[kind];
  if (seq < order.applied) return false;
  order.applied = seq;
  return true;
}

// One refresh of `kind` from `url`: its successful answer when the screen may take it, else null.
// `onFailure` hears of a request that got no JSON answer.
export async function fetchRefresh(kind, url, onFailure) {
  const seq = ++refreshOrder[kind].started;
  let result;
  try {
    result = await fetchJSON(url);
  } catch (e) {
    if (onFailure) onFailure(e);
    return null;
  }
  if (!result || !result.success || !mayApply(kind, seq)) return null;
  return result;
}

// The number of the latest refresh of `kind` put on screen; 0 before the first.
export function refreshesApplied(kind) {
  return refreshOrder[kind].applied;
}
