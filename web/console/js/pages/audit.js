// The audit trail, for super admins: who changed what and when, sign-ins and runs, newest first,
// with filters, each change shown as the members it moved, and the check of the trail's chain.
import { get, query } from '../api.js';
import { h, field, page, table, timeEl, notice, busy } from '../ui.js';

const ACTIONS = ['create', 'update', 'toggle', 'delete', 'change-password', 'run', 'stop',
  'sign-in', 'sign-in-failed', 'sign-out'];
const COLLECTIONS = ['job_configs', 'job_executions', 'system_configs', 'admin_users',
  'admin_profiles', 'global_config', 'alert_channels'];
const FILTERS = ['account', 'action', 'collection', 'recordId', 'from', 'to'];
const PAGE = 50;

// A member's value as one line of text.
const shown = (v) => (v === undefined ? '—' : typeof v === 'string' ? v : JSON.stringify(v));

// The members that differ between before and after (every member of the one there is, when the
// other is none), as "name: old → new" lines.
export function changes(before, after) {
  const b = before && typeof before === 'object' ? before : {};
  const a = after && typeof after === 'object' ? after : {};
  const names = [...new Set([...Object.keys(b), ...Object.keys(a)])];
  const moved = names.filter((k) => JSON.stringify(b[k]) !== JSON.stringify(a[k]));
  if (!before || !after) return moved.map((k) => ({ name: k, text: shown(after ? a[k] : b[k]) }));
  return moved.filter((k) => k !== 'updatedAt').map((k) => ({ name: k, text: `${shown(b[k])} → ${shown(a[k])}` }));
}

function changeCell(e) {
  if (e.before === null && e.after === null) return h('td', {}, e.reason || '—');
  const lines = changes(e.before, e.after);
  const label = e.before && e.after ? 'Changed' : e.after ? 'After' : 'Before';
  return h('td', {},
    lines.length ? h('ul', { class: 'changes', 'aria-label': `${label} members` },
      lines.map((l) => h('li', {}, h('strong', {}, `${l.name}: `), l.text))) : h('span', { class: 'hint' }, 'No member changed.'),
    h('details', {},
      h('summary', {}, 'Before and after'),
      h('p', {}, 'Before'), h('pre', {}, e.before === null ? 'none' : JSON.stringify(e.before, null, 2)),
      h('p', {}, 'After'), h('pre', {}, e.after === null ? 'none' : JSON.stringify(e.after, null, 2))));
}

// "2027-01-05T10:30" in the browser's zone, for a datetime-local control, from an RFC 3339 time.
function localInput(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

function filterForm(current) {
  const controls = {
    account: h('input', { name: 'account', value: current.account || '' }),
    action: h('select', { name: 'action' }, h('option', { value: '' }, 'any'),
      ACTIONS.map((a) => h('option', { value: a, selected: current.action === a }, a))),
    collection: h('select', { name: 'collection' }, h('option', { value: '' }, 'any'),
      COLLECTIONS.map((c) => h('option', { value: c, selected: current.collection === c }, c))),
    recordId: h('input', { name: 'recordId', value: current.recordId || '' }),
    from: h('input', { name: 'from', type: 'datetime-local', value: localInput(current.from) }),
    to: h('input', { name: 'to', type: 'datetime-local', value: localInput(current.to) }),
  };
  const form = h('form', { class: 'filters', 'aria-label': 'Filter the trail' },
    field('Account', controls.account), field('Action', controls.action),
    field('Collection', controls.collection), field('Record id', controls.recordId),
    field('From', controls.from), field('Before', controls.to),
    h('div', { class: 'actions' }, h('button', { type: 'submit' }, 'Show entries'),
      h('a', { href: '#/audit' }, 'Clear filters')));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const q = {};
    for (const name of FILTERS) {
      const v = controls[name].value.trim();
      if (!v) continue;
      q[name] = name === 'from' || name === 'to' ? new Date(v).toISOString() : v;
    }
    location.hash = `#/audit${query(q)}`;
  });
  return form;
}

export async function render(main, _params, hashQuery) {
  const current = {};
  for (const name of [...FILTERS, 'before']) {
    const v = hashQuery.get(name);
    if (v) current[name] = v;
  }
  const answer = await get(`/admin/audit${query({ ...current, limit: PAGE })}`);
  const note = notice();
  const check = h('button', { type: 'button', class: 'secondary' }, 'Check the trail');
  check.addEventListener('click', () => busy(check, note, async () => {
    const r = await get('/admin/audit/verify');
    if (r.intact) {
      note.show(r.checked ? `The trail holds: entries ${r.fromSeq} to ${r.toSeq} checked (${r.checked}).`
        : 'The trail holds: it has no entries yet.');
    } else {
      note.show(`The trail is broken at entry ${r.brokenAt}: ${r.problem}. Entries ${r.fromSeq} to ${r.toSeq} hold.`, true);
    }
  }));
  const rows = answer.list.map((e) => h('tr', { 'data-seq': e.seq },
    h('td', {}, String(e.seq)), h('td', {}, timeEl(e.at)), h('td', {}, e.account || '—'),
    h('td', {}, e.action),
    h('td', {}, e.collection ? `${e.collection}${e.recordId ? ` ${e.recordId}` : ''}` : '—'),
    h('td', {}, e.client || '—'), changeCell(e)));
  const older = answer.next
    ? h('p', {}, h('a', { href: `#/audit${query({ ...current, before: answer.next })}` }, 'Older entries'))
    : null;
  main.replaceChildren(...page('Audit trail',
    h('p', { class: 'hint' }, 'Every change made through the api, every sign-in, manual run and stop, newest first.'),
    h('div', { class: 'actions' }, check), note.el,
    filterForm(current),
    table(`${answer.total} entries${current.before ? `, below entry ${current.before}` : ''}`,
      ['Entry', 'Time', 'Account', 'Action', 'Record', 'Client', 'Changes'], rows),
    older));
}
