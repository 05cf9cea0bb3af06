import { get, query } from '../api.js';
import { runsChart, durationChart } from '../charts.js';
import { h, page, table, timeEl, statusEl, field, notice, refreshWhileShown, updatedText } from '../ui.js';

const REFRESH_MS = 10000;
const FIGURES = [
  ['jobTotal', 'Jobs'],
  ['enabledJobTotal', 'Enabled jobs'],
  ['executionToday', 'Runs today'],
  ['failedToday', 'Failed today'],
  ['failedJobTotal', 'Jobs whose last run failed'],
  ['adminUserTotal', 'Admin users'],
  ['systemConfigTotal', 'System configs'],
];

// Local midnight as the history's filter carries it.
const midnight = () => {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.toISOString();
};

// Where a figure leads: the history's runs it counts, or the list it counts from.
const LINKS = {
  executionToday: () => `#/history${query({ from: midnight() })}`,
  failedToday: () => `#/history${query({ status: 'failed', from: midnight() })}`,
  jobTotal: () => '#/jobs',
  adminUserTotal: () => '#/users',
  systemConfigTotal: () => '#/configs',
};

function figures(o) {
  const value = (key) => {
    const text = String(o[key]);
    return LINKS[key] ? h('a', { href: LINKS[key](), 'data-figure-link': key }, text) : text;
  };
  return h('dl', { class: 'figures', id: 'figures' },
    FIGURES.map(([key, label]) => h('div', {}, h('dt', {}, label), h('dd', { 'data-figure': key }, value(key)))),
    h('div', {}, h('dt', {}, 'Latest run'), h('dd', { class: 'time', 'data-figure': 'lastExecutionAt' }, timeEl(o.lastExecutionAt))));
}

function recent(list) {
  return table('The five newest runs', ['Job', 'Trigger', 'Status', 'Started', 'Summary'],
    list.map((e) => h('tr', {},
      h('td', {}, h('a', { href: `#/history/${e.id}` }, e.jobName)),
      h('td', {}, e.triggerType),
      h('td', {}, statusEl(e.status)),
      h('td', {}, timeEl(e.startedAt)),
      h('td', {}, e.resultSummary))));
}

const dayAgo = (days) => new Date(Date.now() - days * 86400000).toISOString();

export async function render(main) {
  const note = notice();
  const top = h('section', { 'aria-labelledby': 'fig-title' },
    h('h2', { id: 'fig-title' }, 'Overview'), h('p', { class: 'hint' }, 'Loading…'));
  const newest = h('section', { 'aria-labelledby': 'new-title' }, h('h2', { id: 'new-title' }, 'Newest runs'));
  const runs = h('section', { 'aria-labelledby': 'runs-title' }, h('h2', { id: 'runs-title' }, 'Runs per hour, last 24 hours'));
  const jobSelect = h('select', { name: 'job' });
  const durations = h('div', { id: 'durations' });
  const perJob = h('section', { 'aria-labelledby': 'dur-title' },
    h('h2', { id: 'dur-title' }, 'Run duration, last 7 days'),
    field('Job', jobSelect), durations);
  const updated = h('p', { class: 'hint', 'aria-live': 'off' });
  main.replaceChildren(...page('Dashboard', updated, note.el, top, newest, runs, perJob));

  const jobs = (await get('/admin/scheduler/jobs')).list;
  jobSelect.replaceChildren(...jobs.map((j) => h('option', { value: j.id }, j.name)));
  if (!jobs.length) jobSelect.append(h('option', { value: '' }, 'No jobs yet'));

  async function showDurations() {
    if (!jobSelect.value) {
      durations.replaceChildren(h('p', {}, 'No job to show.'));
      return;
    }
    const stats = await get(`/admin/scheduler/executions/stats${query({ since: dayAgo(7), bucket: '6h', jobId: jobSelect.value })}`);
    durations.replaceChildren(durationChart(stats.buckets));
  }
  jobSelect.addEventListener('change', () => showDurations().catch((e) => note.show(e.message, true)));

  async function refresh() {
    const [overview, stats] = await Promise.all([
      get('/admin/dashboard/overview'),
      get(`/admin/scheduler/executions/stats${query({ since: dayAgo(1), bucket: '1h' })}`),
    ]);
    top.replaceChildren(top.firstChild, figures(overview));
    newest.replaceChildren(newest.firstChild, recent(overview.recentExecutions || []));
    runs.replaceChildren(runs.firstChild, runsChart(stats.buckets));
    updated.textContent = updatedText();
    note.show('');
  }
  await Promise.all([refresh(), showDurations()]);

  // Refreshes only while the page is visible; a hidden tab catches up as it is shown again.
  return refreshWhileShown(refresh, note, REFRESH_MS);
}
