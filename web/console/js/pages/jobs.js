import { get, post, put, query } from '../api.js';
import {
  h, page, table, timeEl, statusEl, field, errorSlot, setError, notice, jsonEditor, busy, onSubmit, plural, watchUnsaved, markSaved,
} from '../ui.js';
import { deleteButton } from '../deletes.js';
import { paramsPart, paramsObject } from './job-params.js';
import { policiesPart } from './job-policies.js';
import { rewriteSection, confirmDataRun } from './rewrite-flow.js';
import { alertsFieldset } from './job-alerts.js';

function schedule(job) {
  return job.scheduleType === 'manual' ? 'manual' : `${job.scheduleType}: ${job.scheduleValue}`;
}

// How often the jobs list asks for the jobs again while it is shown.
const REFRESH_MS = 10000;

const STATES = [['', 'Any state'], ['enabled', 'enabled'], ['disabled', 'disabled'], ['error', 'cannot be scheduled']];

function matches(j, { text, handler, state }) {
  if (text && !j.name.toLowerCase().includes(text.toLowerCase())) return false;
  if (handler && j.handlerKey !== handler) return false;
  if (state === 'enabled' && !j.enabled) return false;
  if (state === 'disabled' && j.enabled) return false;
  if (state === 'error' && !j.scheduleError) return false;
  return true;
}

// By name, then id: an order that does not move when a job is saved or toggled.
const byName = (a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id);

export async function list(main, _params, q) {
  const note = notice();
  const live = notice();
  const search = h('input', { type: 'search', name: 'q', value: q.get('q') || '', autocomplete: 'off' });
  const handlerSel = h('select', { name: 'handler' }, h('option', { value: '' }, 'Any handler'));
  const stateSel = h('select', { name: 'state' },
    STATES.map(([v, t]) => h('option', { value: v, selected: v === (q.get('state') || '') }, t)));
  const filters = h('form', { class: 'actions', role: 'search', 'aria-label': 'Filter jobs' },
    field('Search by name', search), field('Handler', handlerSel), field('State', stateSel));
  filters.addEventListener('submit', (ev) => ev.preventDefault());
  const slot = h('div', {});
  let jobs = [];
  const wanted = () => ({ text: search.value.trim(), handler: handlerSel.value, state: stateSel.value });
  const draw = () => {
    const shown = jobs.filter((j) => matches(j, wanted())).sort(byName);
    const rows = shown.map((j) => {
      const toggle = h('button', { type: 'button', class: 'secondary', 'aria-label': `${j.enabled ? 'Disable' : 'Enable'}: ${j.name}` },
        j.enabled ? 'Disable' : 'Enable');
      toggle.addEventListener('click', () => busy(toggle, note, async () => {
        await post(`/admin/scheduler/jobs/${j.id}/toggle`, { enabled: !j.enabled });
        note.show(`${j.name} ${j.enabled ? 'disabled' : 'enabled'}.`);
        await load();
      }));
      return h('tr', { 'data-job': j.id },
        h('td', {}, h('a', { href: `#/jobs/${j.id}` }, j.name),
          j.scheduleError ? h('p', { class: 'error schedule-error' }, `Cannot be scheduled: ${j.scheduleError}`) : null),
        h('td', {}, j.enabled ? 'enabled' : 'disabled'),
        h('td', {}, schedule(j)),
        h('td', {}, j.handlerKey),
        h('td', {}, statusEl(j.lastStatus)),
        h('td', {}, timeEl(j.lastRunAt)),
        h('td', {}, timeEl(j.nextRunAt)),
        h('td', {}, h('div', { class: 'actions' }, toggle,
          h('a', { href: `#/jobs/${j.id}?run=1`, 'aria-label': `Run now: ${j.name}` }, 'Run now'),
          deleteButton({
            what: 'job', name: j.name, path: `/admin/scheduler/jobs/${j.id}`, note, done: load,
            consequence: 'Its runs stay in the history.',
          }))));
    });
    const caption = shown.length === jobs.length ? plural(jobs.length, 'job') : `${shown.length} of ${plural(jobs.length, 'job')}`;
    // The focused control stays where it is: only the table is drawn again.
    slot.replaceChildren(table(caption, ['Name', 'State', 'Schedule', 'Handler', 'Last status', 'Last run', 'Next run', 'Actions'], rows));
  };
  const load = async () => {
    jobs = (await get('/admin/scheduler/jobs')).list;
    const keys = [...new Set(jobs.map((j) => j.handlerKey))].sort();
    const chosen = handlerSel.value || q.get('handler') || '';
    handlerSel.replaceChildren(h('option', { value: '' }, 'Any handler'),
      ...keys.map((k) => h('option', { value: k, selected: k === chosen }, k)));
    draw();
  };
  for (const c of [search, handlerSel, stateSel]) c.addEventListener(c === search ? 'input' : 'change', draw);
  await load();
  main.replaceChildren(...page('Jobs',
    h('p', {}, h('a', { href: '#/jobs/new' }, 'New job')),
    note.el, live.el, filters, slot));
  let timer = null;
  let left = false;
  const again = async () => {
    try {
      await load();
      live.show('');
    } catch (e) {
      if (e.status === 401 || left) return;
      live.show(`Could not refresh the jobs (${e.message}); trying again.`, true);
    }
    if (!left) timer = setTimeout(again, REFRESH_MS);
  };
  timer = setTimeout(again, REFRESH_MS);
  return () => {
    left = true;
    clearTimeout(timer);
  };
}

