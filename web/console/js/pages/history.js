import { api, get, post, query } from '../api.js';
import { deleteButton } from '../deletes.js';
import {
  h, page, table, timeEl, fmtTime, fmtDuration, statusEl, field, notice, busy, confirmAction, plural, refreshWhileShown, updatedText,
} from '../ui.js';
import { rewriteRunPart, confirmDataRun } from './rewrite-flow.js';

const PAGE = 20;
// How often the page of a run going asks for its record.
const POLL_MS = 2000;

// A time of the query (RFC 3339) as a datetime-local input shows it, in the browser's zone.
function localInput(iso) {
  const d = iso ? new Date(iso) : null;
  if (!d || Number.isNaN(d.getTime())) return '';
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A datetime-local input's value as the query carries it: RFC 3339 in UTC.
const queryTime = (local) => (local ? new Date(local).toISOString() : '');

const FILTERS = ['jobId', 'status', 'trigger', 'from', 'to'];

// The history's list: filtered by job, status, trigger and creation time (all kept in the
// address, so a filtered list can be linked to), with each run's duration and error. The newest
// page refreshes every 10 s while shown; an older page stays as it was read.
export async function list(main, _params, q) {
  const f = Object.fromEntries(FILTERS.map((k) => [k, q.get(k) || '']));
  const before = q.get('before') || '';
  const note = notice();
  const jobs = (await get('/admin/scheduler/jobs')).list;
  const jobSel = h('select', { name: 'jobId' }, h('option', { value: '' }, 'All jobs'),
    jobs.map((j) => h('option', { value: j.id, selected: j.id === f.jobId }, j.name)));
  // A job deleted since keeps its runs; its id still filters them.
  if (f.jobId && !jobs.some((j) => j.id === f.jobId)) {
    jobSel.append(h('option', { value: f.jobId, selected: true }, `${f.jobId} (deleted)`));
  }
  const statusSel = h('select', { name: 'status' },
    ['', 'running', 'success', 'failed', 'skipped'].map((s) => h('option', { value: s, selected: s === f.status }, s || 'Any status')));
  const triggerSel = h('select', { name: 'trigger' },
    [['', 'Any trigger'], ['schedule', 'schedule'], ['manual', 'manual']]
      .map(([v, t]) => h('option', { value: v, selected: v === f.trigger }, t)));
  const fromIn = h('input', { type: 'datetime-local', name: 'from', value: localInput(f.from) });
  const toIn = h('input', { type: 'datetime-local', name: 'to', value: localInput(f.to) });
  const form = h('form', { class: 'actions filters', 'aria-label': 'Filter runs' },
    field('Job', jobSel), field('Status', statusSel), field('Trigger', triggerSel),
    field('Created from', fromIn), field('Created before', toIn), h('button', { type: 'submit' }, 'Show'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = `#/history${query({
      jobId: jobSel.value, status: statusSel.value, trigger: triggerSel.value,
      from: queryTime(fromIn.value), to: queryTime(toIn.value),
    })}`;
  });
  const job = jobs.find((j) => j.id === f.jobId);
  let refresh = async () => {};
  const jobActions = job ? h('p', { class: 'actions' }, `Runs of ${job.name}.`, deleteButton({
    what: 'job', name: job.name, path: `/admin/scheduler/jobs/${job.id}`, note,
    consequence: 'Its runs stay in the history. A job with a run going cannot be deleted until the run ends or is stopped.',
    // Its runs stay listed under its id.
    done: async () => {
      jobActions.replaceChildren(`Runs of ${job.name} (deleted).`);
      jobSel.selectedOptions[0].textContent = `${job.name} (deleted)`;
      await refresh();
    },
  })) : null;
  const holder = h('div', { id: 'history-list' });
  const updated = h('p', { class: 'hint', 'aria-live': 'off' });
  main.replaceChildren(...page('History', form, jobActions, note.el, updated, holder));

  refresh = async () => {
    const pageAnswer = await get(`/admin/scheduler/executions${query({ limit: PAGE, ...f, before })}`);
    const rows = pageAnswer.list.map((e) => h('tr', {},
      h('td', {}, h('a', { href: `#/history/${e.id}` }, e.jobName)),
      h('td', {}, e.triggerType),
      h('td', {}, statusEl(e.status)),
      h('td', {}, timeEl(e.startedAt)),
      h('td', {}, timeEl(e.finishedAt)),
      h('td', { class: 'num' }, e.durationMs === undefined ? '—' : fmtDuration(e.durationMs)),
      h('td', { class: 'error-text' }, e.errorMessage || ''),
      h('td', {}, e.resultSummary)));
    // A total the api stopped counting at its cap shows as "N+" at once; the exact number follows
    // when the count answers (a failed count leaves the "N+").
    const total = h('span', { id: 'history-total', 'aria-live': 'polite' },
      pageAnswer.totalCapped ? `${pageAnswer.total}+ matching runs` : plural(pageAnswer.total, 'matching run'));
    if (pageAnswer.totalCapped) {
      get(`/admin/scheduler/executions/count${query(f)}`)
        .then((counted) => { total.textContent = plural(counted.total, 'matching run'); })
        .catch(() => {});
    }
    const paging = h('p', { class: 'actions' },
      total,
      before ? h('a', { href: `#/history${query(f)}` }, 'Newest runs') : null,
      pageAnswer.next ? h('a', { href: `#/history${query({ ...f, before: pageAnswer.next })}` }, 'Older runs') : null);
    holder.replaceChildren(
      table(`Runs, newest first${before ? ' (older page)' : ''}`,
        ['Job', 'Trigger', 'Status', 'Started', 'Finished', 'Duration', 'Error', 'Summary'], rows),
      paging);
    if (!before) updated.textContent = updatedText();
  };
  await refresh();
  return before ? null : refreshWhileShown(refresh, note);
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

// The members of a progress the bar itself shows; the others are the handler's further counts.
const BAR_MEMBERS = new Set(['done', 'total', 'unit', 'rate']);

const scalars = (obj, skip = new Set()) =>
  Object.entries(obj).filter(([k, v]) => !skip.has(k) && (typeof v === 'number' || typeof v === 'string' || typeof v === 'boolean'));

// A member's name as words: "batchId" reads "batch id".
const words = (name) => name.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();

const counts = (pairs, attrs = () => ({})) =>
  h('dl', { class: 'record' }, pairs.flatMap(([k, v]) => [h('dt', {}, words(k)), h('dd', attrs(k), String(v))]));

const rateText = (rate) => (rate >= 10 ? String(Math.round(rate)) : String(Math.round(rate * 100) / 100));

// The last progress its handler reported: done of total as a bar, the rate and, when both the
// total and the rate are known, the time left at that rate; then its further counts.
function progressView(p) {
  if (!p || typeof p !== 'object') return null;
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const rate = Number(p.rate) || 0;
  const unit = p.unit || 'items';
  const said = [total > 0 ? `${done} of ${total} ${unit}` : `${done} ${unit}`];
  if (rate > 0) said.push(`${rateText(rate)} ${unit}/s`);
  if (total > done && rate > 0) {
    const left = ((total - done) / rate) * 1000;
    said.push(left < 1000 ? 'less than a second left' : `about ${fmtDuration(left)} left`);
  }
  const further = scalars(p, BAR_MEMBERS);
  return h('section', { class: 'progress', id: 'run-progress', 'aria-labelledby': 'progress-title' },
    h('h2', { id: 'progress-title' }, 'Progress'),
    total > 0 ? h('progress', { max: total, value: Math.min(done, total), 'aria-labelledby': 'progress-text' }) : null,
    h('p', { id: 'progress-text' }, said.join(' · ')),
    further.length ? counts(further) : null);
}

// The counts a data job ends with (the URL rewrite's batch id among them, from which a rollback
// starts), and its counts per target.
function resultView(r) {
  if (!r || typeof r !== 'object') return null;
  const parts = Array.isArray(r.parts) ? r.parts.filter((x) => x && typeof x === 'object') : [];
  const num = (v) => (typeof v === 'number' ? String(v) : '—');
  return h('section', { id: 'run-result', 'aria-labelledby': 'result-title' },
    h('h2', { id: 'result-title' }, 'Result'),
    counts(scalars(r), (k) => (k === 'batchId' ? { id: 'result-batch-id' } : {})),
    parts.length ? table('Counts per target', ['Target', 'Scanned', 'Changed', 'Failed'], parts.map((x) => h('tr', {},
      h('td', {}, String(x.name ?? '—')), h('td', {}, num(x.scanned)), h('td', {}, num(x.changed)), h('td', {}, num(x.failed))))) : null);
}

// A run's page. While the run goes on it asks for the record every POLL_MS until the run ends or
// the page is left, and shows its progress, its log as it grows (kept at the bottom unless the
// operator scrolled up) and the time so far. The run is the api's: leaving or reloading the page
// changes nothing about it.
export async function detail(main, [id]) {
  let e = await get(`/admin/scheduler/executions/${id}`);
  // The job's name, while the job exists.
  const job = await get(`/admin/scheduler/jobs/${e.jobConfigId}`).catch((err) => {
    if (err.status === 401) throw err;
    return null;
  });
  const note = notice();
  const live = notice();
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

  // The record's fields, each a <dd> updated in place so that the status line can be announced.
  const dd = {};
  const row = (key, label, attrs = {}) => {
    dd[key] = h('dd', attrs);
    return [h('dt', {}, label), dd[key]];
  };
  const durationLabel = h('dt', {}, 'Duration');
  const stopLabel = h('dt', {}, 'Stop requested');
  dd.stop = h('dd', {});
  dd.duration = h('dd', { id: 'run-elapsed' });
  const record = h('dl', { class: 'record' },
    row('status', 'Status', { id: 'run-status', 'aria-live': 'polite' }),
    stopLabel, dd.stop,
    h('dt', {}, 'Job'), h('dd', {}, job ? h('a', { href: `#/jobs/${e.jobConfigId}` }, job.name) : `${e.jobConfigId} (deleted)`),
    row('trigger', 'Trigger'),
    row('scheduleType', 'Schedule type'),
    row('created', 'Created'),
    row('started', 'Started'),
    row('finished', 'Finished'),
    durationLabel, dd.duration,
    row('summary', 'Summary'),
    row('error', 'Error', { id: 'run-error' }));
  const progressSlot = h('div', {});
  const resultSlot = h('div', {});
  const params = h('pre', { tabindex: 0, 'aria-label': 'Parameters' });
  const logHint = h('p', { class: 'hint' }, 'The record keeps the last 2000 lines; the download has them all.');
  const log = h('pre', { tabindex: 0, id: 'log-text', 'aria-label': 'Log' });

  // Only a run going can be stopped; whoever runs it ends it within a few seconds.
  const stop = h('button', { type: 'button', id: 'stop-run' }, 'Stop run');
  // A finished run's job again, with the run's parameters: masked secrets stand for the stored
  // ones, which the api puts back.
  const again = job ? h('button', { type: 'button', id: 'run-again', class: 'secondary' }, 'Run again') : null;

  const rewrite = rewriteRunPart(job, note);
  let following = false;
  let stopAsked = false;
  const show = () => {
    const running = e.status === 'running';
    dd.status.replaceChildren(statusEl(e.status));
    stopLabel.hidden = !e.stopRequestedBy;
    dd.stop.hidden = !e.stopRequestedBy;
    dd.stop.textContent = e.stopRequestedBy ? `by ${e.stopRequestedBy}, ${fmtTime(e.stopRequestedAt)}` : '';
    dd.trigger.textContent = e.triggerType || '—';
    dd.scheduleType.textContent = e.scheduleType || '—';
    dd.created.replaceChildren(timeEl(e.createdAt));
    dd.started.replaceChildren(timeEl(e.startedAt));
    dd.finished.replaceChildren(running ? '—' : timeEl(e.finishedAt));
    durationLabel.textContent = running ? 'Running for' : 'Duration';
    dd.duration.textContent = fmtDuration(e.durationMs);
    dd.summary.textContent = e.resultSummary || '—';
    dd.error.textContent = e.errorMessage || '—';
    progressSlot.replaceChildren(...[progressView(e.progress)].filter(Boolean));
    resultSlot.replaceChildren(...[resultView(e.result)].filter(Boolean));
    rewrite?.update(e);
    params.textContent = e.paramsSnapshot || '(none)';
    logHint.hidden = !e.logFile;
    const text = e.logText || '(empty)';
    if (log.textContent !== text) {
      // Within a line of the bottom counts as at the bottom: the operator has not scrolled up.
      const atBottom = !following || log.scrollHeight - log.scrollTop - log.clientHeight < 24;
      log.textContent = text;
      if (running && atBottom) log.scrollTop = log.scrollHeight;
    }
    stop.hidden = !running;
    if (again) again.hidden = running;
    // The stop asked for has happened: the record now says by whom, and the word of it is stale.
    if (stopAsked && !running) {
      stopAsked = false;
      note.show('');
    }
  };

  let timer = null;
  let left = false;
  let seq = 0;
  const refresh = async () => {
    clearTimeout(timer);
    const mine = ++seq;
    try {
      const next = await get(`/admin/scheduler/executions/${id}`);
      if (left || mine !== seq) return;
      e = next;
      live.show('');
      show();
    } catch (err) {
      if (left || mine !== seq || err.status === 401) return;
      live.show(`Could not refresh the run (${err.message}); trying again.`, true);
    }
    if (e.status === 'running') timer = setTimeout(refresh, POLL_MS);
  };

  stop.addEventListener('click', async () => {
    const yes = await confirmAction({
      title: 'Stop this run?',
      text: `The run of ${job ? job.name : 'this job'} is cancelled and ends failed, stopped by you. What it has done so far stays done.`,
      yes: 'Stop the run',
      no: 'Keep it running',
    });
    if (!yes) return;
    await busy(stop, note, async () => {
      const r = await post(`/admin/scheduler/executions/${id}/stop`);
      stopAsked = !r.errorMessage;
      note.show(r.errorMessage
        ? `The run's runner had stopped; the run is marked ${r.status}: ${r.errorMessage}.`
        : `Stop requested by ${r.stopRequestedBy}; the run ends within a few seconds.`);
      await refresh();
    });
  });
  again?.addEventListener('click', async () => {
    if (!(await confirmDataRun(job.handlerKey, job.name, e.paramsSnapshot))) return;
    await busy(again, note, async () => {
      const body = e.paramsSnapshot ? `{"async":true,"params":${e.paramsSnapshot}}` : '{"async":true}';
      const r = await post(`/admin/scheduler/jobs/${e.jobConfigId}/run`, body);
      location.hash = `#/history/${r.executionID}`;
    });
  });

  show();
  main.replaceChildren(...page(`Run ${id}`,
    record,
    progressSlot,
    resultSlot,
    rewrite?.root,
    h('h2', {}, 'Parameters'),
    params,
    h('h2', {}, 'Log'),
    logHint,
    log,
    live.el,
    note.el,
    h('p', { class: 'actions' }, stop, again, download,
      h('a', { href: `#/history${query({ jobId: e.jobConfigId })}` }, 'All runs of this job'))));
  following = true;
  if (e.status === 'running') {
    log.scrollTop = log.scrollHeight;
    timer = setTimeout(refresh, POLL_MS);
  }
  return () => {
    left = true;
    clearTimeout(timer);
  };
}
