import { api, get, post, query } from '../api.js';
import { h, page, table, timeEl, fmtTime, statusEl, field, notice, busy } from '../ui.js';

const PAGE = 20;

export async function list(main, _params, q) {
  const jobId = q.get('jobId') || '';
  const status = q.get('status') || '';
  const before = q.get('before') || '';
  const [jobs, pageAnswer] = await Promise.all([
    get('/admin/scheduler/jobs'),
    get(`/admin/scheduler/executions${query({ limit: PAGE, jobId, status, before })}`),
  ]);
  const jobSel = h('select', { name: 'jobId' }, h('option', { value: '' }, 'All jobs'),
    jobs.list.map((j) => h('option', { value: j.id, selected: j.id === jobId }, j.name)));
  const statusSel = h('select', { name: 'status' },
    ['', 'running', 'success', 'failed', 'skipped'].map((s) => h('option', { value: s, selected: s === status }, s || 'Any status')));
  const form = h('form', { class: 'actions', 'aria-label': 'Filter runs' },
    field('Job', jobSel), field('Status', statusSel), h('button', { type: 'submit' }, 'Show'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = `#/history${query({ jobId: jobSel.value, status: statusSel.value })}`;
  });
  const rows = pageAnswer.list.map((e) => h('tr', {},
    h('td', {}, h('a', { href: `#/history/${e.id}` }, e.jobName)),
    h('td', {}, e.triggerType),
    h('td', {}, statusEl(e.status)),
    h('td', {}, timeEl(e.startedAt)),
    h('td', {}, timeEl(e.finishedAt)),
    h('td', {}, e.resultSummary)));
  // A total the api stopped counting at its cap shows as "N+" at once; the exact number follows
  // when the count answers (a failed count leaves the "N+").
  const total = h('span', { id: 'history-total', 'aria-live': 'polite' },
    `${pageAnswer.total}${pageAnswer.totalCapped ? '+' : ''} matching runs`);
  if (pageAnswer.totalCapped) {
    get(`/admin/scheduler/executions/count${query({ jobId, status })}`)
      .then((counted) => { total.textContent = `${counted.total} matching runs`; })
      .catch(() => {});
  }
  const paging = h('p', { class: 'actions' },
    total,
    before ? h('a', { href: `#/history${query({ jobId, status })}` }, 'Newest runs') : null,
    pageAnswer.next ? h('a', { href: `#/history${query({ jobId, status, before: pageAnswer.next })}` }, 'Older runs') : null);
  main.replaceChildren(...page('History', form,
    table(`Runs, newest first${before ? ' (older page)' : ''}`, ['Job', 'Trigger', 'Status', 'Started', 'Finished', 'Summary'], rows),
    paging));
}

// Saves text or a response's body as a file through a temporary link.
function saveAs(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export async function detail(main, [id]) {
  const e = await get(`/admin/scheduler/executions/${id}`);
  // The job's name, while the job exists.
  const job = await get(`/admin/scheduler/jobs/${e.jobConfigId}`).catch((err) => {
    if (err.status === 401) throw err;
    return null;
  });
  const note = notice();
  const download = h('button', { type: 'button', id: 'download-log' }, 'Download full log');
  download.addEventListener('click', () => busy(download, note, async () => {
    if (e.logFile) {
      // The full file, when the record keeps only the log's tail.
      const res = await api('GET', `/admin/scheduler/executions/${id}/logfile`, undefined, { raw: true });
      saveAs(await res.blob(), e.logFile);
    } else {
      saveAs(new Blob([e.logText], { type: 'text/plain' }), `${id}.log`);
    }
  }));
  // Only a run going can be stopped; whoever runs it ends it within a few seconds.
  const stop = e.status === 'running' ? h('button', { type: 'button', id: 'stop-run' }, 'Stop run') : null;
  stop?.addEventListener('click', () => busy(stop, note, async () => {
    const r = await post(`/admin/scheduler/executions/${id}/stop`);
    note.show(r.errorMessage
      ? `The run's runner had stopped; the run is marked ${r.status}: ${r.errorMessage}.`
      : `Stop requested by ${r.stopRequestedBy}; the run ends within a few seconds.`);
  }));
  const rows = [
    ['Status', statusEl(e.status)],
    ...(e.stopRequestedBy ? [['Stop requested', `by ${e.stopRequestedBy}, ${fmtTime(e.stopRequestedAt)}`]] : []),
    ['Job', job ? h('a', { href: `#/jobs/${e.jobConfigId}` }, job.name) : `${e.jobConfigId} (deleted)`],
    ['Trigger', e.triggerType],
    ['Schedule type', e.scheduleType || '—'],
    ['Created', timeEl(e.createdAt)],
    ['Started', timeEl(e.startedAt)],
    ['Finished', timeEl(e.finishedAt)],
    ['Duration', `${e.durationMs} ms`],
    ['Summary', e.resultSummary || '—'],
    ['Error', e.errorMessage || '—'],
  ];
  main.replaceChildren(...page(`Run ${id}`,
    h('dl', { class: 'record' }, rows.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
    h('h2', {}, 'Parameters'),
    h('pre', { tabindex: 0, 'aria-label': 'Parameters' }, e.paramsSnapshot || '(none)'),
    h('h2', {}, 'Log'),
    e.logFile ? h('p', { class: 'hint' }, 'The record keeps the last 2000 lines; the download has them all.') : null,
    h('pre', { tabindex: 0, id: 'log-text', 'aria-label': 'Log' }, e.logText || '(empty)'),
    note.el,
    h('p', { class: 'actions' }, stop, download, h('a', { href: `#/history${query({ jobId: e.jobConfigId })}` }, 'All runs of this job'))));
}