// The next due times of the schedule as typed, from the api, which computes them as the worker
// would; refusals show in place. `check` answers whether the api accepts a given schedule, from
// the last answer when it was about the same text.
function previewer(typeSel, valueInput, valueError) {
  const out = h('ol', { class: 'preview', id: 'preview-list' });
  const box = h('section', { 'aria-labelledby': 'preview-title', 'aria-live': 'polite' },
    h('h2', { id: 'preview-title' }, 'Next due times'), out);
  let timer = null;
  let seq = 0;
  let known = null;
  // `fresh`: ask even when the last answer was about this text (its due times move on).
  const ask = async (scheduleType, scheduleValue, fresh) => {
    if (!fresh && known && known.scheduleType === scheduleType && known.scheduleValue === scheduleValue) return known;
    let verdict;
    try {
      const ans = await get(`/admin/scheduler/schedule-preview${query({ scheduleType, scheduleValue, count: 5 })}`);
      verdict = { scheduleType, scheduleValue, ok: true, next: ans.next };
    } catch (e) {
      // Only the api's refusal of the schedule is a verdict on it; anything else is the caller's.
      if (e.status !== 400) throw e;
      verdict = { scheduleType, scheduleValue, ok: false, message: e.message };
    }
    known = verdict;
    return verdict;
  };
  const update = async () => {
    const mine = ++seq;
    if (typeSel.value === 'manual') {
      setError(valueInput, valueError, '');
      out.replaceChildren(h('li', {}, 'Manual jobs run only when started by hand.'));
      return;
    }
    const scheduleValue = valueInput.value.trim();
    if (!scheduleValue) {
      setError(valueInput, valueError, '');
      out.replaceChildren();
      return;
    }
    try {
      const verdict = await ask(typeSel.value, scheduleValue, true);
      if (mine !== seq) return;
      setError(valueInput, valueError, verdict.ok ? '' : verdict.message);
      out.replaceChildren(...(verdict.ok ? verdict.next.map((t) => h('li', {}, timeEl(t))) : []));
    } catch (e) {
      if (mine !== seq || e.status === 401) return;
      setError(valueInput, valueError, e.message);
      out.replaceChildren();
    }
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(update, 250);
  };
  valueInput.addEventListener('input', later);
  typeSel.addEventListener('change', update);
  // The verdict on exactly this schedule; a refusal is shown at the field while it still holds it.
  const check = async (scheduleType, scheduleValue) => {
    if (scheduleType === 'manual') return { ok: true };
    const verdict = await ask(scheduleType, scheduleValue, false);
    if (!verdict.ok && typeSel.value === scheduleType && valueInput.value.trim() === scheduleValue) {
      setError(valueInput, valueError, verdict.message);
    }
    return verdict;
  };
  return { box, update, check };
}

// Starts an async run and opens its page, which follows it: the run is the api's, so that closing
// or reloading the tab leaves it going.
function runSection(job) {
  const note = notice();
  const params = jsonEditor('Parameters for this run (JSON, laid over the defaults)', '', {
    hint: 'Leave empty to run with the default parameters.',
  });
  const run = h('button', { type: 'button', id: 'run-now' }, 'Run now');
  let pending = false;
  run.addEventListener('click', async () => {
    if (pending) return;
    // The parameters as they are at the press are what the run gets.
    const text = params.text();
    if (!params.check()) {
      params.focus();
      return;
    }
    pending = true;
    note.show('');
    // A run that changes data asks first, judged by the parameters it will have: these laid over
    // the saved defaults.
    const given = text ? paramsObject(text) : {};
    const merged = given ? { ...(paramsObject(job.defaultParams) || {}), ...given } : {};
    if (!(await confirmDataRun(job.handlerKey, job.name, merged))) {
      pending = false;
      return;
    }
    busy(run, note, async () => {
      const r = await post(`/admin/scheduler/jobs/${job.id}/run`, text ? `{"async":true,"params":${text}}` : '{"async":true}');
      location.hash = `#/history/${r.executionID}`;
    }).then(() => {
      pending = false;
    });
  });
  return h('section', { 'aria-labelledby': 'run-title', class: 'stack' },
    h('h2', { id: 'run-title' }, 'Run now'), note.el, params.root,
    h('p', { class: 'hint' }, 'The run opens on a page of its own; leaving or reloading that page does not stop it.'),
    h('div', { class: 'actions' }, run));
}

