// Small helpers shared by the pages: element building, times, forms and the JSON editor.

// h('p', { class: 'x', onclick: fn }, 'text', child): an element with attributes, listeners
// (on...) and children (strings become text; null and false are skipped).
export function h(tag, attrs = {}, ...children) {
  const el = tag.startsWith('svg:')
    ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
    : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'value' && 'value' in el) el.value = v;
    else if (k === 'checked') el.checked = Boolean(v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

let uid = 0;
export const nextId = (prefix) => `${prefix}-${++uid}`;

const pad = (n) => String(n).padStart(2, '0');

// A time in the browser's zone with its offset: "2024-05-01 10:30:00 +02:00".
export function fmtTime(value) {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const abs = Math.abs(off);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())} ` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

export const timeEl = (value) => h('time', value ? { datetime: value } : {}, fmtTime(value));

export function statusEl(status) {
  return h('span', { class: `status-${status || 'none'}` }, status || '—');
}

// A labelled control; `hint` and `error` are tied to it through aria-describedby.
export function field(labelText, control, { hint, error } = {}) {
  const id = control.id || nextId('f');
  control.id = id;
  const described = [];
  const parts = [labelText];
  if (hint) {
    const hid = `${id}-hint`;
    described.push(hid);
    parts.push(h('span', { class: 'hint', id: hid }, hint));
  }
  if (error) {
    error.id = `${id}-error`;
    described.push(error.id);
  }
  if (described.length) control.setAttribute('aria-describedby', described.join(' '));
  return h('label', { for: id }, ...parts, control, error || null);
}

export const errorSlot = () => h('span', { class: 'error', role: 'alert' });

export function setError(control, slot, text) {
  slot.textContent = text || '';
  if (text) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
}

// A status line for a form or a page: polite for results, assertive for failures.
export function notice() {
  const el = h('p', { class: 'notice', role: 'status', hidden: true });
  return {
    el,
    show(text, isError = false) {
      el.hidden = !text;
      el.textContent = text || '';
      el.classList.toggle('error', isError);
    },
  };
}

// A textarea for JSON text that reports parse errors in place as the user types. Empty text is
// accepted when `allowEmpty`. Masked secrets ("******") are plain strings and stay as shown.
export function jsonEditor(labelText, text, { allowEmpty = true, hint } = {}) {
  const area = h('textarea', { spellcheck: 'false', rows: 8, autocomplete: 'off' });
  area.value = text || '';
  const slot = errorSlot();
  const check = () => {
    const v = area.value.trim();
    let message = '';
    if (!v) {
      if (!allowEmpty) message = 'Enter a JSON value.';
    } else {
      try {
        JSON.parse(v);
      } catch (e) {
        message = `Not valid JSON: ${e.message}`;
      }
    }
    setError(area, slot, message);
    return !message;
  };
  area.addEventListener('input', check);
  return {
    root: field(labelText, area, { hint, error: slot }),
    area,
    check,
    text: () => area.value.trim(),
    focus: () => area.focus(),
  };
}

// Wires a form's submit. `read` runs at the press itself, before anything is awaited: it reads
// and checks every field and answers what to send, or null after showing why not. `send` gets
// exactly that, so a field changed while the request is under way changes nothing sent. A press
// while a send is under way does nothing (the button is busy, and Enter in a field is ignored too).
export function onSubmit(form, button, note, read, send) {
  let pending = false;
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (pending) return;
    const values = read();
    if (values === null || values === undefined) return;
    pending = true;
    note.show('');
    busy(button, note, () => send(values)).finally(() => {
      pending = false;
    });
  });
}

// Runs `task` while the button is disabled, reporting a failure through `note`.
export async function busy(button, note, task) {
  button.disabled = true;
  try {
    return await task();
  } catch (e) {
    if (e.status !== 401) note.show(e.message, true);
    return undefined;
  } finally {
    button.disabled = false;
  }
}

// A list as a table; on a narrow screen each row shows as a card whose lines carry their
// column's name (data-label, from `headers`).
export function table(caption, headers, rows) {
  for (const row of rows) {
    [...row.children].forEach((cell, i) => {
      if (cell.tagName === 'TD' && headers[i] && !cell.hasAttribute('colspan')) cell.dataset.label = headers[i];
    });
  }
  return h('div', { class: 'scroll cards', tabindex: 0, role: 'region', 'aria-label': caption },
    h('table', {},
      h('caption', { class: 'hint' }, caption),
      h('thead', {}, h('tr', {}, headers.map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows.length ? rows : h('tr', {}, h('td', { colspan: headers.length }, 'None yet.')))));
}

export function page(title, ...children) {
  document.title = `${title} · Scheduler console`;
  return [h('h1', {}, title), ...children.filter((c) => c !== null && c !== undefined && c !== false)];
}

// A duration in the largest units that matter: "850 ms", "12 s", "3 min 5 s", "2 h 10 min".
export function fmtDuration(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min${s % 60 ? ` ${s % 60} s` : ''}`;
  const hours = Math.floor(m / 60);
  return `${hours} h${m % 60 ? ` ${m % 60} min` : ''}`;
}

