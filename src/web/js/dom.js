// Small helpers the dashboard's modules share for reaching and building the page.
export function $(id) {
  return document.getElementById(id);
}

// Server data only ever reaches the page through textContent.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The palette lives in the style sheet (:root); each colour is read once, since a read after a
// change to the page would cost a style pass for every log line.
const palette = new Map();
export function paletteColour(name) {
  if (!palette.has(name)) {
    palette.set(name, getComputedStyle(document.documentElement).getPropertyValue(name).trim());
  }
  return palette.get(name);
}