// The parts of the job form after its schedule, in order: each is built from the job, the
// handlers and the form's handler select, shows `root`, and at the press `read(body, bad)` adds
// its members to the body sent (over what the job had: an update clears what it leaves out), or
// pushes the controls to fix onto `bad` after marking them.
function alertsPart({ job }) {
  const rules = alertsFieldset(job.alerts);
  return {
    root: rules.root,
    read(body, bad) {
      const got = rules.read();
      if (got.bad) bad.push(got.bad);
      body.alerts = got.value;
    },
  };
}

const FORM_PARTS = [paramsPart, policiesPart, alertsPart];

export async function edit(main, [id], q) {
  const isNew = id === 'new';
  const [handlers, job] = await Promise.all([
    get('/admin/scheduler/handlers'),
    isNew ? Promise.resolve({ name: '', handlerKey: '', enabled: true, scheduleType: 'cron', scheduleValue: '', defaultParams: '' })
      : get(`/admin/scheduler/jobs/${id}`),
  ]);
  const note = notice();
  const name = h('input', { name: 'name', value: job.name, required: true, autocomplete: 'off' });
  const nameError = errorSlot();
  const handler = h('select', { name: 'handlerKey', required: true },
    h('option', { value: '' }, 'Choose a handler'),
    handlers.list.sort((a, b) => a.key.localeCompare(b.key)).map((x) =>
      h('option', { value: x.key, selected: x.key === job.handlerKey }, `${x.name} (${x.key})`)));
  if (job.handlerKey && !handlers.list.some((x) => x.key === job.handlerKey)) {
    handler.append(h('option', { value: job.handlerKey, selected: true }, `${job.handlerKey} (not registered)`));
  }
  const handlerError = errorSlot();
  const type = h('select', { name: 'scheduleType' },
    ['cron', 'interval', 'manual'].map((t) => h('option', { value: t, selected: t === job.scheduleType }, t)));
  const value = h('input', { name: 'scheduleValue', value: job.scheduleValue, autocomplete: 'off' });
  const valueError = errorSlot();
  const enabled = h('input', { type: 'checkbox', name: 'enabled', checked: job.enabled });
  const parts = FORM_PARTS.map((part) => part({ job, handlers: handlers.list, handlerSelect: handler }));
  const preview = previewer(type, value, valueError);
  const save = h('button', { type: 'submit' }, isNew ? 'Create job' : 'Save changes');
  const form = h('form', { class: 'stack', novalidate: true, 'aria-label': 'Job' },
    note.el,
    field('Name', name, { error: nameError }),
    field('Handler', handler, { error: handlerError }),
    field('Schedule type', type),
    field('Schedule value', value, {
      hint: 'cron: five fields, e.g. */5 * * * * (TZ=Zone first for a zone); interval: 90s, 15m, 2h',
      error: valueError,
    }),
    h('label', { class: 'check' }, enabled, 'Enabled'),
    preview.box,
    ...parts.map((p) => p.root),
    h('div', { class: 'actions' }, save, h('a', { href: '#/jobs' }, 'Back to jobs')));

  // Everything is read and checked at the press; what is sent is what was checked then.
  const read = () => {
    const body = {
      name: name.value.trim(), handlerKey: handler.value, enabled: enabled.checked,
      scheduleType: type.value, scheduleValue: type.value === 'manual' ? '' : value.value.trim(),
    };
    const bad = [];
    const mark = (control, slot, message) => {
      setError(control, slot, message);
      if (message) bad.push(control);
    };
    mark(name, nameError, body.name ? '' : 'Enter a name.');
    mark(handler, handlerError, body.handlerKey ? '' : 'Choose a handler.');
    if (body.scheduleType !== 'manual' && !body.scheduleValue) mark(value, valueError, 'Enter a schedule value.');
    for (const p of parts) p.read(body, bad);
    if (bad.length) {
      note.show('Fix the fields marked above.', true);
      bad[0].focus();
      return null;
    }
    return body;
  };
  watchUnsaved(form);
  onSubmit(form, save, note, read, async (body) => {
    const verdict = await preview.check(body.scheduleType, body.scheduleValue);
    if (!verdict.ok) {
      note.show(`Not saved: ${verdict.message}`, true);
      value.focus();
      return;
    }
    const saved = isNew ? await post('/admin/scheduler/jobs', body) : await put(`/admin/scheduler/jobs/${id}`, body);
    markSaved(form);
    if (isNew) {
      location.hash = `#/jobs/${saved.id}`;
      return;
    }
    // The runs started below go with the saved defaults: they are what they show and judge.
    Object.assign(current, saved);
    rewrite?.refresh();
    note.show('Saved.');
  });

  const runNote = notice();
  const current = { ...job, id };
  const rewrite = isNew ? null : rewriteSection(current, runNote);
  main.replaceChildren(...page(isNew ? 'New job' : `Job: ${job.name}`, form,
    isNew ? null : runSection(current), rewrite?.root, runNote.el));
  preview.update();
  if (q.get('run')) document.getElementById('run-now').focus();
  else name.focus();
}
