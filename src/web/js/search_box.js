// The search box of the task list: what is typed goes to the server once the typing pauses.
import { $ } from './dom.js';

const PAUSE_MS = 250;

// Calls `onSearch(text)` with the trimmed text once no key was typed for a short while, and at
// once on Enter.
export function bindSearchBox(id, onSearch) {
  const box = $(id);
  let timer = null;
  let sent = box.value.trim();
  const send = () => {
    clearTimeout(timer);
    timer = null;
    const text = box.value.trim();
    if (text === sent) return;
    sent = text;
    onSearch(text);
  };
  box.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(send, PAUSE_MS);
  });
  box.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) send();
  });
}
