// The one way both pages show a message. By default it pops up in a corner, newest on top; a
// page that names a box of its own (the login form) gets its messages there, one at a time.
const SHOW_MS = 3000;

let fixedBox = null;
let hideTimer = null;

export function showAlertsIn(box) {
  fixedBox = box;
}

// kind: 'error', 'success' or 'info'.
export function showAlert(text, kind) {
  const look = kind || 'info';
  if (fixedBox) showInBox(text, look);
  else popUp(text, look);
}

function showInBox(text, kind) {
  // Server words go in as text only, so a message can never become markup.
  fixedBox.textContent = text;
  fixedBox.className = `alert alert-${kind} show`;
  // The message on view now gets its own full display time.
  clearTimeout(hideTimer);
  hideTimer = setTimeout(hideBox, SHOW_MS);
}

function hideBox() {
  hideTimer = null;
  fixedBox.className = 'alert';
}

function popUp(text, kind) {
  const box = document.createElement('div');
  box.className = `alert-toast alert-${kind}`;
  if (text !== undefined) box.textContent = text;
  document.body.appendChild(box);
  void box.offsetWidth;  // start from the off-screen position so the slide-in runs
  box.classList.add('show');
  setTimeout(() => {
    box.classList.remove('show');
    setTimeout(() => box.remove(), 300);
  }, SHOW_MS);
}
