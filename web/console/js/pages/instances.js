// The workers and apis of the meta database: each start of one, whether it counts as live (judged
// by the database server's clock, as a stop is) and the runs it has going. Refreshed while shown.
import { get } from '../api.js';
import { h, page, table, timeEl, notice, plural, refreshWhileShown, updatedText } from '../ui.js';

function runsCell(runs) {
  if (!runs.length) return '—';
  return h('ul', { class: 'plain' }, runs.map((r) => h('li', {},
    h('a', { href: `#/history/${r.id}` }, r.jobName), ' since ', timeEl(r.startedAt))));
}

function rows(list) {
  return list.map((i) => h('tr', { 'data-instance': i.id },
    h('td', {}, i.kind),
    h('td', {}, i.name, h('br'), h('span', { class: 'hint' }, i.id)),
    h('td', {}, i.host || '—'),
    h('td', {}, i.zone || '—'),
    h('td', {}, timeEl(i.startedAt)),
    h('td', {}, timeEl(i.lastHeartbeat)),
    h('td', {}, h('span', { class: i.live ? 'status-success' : 'status-skipped' }, i.live ? 'live' : 'stopped')),
    h('td', {}, runsCell(i.runs))));
}

export async function render(main) {
  const note = notice();
  const holder = h('div', { id: 'instances' });
  const updated = h('p', { class: 'hint', 'aria-live': 'off' });
  main.replaceChildren(...page('Instances',
    h('p', {}, 'Every worker and api that shares this database, one row per start. ' +
    'An instance is live while its heartbeat is recent by the database server\'s clock.'),
    updated, note.el, holder));
  const refresh = async () => {
    const { list } = await get('/admin/instances');
    const live = list.filter((i) => i.live).length;
    holder.replaceChildren(table(`${plural(list.length, 'instance')}, ${live} live`,
      ['Kind', 'Name', 'Host', 'Zone', 'Started', 'Last heartbeat', 'State', 'Runs going'], rows(list)));
    updated.textContent = updatedText();
    note.show('');
  };
  await refresh();
  return refreshWhileShown(refresh, note);
}