// Asks before an action that cannot be taken back, in a modal dialog of the page (focus stays in
// it, Escape cancels). Resolves true only when `yes` was pressed.
export function confirmAction({ title, text, yes, no = 'Cancel' }) {
  const titleId = nextId('dialog-title');
  const textId = nextId('dialog-text');
  const yesButton = h('button', { type: 'button', value: 'yes' }, yes);
  const noButton = h('button', { type: 'button', class: 'secondary', value: 'no' }, no);
  const dialog = h('dialog', { 'aria-labelledby': titleId, 'aria-describedby': textId, class: 'confirm' },
    h('h2', { id: titleId }, title),
    h('p', { id: textId }, text),
    h('div', { class: 'actions' }, yesButton, noButton));
  const back = document.activeElement;
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (back && back.isConnected) back.focus();
      resolve(dialog.returnValue === 'yes');
    });
    yesButton.addEventListener('click', () => dialog.close('yes'));
    noButton.addEventListener('click', () => dialog.close('no'));
    dialog.showModal();
    noButton.focus();
  });
}

// "1 run", "3 runs", "0 runs"; `many` for words whose plural is not the word and an s.
export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// The line a refreshed page shows under its title, with the time in the console's one format.
export const updatedText = () => `Updated ${fmtTime(new Date().toISOString())}; refreshes every 10 seconds while shown.`;

// Calls `refresh` every `ms` while the tab is visible (a hidden tab catches up as it is shown);
// a failure shows in `note`. Answers the page's cleanup, which stops it.
export function refreshWhileShown(refresh, note, ms = 10000) {
  const tick = () => {
    if (document.visibilityState === 'visible') refresh().catch((e) => e.status !== 401 && note.show(e.message, true));
  };
  const timer = setInterval(tick, ms);
  document.addEventListener('visibilitychange', tick);
  return () => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', tick);
  };
}

// Forms with changes not yet saved. A form is watched from its first input until it is saved
// (markSaved) or left; the shell asks before leaving the page (mayLeave), the browser before
// closing or reloading the tab.
const unsaved = new Set();

export function watchUnsaved(form) {
  form.addEventListener('input', () => unsaved.add(form));
  form.addEventListener('change', () => unsaved.add(form));
}

export function markSaved(form) {
  unsaved.delete(form);
}

// Whether the page may be left: nothing unsaved, or the operator said so. Forgets the forms.
export function mayLeave() {
  for (const form of unsaved) if (!form.isConnected) unsaved.delete(form);
  if (unsaved.size && !window.confirm('This page has changes that are not saved. Leave it and lose them?')) return false;
  unsaved.clear();
  return true;
}

window.addEventListener('beforeunload', (ev) => {
  for (const form of unsaved) {
    if (form.isConnected) {
      ev.preventDefault();
      ev.returnValue = '';
      return;
    }
  }
});
